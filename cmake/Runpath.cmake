# Where a shared install finds its own libraries.
#
# libdbfile needs librecmgr, and the loader looks for a library's
# dependencies along that library's own RUNPATH, never along the program's:
# a program that uses only Databasefile records libdbfile alone (linkers
# drop the unused librecmgr with --as-needed), and with nothing more it
# could not start from a prefix the loader does not search, rpath or not.
# So libdbfile looks beside itself ($ORIGIN), and the utility in the
# library folder next to its own; both stay right wherever the prefix is
# moved. Having the package files make every consumer record librecmgr
# as well would mend only the links made through them, not a plugin that
# loads libdbfile with dlopen, nor a library built on it.
#
# Under a prefix whose library folder the loader searches by itself
# (/usr), the files carry no RUNPATH, as distributions require. The prefix
# is only known for certain when installing (`cmake --install --prefix`),
# so the install removes the entries there.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  message(FATAL_ERROR "A shared recfile finds its libraries relative to itself: give "
    "CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_BINDIR relative to the prefix.")
endif()
file(RELATIVE_PATH RECFILE_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set(RECFILE_RUNPATHS dbfile "$ORIGIN")
if(TARGET recfile)
  list(APPEND RECFILE_RUNPATHS recfile "$ORIGIN/${RECFILE_BIN_TO_LIB}")
endif()

# The loader's own folders: the toolchain's, and the ones every Linux
# loader searches.
set(RECFILE_LOADER_DIRS ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
  ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES} /lib /usr/lib /lib64 /usr/lib64)
list(REMOVE_DUPLICATES RECFILE_LOADER_DIRS)

set(RECFILE_STRIP_CODE "")
while(RECFILE_RUNPATHS)
  list(POP_FRONT RECFILE_RUNPATHS target runpath)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
  if(target STREQUAL recfile)
    set(where "${CMAKE_INSTALL_BINDIR}")
  else()
    set(where "${CMAKE_INSTALL_LIBDIR}")
  endif()
  string(APPEND RECFILE_STRIP_CODE "
    file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${where}/$<TARGET_FILE_NAME:${target}>\"
      OLD_RPATH \"${runpath}\" NEW_RPATH \"\")")
endwhile()

# Runs after the targets are installed: install rules run in the order they
# were given, and this file comes after every folder's.
install(CODE "
  get_filename_component(recfile_libdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\" ABSOLUTE)
  set(recfile_loader_dirs \"${RECFILE_LOADER_DIRS}\")
  list(FIND recfile_loader_dirs \"\${recfile_libdir}\" recfile_loader_dir)
  if(NOT recfile_loader_dir EQUAL -1)
    message(STATUS \"No RUNPATH under \${recfile_libdir}: the loader searches it\")${RECFILE_STRIP_CODE}
  endif()")
