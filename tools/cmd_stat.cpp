// cmd_stat.cpp - `recfile stat FILE [--json]`: the file's statistics, and
// the server file they are of when FILE is a link.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "failure.h"
#include "file_info.h"
#include "link_info.h"
#include "names.h"
#include "shown_names.h"

namespace recfile::tools {
namespace {

using ordered = nlohmann::ordered_json;

// Four digits hold any 16-bit value, so the text is at most six characters plus the terminator and
// fits the buffer; 0x10 comes out as "0x0010".
std::string Hex(uint16_t bits) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", bits);
  return text;
}

// Flag names, with any bits that have none as one hexadecimal number.
template <typename Names>
std::vector<std::string> FlagList(uint16_t flags, Names names_of) {
  uint16_t unnamed = 0;
  std::vector<std::string> names = names_of(flags, &unnamed);
  if (unnamed != 0) names.push_back(Hex(unnamed));
  return names;
}

// A type without a name is shown by its number, so an unnamed 200 would read "type 200".
// std::to_string takes the uint8_t as an integer, where appending it directly would add a single
// character.
std::string TypeText(uint8_t type) {
  const char* name = TypeName(type);
  return name != nullptr ? name : "type " + std::to_string(type);
}

// Puts a space before each word but the first, which it knows by the text still being empty: {"a",
// "b"} gives "a b". An empty list gives `none`, so a line of the text form never ends without a
// value.
std::string Joined(const std::vector<std::string>& words, const char* none) {
  if (words.empty()) return none;
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The labels are padded so that values start in column 17; a key number of two digits moves its
// line one place to the right. An empty server_file leaves its line out.
void PrintText(const std::string& file, const std::string& server_file,
               const FileStatistics& stats) {
  const Description& layout = stats.layout;
  std::cout << "file            " << ShownText(file) << "\n";
  if (!server_file.empty()) std::cout << "server file     " << ShownText(server_file) << "\n";
  std::cout << "record length   " << layout.record_length << "\n"
            << "page size       " << layout.page_size << "\n"
            << "records         " << stats.records << "\n"
            << "file flags      " << Joined(FlagList(layout.file_flags, FileFlagNames), "none")
            << "\n"
            << "unused pages    " << stats.unused_pages << "\n";
  // distinct_values is indexed by the key's number in the layout, so it must hold an entry for
  // each key; nothing here checks that.
  for (size_t k = 0; k < layout.keys.size(); ++k) {
    std::cout << "key " << k << "           " << stats.distinct_values[k] << " distinct values\n";
    const auto& segments = layout.keys[k].segments;
    // Segments are counted from 1 in the output, while keys keep their 0-based number.
    for (size_t s = 0; s < segments.size(); ++s) {
      std::cout << "  segment " << s + 1 << "     position " << segments[s].position << ", length "
                << segments[s].length << ", " << TypeText(segments[s].type) << ", flags "
                << Joined(FlagList(segments[s].flags, KeyFlagNames), "none") << "\n";
    }
  }
}

// Builds the whole document before printing it, with members in the order they are assigned, since
// ordered_json keeps insertion order. Unlike the text form it leaves out the file's own name, and
// an empty flag list stays an empty array instead of the word "none".
void PrintJson(const std::string& server_file, const FileStatistics& stats) {
  const Description& layout = stats.layout;
  ordered root;
  if (!server_file.empty()) root["server_file"] = ShownText(server_file);
  root["record_length"] = layout.record_length;
  root["page_size"] = layout.page_size;
  root["records"] = stats.records;
  root["file_flags"] = FlagList(layout.file_flags, FileFlagNames);
  root["unused_pages"] = stats.unused_pages;
  ordered keys = ordered::array();
  for (size_t k = 0; k < layout.keys.size(); ++k) {
    ordered segments = ordered::array();
    for (const SegmentDescription& segment : layout.keys[k].segments) {
      // A braced list of pairs that each start with a string becomes a JSON object, so this
      // appends one object with four members, not an array of arrays.
      segments.push_back({{"position", segment.position},
                          {"length", segment.length},
                          {"type", TypeText(segment.type)},
                          {"flags", FlagList(segment.flags, KeyFlagNames)}});
    }
    keys.push_back({{"distinct_values", stats.distinct_values[k]}, {"segments", segments}});
  }
  root["keys"] = keys;
  std::cout << root.dump(2) << "\n";
}

}  // namespace

int RunStat(const StatOptions& options) {
  UtilityFile records;
  FileInfo info;
  const Outcome opened = OpenWithInfo(options.file, RM_MODE_READONLY, &records, &info);
  if (!opened.ok()) return Fail(opened);
  // A link says which server file the statistics are of.
  const std::string server_file = LookAtLink(options.file).target;
  if (options.json) {
    PrintJson(server_file, info.stats);
  } else {
    PrintText(options.file, server_file, info.stats);
  }
  // Flushing before the stream is tested brings out a write error, such as a full disk, while the
  // exit code can still tell of it; otherwise buffered output could fail after success was already
  // answered.
  std::cout.flush();
  return std::cout ? kExitOk : Fail("cannot write the statistics");
}

}  // namespace recfile::tools
