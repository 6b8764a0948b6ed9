// pg_test_env.h - points libpq at the tests' private cluster.
//
// A test run by ctest on the cluster gets RECFILE_PG_BASE, the cluster's
// folder (tests/postgres/pg_cluster.sh); the service file there names the
// server, and "pg:" names then reach it through libpq's own conventions,
// as an application's would.
#ifndef RECFILE_TESTS_POSTGRES_PG_TEST_ENV_H
#define RECFILE_TESTS_POSTGRES_PG_TEST_ENV_H

#include <stdlib.h>

#include <string>

namespace recfile {
namespace test {

// The cluster's folder, or "" when the test runs without one. Sets
// PGSERVICEFILE and PGSERVICE the first time, unless already set.
inline std::string TestClusterBase() {
  static const std::string base = [] {
    const char* b = ::getenv("RECFILE_PG_BASE");
    if (b == nullptr || *b == '\0') return std::string();
    const std::string folder = b;
    ::setenv("PGSERVICEFILE", (folder + "/pg_service.conf").c_str(), 0);
    ::setenv("PGSERVICE", "recfile_test", 0);
    return folder;
  }();
  return base;
}

}  // namespace test
}  // namespace recfile

#endif  // RECFILE_TESTS_POSTGRES_PG_TEST_ENV_H
