// file_shape.h - what an engine is told of a file: its shape, made from the
// file's definition, and the key encoder over that definition.
#ifndef RECFILE_RECORD_FILE_SHAPE_H
#define RECFILE_RECORD_FILE_SHAPE_H

#include <string>

#include "engine.h"
#include "file_definition.h"
#include "key_codec.h"

namespace recfile {

// Encodes the keys of records of one definition, which must outlive it.
class DefinitionKeys final : public KeyEncoder {
 public:
  explicit DefinitionKeys(const FileDefinition* def) : def_(def) {}
  void Encode(size_t key, const uint8_t* record, std::string* out) const override {
    EncodeRecordKey(*def_, static_cast<int>(key), record, out);
  }

 private:
  const FileDefinition* def_;
};

// The shape of a file of definition `def`, with `keys` as its encoder.
inline FileShape ShapeFor(const FileDefinition& def, const KeyEncoder* keys) {
  FileShape shape;
  shape.record_length = def.record_length;
  shape.keys = static_cast<uint16_t>(def.keys.size());
  for (size_t k = 0; k < def.keys.size(); ++k) {
    shape.key[k].unique = !def.keys[k].duplicates;
    shape.key[k].modifiable = def.keys[k].modifiable;
  }
  shape.encoder = keys;
  if ((def.file_flags & RM_FILE_NOSYNC) != 0) {
    shape.durability = Durability::kAtClose;
  } else if ((def.file_flags & RM_FILE_SYNC_DATA_ONLY) != 0) {
    shape.durability = Durability::kAllButLatest;
  }
  return shape;
}

}  // namespace recfile

#endif  // RECFILE_RECORD_FILE_SHAPE_H
