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
# From the configured folders, which may be absolute: their relation holds
# under any --prefix when they are relative, and absolute ones do not move.
file(RELATIVE_PATH RECFILE_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(RECFILE_RUNPATHS dbfile lib "$ORIGIN")
if(TARGET recfile)
  list(APPEND RECFILE_RUNPATHS recfile bin "$ORIGIN/${RECFILE_BIN_TO_LIB}")
endif()

# The loader's own folders: the toolchain's, and the ones every Linux
# loader searches.
set(RECFILE_LOADER_DIRS ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
  ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES} /lib /usr/lib /lib64 /usr/lib64)
list(REMOVE_DUPLICATES RECFILE_LOADER_DIRS)

set(RECFILE_STRIP_CODE "")
while(RECFILE_RUNPATHS)
  list(POP_FRONT RECFILE_RUNPATHS target folder runpath)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
  string(APPEND RECFILE_STRIP_CODE "
    file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${recfile_${folder}dir}/$<TARGET_FILE_NAME:${target}>\"
      OLD_RPATH \"${runpath}\" NEW_RPATH \"\")")
endwhile()

# Runs after the targets are installed: install rules run in the order they
# were given, and this file comes after every folder's.
install(CODE "
  foreach(recfile_folder lib bin)
    set(recfile_dir [[${CMAKE_INSTALL_LIBDIR}]])
    if(recfile_folder STREQUAL bin)
      set(recfile_dir [[${CMAKE_INSTALL_BINDIR}]])
    endif()
    if(NOT IS_ABSOLUTE \"\${recfile_dir}\")
      set(recfile_dir \"\${CMAKE_INSTALL_PREFIX}/\${recfile_dir}\")
    endif()
    get_filename_component(recfile_\${recfile_folder}dir \"\${recfile_dir}\" ABSOLUTE)
  endforeach()
  set(recfile_loader_dirs \"${RECFILE_LOADER_DIRS}\")
  list(FIND recfile_loader_dirs \"\${recfile_libdir}\" recfile_loader_dir)
  if(NOT recfile_loader_dir EQUAL -1)
    message(STATUS \"No RUNPATH under \${recfile_libdir}: the loader searches it\")${RECFILE_STRIP_CODE}
  endif()")
