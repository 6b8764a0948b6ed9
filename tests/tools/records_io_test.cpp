// Tests of the export and import formats: JSON Lines and CSV through a
// record's columns, and how bad input is reported.
#include "records_io.h"

#include <gtest/gtest.h>

#include <sstream>

#include "csv.h"

namespace recfile::tools {
namespace {

// Sends text through ReadRecords and record bytes through the writers of MakeRecordWriter, then
// compares exact bytes, line numbers and messages. Each test builds its codec from the description
// here: a 24-byte record with an integer at 0, a 12-byte zstring at 4 and an 8-byte float at 16.
// Import and Export wrap the two directions over string streams, so a test can feed one with the
// other's output. The offsets and length limits expected further down follow from this layout.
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

// Write takes a pointer without a length, so record.bytes must hold a whole record, 24 bytes with
// People(). A failed Write fails the test but does not end the loop.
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
  // The message after << is evaluated only when the assertion fails, so faults[0] is not touched
  // while the list is empty.
  ASSERT_EQ(batch.bad_lines, 0) << batch.faults[0];
  ASSERT_EQ(batch.records.size(), 3u);
  EXPECT_EQ(batch.records[1].line, 3);
  EXPECT_EQ(batch.records[2].line, 4);
  // The integer is stored low byte first: 3 is 03 00 00 00, followed by 12 zero bytes of Name and
  // 8 of Score.
  EXPECT_EQ(batch.records[2].bytes, std::string("\x03", 1) + std::string(23, '\0'))
      << "fields left out are zero";
  // Output follows the description's field order, whatever the order of the input, and writes left
  // out fields with their zero values. JSON has no NaN number, so it travels as the string "nan".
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
  // 24 bytes make 8 groups of 3, so 32 characters without padding. FF 00 00 gives the values 63,
  // 48, 0, 0, or "/wAA"; the last group, 00 00 80, gives 0, 0, 2, 0, or "AACA".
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
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // JSON parser's own wording open.
  EXPECT_EQ(batch.faults[0].rfind("line 2: not valid JSON: ", 0), 0u) << batch.faults[0];
  EXPECT_EQ(batch.faults[1], "line 3: must be a JSON object");
  EXPECT_EQ(batch.faults[2], "line 4: Id: must be an integer");
  // The 12-byte zstring needs one byte for its ending zero, which leaves 11 for text.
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

TEST(RecordsIoTest, BothFormatsRefuseTextThatIsNotUtf8) {
  const RecordCodec codec(People(), false);
  std::string bytes(24, '\0');
  // Offset 4 is the first byte of Name. E9 opens a three-byte UTF-8 sequence, and the zero after
  // it is no continuation byte.
  bytes[4] = '\xe9';  // a Latin-1 e-acute
  const auto* record = reinterpret_cast<const uint8_t*>(bytes.data());
  for (TextFormat format : {TextFormat::kJsonLines, TextFormat::kCsv}) {
    std::ostringstream out;
    auto writer = MakeRecordWriter(format, codec, out);
    const std::string header = out.str();
    EXPECT_EQ(writer->Write(record).message(),
              "Name: text is not valid UTF-8 (export it with --raw)");
    EXPECT_EQ(out.str(), header) << "nothing of the record is written";
  }
  const ParsedBatch csv = Import(codec, TextFormat::kCsv, "Id,Name\n1,\xe9\n");
  ASSERT_EQ(csv.faults.size(), 1u);
  EXPECT_EQ(csv.faults[0], "line 2: Name: text is not valid UTF-8");
  const ParsedBatch json = Import(codec, TextFormat::kJsonLines, "{\"Name\": \"\xe9\"}\n");
  ASSERT_EQ(json.faults.size(), 1u);
  // The JSON parser refuses the bytes before a field is looked at, so this fault names the line
  // but not Name, unlike the CSV one.
  EXPECT_EQ(json.faults[0].rfind("line 1: not valid JSON: ", 0), 0u) << json.faults[0];
  // UTF-8 text travels both ways.
  const ParsedBatch accented = Import(codec, TextFormat::kCsv, "Id,Name\n1,Zo\xc3\xab\n");
  ASSERT_EQ(accented.bad_lines, 0) << accented.faults[0];
  EXPECT_EQ(Export(codec, TextFormat::kCsv, accented.records), "Id,Name,Score\n1,Zo\xc3\xab,0.0\n");
}

TEST(RecordsIoTest, CsvKeepsCrlfInsideQuotedCellsAndDropsAByteOrderMark) {
  const RecordCodec codec(People(), false);
  struct Case {
    const char* input;
    const char* name;  // the first record's Name
  };
  const Case cases[] = {
      {"Id,Name\r\n1,\"two\r\nlines\"\r\n", "two\r\nlines"},
      {"Id,Name\n1,\"two\nlines\"\n", "two\nlines"},
      {"Id,Name\r\n1,\"a\rb\"\r\n", "a\rb"},
      {"Id,Name\n1,\"a\r\nb\nc\"\n", "a\r\nb\nc"},
      {"\xEF\xBB\xBFId,Name\r\n1,plain\r\n", "plain"},
      {"\xEF\xBB\xBF\"Id\",Name\n1,quoted\n", "quoted"},
  };
  for (const Case& c : cases) {
    const ParsedBatch batch = Import(codec, TextFormat::kCsv, c.input);
    ASSERT_EQ(batch.bad_lines, 0) << c.input << ": " << batch.faults[0];
    ASSERT_EQ(batch.records.size(), 1u) << c.input;
    const std::string& bytes = batch.records[0].bytes;
    // Name starts at offset 4 and ends at its first zero: for "plain" that is offset 9, so 9 - 4 =
    // 5 bytes are taken.
    EXPECT_EQ(bytes.substr(4, bytes.find('\0', 4) - 4), c.name) << c.input;
    EXPECT_EQ(bytes[0], '\x01') << c.input;
  }
  // A mark anywhere but the very start is text, and here no column's name.
  const ParsedBatch late = Import(codec, TextFormat::kCsv, "Id,\xEF\xBB\xBFName\n1,a\n");
  ASSERT_EQ(late.faults.size(), 1u);
  EXPECT_EQ(late.faults[0], "line 1: unknown field \"\xEF\xBB\xBFName\" in the header");
}

}  // namespace
}  // namespace recfile::tools
