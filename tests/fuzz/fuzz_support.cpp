/*
 * Gives the fuzz targets one scratch directory per process, made on first use and removed at
 * normal exit, and a way to report a finding by aborting, which skips the exit handlers and so
 * leaves the directory on disk.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "fuzz_input.h"

namespace recfile::fuzz {

namespace {

std::string* scratch = nullptr;

void RemoveScratch() {
  std::error_code ignored;
  if (scratch != nullptr) std::filesystem::remove_all(*scratch, ignored);
}

}  // namespace

const std::string& ScratchDirectory() {
  if (scratch == nullptr) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/recfile-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp rewrites the name in place, so it needs a writable, zero-terminated buffer.
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) Finding("cannot create a scratch directory");
    scratch = new std::string(name.data());
    atexit(RemoveScratch);
  }
  return *scratch;
}

void Finding(const char* what) {
  fprintf(stderr, "fuzz finding: %s\n", what);
  fflush(stderr);
  abort();
}

}  // namespace recfile::fuzz
