// record_codec.cpp - records through their columns.
#include "record_codec.h"

#include "field_codec.h"
#include "utf8.h"

namespace recfile::tools {

// After construction columns_ has at least one entry. A whole record is just one column over all
// the bytes, so the other methods loop over columns_ and need no special case for it.
RecordCodec::RecordCodec(const Description& description, bool whole)
    : record_length_(description.record_length), columns_(description.fields) {
  if (whole || columns_.empty()) {
    FieldDescription record;
    record.name = "record";
    record.offset = 0;
    record.length = description.record_length;
    record.type = kWholeRecordType;
    columns_.assign(1, record);
  }
}

// The result points into columns_, which MapHeader relies on to compute an index.
const FieldDescription* RecordCodec::FindColumn(const std::string& name) const {
  for (const FieldDescription& column : columns_) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

namespace {

// Text travels as UTF-8 in both formats, so that a file exported as CSV and
// one exported as JSON Lines hold the same records and both read back.
// Bytes of another character set go out with --raw, as base64.
Outcome DecodeColumn(const FieldDescription& column, const uint8_t* record, nlohmann::json* value) {
  *value = DecodeField(column, record);
  // Numbers need no check, and base64 is plain ASCII, so a whole-record column passes whatever
  // bytes it holds.
  if (value->is_string() && !IsValidUtf8(value->get_ref<const std::string&>())) {
    return Outcome::Error(column.name + ": text is not valid UTF-8 (export it with --raw)");
  }
  return Outcome::Ok();
}

}  // namespace

// The ordered JSON type keeps the members in column order. On failure *out holds the columns
// decoded so far.
Outcome RecordCodec::ToJson(const uint8_t* record, nlohmann::ordered_json* out) const {
  *out = nlohmann::ordered_json::object();
  for (const FieldDescription& column : columns_) {
    nlohmann::json value;
    Outcome decoded = DecodeColumn(column, record, &value);
    if (!decoded.ok()) return decoded;
    (*out)[column.name] = std::move(value);
  }
  return Outcome::Ok();
}

Outcome RecordCodec::ToCells(const uint8_t* record, std::vector<std::string>* cells) const {
  cells->clear();
  cells->reserve(columns_.size());
  for (const FieldDescription& column : columns_) {
    nlohmann::json value;
    Outcome decoded = DecodeColumn(column, record, &value);
    if (!decoded.ok()) return decoded;
    cells->push_back(CellText(value));
  }
  return Outcome::Ok();
}

// Members may come in any order, and a field that is not mentioned keeps its zero bytes.
Outcome RecordCodec::FromJson(const nlohmann::json& object, std::string* record) const {
  if (!object.is_object()) return Outcome::Error("must be a JSON object");
  // Encoding goes into a local buffer, so *record is unchanged if any member fails.
  std::string bytes(record_length_, '\0');
  auto* at = reinterpret_cast<uint8_t*>(bytes.data());
  for (const auto& member : object.items()) {
    const FieldDescription* column = FindColumn(member.key());
    if (column == nullptr) return Outcome::Error("unknown field \"" + member.key() + "\"");
    Outcome encoded = EncodeField(*column, member.value(), at);
    if (!encoded.ok()) return encoded;
  }
  *record = std::move(bytes);
  return Outcome::Ok();
}

// Entry i of *column_of is the column that cell i of each row belongs to. With columns id, name,
// price, the header "price,id" gives 2, 0. Columns may be left out, but not repeated.
Outcome RecordCodec::MapHeader(const std::vector<std::string>& header,
                               std::vector<size_t>* column_of) const {
  column_of->clear();
  for (const std::string& name : header) {
    const FieldDescription* column = FindColumn(name);
    if (column == nullptr) return Outcome::Error("unknown field \"" + name + "\" in the header");
    // Subtracting the start of the array turns the pointer into an index.
    const auto index = static_cast<size_t>(column - columns_.data());
    for (size_t seen : *column_of) {
      if (seen == index)
        return Outcome::Error("field \"" + name + "\" appears twice in the header");
    }
    column_of->push_back(index);
  }
  return Outcome::Ok();
}

// column_of must come from MapHeader of the same codec, since its indices are used without a range
// check.
Outcome RecordCodec::FromCells(const std::vector<size_t>& column_of,
                               const std::vector<std::string>& cells, std::string* record) const {
  // Equal sizes are what make column_of[i] valid for every cell in the loop below.
  if (cells.size() != column_of.size()) {
    return Outcome::Error(std::to_string(cells.size()) + " cells; the header names " +
                          std::to_string(column_of.size()));
  }
  // Columns the header does not name stay zero, as in FromJson.
  std::string bytes(record_length_, '\0');
  auto* at = reinterpret_cast<uint8_t*>(bytes.data());
  for (size_t i = 0; i < cells.size(); ++i) {
    const FieldDescription& column = columns_[column_of[i]];
    // JSON Lines input is checked by its parser; CSV cells the same way
    // here, so that neither format stores what the other could not export.
    if (!IsValidUtf8(cells[i])) return Outcome::Error(column.name + ": text is not valid UTF-8");
    nlohmann::json value;
    Outcome step = ValueFromCell(column, cells[i], &value);
    // Encodes only if the cell could be converted; the single check below then covers both steps.
    if (step.ok()) step = EncodeField(column, value, at);
    if (!step.ok()) return step;
  }
  *record = std::move(bytes);
  return Outcome::Ok();
}

}  // namespace recfile::tools
