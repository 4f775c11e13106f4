// The release number, written only here: CMake and pyproject.toml read it from this line.
#pragma once

#define QZ_VERSION "0.4.0"
