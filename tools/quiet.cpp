// quiet.cpp - the --quiet setting, one per process: set once by main
// before any work starts.
#include "quiet.h"

namespace recfile::tools {
namespace {

bool g_quiet = false;

}  // namespace

void SetQuiet(bool quiet) { g_quiet = quiet; }

bool Quiet() { return g_quiet; }

}  // namespace recfile::tools
