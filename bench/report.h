// report.h - the written results: Markdown tables, the targets' verdicts,
// gnuplot data and plots, and the raw figures as JSON.
#ifndef RECFILE_BENCH_REPORT_H
#define RECFILE_BENCH_REPORT_H

#include <string>
#include <vector>

#include "results.h"

namespace bench {

struct ReportInfo {
  std::vector<std::string> systems;  // column order
  std::string command;               // the command line that made the run
  std::string environment;           // machine and library versions
};

// The Markdown text of all tables.
std::string MarkdownReport(const Results& results, const ReportInfo& info);

// Writes results.md, results.json, the plot data and script into `dir`, and
// renders one PNG per tier with gnuplot when it is installed. Answers false
// when a file could not be written (a missing gnuplot is only reported).
bool WriteReport(const Results& results, const ReportInfo& info, const std::string& dir);

}  // namespace bench

#endif  // RECFILE_BENCH_REPORT_H
