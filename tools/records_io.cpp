// records_io.cpp - JSON Lines and CSV readers and writers.
#include "records_io.h"

#include "csv.h"

namespace recfile::tools {
namespace {

// Turns records into lines of text and back, leaving the conversion of each record to the
// RecordCodec. MakeRecordWriter picks a writer, which holds references to the codec and the
// stream, so both must outlive it. ReadRecords runs the reader for the format, which fills one
// ParsedBatch with records and, through AddFault, with faults. A batch is all or nothing: one bad
// line leaves it without records.
class JsonLinesWriter : public RecordWriter {
 public:
  JsonLinesWriter(const RecordCodec& codec, std::ostream& out) : codec_(codec), out_(out) {}

  Outcome Write(const uint8_t* record) override {
    nlohmann::ordered_json object;
    Outcome made = codec_.ToJson(record, &object);
    // dump() without an indent escapes line breaks inside strings, so an object stays on one line,
    // as ReadJsonLines needs.
    if (made.ok()) out_ << object.dump() << '\n';
    return made;
  }

 private:
  const RecordCodec& codec_;
  std::ostream& out_;
};

class CsvWriter : public RecordWriter {
 public:
  CsvWriter(const RecordCodec& codec, std::ostream& out) : codec_(codec), out_(out) {
    std::vector<std::string> header;
    for (const FieldDescription& column : codec.columns()) header.push_back(column.name);
    out_ << CsvRow(header);
  }

  Outcome Write(const uint8_t* record) override {
    Outcome made = codec_.ToCells(record, &cells_);
    if (made.ok()) out_ << CsvRow(cells_);
    return made;
  }

 private:
  const RecordCodec& codec_;
  std::ostream& out_;
  std::vector<std::string> cells_;  // kept to reuse its room row after row
};

// Counts past the limit but stores no more messages: 25 bad lines give bad_lines 25 and 20 faults.
void AddFault(ParsedBatch* batch, int64_t line, const std::string& message) {
  ++batch->bad_lines;
  if (batch->faults.size() < kMaxFaultsShown) {
    batch->faults.push_back("line " + std::to_string(line) + ": " + message);
  }
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string PlainJsonMessage(const char* what) {
  std::string message = what;
  const size_t end = message.find("] ");
  // A message without the bracketed prefix passes through unchanged.
  if (!message.empty() && message.front() == '[' && end != std::string::npos) {
    message.erase(0, end + 2);
  }
  return message;
}

void ReadJsonLines(std::istream& in, const RecordCodec& codec, int64_t first_line,
                   ParsedBatch* batch) {
  std::string text;
  for (int64_t line = first_line; std::getline(in, text); ++line) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json object;
    try {
      object = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {  // a syntax error, or a number too large
      AddFault(batch, line, "not valid JSON: " + PlainJsonMessage(error.what()));
      continue;
    }
    ParsedRecord record;
    record.line = line;
    Outcome built = codec.FromJson(object, &record.bytes);
    if (!built.ok()) {
      AddFault(batch, line, built.message());
    } else if (batch->bad_lines == 0) {
      batch->records.push_back(std::move(record));
    }
  }
}

void ReadCsv(std::istream& in, const RecordCodec& codec, ParsedBatch* batch) {
  CsvReader reader(in);
  std::vector<std::string> cells;
  Outcome fault = Outcome::Ok();
  if (!reader.Next(&cells, &fault)) {
    // A row that cannot be split ends the input: where the next row begins
    // is unknown after an unclosed quote.
    // Without a header row there are no columns to read records by, and
    // an empty input is more likely a mistake than an import of nothing.
    AddFault(batch, reader.row_line(),
             fault.ok() ? "no header row: CSV input starts with a row naming the columns"
                        : fault.message());
    return;
  }
  std::vector<size_t> column_of;
  Outcome header = codec.MapHeader(cells, &column_of);
  if (!header.ok()) return AddFault(batch, reader.row_line(), header.message());
  while (reader.Next(&cells, &fault)) {
    ParsedRecord record;
    record.line = reader.row_line();
    Outcome built = codec.FromCells(column_of, cells, &record.bytes);
    if (!built.ok()) {
      AddFault(batch, record.line, built.message());
    } else if (batch->bad_lines == 0) {
      batch->records.push_back(std::move(record));
    }
  }
  if (!fault.ok()) AddFault(batch, reader.row_line(), fault.message());
}

}  // namespace

Outcome ParseTextFormat(const std::string& name, TextFormat* out) {
  if (name == "jsonl") {
    *out = TextFormat::kJsonLines;
  } else if (name == "csv") {
    *out = TextFormat::kCsv;
  } else {
    return Outcome::Error("unknown format \"" + name + "\" (known: jsonl, csv)");
  }
  return Outcome::Ok();
}

std::unique_ptr<RecordWriter> MakeRecordWriter(TextFormat format, const RecordCodec& codec,
                                               std::ostream& out) {
  if (format == TextFormat::kCsv) return std::make_unique<CsvWriter>(codec, out);
  return std::make_unique<JsonLinesWriter>(codec, out);
}

ParsedBatch ReadRecords(std::istream& in, TextFormat format, const RecordCodec& codec,
                        int64_t first_line) {
  ParsedBatch batch;
  if (format == TextFormat::kCsv) {
    ReadCsv(in, codec, &batch);
  } else {
    ReadJsonLines(in, codec, first_line, &batch);
  }
  if (batch.bad_lines > 0) batch.records.clear();
  return batch;
}

}  // namespace recfile::tools
