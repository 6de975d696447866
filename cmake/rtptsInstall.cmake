# Package files for consumers of an installed librtpts: a CMake package (find_package(rtpts),
# target rtpts::rtpts) and a pkg-config file (pkg-config --cflags --libs rtpts).
include(CMakePackageConfigHelpers)

# The build tree offers the installed form too, <rtpts/NAME>, through one-line headers that
# include the sources: each header stays one file, so #pragma once holds whichever way it is
# reached.
foreach(header IN LISTS RTPTS_PUBLIC_HEADERS RTPTS_PUBLIC_VIDEO_HEADERS)
  get_filename_component(name ${header} NAME)
  set(forward ${PROJECT_BINARY_DIR}/include/rtpts/${name})
  if(header IN_LIST RTPTS_PUBLIC_VIDEO_HEADERS)
    set(forward ${PROJECT_BINARY_DIR}/include/rtpts/video/${name})
  endif()
  file(GENERATE OUTPUT ${forward}
    CONTENT "// Generated: <rtpts/${name}> in the build tree.\n#include \"${header}\"\n")
endforeach()
target_include_directories(rtpts PUBLIC $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
if(TARGET rtpts_testing)
  target_include_directories(rtpts_testing PUBLIC $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
endif()

set(RTPTS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rtpts)
install(EXPORT rtptsTargets NAMESPACE rtpts:: DESTINATION ${RTPTS_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/rtptsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/rtptsConfig.cmake INSTALL_DESTINATION ${RTPTS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/rtptsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/rtptsConfig.cmake ${PROJECT_BINARY_DIR}/rtptsConfigVersion.cmake
  DESTINATION ${RTPTS_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so `cmake --install --prefix` anywhere works.
file(RELATIVE_PATH RTPTS_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" RTPTS_PC_TO_PREFIX "${RTPTS_PC_TO_PREFIX}")
set(RTPTS_PC_EXTRA_LIBS "")
if(RTPTS_ATOMIC_LIB)
  set(RTPTS_PC_EXTRA_LIBS "-l${RTPTS_ATOMIC_LIB}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/rtpts.pc.in ${PROJECT_BINARY_DIR}/rtpts.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/rtpts.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
