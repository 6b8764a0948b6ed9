#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pg_test_env.h"

namespace recfile::reliability {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/recfile-rel-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  path_ = name.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::RecordFile(const std::string& name) const {
  return (test::TestClusterBase().empty() ? "" : "pg:") + File(name);
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  // A test may have taken permissions away to provoke a failure; give them
  // back so that removal does not stop halfway.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}

}  // namespace recfile::reliability
