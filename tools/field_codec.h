// field_codec.h - one field of a record to and from a JSON value, and to and
// from the text of a CSV cell.
//
//   integer, unsigned, autoincrement  JSON integer
//   float                             JSON number; "nan", "inf", "-inf"
//   zstring                           text up to the first NUL
//   string                            text, trailing NULs and blanks trimmed;
//                                     padded with blanks on the way in
//   lstring                           text of the length its first byte gives
//   whole record (kWholeRecordType)   base64 of the field's bytes
//
// Text is taken byte for byte; JSON output needs it to be valid UTF-8.
#ifndef RECFILE_TOOLS_FIELD_CODEC_H
#define RECFILE_TOOLS_FIELD_CODEC_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "description.h"
#include "outcome.h"

namespace recfile::tools {

// The type of the single field that stands for a record without named
// fields: all of its bytes, as base64.
constexpr uint8_t kWholeRecordType = 0xFF;

// The value of `field` in `record`, which holds at least
// field.offset + field.length bytes.
nlohmann::json DecodeField(const FieldDescription& field, const uint8_t* record);

// Writes `value` into the field's bytes of `record`. Fails, writing nothing,
// with a message naming the field when the value has the wrong JSON type or
// does not fit.
Outcome EncodeField(const FieldDescription& field, const nlohmann::json& value, uint8_t* record);

// A decoded value as the text of a CSV cell: strings as they are, numbers as
// JSON writes them.
std::string CellText(const nlohmann::json& value);

// The value a CSV cell stands for, as EncodeField takes it: numbers for the
// integer and float types (surrounding blanks allowed), strings otherwise.
Outcome ValueFromCell(const FieldDescription& field, const std::string& text, nlohmann::json* out);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_FIELD_CODEC_H
