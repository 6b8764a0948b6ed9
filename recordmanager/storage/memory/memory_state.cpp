// memory_state.cpp - searches and changes on one in-memory file's content.
#include "memory_state.h"

#include <limits>

namespace recfile {
namespace memory {

namespace {

// Keeps the records in a map by position and, for each key, an ordered map of (value, sequence)
// places that lead back to positions, with a count of holders per value beside it. A search turns
// its seek into an iterator over the places and then looks the record up, while reads by position
// go straight to the record map. Inserts, replaces and removes make their checks first and then
// change record, places and counts together, so that the three agree. Replay drives these same
// functions from a log and draws the same positions and versions because both counters are part of
// the state.
constexpr uint64_t kAnySequence = std::numeric_limits<uint64_t>::max();

using Entries = std::map<Place, uint32_t>;

// Value and sequence come from the index entry, version and bytes from the record it leads to. The
// record pointer reaches into the map's own storage.
int16_t FoundAt(const MemState& state, Entries::const_iterator it, Found* out) {
  auto record = state.records.find(it->second);
  // An entry without its record is damage; Examine names it.
  if (record == state.records.end()) return RM_IO_ERROR;
  out->position = it->second;
  out->version = record->second.version;
  out->sequence = it->first.second;
  out->value = BytesOf(it->first.first);
  out->record = reinterpret_cast<const uint8_t*>(record->second.bytes.data());
  return RM_OK;
}

// The last entry before `it`, or end() when `it` is the first.
Entries::const_iterator Before(const Entries& entries, Entries::const_iterator it) {
  return it == entries.begin() ? entries.end() : std::prev(it);
}

// Shared by the exact and the next read: both hand over an iterator, and end() becomes
// RM_KEY_NOT_FOUND.
int16_t FillRecord(const MemState& state, std::map<uint32_t, MemRecord>::const_iterator it,
                   size_t key, Found* out) {
  if (it == state.records.end()) return RM_KEY_NOT_FOUND;
  const MemRecord& record = it->second;
  out->position = it->first;
  out->version = record.version;
  out->record = reinterpret_cast<const uint8_t*>(record.bytes.data());
  if (key < state.keys) {
    out->sequence = record.sequence[key];
    out->value = BytesOf(record.values[key]);
  } else {
    // Without a key there is no place along one, so the version stands in for the sequence.
    out->sequence = record.version;
    out->value = Bytes{};
  }
  return RM_OK;
}

bool KeyAllowed(const MemState& state, size_t key) {
  // A file without keys is walked by position only; any key number reads.
  return key < state.keys || state.keys == 0;
}

// A null pointer is accepted with size 0, which is an empty value.
int16_t CheckValues(const MemState& state, const Bytes* values) {
  for (size_t k = 0; k < state.keys; ++k) {
    if (values[k].size > kMaxEncodedValue) return RM_INVALID_KEY_LENGTH;
    if (values[k].size > 0 && values[k].data == nullptr) return RM_INVALID_KEY_LENGTH;
  }
  return RM_OK;
}

// The sequence keeps places of equal values apart: records holding A since versions 3 and 5 give
// (A,3) and (A,5), and holders[A] is 2.
void AddEntry(KeyIndex* index, const std::string& value, uint64_t sequence, uint32_t position) {
  index->entries.emplace(Place(value, sequence), position);
  ++index->holders[value];
}

void DropEntry(KeyIndex* index, const std::string& value, uint64_t sequence) {
  index->entries.erase(Place(value, sequence));
  auto holder = index->holders.find(value);
  // A value must leave the map with its last holder, since the unique checks and the distinct
  // counts go by which values are present.
  if (holder != index->holders.end() && --holder->second == 0) index->holders.erase(holder);
}

}  // namespace

MemState EmptyState(const std::string& definition, const FileShape& shape) {
  MemState state;
  state.definition = definition;
  state.record_length = shape.record_length;
  state.keys = shape.keys;
  state.key = shape.key;
  state.index.resize(shape.keys);
  return state;
}

// With places (A,3), (A,5) and (B,4), kEqual A finds (A,3), kAtMost A finds (A,5), kGreater A
// finds (B,4) and kLess B finds (A,5). `sequence` matters to kAfter and kBefore alone.
int16_t FindIn(const MemState& state, size_t key, Seek seek, Bytes value, uint64_t sequence,
               Found* out) {
  if (key >= state.keys) return RM_INVALID_KEY_NUMBER;
  const Entries& entries = state.index[key].entries;
  const std::string v = StringOf(value);
  // Sequences start at 1, so (v, 0) sorts before every entry of value v
  // and (v, kAnySequence) after every one.
  Entries::const_iterator it = entries.end();
  switch (seek) {
    case Seek::kFirst:
      it = entries.begin();
      break;
    case Seek::kLast:
      it = Before(entries, entries.end());
      break;
    case Seek::kEqual:
      it = entries.lower_bound(Place(v, 0));
      // When v is absent, lower_bound lands on the next greater value, which is no match.
      if (it != entries.end() && it->first.first != v) it = entries.end();
      break;
    case Seek::kAtLeast:
      it = entries.lower_bound(Place(v, 0));
      break;
    case Seek::kGreater:
      it = entries.upper_bound(Place(v, kAnySequence));
      break;
    case Seek::kAtMost:
      it = Before(entries, entries.upper_bound(Place(v, kAnySequence)));
      break;
    case Seek::kLess:
      it = Before(entries, entries.lower_bound(Place(v, 0)));
      break;
    case Seek::kAfter:
      // The place (v, sequence) need not exist any more, so a walk can go on from a record that
      // has since been removed.
      it = entries.upper_bound(Place(v, sequence));
      break;
    case Seek::kBefore:
      it = Before(entries, entries.lower_bound(Place(v, sequence)));
      break;
    default:
      return RM_INVALID_OPERATION;
  }
  if (it == entries.end()) return RM_KEY_NOT_FOUND;
  return FoundAt(state, it, out);
}

int16_t ReadIn(const MemState& state, uint32_t position, size_t key, Found* out) {
  if (!KeyAllowed(state, key)) return RM_INVALID_KEY_NUMBER;
  return FillRecord(state, state.records.find(position), key, out);
}

int16_t ReadNextIn(const MemState& state, uint32_t position, size_t key, Found* out) {
  if (!KeyAllowed(state, key)) return RM_INVALID_KEY_NUMBER;
  // Strictly greater, so gaps left by removed records are skipped and position 0 starts the walk
  // at the first record.
  return FillRecord(state, state.records.upper_bound(position), key, out);
}

void StatsOf(const MemState& state, FileStats* out) {
  *out = FileStats{};
  out->records = state.records.size();
  for (size_t k = 0; k < state.keys; ++k) out->distinct[k] = state.index[k].holders.size();
  out->unused_pages = 0;
}

int16_t InsertInto(MemState* state, const uint8_t* record, const Bytes* values, uint32_t* position,
                   uint64_t* version) {
  if (record == nullptr || (state->keys > 0 && values == nullptr)) return RM_INVALID_OPERATION;
  if (int16_t status = CheckValues(*state, values); status != RM_OK) return status;
  // The last position itself can be used. The counter then stands one past it, which still fits in
  // 32 bits.
  if (state->next_position > kLastPosition) return RM_DISK_FULL;
  for (size_t k = 0; k < state->keys; ++k) {
    // Empty values count too: a unique key takes one record with an empty value and refuses the
    // second.
    if (state->key[k].unique && state->index[k].holders.count(StringOf(values[k])) > 0) {
      return RM_DUPLICATE_KEY;
    }
  }
  // Both counters move after the last check, so a refused insert uses up no number.
  const uint32_t at = state->next_position++;
  const uint64_t v = state->next_version++;
  MemRecord& stored = state->records[at];
  stored.version = v;
  stored.bytes.assign(reinterpret_cast<const char*>(record), state->record_length);
  stored.values.resize(state->keys);
  stored.sequence.assign(state->keys, v);
  for (size_t k = 0; k < state->keys; ++k) {
    stored.values[k] = StringOf(values[k]);
    AddEntry(&state->index[k], stored.values[k], v, at);
  }
  *position = at;
  *version = v;
  return RM_OK;
}

// Refusals come in a fixed order: stale version, bad value, key that may not change, duplicate.
int16_t ReplaceIn(MemState* state, uint32_t position, uint64_t version, const uint8_t* record,
                  const Bytes* values, uint64_t* new_version, uint32_t* changed_keys) {
  if (record == nullptr || (state->keys > 0 && values == nullptr)) return RM_INVALID_OPERATION;
  auto it = state->records.find(position);
  if (it == state->records.end() || it->second.version != version) return RM_CONFLICT;
  if (int16_t status = CheckValues(*state, values); status != RM_OK) return status;
  MemRecord& stored = it->second;
  // The stored values are what the indexes hold, so they decide what
  // changes (Examine checks them against the encoder).
  uint32_t changed = 0;
  for (size_t k = 0; k < state->keys; ++k) {
    // Bit k stands for key k: changes to keys 0 and 2 give 5.
    if (stored.values[k] != StringOf(values[k])) changed |= uint32_t{1} << k;
  }
  for (size_t k = 0; k < state->keys; ++k) {
    if ((changed >> k & 1) != 0 && !state->key[k].modifiable) return RM_MODIFIABLE_KEY_ERROR;
  }
  for (size_t k = 0; k < state->keys; ++k) {
    // Unchanged keys are left out because the record itself holds that value and would be taken
    // for its own duplicate.
    if ((changed >> k & 1) != 0 && state->key[k].unique &&
        state->index[k].holders.count(StringOf(values[k])) > 0) {
      return RM_DUPLICATE_KEY;
    }
  }
  const uint64_t v = state->next_version++;
  for (size_t k = 0; k < state->keys; ++k) {
    // An unchanged key keeps its old sequence, so the record does not move among equal values.
    if ((changed >> k & 1) == 0) continue;
    // The old place is built from the stored value and sequence, so it has to go before they are
    // overwritten.
    DropEntry(&state->index[k], stored.values[k], stored.sequence[k]);
    stored.values[k] = StringOf(values[k]);
    stored.sequence[k] = v;
    AddEntry(&state->index[k], stored.values[k], v, position);
  }
  stored.version = v;
  stored.bytes.assign(reinterpret_cast<const char*>(record), state->record_length);
  *new_version = v;
  *changed_keys = changed;
  return RM_OK;
}

int16_t RemoveFrom(MemState* state, uint32_t position, uint64_t version) {
  auto it = state->records.find(position);
  if (it == state->records.end() || it->second.version != version) return RM_CONFLICT;
  for (size_t k = 0; k < state->keys; ++k) {
    // The record still supplies the values and sequences here, so it is erased last.
    DropEntry(&state->index[k], it->second.values[k], it->second.sequence[k]);
  }
  state->records.erase(it);
  return RM_OK;
}

bool Replay(MemState* state, const std::vector<LoggedWrite>& log) {
  std::vector<Bytes> values;
  for (const LoggedWrite& w : log) {
    values.clear();
    // These views borrow the log's strings, which outlive the call below.
    for (const std::string& v : w.values) values.push_back(BytesOf(v));
    const auto* record = reinterpret_cast<const uint8_t*>(w.text.data());
    uint32_t position = 0, changed = 0;
    uint64_t version = 0;
    int16_t status = RM_OK;
    switch (w.kind) {
      case LoggedWrite::Kind::kInsert:
        status = InsertInto(state, record, values.data(), &position, &version);
        break;
      case LoggedWrite::Kind::kReplace:
        // The logged version matches because replayed writes draw the same numbers: if an insert
        // drew 7, a later replace of it logged 7.
        status = ReplaceIn(state, w.position, w.version, record, values.data(), &version, &changed);
        break;
      case LoggedWrite::Kind::kRemove:
        status = RemoveFrom(state, w.position, w.version);
        break;
      case LoggedWrite::Kind::kDescription:
        state->description = w.text;
        break;
    }
    // Earlier writes of the log stay made, so after false the state is neither the old nor the new
    // one.
    if (status != RM_OK) return false;
  }
  return true;
}

}  // namespace memory
}  // namespace recfile
