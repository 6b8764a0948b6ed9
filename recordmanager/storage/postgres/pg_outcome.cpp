// pg_outcome.cpp - what a write sent alone did when its answer was lost,
// learned from the file once the session that got it has ended.
#include <cstring>

#include "pg_open.h"

namespace recfile {
namespace postgres {

namespace {

bool SameBytes(Bytes b, const std::string& s) {
  return b.size == s.size() && (b.size == 0 || std::memcmp(b.data, s.data(), b.size) == 0);
}

}  // namespace

void PgOpen::Recheck(Write1* w) {
  if (w->status != RM_COMMUNICATION_ERROR || !conn_.Lost()) return;
  known_.valid = false;  // whatever it did, it did outside what the open follows
  // Connecting again ends the session that got the write (pg_lost.h):
  // what the file shows from then on is the write's outcome for good. A
  // server still out of reach leaves the outcome to the next call that
  // reaches it.
  if (Ensure() != RM_OK) return;
  const uint16_t keys = sql_.keys;
  Result r;
  if (w->kind == Write1::Kind::kInsert) {
    // Only a unique key finds the record the insert would have made.
    size_t k = 0;
    while (k < keys && !shape_.key[k].unique) ++k;
    if (k == keys) return;
    const std::string find =
        "SELECT pos, ver, rec FROM " + sql_.table + " WHERE k" + std::to_string(k) + " = $1::bytea";
    if (conn_.Run1(Query{"", &find, {Blob(w->values[k])}}, &r) != RM_OK) return;
    if (r.rows() == 1 && SameBytes(r.Get(0, 2), w->record)) {
      w->status = RM_OK;
      w->new_position = static_cast<uint32_t>(r.GetInt(0, 0));
      w->new_version = static_cast<uint64_t>(r.GetInt(0, 1));
      w->counted = true;
    }
    return;
  }
  if (w->kind != Write1::Kind::kReplace && w->kind != Write1::Kind::kRemove) return;
  // A change of a record answers from the record: every kept change draws
  // it a new version, and a position is never used again.
  std::string read = "SELECT ver, rec";
  for (size_t k = 0; k < keys; ++k) read += ", s" + std::to_string(k);
  read += " FROM " + sql_.table + " WHERE pos = $1::int4";
  if (conn_.Run1(Query{"", &read, {Int4(static_cast<int32_t>(w->position))}}, &r) != RM_OK) return;
  const bool there = r.rows() == 1;
  const bool changed = there && static_cast<uint64_t>(r.GetInt(0, 0)) != w->version;
  if (w->kind == Write1::Kind::kRemove) {
    // Gone: removed (by it, or by another open before it, whose removal
    // it would have met: the same file either way). Still there at another
    // version: another open's change came first, and it was not kept.
    if (!there) w->status = RM_OK;
    if (changed) w->status = RM_CONFLICT;
    w->counted = !there;
    return;
  }
  if (!changed || !SameBytes(r.Get(0, 1), w->record)) return;
  // The record as the update leaves it. The keys it changed are those
  // whose place among duplicates it moved to the new version.
  w->status = RM_OK;
  w->new_version = static_cast<uint64_t>(r.GetInt(0, 0));
  w->changed = 0;
  for (size_t k = 0; k < keys; ++k) {
    if (static_cast<uint64_t>(r.GetInt(0, 2 + static_cast<int>(k))) == w->new_version) {
      w->changed |= uint32_t{1} << k;
    }
  }
  w->counted = (w->changed & sql_.with_duplicates) != 0;
}

}  // namespace postgres
}  // namespace recfile
