# Read by CPack in the cross tree: the armhf daemon's Depends line. The host
# tree lets dpkg-shlibdeps find it; here the host's dpkg knows nothing of
# the board's C library, so the newest GLIBC_ symbol version that the
# daemon asks for gives the lowest libc6 that runs it.
execute_process(COMMAND "${TAVRIN_CROSS_OBJDUMP}" -T "${TAVRIN_CROSS_DAEMON}"
                OUTPUT_VARIABLE _symbols RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${TAVRIN_CROSS_DAEMON}")
endif()
string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)+" _versions "${_symbols}")
set(_newest 0)
foreach(_v IN LISTS _versions)
  string(REPLACE "GLIBC_" "" _v "${_v}")
  if(_v VERSION_GREATER _newest)
    set(_newest ${_v})
  endif()
endforeach()
if(_newest VERSION_EQUAL 0)
  message(FATAL_ERROR "${TAVRIN_CROSS_DAEMON} names no C library version")
endif()
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "adduser, libc6 (>= ${_newest})")
