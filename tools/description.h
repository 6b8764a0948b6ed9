// description.h - the JSON description of a record file: its record length,
// page size, file flags, keys (segments with position, length, type and
// flags by name) and optional named fields for readable export and import.
//
//   {"record_length": 64, "page_size": 4096, "file_flags": ["nosync"],
//    "keys": [{"segments": [{"position": 1, "length": 4, "type": "integer",
//                            "flags": ["duplicates", "modifiable"]}]}],
//    "fields": [{"name": "Number", "offset": 0, "length": 4,
//                "type": "integer"}]}
//
// Positions are 1-based like the engine's key positions; field offsets are
// 0-based like a C struct's. page_size, file_flags, a segment's flags and
// fields may be left out.
#ifndef RECFILE_TOOLS_DESCRIPTION_H
#define RECFILE_TOOLS_DESCRIPTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "outcome.h"

namespace recfile::tools {

struct SegmentDescription {
  uint16_t position = 0;  // 1-based
  uint16_t length = 0;
  uint8_t type = 0;    // RM_TYPE_*
  uint16_t flags = 0;  // RM_KEY_* without RM_KEY_SEGMENTED, which is implied
};

struct KeyDescription {
  std::vector<SegmentDescription> segments;
};

struct FieldDescription {
  std::string name;
  uint16_t offset = 0;  // 0-based
  uint16_t length = 0;
  uint8_t type = 0;  // RM_TYPE_*
};

struct Description {
  uint16_t record_length = 0;
  uint16_t page_size = 4096;  // 0 lets the engine choose its default
  uint16_t file_flags = 0;
  std::vector<KeyDescription> keys;
  // Empty when the file has no named fields: records then travel whole, as
  // base64.
  std::vector<FieldDescription> fields;
};

// Parses and checks a description. Every fault is reported with the path of
// the member it concerns ("keys[1].segments[0].type: unknown type ...").
// Checks what the JSON alone decides: members present, of the right JSON
// type, names known, numbers in range, fields inside the record, of a length
// their type allows and not overlapping. Whether the keys suit the engine
// (positions inside the record, key lengths) is left to the engine's create.
Outcome ParseDescription(const std::string& text, Description* out);

// The description as JSON text, with every member written out, indented,
// ending in a line end. ParseDescription reads it back to the same value.
std::string DescriptionText(const Description& description);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_DESCRIPTION_H
