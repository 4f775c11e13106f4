// A lower room reaching up: the include check must name this line.
#pragma once

#include "proto/msg_parser.h"
#include "utils/result.h"
