# Compiles one case of a must-not-compile source and checks the compiler's first error line holds
# EXPECT: the message meant for the reader must come before any error it explains.
# Run as: cmake -DCOMPILER=... -DSOURCE=... -DINCLUDE=... -DCASE=<name> -DEXPECT=<text> -P first_error.cmake
execute_process(
  COMMAND ${COMPILER} -std=c++20 -fsyntax-only -fno-diagnostics-color -I${INCLUDE} -DQZ_CASE_${CASE} ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "${CASE} compiled")
endif()
string(REGEX MATCH "[^\n]*error:[^\n]*" first "${err}")
string(FIND "${first}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${CASE}: the first error is not the expected one:\n${first}\n\nAll output:\n${err}")
endif()
message(STATUS "${CASE}: ${first}")
