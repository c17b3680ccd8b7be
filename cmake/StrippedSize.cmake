# Prints the size of a program once stripped (cmake -P, after a build):
#   -DPROGRAM=<file> -DSTRIP=<strip tool> -DLABEL=<text>
# The stripped copy goes next to the program; the program itself stays as
# built.
if(NOT STRIP OR NOT EXISTS "${PROGRAM}")
  return()
endif()
set(stripped "${PROGRAM}.stripped")
execute_process(COMMAND "${STRIP}" -o "${stripped}" "${PROGRAM}" RESULT_VARIABLE failed)
if(failed)
  message(STATUS "tavrinOstrad (${LABEL}): could not strip ${PROGRAM}")
  return()
endif()
file(SIZE "${stripped}" bytes)
math(EXPR kib "(${bytes} + 1023) / 1024")
message(STATUS "tavrinOstrad (${LABEL}) stripped: ${bytes} bytes (${kib} KiB)")
