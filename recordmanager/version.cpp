// version.cpp - recfile_version(): the version text, spelled from the
// header's own macros so that the library and the headers it was built with
// cannot disagree. The build checks the macros against the project version.
#include "rmcall.h"

#define RM_VERSION_TEXT(major, minor, patch) #major "." #minor "." #patch
#define RM_VERSION_OF(major, minor, patch) RM_VERSION_TEXT(major, minor, patch)

extern "C" const char* recfile_version(void) {
  return RM_VERSION_OF(RECFILE_VERSION_MAJOR, RECFILE_VERSION_MINOR, RECFILE_VERSION_PATCH);
}
