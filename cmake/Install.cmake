# Installs headers, libraries and the utility, plus a CMake package config
# (find_package(recfile)) and a pkg-config file (recfile.pc).
include(CMakePackageConfigHelpers)

# Each folder installs its targets into the recfileTargets export set.
if(TARGET recmgr)
  install(EXPORT recfileTargets
    NAMESPACE recfile::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/recfile)
endif()

if(BUILD_SHARED_LIBS)
  set(RECFILE_SHARED_BOOL TRUE)
else()
  set(RECFILE_SHARED_BOOL FALSE)
endif()

# A static recmgr with the server engine passes libpq on as well.
if(RECFILE_POSTGRES)
  set(RECFILE_POSTGRES_BOOL TRUE)
else()
  set(RECFILE_POSTGRES_BOOL FALSE)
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
# What a consumer's link needs besides the two libraries. A shared
# librecmgr carries LMDB and the C++ runtime as its own dependencies, so
# they matter only to `pkg-config --static`. A static one leaves them to the
# final link of every consumer, and a C program's link driver adds no C++
# runtime, so they go in Libs: the plain `pkg-config --libs` links.
set(RECFILE_PC_RUNTIME "-lstdc++ -lm -pthread")
# libpq is named as a library, not required as a package: its own .pc file
# lists, for --static, archives that Debian does not ship (libpgcommon,
# libpgport), and the shared libpq is what any link here uses.
if(RECFILE_POSTGRES)
  set(RECFILE_PC_RUNTIME "-lpq ${RECFILE_PC_RUNTIME}")
endif()
if(BUILD_SHARED_LIBS)
  set(RECFILE_PC_REQUIRES "Requires.private: lmdb")
  set(RECFILE_PC_LIBS "")
  set(RECFILE_PC_LIBS_PRIVATE "Libs.private: ${RECFILE_PC_RUNTIME}")
else()
  set(RECFILE_PC_REQUIRES "Requires: lmdb")
  set(RECFILE_PC_LIBS " ${RECFILE_PC_RUNTIME}")
  set(RECFILE_PC_LIBS_PRIVATE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/recfile.pc.in ${CMAKE_CURRENT_BINARY_DIR}/recfile.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/recfile.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(BUILD_SHARED_LIBS)
  include(cmake/Runpath.cmake)
endif()
