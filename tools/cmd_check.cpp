// cmd_check.cpp - `recfile check FILE`: every index against the records.
#include <iostream>

#include "commands.h"
#include "failure.h"
#include "link_info.h"
#include "quiet.h"
#include "rmadmin.h"
#include "rmcall.h"

namespace recfile::tools {

// Shared by RunCheck, which lists the problems, and RunCompact, which passes `list` as false and
// wants only the verdict and the count. *found is filled only when the check itself ran, that is
// for kExitOk and kExitDamaged; after another exit code it is left as the caller made it.
int ExamineFile(const std::string& file, bool list, CheckFindings* found) {
  const Outcome folder = NotAFolder(file);
  if (!folder.ok()) return Fail(folder);
  rm_check_report report{};
  const int status = rm_check_file(file.c_str(), &report);
  if (status != RM_OK) {
    return FailWith(ExitCodeForOpen(status),
                    "cannot check " + file + ": " + OpenStatusText(file, status));
  }
  for (size_t i = 0; list && i < report.problem_count; ++i) std::cout << report.problems[i] << "\n";
  if (list && report.problems_left_out > 0) {
    std::cout << "... and " << report.problems_left_out << " more\n";
  }
  // The total counts problems the report has no text for: 20 listed and 5 left out give 25.
  found->problems = report.problem_count + report.problems_left_out;
  found->records = report.records;
  // Read before the report is freed, as are the counts above.
  const bool consistent = report.consistent != 0;
  rm_check_report_free(&report);
  return consistent ? kExitOk : kExitDamaged;
}

int RunCheck(const std::string& file) {
  // The report stays as for any file; which server file it is of is told
  // beside it, as describe does.
  const std::string server_file = LookAtLink(file).target;
  if (!server_file.empty()) Inform(file + " stands for the server file " + server_file);
  CheckFindings found;
  const int exit_code = ExamineFile(file, true, &found);
  // Other exit codes print nothing here, since ExamineFile has already passed them through Fail or
  // FailWith. Quiet drops only the good verdict, not the bad one.
  if (exit_code == kExitOk) {
    if (!Quiet()) std::cout << file << ": consistent, " << found.records << " records\n";
  } else if (exit_code == kExitDamaged) {
    std::cout << file << ": NOT consistent, " << found.problems << " problems\n";
  }
  return exit_code;
}

}  // namespace recfile::tools
