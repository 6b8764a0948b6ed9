// memory_state.h - one in-memory file's content, and the reads and changes
// on it that the engine's views and changes answer with.
//
// A MemState is a value: the engine shares published states read-only
// between snapshots and changes copy one before writing, so nothing here
// locks anything.
#ifndef RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_STATE_H
#define RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_STATE_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"

namespace recfile {
namespace memory {

struct MemRecord {
  uint64_t version = 0;
  std::string bytes;                // record_length bytes
  std::vector<std::string> values;  // per key, as the index holds it
  std::vector<uint64_t> sequence;   // per key
};

// A place along a key: (encoded value, sequence). std::string compares as
// unsigned bytes, which is the order of encoded values.
using Place = std::pair<std::string, uint64_t>;

struct KeyIndex {
  std::map<Place, uint32_t> entries;        // place -> position
  std::map<std::string, uint64_t> holders;  // value -> records holding it
};

// Positions run 1, 2, 3, ... and are never reused, up to kLastPosition.
constexpr uint32_t kLastPosition = 0x7FFFFFFF;

struct MemState {
  std::string definition;
  std::string description;
  uint16_t record_length = 0;
  uint16_t keys = 0;
  std::array<KeyShape, RM_MAX_KEYS> key{};
  uint32_t next_position = 1;
  uint64_t next_version = 1;
  std::map<uint32_t, MemRecord> records;
  std::vector<KeyIndex> index;  // one per key
};

inline std::string StringOf(Bytes b) {
  // A size without bytes is the caller's fault; read nothing rather than
  // through a null pointer.
  if (b.size == 0 || b.data == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(b.data), b.size);
}

// An empty file of this shape holding `definition`.
MemState EmptyState(const std::string& definition, const FileShape& shape);

// The reads of RecordView (engine.h), on `state`. Found points into
// `state`, so it stays valid while `state` is unchanged.
int16_t FindIn(const MemState& state, size_t key, Seek seek, Bytes value, uint64_t sequence,
               Found* out);
int16_t ReadIn(const MemState& state, uint32_t position, size_t key, Found* out);
int16_t ReadNextIn(const MemState& state, uint32_t position, size_t key, Found* out);
void StatsOf(const MemState& state, FileStats* out);

// The changes of Change (engine.h), on `state`. Each checks everything
// before it touches anything, so a refused change leaves `state` as it was.
int16_t InsertInto(MemState* state, const uint8_t* record, const Bytes* values, uint32_t* position,
                   uint64_t* version);
int16_t ReplaceIn(MemState* state, uint32_t position, uint64_t version, const uint8_t* record,
                  const Bytes* values, uint64_t* new_version, uint32_t* changed_keys);
int16_t RemoveFrom(MemState* state, uint32_t position, uint64_t version);

// One write a change made, kept so that it can be made again on an equal
// state (Replay) instead of copying the file.
struct LoggedWrite {
  enum class Kind : uint8_t { kInsert, kReplace, kRemove, kDescription };
  Kind kind = Kind::kInsert;
  uint32_t position = 0;            // replace, remove
  uint64_t version = 0;             // the version read, for replace and remove
  std::string text;                 // the record, or the description
  std::vector<std::string> values;  // insert, replace
};

// Makes the writes in `log` again on `state`; false when one is refused,
// which means `state` was not the state they were first made on.
bool Replay(MemState* state, const std::vector<LoggedWrite>& log);

// Checks the indexes and counts against the records (and, with an
// encoder, every indexed value against the record's encoding).
void ExamineState(const MemState& state, const KeyEncoder* encoder, CheckReport* report);

}  // namespace memory
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_MEMORY_MEMORY_STATE_H
