// cmd_check.cpp - `recfile check FILE`: every index against the records.
#include <iostream>

#include "admin.h"
#include "commands.h"
#include "failure.h"
#include "rmcall.h"

namespace recfile::tools {

int RunCheck(const std::string& file) {
  CheckReport report;
  const int status = CheckFile(file, &report);
  if (status != RM_OK) return Fail("cannot check " + file + ": " + OpenStatusText(file, status));
  for (const std::string& problem : report.problems) std::cout << problem << "\n";
  if (report.consistent) {
    std::cout << file << ": consistent, " << report.records << " records\n";
    return kExitOk;
  }
  std::cout << file << ": NOT consistent, " << report.problems.size() << " problems\n";
  return kExitFailure;
}

}  // namespace recfile::tools
