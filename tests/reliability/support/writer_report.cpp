/*
 * Turns a WriterReport into lines of text and reads them back, each line led by a word that says
 * which field it fills. Text and ParseWriterReport have to agree on those words, since the parser
 * answers false at the first one it does not know.
 */
#include "writer_report.h"

#include <sstream>

namespace recfile::reliability {

std::string WriterReport::Text() const {
  std::ostringstream out;
  out << "ops " << ops << "\nconflicts " << conflicts << "\nduplicates " << duplicates << "\nwalks "
      << walks << "\n";
  for (const auto& [id, count] : shared_successes) out << "shared " << id << " " << count << "\n";
  for (const auto& [id, version] : own_versions) out << "own " << id << " " << version << "\n";
  for (const auto& error : errors) out << "error " << error << "\n";
  return out.str();
}

bool ParseWriterReport(const std::string& text, WriterReport* report) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string item;
    fields >> item;
    if (item == "ops") {
      fields >> report->ops;
    } else if (item == "conflicts") {
      fields >> report->conflicts;
    } else if (item == "duplicates") {
      fields >> report->duplicates;
    } else if (item == "walks") {
      fields >> report->walks;
    } else if (item == "shared") {
      int32_t id = 0;
      int64_t count = 0;
      fields >> id >> count;
      report->shared_successes[id] = count;
    } else if (item == "own") {
      int32_t id = 0;
      uint32_t version = 0;
      fields >> id >> version;
      report->own_versions[id] = version;
    } else if (item == "error") {
      // The message starts after the six characters of "error ". Taking it from the line, not from
      // fields, keeps its spaces.
      report->errors.push_back(line.size() > 6 ? line.substr(6) : "");
    } else if (!item.empty()) {
      return false;
    }
    // Catches a missing or malformed number, and a blank line too, because reading item from it
    // has already failed.
    if (fields.fail()) return false;
  }
  return true;
}

}  // namespace recfile::reliability
