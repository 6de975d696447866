# Installs the build into a fresh prefix, compiles each installed header alone, then builds and
# runs a consumer against it twice: through find_package(rtpts) and through pkg-config. Also
# runs the installed tool and probe, which must find their library (and the tool its bundled
# sample) relative to themselves.
# Usage: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DGENERATOR=... -P run.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
  set(RUN_ERROR "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Every installed header compiles on its own, warning-free, with only <prefix>/include on the
# path: nothing it includes is missing from the install or found elsewhere.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*.h)
if(NOT headers)
  message(FATAL_ERROR "no headers installed under ${prefix}/include")
endif()
foreach(header IN LISTS headers)
  file(WRITE ${WORK_DIR}/alone.cpp "#include <${header}>\n")
  run(${CXX} -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I${prefix}/include
      ${WORK_DIR}/alone.cpp)
endforeach()

set(consumer_output "^consumer: listening on udp port [0-9]+, 0 bytes so far, oldest -1\n$")

# find_package(rtpts)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install_test -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
    -DRTPTS_EXPECTED_INCLUDE_DIR=${prefix}/include)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)
if(NOT RUN_OUTPUT MATCHES "${consumer_output}")
  message(FATAL_ERROR "unexpected consumer output (find_package): ${RUN_OUTPUT}")
endif()

# pkg-config
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pcfiles ${prefix}/lib*/pkgconfig/rtpts.pc ${prefix}/lib/*/pkgconfig/rtpts.pc)
list(GET pcfiles 0 pcfile)
get_filename_component(pcdir ${pcfile} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(${PKG_CONFIG} --cflags rtpts)
string(STRIP "${RUN_OUTPUT}" cflags)
string(REGEX REPLACE "^-I" "" cflags_dir "${cflags}")
get_filename_component(cflags_dir "${cflags_dir}" REALPATH)
get_filename_component(include_dir "${prefix}/include" REALPATH)
if(NOT cflags MATCHES "^-I[^ ]+$" OR NOT cflags_dir STREQUAL include_dir)
  message(FATAL_ERROR "pkg-config --cflags rtpts gives '${cflags}', not -I${include_dir}")
endif()
run(${PKG_CONFIG} --cflags --libs rtpts)
string(STRIP "${RUN_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 ${SOURCE_DIR}/tests/install_test/consumer.cpp ${flags} -o ${WORK_DIR}/pc-consumer)
get_filename_component(libdir ${pcdir} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${WORK_DIR}/pc-consumer)
if(NOT RUN_OUTPUT MATCHES "${consumer_output}")
  message(FATAL_ERROR "unexpected consumer output (pkg-config): ${RUN_OUTPUT}")
endif()
unset(ENV{LD_LIBRARY_PATH})

# The installed tool, when it was built: its own library (RPATH) and sample (share/rtpts).
if(EXISTS ${prefix}/bin/rtpts)
  run(${prefix}/bin/rtpts demo -q -o ${WORK_DIR}/demo.ts)
  if(NOT RUN_ERROR MATCHES "is byte-identical to the sample")
    message(FATAL_ERROR "the installed demo did not pass: ${RUN_ERROR}")
  endif()
endif()
# The installed probe, when it was built: it too must find its library (RPATH).
if(EXISTS ${prefix}/bin/rtpts-probe)
  run(${prefix}/bin/rtpts-probe --help)
  if(NOT RUN_OUTPUT MATCHES "usage: rtpts-probe")
    message(FATAL_ERROR "the installed probe did not start: ${RUN_OUTPUT}")
  endif()
endif()
message(STATUS "installed tree works through find_package and pkg-config")
