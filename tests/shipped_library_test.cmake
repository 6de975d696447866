# Installs the build into a fresh prefix and checks what a host gets: the installed library
# exports no MM_Test_ symbol (any host could freeze its timed waits or fail its allocations
# with them) and mm_test.h is not installed.
# Usage: cmake -DBUILD_DIR=... -DWORK_DIR=... -DNM=... -P shipped_library_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}): ${err}")
endif()

file(GLOB_RECURSE test_headers ${prefix}/mm_test.h)
if(test_headers)
  message(FATAL_ERROR "the test controls' header is installed: ${test_headers}")
endif()

file(GLOB_RECURSE libraries ${prefix}/librtpts.so)
list(LENGTH libraries count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one installed librtpts.so, found: ${libraries}")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${libraries}
  RESULT_VARIABLE rc OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D failed (${rc}): ${err}")
endif()
# The listing must hold the layer's own exports, or an empty one would pass.
if(NOT symbols MATCHES "MM_Signal_Set")
  message(FATAL_ERROR "${NM} -D did not list the library's exports:\n${symbols}")
endif()
string(REGEX MATCHALL "[^\n]*MM_Test_[^\n]*" exported "${symbols}")
if(exported)
  string(REPLACE ";" "\n" exported "${exported}")
  message(FATAL_ERROR "the installed library exports test controls:\n${exported}")
endif()
message(STATUS "the installed librtpts.so exports no test control; mm_test.h is not installed")
