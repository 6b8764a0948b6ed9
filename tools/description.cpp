// description.cpp - reading and writing the JSON description.
#include "description.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>

#include "names.h"
#include "rmcall.h"

namespace recfile::tools {
namespace {

using nlohmann::json;

// Where a value sits in the document, for messages: "keys[1].segments[0]".
std::string MemberPath(const std::string& parent, const std::string& name) {
  // The root's path is empty, so a top-level member is reported as "keys" and not ".keys"; deeper
  // down, "keys[1]" and "segments" join to "keys[1].segments".
  return parent.empty() ? name : parent + "." + name;
}

// The index is 0-based, as in the array itself: the second key is "keys[1]".
std::string ItemPath(const std::string& array_path, size_t index) {
  return array_path + "[" + std::to_string(index) + "]";
}

Outcome Fault(const std::string& path, const std::string& what) {
  return Outcome::Error(path + ": " + what);
}

// Refuses members other than `allowed`, so that a misspelt optional member
// is not silently ignored.
Outcome CheckMembers(const json& object, const std::string& path,
                     std::initializer_list<const char*> allowed) {
  for (const auto& item : object.items()) {
    // A std::string is compared with a C string here, so by content and with case: "Length" is
    // refused where "length" is allowed.
    const bool known = std::any_of(allowed.begin(), allowed.end(),
                                   [&](const char* name) { return item.key() == name; });
    if (!known) return Fault(MemberPath(path, item.key()), "unknown member");
  }
  return Outcome::Ok();
}

// Callers run this before they look up members, so a number or an array in an object's place is
// reported as such and not as a missing or unknown member. The root has an empty path and is
// called "description" instead.
Outcome ExpectObject(const json& value, const std::string& path) {
  if (!value.is_object()) return Fault(path.empty() ? "description" : path, "must be an object");
  return Outcome::Ok();
}

// Reads object[name] as an integer within [min, max]. A missing member is a
// fault unless `fallback` is given.
Outcome ReadInteger(const json& object, const std::string& path, const char* name, int64_t min,
                    int64_t max, std::optional<int64_t> fallback, int64_t* out) {
  const std::string where = MemberPath(path, name);
  const auto found = object.find(name);
  if (found == object.end()) {
    // The fallback is stored without the range check below, so a caller must pass one that lies
    // within [min, max].
    if (!fallback) return Fault(where, "missing");
    *out = *fallback;
    return Outcome::Ok();
  }
  // The parser keeps a number written with a fraction or an exponent as floating point, so 64.0 is
  // refused just as "64" is.
  if (!found->is_number_integer()) return Fault(where, "must be an integer");
  // Non-negative numbers arrive as unsigned and may exceed int64_t.
  bool in_range = false;
  if (found->is_number_unsigned()) {
    const uint64_t value = found->get<uint64_t>();
    // Comparing as unsigned catches a value such as 2^63 before a conversion to int64_t could make
    // it negative. min is cast only when it is positive, because a negative one would become a
    // huge unsigned number; an unsigned value meets a min of 0 or less anyway. max must not be
    // negative.
    in_range =
        value <= static_cast<uint64_t>(max) && (min <= 0 || value >= static_cast<uint64_t>(min));
  } else {
    const int64_t value = found->get<int64_t>();
    in_range = value >= min && value <= max;
  }
  if (!in_range) {
    return Fault(where, "must be from " + std::to_string(min) + " to " + std::to_string(max));
  }
  *out = found->get<int64_t>();
  return Outcome::Ok();
}

Outcome ReadUint16(const json& object, const std::string& path, const char* name, int64_t min,
                   int64_t max, std::optional<int64_t> fallback, uint16_t* out) {
  int64_t value = 0;
  Outcome read = ReadInteger(object, path, name, min, max, fallback, &value);
  // The range was checked on the full int64_t, so the narrowing loses nothing as long as the
  // caller's min and max lie within 0 to 65535. On a fault *out keeps what it held.
  if (read.ok()) *out = static_cast<uint16_t>(value);
  return read;
}

Outcome ReadString(const json& object, const std::string& path, const char* name,
                   std::string* out) {
  const std::string where = MemberPath(path, name);
  const auto found = object.find(name);
  if (found == object.end()) return Fault(where, "missing");
  if (!found->is_string()) return Fault(where, "must be a string");
  *out = found->get<std::string>();
  return Outcome::Ok();
}

// ReadString settles that the member is there and is a string before the name is looked up; an
// unknown name leaves *out as it was.
Outcome ReadType(const json& object, const std::string& path, uint8_t* out) {
  std::string name;
  Outcome read = ReadString(object, path, "type", &name);
  if (!read.ok()) return read;
  const auto type = TypeFromName(name);
  if (!type) {
    return Fault(MemberPath(path, "type"),
                 "unknown type \"" + name + "\" (known: " + TypeNameList() + ")");
  }
  *out = *type;
  return Outcome::Ok();
}

// Reads an optional array of flag names into their bits.
template <typename Lookup>
Outcome ReadFlags(const json& object, const std::string& path, const char* name, Lookup lookup,
                  const std::string& known, uint16_t* out) {
  *out = 0;
  const auto found = object.find(name);
  if (found == object.end()) return Outcome::Ok();
  const std::string where = MemberPath(path, name);
  if (!found->is_array()) return Fault(where, "must be an array of flag names");
  // The bits are OR-ed together, so the order of the names does not matter and a repeated name
  // adds nothing. After a fault *out may hold the bits gathered so far; ParseDescription then
  // drops the whole result.
  for (size_t i = 0; i < found->size(); ++i) {
    const json& item = (*found)[i];
    if (!item.is_string()) return Fault(ItemPath(where, i), "must be a string");
    const auto bit = lookup(item.get<std::string>());
    if (!bit) {
      return Fault(ItemPath(where, i),
                   "unknown flag \"" + item.get<std::string>() + "\" (known: " + known + ")");
    }
    *out = static_cast<uint16_t>(*out | *bit);
  }
  return Outcome::Ok();
}

// Finds object[name] as an array; a missing member is a fault unless
// `optional`, and then *out is null.
Outcome FindArray(const json& object, const std::string& path, const char* name, bool optional,
                  const json** out) {
  *out = nullptr;
  const auto found = object.find(name);
  if (found == object.end()) {
    return optional ? Outcome::Ok() : Fault(MemberPath(path, name), "missing");
  }
  // The pointer handed out below leads into `object` and is no copy, so it may be used only while
  // the parsed document lives.
  if (!found->is_array()) return Fault(MemberPath(path, name), "must be an array");
  *out = &*found;
  return Outcome::Ok();
}

Outcome ReadSegment(const json& value, const std::string& path, SegmentDescription* out) {
  // The steps form a chain: each one runs only while `step` is ok, so the first fault is the one
  // reported and no later read replaces it. ReadKey, ReadField and ReadDescription work the same
  // way.
  Outcome step = ExpectObject(value, path);
  if (step.ok()) step = CheckMembers(value, path, {"position", "length", "type", "flags"});
  if (step.ok())
    step = ReadUint16(value, path, "position", 0, INT16_MAX, std::nullopt, &out->position);
  if (step.ok()) step = ReadUint16(value, path, "length", 0, INT16_MAX, std::nullopt, &out->length);
  if (step.ok()) step = ReadType(value, path, &out->type);
  if (step.ok()) {
    step = ReadFlags(value, path, "flags", KeyFlagFromName, KeyFlagNameList(), &out->flags);
  }
  return step;
}

Outcome ReadKey(const json& value, const std::string& path, KeyDescription* out) {
  Outcome step = ExpectObject(value, path);
  if (step.ok()) step = CheckMembers(value, path, {"segments"});
  const json* segments = nullptr;
  if (step.ok()) step = FindArray(value, path, "segments", false, &segments);
  // After a fault `segments` may still be null, so this return has to come before its first use.
  if (!step.ok()) return step;
  const std::string where = MemberPath(path, "segments");
  if (segments->empty()) return Fault(where, "a key needs at least one segment");
  // Sized before the loop so that ReadSegment can fill the elements in place; after a fault the
  // remaining ones keep their default values.
  out->segments.resize(segments->size());
  for (size_t i = 0; i < segments->size() && step.ok(); ++i) {
    step = ReadSegment((*segments)[i], ItemPath(where, i), &out->segments[i]);
  }
  return step;
}

// The member must be present, but unlike a key's segments the array may be empty: a description
// without keys passes.
Outcome ReadKeys(const json& root, std::vector<KeyDescription>* out) {
  const json* keys = nullptr;
  Outcome step = FindArray(root, "", "keys", false, &keys);
  if (!step.ok()) return step;
  out->resize(keys->size());
  // The limit is on the whole file, not on one key, so the count runs over all keys: keys of 2, 1
  // and 3 segments make 6. It is compared only after the loop, so a fault inside a key is reported
  // first.
  size_t segment_count = 0;
  for (size_t i = 0; i < keys->size() && step.ok(); ++i) {
    step = ReadKey((*keys)[i], ItemPath("keys", i), &(*out)[i]);
    segment_count += (*out)[i].segments.size();
  }
  // The create layout carries one entry per segment; more than a file may
  // hold could not even be passed to the engine.
  if (step.ok() && segment_count > RM_MAX_SEGMENTS) {
    return Fault("keys", std::to_string(segment_count) + " segments in all; a file holds at most " +
                             std::to_string(RM_MAX_SEGMENTS));
  }
  return step;
}

Outcome ReadField(const json& value, const std::string& path, uint16_t record_length,
                  FieldDescription* out) {
  Outcome step = ExpectObject(value, path);
  if (step.ok()) step = CheckMembers(value, path, {"name", "offset", "length", "type"});
  if (step.ok()) step = ReadString(value, path, "name", &out->name);
  if (step.ok() && out->name.empty()) step = Fault(MemberPath(path, "name"), "must not be empty");
  if (step.ok()) step = ReadUint16(value, path, "offset", 0, INT16_MAX, std::nullopt, &out->offset);
  if (step.ok()) step = ReadUint16(value, path, "length", 1, INT16_MAX, std::nullopt, &out->length);
  if (step.ok()) step = ReadType(value, path, &out->type);
  // The checks below combine several members, so all of them must have been read by now. The type
  // also has to come from ReadType, because TypeName can answer null for a type without a name.
  if (!step.ok()) return step;
  if (rm_type_allows_length(out->type, out->length) == 0) {
    return Fault(path, "a field of type " + std::string(TypeName(out->type)) + " cannot be " +
                           std::to_string(out->length) + " bytes long");
  }
  // The uint16_t operands are added as int, so the sum cannot wrap. In a 64-byte record, offset 60
  // with length 4 ends at 64 and passes; offset 61 is refused as bytes 61 to 64.
  if (out->offset + out->length > record_length) {
    return Fault(path, "bytes " + std::to_string(out->offset) + " to " +
                           std::to_string(out->offset + out->length - 1) + " lie outside the " +
                           std::to_string(record_length) + "-byte record");
  }
  return Outcome::Ok();
}

// Two fields over the same bytes would make import write one over the other.
Outcome CheckFieldsApart(const std::vector<FieldDescription>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    // Comparing a field only with those before it visits each pair once and puts the fault on the
    // later field of the two.
    for (size_t j = 0; j < i; ++j) {
      const std::string path = ItemPath("fields", i);
      if (fields[i].name == fields[j].name) {
        return Fault(path, "name \"" + fields[i].name + "\" is already used by fields[" +
                               std::to_string(j) + "]");
      }
      // Both ranges exclude their end, so neighbours may touch: offsets 0 and 4, each of length 4,
      // fail the test 4 < 4. Offset 3 with length 2 against the first gives 3 < 4 and 0 < 5, an
      // overlap.
      const bool overlap = fields[i].offset < fields[j].offset + fields[j].length &&
                           fields[j].offset < fields[i].offset + fields[i].length;
      if (overlap) {
        return Fault(path, "overlaps fields[" + std::to_string(j) + "] (" + fields[j].name + ")");
      }
    }
  }
  return Outcome::Ok();
}

Outcome ReadFields(const json& root, uint16_t record_length, std::vector<FieldDescription>* out) {
  const json* fields = nullptr;
  Outcome step = FindArray(root, "", "fields", true, &fields);
  // A null array with an ok step means that the member was left out; *out then stays empty.
  if (!step.ok() || fields == nullptr) return step;
  out->resize(fields->size());
  for (size_t i = 0; i < fields->size() && step.ok(); ++i) {
    step = ReadField((*fields)[i], ItemPath("fields", i), record_length, &(*out)[i]);
  }
  // The fields are compared only once all have been read: after a fault the unread ones still have
  // empty names, which would count as duplicates.
  return step.ok() ? CheckFieldsApart(*out) : step;
}

Outcome ReadDescription(const json& root, Description* out) {
  Outcome step = ExpectObject(root, "");
  if (step.ok()) {
    step = CheckMembers(root, "", {"record_length", "page_size", "file_flags", "keys", "fields"});
  }
  if (step.ok()) {
    step = ReadUint16(root, "", "record_length", RM_MIN_RECORD, RM_MAX_RECORD, std::nullopt,
                      &out->record_length);
  }
  if (step.ok()) step = ReadUint16(root, "", "page_size", 0, INT16_MAX, 4096, &out->page_size);
  if (step.ok()) {
    step =
        ReadFlags(root, "", "file_flags", FileFlagFromName, FileFlagNameList(), &out->file_flags);
  }
  if (step.ok()) step = ReadKeys(root, &out->keys);
  // This must follow the record_length step, since each field is measured against that value.
  if (step.ok()) step = ReadFields(root, out->record_length, &out->fields);
  return step;
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string PlainJsonMessage(const char* what) {
  std::string message = what;
  if (!message.empty() && message.front() == '[') {
    const size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

}  // namespace

Outcome ParseDescription(const std::string& text, Description* out) {
  json root;
  // Only the parsing is guarded. The reads that follow stand outside the try, so they must keep
  // testing a value's JSON type before they call get.
  try {
    root = json::parse(text);
  } catch (const json::exception& error) {  // a syntax error, or a number too large to hold
    return Outcome::Error("not valid JSON: " + PlainJsonMessage(error.what()));
  }
  // Filled apart from *out and moved there only on success, so a fault leaves the caller's
  // description as it was.
  Description parsed;
  Outcome read = ReadDescription(root, &parsed);
  if (read.ok()) *out = std::move(parsed);
  return read;
}

}  // namespace recfile::tools
