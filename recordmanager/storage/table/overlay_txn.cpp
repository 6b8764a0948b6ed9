// overlay_txn.cpp - a snapshot read with a log's writes in front of it.
#include "overlay_txn.h"

#include <cstring>

#include "rmcall.h"
#include "write_log.h"

namespace recfile {

namespace {

std::string Text(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

// Byte order, as the stores keep their keys (and as std::string compares).
int Compare(Bytes a, const std::string& b) {
  const size_t n = a.size < b.size() ? a.size : b.size();
  const int c = n == 0 ? 0 : std::memcmp(a.data, b.data(), n);
  if (c != 0) return c;
  return a.size < b.size() ? -1 : (a.size > b.size() ? 1 : 0);
}

}  // namespace

// Takes the log's writes into the overlay's tables as ReplayWrites makes
// them; nothing else is asked of it.
class OverlayTxn::Loader final : public StorageTxn {
 public:
  explicit Loader(std::map<TableId, Entries>* tables) : tables_(tables) {}
  int16_t Get(TableId, Bytes, Bytes*) override { return RM_OPERATION_NOT_ALLOWED; }
  int16_t Cursor(TableId, StorageCursor**) override { return RM_OPERATION_NOT_ALLOWED; }
  int16_t Count(TableId, uint64_t*) override { return RM_OPERATION_NOT_ALLOWED; }
  int16_t FreePages(int64_t*) override { return RM_OPERATION_NOT_ALLOWED; }
  int16_t Put(TableId table, Bytes key, Bytes value) override {
    (*tables_)[table][Text(key)] = Entry{false, Text(value)};
    return RM_OK;
  }
  int16_t Del(TableId table, Bytes key) override {
    (*tables_)[table][Text(key)] = Entry{true, std::string()};
    return RM_OK;
  }

 private:
  std::map<TableId, Entries>* tables_;
};

// A cursor over the snapshot's entries of one table merged with the
// overlay's: an overlay entry hides the snapshot's entry under its key,
// and a removed one hides it without taking its place. Each move finds
// the entry next to the key the cursor stands on in both, afresh.
class OverlayTxn::Merged final : public StorageCursor {
 public:
  Merged(const Entries* entries, TableId table) : entries_(entries), table_(table) {}

  void Reset(StorageTxn* base) {
    base_ = base;
    on_ = false;
  }

  int16_t Seek(Bytes key) override { return Forward(Text(key), true, false); }
  int16_t First() override { return Forward(std::string(), true, true); }
  int16_t Last() override { return Backward(std::string(), true); }
  int16_t Next() override {
    if (!on_) return RM_KEY_NOT_FOUND;
    return Forward(Text(key_), false, false);
  }
  int16_t Prev() override {
    if (!on_) return RM_KEY_NOT_FOUND;
    return Backward(Text(key_), false);
  }
  Bytes key() const override { return key_; }
  Bytes value() const override { return value_; }
  int16_t Put(Bytes, Bytes) override { return RM_OPERATION_NOT_ALLOWED; }

 private:
  // The first entry at or after `from` (after it only, unless
  // `inclusive`), or the very first with `from_start`.
  int16_t Forward(std::string from, bool inclusive, bool from_start) {
    // Stores keep no empty key, and some refuse to seek to one.
    if (from.empty() && inclusive) from_start = true;
    for (;;) {
      StorageCursor* base = nullptr;
      int16_t s = base_->Cursor(table_, &base);
      if (s == RM_OK) s = from_start ? base->First() : base->Seek(BytesOf(from));
      if (s == RM_OK && !inclusive && Compare(base->key(), from) == 0) s = base->Next();
      if (s != RM_OK && s != RM_KEY_NOT_FOUND) return Lost(s);
      auto it = from_start
                    ? entries_->begin()
                    : (inclusive ? entries_->lower_bound(from) : entries_->upper_bound(from));
      const bool in_base = s == RM_OK;
      const bool in_overlay = it != entries_->end();
      if (!in_base && !in_overlay) return Lost(RM_KEY_NOT_FOUND);
      if (!in_overlay || (in_base && Compare(base->key(), it->first) < 0)) {
        return Deliver(base->key(), base->value());
      }
      if (!it->second.removed) return Deliver(BytesOf(it->first), BytesOf(it->second.value));
      from = it->first;
      inclusive = false;
      from_start = false;
    }
  }

  // The last entry before `from`, or the very last with `from_end`.
  int16_t Backward(std::string from, bool from_end) {
    for (;;) {
      StorageCursor* base = nullptr;
      int16_t s = base_->Cursor(table_, &base);
      if (s == RM_OK) {
        const int16_t sought = from_end ? RM_KEY_NOT_FOUND : base->Seek(BytesOf(from));
        if (sought == RM_OK) {
          s = base->Prev();
        } else {
          s = sought == RM_KEY_NOT_FOUND ? base->Last() : sought;
        }
      }
      if (s != RM_OK && s != RM_KEY_NOT_FOUND) return Lost(s);
      auto it = from_end ? entries_->end() : entries_->lower_bound(from);
      const bool in_overlay = it != entries_->begin();
      if (in_overlay) --it;
      const bool in_base = s == RM_OK;
      if (!in_base && !in_overlay) return Lost(RM_KEY_NOT_FOUND);
      if (!in_overlay || (in_base && Compare(base->key(), it->first) > 0)) {
        return Deliver(base->key(), base->value());
      }
      if (!it->second.removed) return Deliver(BytesOf(it->first), BytesOf(it->second.value));
      from = it->first;
      from_end = false;
    }
  }

  int16_t Deliver(Bytes key, Bytes value) {
    key_ = key;
    value_ = value;
    on_ = true;
    return RM_OK;
  }
  int16_t Lost(int16_t status) {
    on_ = false;
    return status;
  }

  const Entries* entries_;
  TableId table_;
  StorageTxn* base_ = nullptr;
  bool on_ = false;
  Bytes key_;
  Bytes value_;
};

OverlayTxn::OverlayTxn() = default;
OverlayTxn::~OverlayTxn() = default;

int16_t OverlayTxn::Load(const std::string& log) {
  tables_.clear();
  cursors_.clear();
  Loader loader(&tables_);
  const int16_t status = ReplayWrites(log, loader);
  if (status != RM_OK) tables_.clear();
  return status;
}

void OverlayTxn::Reset(StorageTxn* base) {
  base_ = base;
  for (auto& cursor : cursors_) cursor.second->Reset(base);
  counts_.clear();
}

int16_t OverlayTxn::Get(TableId table, Bytes key, Bytes* value) {
  auto entries = tables_.find(table);
  if (entries != tables_.end()) {
    auto it = entries->second.find(Text(key));
    if (it != entries->second.end()) {
      if (it->second.removed) return RM_KEY_NOT_FOUND;
      *value = BytesOf(it->second.value);
      return RM_OK;
    }
  }
  return base_->Get(table, key, value);
}

int16_t OverlayTxn::Cursor(TableId table, StorageCursor** cursor) {
  auto entries = tables_.find(table);
  if (entries == tables_.end()) return base_->Cursor(table, cursor);
  std::unique_ptr<Merged>& merged = cursors_[table];
  if (merged == nullptr) {
    merged = std::make_unique<Merged>(&entries->second, table);
    merged->Reset(base_);
  }
  *cursor = merged.get();
  return RM_OK;
}

int16_t OverlayTxn::Count(TableId table, uint64_t* entries) {
  int16_t status = base_->Count(table, entries);
  auto overlay = tables_.find(table);
  if (status != RM_OK || overlay == tables_.end()) return status;
  auto counted = counts_.find(table);
  if (counted == counts_.end()) {
    // What the overlay adds to the snapshot's entries, and takes away.
    int64_t change = 0;
    for (const auto& entry : overlay->second) {
      Bytes stored;
      status = base_->Get(table, BytesOf(entry.first), &stored);
      if (status != RM_OK && status != RM_KEY_NOT_FOUND) return status;
      const bool in_base = status == RM_OK;
      if (entry.second.removed && in_base) --change;
      if (!entry.second.removed && !in_base) ++change;
    }
    counted = counts_.emplace(table, change).first;
  }
  const int64_t total = static_cast<int64_t>(*entries) + counted->second;
  *entries = total > 0 ? static_cast<uint64_t>(total) : 0;
  return RM_OK;
}

}  // namespace recfile
