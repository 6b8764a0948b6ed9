// Tests of the export and import formats: JSON Lines and CSV through a
// record's columns, and how bad input is reported.
#include "records_io.h"

#include <gtest/gtest.h>

#include <sstream>

#include "csv.h"

namespace recfile::tools {
namespace {

Description People() {
  Description description;
  const char* text = R"({"record_length": 24, "keys": [{"segments": [
      {"position": 1, "length": 4, "type": "integer"}]}],
    "fields": [{"name": "Id", "offset": 0, "length": 4, "type": "integer"},
               {"name": "Name", "offset": 4, "length": 12, "type": "zstring"},
               {"name": "Score", "offset": 16, "length": 8, "type": "float"}]})";
  EXPECT_TRUE(ParseDescription(text, &description).ok());
  return description;
}

std::string Export(const RecordCodec& codec, TextFormat format,
                   const std::vector<ParsedRecord>& records) {
  std::ostringstream out;
  auto writer = MakeRecordWriter(format, codec, out);
  for (const ParsedRecord& record : records) {
    const Outcome written = writer->Write(reinterpret_cast<const uint8_t*>(record.bytes.data()));
    EXPECT_TRUE(written.ok()) << written.message();
  }
  return out.str();
}

ParsedBatch Import(const RecordCodec& codec, TextFormat format, const std::string& text) {
  std::istringstream in(text);
  return ReadRecords(in, format, codec);
}

TEST(RecordsIoTest, JsonLinesRoundTripWithLineNumbers) {
  const RecordCodec codec(People(), false);
  const std::string input =
      "{\"Id\": 1, \"Name\": \"Ann\", \"Score\": 2.5}\n"
      "\n"
      "{\"Name\": \"O'Neil \\\"Bo\\\"\", \"Id\": -7, \"Score\": \"nan\"}\r\n"
      "{\"Id\": 3}\n";
  const ParsedBatch batch = Import(codec, TextFormat::kJsonLines, input);
  ASSERT_EQ(batch.bad_lines, 0) << batch.faults[0];
  ASSERT_EQ(batch.records.size(), 3u);
  EXPECT_EQ(batch.records[1].line, 3);
  EXPECT_EQ(batch.records[2].line, 4);
  EXPECT_EQ(batch.records[2].bytes, std::string("\x03", 1) + std::string(23, '\0'))
      << "fields left out are zero";
  EXPECT_EQ(Export(codec, TextFormat::kJsonLines, batch.records),
            "{\"Id\":1,\"Name\":\"Ann\",\"Score\":2.5}\n"
            "{\"Id\":-7,\"Name\":\"O'Neil \\\"Bo\\\"\",\"Score\":\"nan\"}\n"
            "{\"Id\":3,\"Name\":\"\",\"Score\":0.0}\n");
}

TEST(RecordsIoTest, CsvRoundTripsAwkwardText) {
  const RecordCodec codec(People(), false);
  const std::vector<std::string> names = {"a,b", "say \"hi\"", "two\nlines", " pad ", ""};
  std::string input = "Name,Id\n";
  for (size_t i = 0; i < names.size(); ++i) input += CsvRow({names[i], std::to_string(i)});
  const ParsedBatch batch = Import(codec, TextFormat::kCsv, input);
  ASSERT_EQ(batch.bad_lines, 0) << batch.faults[0];
  ASSERT_EQ(batch.records.size(), names.size());
  EXPECT_EQ(batch.records[2].line, 4);
  EXPECT_EQ(batch.records[3].line, 6) << "the quoted line end counts as a line";

  const std::string exported = Export(codec, TextFormat::kCsv, batch.records);
  EXPECT_EQ(exported.substr(0, exported.find('\n')), "Id,Name,Score");
  const ParsedBatch again = Import(codec, TextFormat::kCsv, exported);
  ASSERT_EQ(again.bad_lines, 0) << again.faults[0];
  ASSERT_EQ(again.records.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(again.records[i].bytes, batch.records[i].bytes) << names[i];
  }
}

TEST(RecordsIoTest, WholeRecordsTravelAsBase64) {
  const RecordCodec codec(People(), true);
  std::string bytes(24, '\0');
  bytes[0] = '\xff';
  bytes[23] = '\x80';
  const std::string line = Export(codec, TextFormat::kJsonLines, {{bytes, 1}});
  EXPECT_EQ(line, "{\"record\":\"/wAAAAAAAAAAAAAAAAAAAAAAAAAAAACA\"}\n");
  const ParsedBatch batch = Import(codec, TextFormat::kJsonLines, line);
  ASSERT_EQ(batch.records.size(), 1u);
  EXPECT_EQ(batch.records[0].bytes, bytes);
}

TEST(RecordsIoTest, EveryBadLineIsNamedAndNothingIsKept) {
  const RecordCodec codec(People(), false);
  const std::string input =
      "{\"Id\": 1}\n"
      "{\"Id\": 2,}\n"
      "[1]\n"
      "{\"Id\": 1.5}\n"
      "{\"Name\": \"much too long a name\"}\n"
      "{\"Nmae\": \"x\"}\n"
      "{\"Id\": 7}\n";
  const ParsedBatch batch = Import(codec, TextFormat::kJsonLines, input);
  EXPECT_TRUE(batch.records.empty());
  EXPECT_EQ(batch.bad_lines, 5);
  ASSERT_EQ(batch.faults.size(), 5u);
  EXPECT_EQ(batch.faults[0].rfind("line 2: not valid JSON: ", 0), 0u) << batch.faults[0];
  EXPECT_EQ(batch.faults[1], "line 3: must be a JSON object");
  EXPECT_EQ(batch.faults[2], "line 4: Id: must be an integer");
  EXPECT_EQ(batch.faults[3], "line 5: Name: text of 20 bytes is too long (at most 11)");
  EXPECT_EQ(batch.faults[4], "line 6: unknown field \"Nmae\"");
}

TEST(RecordsIoTest, BadCsvIsNamedByLine) {
  const RecordCodec codec(People(), false);
  struct Case {
    const char* input;
    const char* fault;
  };
  const Case cases[] = {
      {"Id,Nick\n1,a\n", "line 1: unknown field \"Nick\" in the header"},
      {"Id,Id\n", "line 1: field \"Id\" appears twice in the header"},
      {"Id,Name\n1,a\n2\n", "line 3: 1 cells; the header names 2"},
      {"Id,Name\n1,a\nx,b\n", "line 3: Id: \"x\" is not an integer"},
      {"Id,Name\n1,a\"b\n", "line 2: a quote inside an unquoted cell"},
      {"Id,Name\n1,\"ab\"c\n", "line 2: text after the closing quote of a cell"},
      {"Id,Name\n1,a\n2,\"open\nstill open\n", "line 3: a quoted cell is not closed"},
  };
  for (const Case& c : cases) {
    const ParsedBatch batch = Import(codec, TextFormat::kCsv, c.input);
    EXPECT_TRUE(batch.records.empty()) << c.input;
    ASSERT_EQ(batch.faults.size(), 1u) << c.input;
    EXPECT_EQ(batch.faults[0], c.fault);
  }
}

TEST(RecordsIoTest, JsonExportRefusesTextThatIsNotUtf8) {
  const RecordCodec codec(People(), false);
  std::string bytes(24, '\0');
  bytes[4] = '\xe9';  // a Latin-1 e-acute
  nlohmann::ordered_json object;
  const Outcome made = codec.ToJson(reinterpret_cast<const uint8_t*>(bytes.data()), &object);
  EXPECT_EQ(made.message(), "Name: text is not valid UTF-8 (export it with --raw)");
  // CSV carries the bytes as they are.
  EXPECT_EQ(codec.ToCells(reinterpret_cast<const uint8_t*>(bytes.data()))[1], "\xe9");
}

}  // namespace
}  // namespace recfile::tools
