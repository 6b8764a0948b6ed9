// record_codec.h - a whole record to and from a JSON object or a row of CSV
// cells, through its columns: the file's named fields, or one column
// "record" holding the whole record as base64.
#ifndef RECFILE_TOOLS_RECORD_CODEC_H
#define RECFILE_TOOLS_RECORD_CODEC_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "description.h"
#include "outcome.h"

namespace recfile::tools {

class RecordCodec {
 public:
  // Columns are the description's fields; with none, or with `whole`, the
  // single column "record".
  RecordCodec(const Description& description, bool whole);

  const std::vector<FieldDescription>& columns() const { return columns_; }
  uint16_t record_length() const { return record_length_; }

  // `record` holds record_length() bytes. Both fail, naming the column, for
  // text that is not UTF-8: JSON cannot carry it, and CSV follows the same
  // rule so that the two formats export and import the same records.
  Outcome ToJson(const uint8_t* record, nlohmann::ordered_json* out) const;
  Outcome ToCells(const uint8_t* record, std::vector<std::string>* cells) const;

  // Builds a record (record_length() bytes, zero where no column or value
  // covers it) from a JSON object. Fails naming the member for a value that
  // does not fit or a member that is no column.
  Outcome FromJson(const nlohmann::json& object, std::string* record) const;

  // Maps a CSV header to columns: fails for a name that is no column or
  // appears twice. Columns left out stay zero.
  Outcome MapHeader(const std::vector<std::string>& header, std::vector<size_t>* column_of) const;
  // Builds a record from one row, cells in the header's order. Fails for a
  // cell that is not UTF-8.
  Outcome FromCells(const std::vector<size_t>& column_of, const std::vector<std::string>& cells,
                    std::string* record) const;

 private:
  const FieldDescription* FindColumn(const std::string& name) const;

  uint16_t record_length_;
  std::vector<FieldDescription> columns_;
};

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_RECORD_CODEC_H
