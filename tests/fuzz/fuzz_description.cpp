// Fuzz target: the utility's JSON description parser and its record import
// parsers. The first byte picks what the rest is:
//   0  a description; when it parses, the text written back must parse to
//      the same text again, and its create layout must read back through
//      the statistics parser without fault
//   1  JSON Lines records for a description with a field of every type
//   2  CSV records for the same description
//   3  a description, a NUL, then JSON Lines records for it
//   4  statistics bytes, as a statistics call would leave them
#include <cstdint>
#include <sstream>
#include <string>

#include "description.h"
#include "fuzz_input.h"
#include "layout_codec.h"
#include "record_codec.h"
#include "records_io.h"

namespace recfile::fuzz {
namespace {

using namespace recfile::tools;

const char kEveryFieldType[] = R"({
  "record_length": 80,
  "keys": [{"segments": [{"position": 1, "length": 4, "type": "integer"}]}],
  "fields": [
    {"name": "number", "offset": 0, "length": 4, "type": "integer"},
    {"name": "count", "offset": 4, "length": 2, "type": "unsigned"},
    {"name": "serial", "offset": 6, "length": 8, "type": "autoincrement"},
    {"name": "price", "offset": 14, "length": 8, "type": "float"},
    {"name": "ratio", "offset": 22, "length": 4, "type": "float"},
    {"name": "code", "offset": 26, "length": 8, "type": "string"},
    {"name": "title", "offset": 34, "length": 20, "type": "zstring"},
    {"name": "label", "offset": 54, "length": 12, "type": "lstring"}
  ]
})";

void DescriptionRoundTrip(const std::string& text) {
  Description parsed;
  if (!ParseDescription(text, &parsed).ok()) return;
  const std::string written = DescriptionText(parsed);
  Description again;
  if (!ParseDescription(written, &again).ok()) Finding("a description written back does not parse");
  if (DescriptionText(again) != written) Finding("a description does not read back the same");
  std::vector<uint8_t> layout = BuildCreateLayout(parsed);
  FileStatistics statistics;
  ParseStatistics(layout.data(), layout.size(), &statistics);
}

void Records(const Description& description, const std::string& text, TextFormat format) {
  for (bool whole : {false, true}) {
    RecordCodec codec(description, whole);
    std::istringstream in(text);
    ParsedBatch batch = ReadRecords(in, format, codec);
    for (const ParsedRecord& record : batch.records) {
      if (record.bytes.size() != codec.record_length())
        Finding("an imported record has the wrong length");
      std::ostringstream out;
      auto writer = MakeRecordWriter(format, codec, out);
      writer->Write(reinterpret_cast<const uint8_t*>(record.bytes.data()));
    }
  }
}

const Description& EveryFieldType() {
  static const Description* description = [] {
    auto* parsed = new Description;
    if (!ParseDescription(kEveryFieldType, parsed).ok()) Finding("the built-in description");
    return parsed;
  }();
  return *description;
}

}  // namespace
}  // namespace recfile::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace recfile::fuzz;
  FuzzInput in(data, size);
  const uint8_t mode = in.Byte() % 5;
  std::string rest = in.Rest();
  switch (mode) {
    case 0:
      DescriptionRoundTrip(rest);
      break;
    case 1:
      Records(EveryFieldType(), rest, TextFormat::kJsonLines);
      break;
    case 2:
      Records(EveryFieldType(), rest, TextFormat::kCsv);
      break;
    case 3: {
      size_t split = rest.find('\0');
      recfile::tools::Description parsed;
      if (split != std::string::npos && ParseDescription(rest.substr(0, split), &parsed).ok())
        Records(parsed, rest.substr(split + 1), TextFormat::kJsonLines);
      break;
    }
    default: {
      recfile::tools::FileStatistics statistics;
      recfile::tools::ParseStatistics(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(),
                                      &statistics);
      break;
    }
  }
  return 0;
}
