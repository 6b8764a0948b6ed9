# Installs headers, libraries and the utility, plus a CMake package config
# (find_package(recfile)) and a pkg-config file (recfile.pc).
include(CMakePackageConfigHelpers)

# Each folder installs its targets into the recfileTargets export set.
if(TARGET recmgr)
  install(EXPORT recfileTargets
    NAMESPACE recfile::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/recfile)
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/recfileConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/recfileConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/recfile)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/recfileConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/recfileConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/recfileConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/recfile)

# The .pc file finds its prefix relative to where it is installed, so an
# install under any --prefix gives correct paths.
file(RELATIVE_PATH RECFILE_PC_TO_PREFIX
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" RECFILE_PC_TO_PREFIX "${RECFILE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/recfile.pc.in ${CMAKE_CURRENT_BINARY_DIR}/recfile.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/recfile.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
