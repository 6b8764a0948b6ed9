# The project version is the one version: it names the shared libraries'
# files and SONAMEs, the package files and recfile_version(). The headers
# carry it as macros of their own, so that C programs can test it at
# compile time; a header that says another version than project() stops
# the configure rather than ship two versions.
set(RECFILE_VERSION_HEADER ${PROJECT_SOURCE_DIR}/recordmanager/include/rmcall.h)
file(STRINGS ${RECFILE_VERSION_HEADER} RECFILE_VERSION_LINES
  REGEX "^#define RECFILE_VERSION_(MAJOR|MINOR|PATCH) ")
set(RECFILE_HEADER_VERSION "")
foreach(part MAJOR MINOR PATCH)
  set(value "")
  foreach(line IN LISTS RECFILE_VERSION_LINES)
    if(line MATCHES "^#define RECFILE_VERSION_${part} +([0-9]+)")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(value STREQUAL "")
    message(FATAL_ERROR "${RECFILE_VERSION_HEADER} defines no RECFILE_VERSION_${part}")
  endif()
  list(APPEND RECFILE_HEADER_VERSION ${value})
endforeach()
list(JOIN RECFILE_HEADER_VERSION "." RECFILE_HEADER_VERSION)
if(NOT RECFILE_HEADER_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${RECFILE_VERSION_HEADER} says version ${RECFILE_HEADER_VERSION}, "
    "project() says ${PROJECT_VERSION}: change both together")
endif()

# recfile_library_version(TARGET MAP): the library TARGET's files and
# SONAME carry the project version, and a shared TARGET exports only what
# the version script MAP lists (and links again when MAP changes).
function(recfile_library_version target map)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  if(BUILD_SHARED_LIBS)
    target_link_options(${target} PRIVATE LINKER:--version-script=${map})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
endfunction()
