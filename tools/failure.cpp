// failure.cpp - failure reports.
#include "failure.h"

#include <cstdio>

#include "rmcall.h"

namespace recfile::tools {

std::string StatusText(int status) {
  return "status " + std::to_string(status) + " (" + rm_status_message(status) + ")";
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "recfile: %s\n", what.c_str());
  return kExitFailure;
}

int FailStatus(const std::string& what, int status) {
  return Fail(what + ": " + StatusText(status));
}

void Warn(const std::string& what) { std::fprintf(stderr, "recfile: %s\n", what.c_str()); }

}  // namespace recfile::tools
