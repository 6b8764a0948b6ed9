// pg_test_env.h - points libpq at the tests' private cluster.
//
// A test run by ctest on the cluster gets the cluster's folder
// (tests/postgres/pg_cluster.sh) in RECFILE_PG_BASE, or as
// RECFILE_TEST_ENGINE=postgres:FOLDER where the engine is chosen too; the
// service file there names the server, and "pg:" names then reach it
// through libpq's own conventions, as an application's would.
#ifndef RECFILE_TESTS_POSTGRES_PG_TEST_ENV_H
#define RECFILE_TESTS_POSTGRES_PG_TEST_ENV_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace recfile {
namespace test {

// The cluster's folder, or "" when the test runs without one. Sets
// PGSERVICEFILE and PGSERVICE the first time, unless already set.
inline std::string TestClusterBase() {
  static const std::string base = [] {
    std::string folder;
    const char* b = ::getenv("RECFILE_PG_BASE");
    const char* engine = ::getenv("RECFILE_TEST_ENGINE");
    const std::string prefix = "postgres:";
    if (b != nullptr && *b != '\0') {
      folder = b;
    } else if (engine != nullptr && std::string(engine).compare(0, prefix.size(), prefix) == 0) {
      folder = std::string(engine).substr(prefix.size());
    }
    if (folder.empty()) return folder;
    ::setenv("PGSERVICEFILE", (folder + "/pg_service.conf").c_str(), 0);
    ::setenv("PGSERVICE", "recfile_test", 0);
    return folder;
  }();
  return base;
}

// Waits, up to `seconds`, until the cluster serves no session of the
// record manager: a client killed mid-call leaves its session to finish
// the statement it had sent, and what it finds must be there before the
// file is checked. `script` is tests/postgres/pg_cluster.sh. True when
// none is left.
inline bool WaitForServerSessionsToEnd(const std::string& script, int seconds) {
  const std::string base = TestClusterBase();
  if (base.empty()) return true;
  const std::string out = base + "/sessions." + std::to_string(::getpid());
  const std::string command = script + " psql " + base +
                              " -At -c \"SELECT count(*) FROM pg_stat_activity WHERE"
                              " application_name = 'recfile'\" > " +
                              out + " 2>/dev/null";
  for (int i = 0; i < seconds * 50; ++i) {
    if (std::system(command.c_str()) == 0) {
      std::ifstream in(out);
      int sessions = -1;
      in >> sessions;
      if (sessions == 0) return true;
    }
    ::usleep(20000);
  }
  return false;
}

}  // namespace test
}  // namespace recfile

#endif  // RECFILE_TESTS_POSTGRES_PG_TEST_ENV_H
