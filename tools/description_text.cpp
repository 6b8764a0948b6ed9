// description_text.cpp - the description written out as JSON text.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "description.h"
#include "names.h"

namespace recfile::tools {
namespace {

// Names of the set bits; bits without a name appear as hexadecimal so that
// nothing the file holds is hidden.
template <typename Names>
nlohmann::ordered_json FlagArray(uint16_t flags, Names names_of) {
  uint16_t unnamed = 0;
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const std::string& name : names_of(flags, &unnamed)) array.push_back(name);
  if (unnamed != 0) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04x", unnamed);
    array.push_back(hex);
  }
  return array;
}

nlohmann::ordered_json TypeValue(uint8_t type) {
  const char* name = TypeName(type);
  if (name != nullptr) return name;
  return type;
}

// One member per line, and each key or field on a line of its own: as
// readable as the hand-written form, and as easy to compare line by line.
std::string Layout(const nlohmann::ordered_json& root) {
  std::string text = "{\n";
  size_t member = 0;
  for (const auto& item : root.items()) {
    text += "  " + nlohmann::ordered_json(item.key()).dump() + ": ";
    const auto& value = item.value();
    if (value.is_array() && !value.empty() && value.front().is_object()) {
      text += "[\n";
      for (size_t i = 0; i < value.size(); ++i) {
        text += "    " + value[i].dump() + (i + 1 < value.size() ? ",\n" : "\n");
      }
      text += "  ]";
    } else {
      text += value.dump();
    }
    text += ++member < root.size() ? ",\n" : "\n";
  }
  return text + "}\n";
}

}  // namespace

std::string DescriptionText(const Description& description) {
  using ordered = nlohmann::ordered_json;
  ordered root;
  root["record_length"] = description.record_length;
  root["page_size"] = description.page_size;
  if (description.file_flags != 0)
    root["file_flags"] = FlagArray(description.file_flags, FileFlagNames);
  ordered keys = ordered::array();
  for (const KeyDescription& key : description.keys) {
    ordered segments = ordered::array();
    for (const SegmentDescription& segment : key.segments) {
      segments.push_back({{"position", segment.position},
                          {"length", segment.length},
                          {"type", TypeValue(segment.type)},
                          {"flags", FlagArray(segment.flags, KeyFlagNames)}});
    }
    keys.push_back({{"segments", segments}});
  }
  root["keys"] = keys;
  if (!description.fields.empty()) {
    ordered fields = ordered::array();
    for (const FieldDescription& field : description.fields) {
      fields.push_back({{"name", field.name},
                        {"offset", field.offset},
                        {"length", field.length},
                        {"type", TypeValue(field.type)}});
    }
    root["fields"] = fields;
  }
  return Layout(root);
}

}  // namespace recfile::tools
