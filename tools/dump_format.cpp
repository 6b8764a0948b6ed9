// dump_format.cpp - the first and last lines of a dump.
#include "dump_format.h"

#include <nlohmann/json.hpp>

namespace recfile::tools {
namespace {

using ordered = nlohmann::ordered_json;

// The line as a JSON object, or null when it is none.
nlohmann::json ObjectOf(const std::string& line) {
  // With exceptions turned off, bad syntax gives a discarded value instead of throwing. That is no
  // object either, so broken text, an empty line and valid JSON such as [1] all end as null.
  nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  return value.is_object() ? value : nlohmann::json();
}

}  // namespace

std::string DumpHeader(const Description& description) {
  ordered header;
  header["recfile_dump"] = kDumpVersion;
  // DescriptionText spreads over several lines, but a dump's header is read back as a single line;
  // parsing the text and dumping it without indentation joins it into one.
  header["description"] = ordered::parse(DescriptionText(description));
  return header.dump();
}

std::string DumpTrailer(int64_t records) {
  ordered trailer;
  trailer["records"] = records;
  return trailer.dump();
}

Outcome ParseDumpHeader(const std::string& line, Description* description) {
  const nlohmann::json header = ObjectOf(line);
  const auto version = header.is_object() ? header.find("recfile_dump") : header.end();
  if (!header.is_object() || version == header.end()) {
    return Outcome::Error(
        "not a recfile dump: its first line must be {\"recfile_dump\": 1, \"description\": ...}");
  }
  // The type is tested before the conversion, since get would throw on a string and would turn 1.5
  // into 1.
  if (!version->is_number_integer() || version->get<int64_t>() != kDumpVersion) {
    return Outcome::Error("a dump of version " + version->dump() + "; this recfile reads version " +
                          std::to_string(kDumpVersion));
  }
  const auto described = header.find("description");
  if (described == header.end() || !described->is_object()) {
    return Outcome::Error("the dump's first line holds no \"description\" object");
  }
  // Goes back through text so that a dump's description passes the same checks as one written by
  // hand.
  const Outcome parsed = ParseDescription(described->dump(), description);
  if (!parsed.ok()) return Outcome::Error("the dump's description: " + parsed.message());
  return Outcome::Ok();
}

Outcome ParseDumpTrailer(const std::string& line, int64_t* records) {
  const nlohmann::json trailer = ObjectOf(line);
  const auto count = trailer.is_object() ? trailer.find("records") : trailer.end();
  // Exactly one member is required because the last line of a truncated dump may be a record with
  // a field of this name: {"records": 5, "name": "x"} is refused. A count of 0 is valid, and
  // *records is set only on success.
  if (!trailer.is_object() || trailer.size() != 1 || count == trailer.end() ||
      !count->is_number_integer() || count->get<int64_t>() < 0) {
    return Outcome::Error(
        "the dump is cut short: its last line must be {\"records\": N}, the number of records");
  }
  *records = count->get<int64_t>();
  return Outcome::Ok();
}

}  // namespace recfile::tools
