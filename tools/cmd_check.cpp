// cmd_check.cpp - `recfile check FILE`: every index against the records.
#include <iostream>

#include "commands.h"
#include "failure.h"
#include "link_info.h"
#include "rmadmin.h"
#include "rmcall.h"

namespace recfile::tools {

int RunCheck(const std::string& file) {
  rm_check_report report{};
  const int status = rm_check_file(file.c_str(), &report);
  if (status != RM_OK) return Fail("cannot check " + file + ": " + OpenStatusText(file, status));
  // The report stays as for any file; which server file it is of is told
  // beside it, as describe does.
  const std::string server_file = LookAtLink(file).target;
  if (!server_file.empty()) Warn(file + " stands for the server file " + server_file);
  for (size_t i = 0; i < report.problem_count; ++i) std::cout << report.problems[i] << "\n";
  const size_t problems = report.problem_count + report.problems_left_out;
  if (report.problems_left_out > 0) {
    std::cout << "... and " << report.problems_left_out << " more\n";
  }
  const bool consistent = report.consistent != 0;
  const int64_t records = report.records;
  rm_check_report_free(&report);
  if (consistent) {
    std::cout << file << ": consistent, " << records << " records\n";
    return kExitOk;
  }
  std::cout << file << ": NOT consistent, " << problems << " problems\n";
  return kExitFailure;
}

}  // namespace recfile::tools
