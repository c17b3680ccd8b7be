# Checks the symbol table of the built hashlet object with the target's nm:
# the defined global symbols must be exactly the five exported names and the
# only undefined symbol must be memcpy.
# Use: cmake -DNM=<nm> -DOBJECT=<hashlet object> -P check_symbols.cmake
if(NOT NM OR NOT OBJECT)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DOBJECT=<object> -P check_symbols.cmake")
endif()
if(NOT EXISTS "${OBJECT}")
  message(FATAL_ERROR "object not built: ${OBJECT}")
endif()

# Runs nm in POSIX format with the given options and returns the sorted names.
function(symbol_names out)
  execute_process(COMMAND "${NM}" -P ${ARGN} "${OBJECT}"
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed (${rc}): ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) ")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbol_names(defined -g --defined-only)
symbol_names(undefined -u)

set(want_defined K sha2_finish sha2_starts sha2_update sha_256)
list(SORT want_defined)
set(failed FALSE)
if(NOT defined STREQUAL want_defined)
  message(SEND_ERROR "defined global symbols are [${defined}], expected [${want_defined}]")
  set(failed TRUE)
endif()
if(NOT undefined STREQUAL "memcpy")
  message(SEND_ERROR "undefined symbols are [${undefined}], expected [memcpy]")
  set(failed TRUE)
endif()
if(NOT failed)
  message(STATUS "hashlet symbols: defined [${defined}], undefined [${undefined}]")
endif()
