// model_test.cpp - thousands of random searches and changes on one file,
// each checked against a plain model of what the engine must answer.
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "contract_support.h"

namespace recfile {
namespace {

// What the engine should hold for one record. The version changes with each replace, but
// sequence[k] only when the value of key k changes, so it fixes the record's place among equal
// values of that key.
struct ModelRecord {
  Rec rec{};
  uint64_t version = 0;
  std::array<uint64_t, kKeys> sequence{};
  uint64_t older_version = 0;  // a version it held before; 0 when none
};

struct Model {
  std::map<uint32_t, ModelRecord> records;
  std::string description;
};

struct Entry {
  std::string value;
  uint64_t sequence;
  uint32_t position;
};

// Rebuilds the whole order of one key from the model: by value, then by sequence. Position is no
// tie-breaker, because each sequence is the version of one change and NewVersion expects versions
// to rise. Comparing std::string treats bytes as unsigned, which matches the big-endian encoding.
std::vector<Entry> Order(const Model& model, size_t key) {
  std::vector<Entry> order;
  for (const auto& [position, r] : model.records) {
    order.push_back({Values(r.rec).text[key], r.sequence[key], position});
  }
  std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.value, a.sequence) < std::tie(b.value, b.sequence);
  });
  return order;
}

// The entry `seek` selects, straight from the definitions in engine.h.
const Entry* Select(const std::vector<Entry>& order, Seek seek, const std::string& value,
                    uint64_t sequence) {
  // Only kAfter and kBefore look at the sequence; they compare the pair, so a place between two
  // equal values is possible. The other seeks go by value alone or take any entry.
  auto qualifies = [&](const Entry& e) {
    const auto place = std::tie(e.value, e.sequence);
    const auto given = std::tie(value, sequence);
    switch (seek) {
      case Seek::kFirst:
      case Seek::kLast:
        return true;
      case Seek::kEqual:
        return e.value == value;
      case Seek::kAtLeast:
        return e.value >= value;
      case Seek::kGreater:
        return e.value > value;
      case Seek::kAtMost:
        return e.value <= value;
      case Seek::kLess:
        return e.value < value;
      case Seek::kAfter:
        return place > given;
      case Seek::kBefore:
        return place < given;
    }
    return false;
  };
  // Seeks that look downwards want the last entry that qualifies, the others the first. With
  // values 2, 5, 5, 9, kAtMost 5 picks the second 5 and kAtLeast 5 the first. The result points
  // into order and is null when nothing qualifies.
  const bool last =
      seek == Seek::kLast || seek == Seek::kAtMost || seek == Seek::kLess || seek == Seek::kBefore;
  const Entry* chosen = nullptr;
  for (const Entry& e : order) {
    if (!qualifies(e)) continue;
    chosen = &e;
    if (!last) break;
  }
  return chosen;
}

// A null entry means the model finds nothing, and then f is not looked at. Otherwise the status is
// asserted first, since f is filled only by a call that succeeded.
void ExpectEntry(int16_t status, const Found& f, const Model& model, const Entry* e) {
  if (e == nullptr) {
    EXPECT_EQ(status, RM_KEY_NOT_FOUND);
    return;
  }
  ASSERT_EQ(status, RM_OK);
  const ModelRecord& r = model.records.at(e->position);
  EXPECT_EQ(f.position, e->position);
  EXPECT_EQ(f.version, r.version);
  EXPECT_EQ(f.sequence, e->sequence);
  EXPECT_EQ(Text(f.value), e->value);
  ASSERT_NE(f.record, nullptr);
  EXPECT_TRUE(std::equal(r.rec.begin(), r.rec.end(), f.record));
}

constexpr Seek kSeeks[] = {Seek::kFirst,  Seek::kLast, Seek::kEqual, Seek::kAtLeast, Seek::kGreater,
                           Seek::kAtMost, Seek::kLess, Seek::kAfter, Seek::kBefore};

// Each step makes one random search or change on file_ and compares the answer with model_. The
// model changes only after the engine has accepted a change, so a refused or dropped change that
// left a trace shows up as a difference in a later check.
class ModelTest : public StorageContract {
 protected:
  void Run(int steps);

 private:
  // Has its own open file, so its read stays open while file_ goes on changing. The model is a
  // full copy taken at the same moment.
  struct Snapshot {
    std::unique_ptr<StoredFile> open;
    RecordView* view = nullptr;
    Model model;
    int check_at = 0;
  };

  // n must not be 0, so callers that pick from a collection first make sure it has entries.
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  // The ranges are small on purpose of collision: 200 values for key 0 make refused duplicates
  // common, while 8 and 4 values give keys 1 and 2 long runs of equal values ordered by sequence.
  Rec RandomRec() {
    return MakeRec(Pick(200), Pick(8), static_cast<uint8_t>(Pick(4)),
                   static_cast<uint8_t>(Pick(256)));
  }
  bool HoldsKey0(const std::string& value, uint32_t except) const;

  void CheckFind(RecordView& view, const Model& model, size_t key, Seek seek,
                 const std::string& value, uint64_t sequence);
  void CheckAll(RecordView& view, const Model& model);
  void CheckAllNow();

  void StepFind();
  void StepInsert();
  void StepReplace();
  void StepRemove();
  void StepBatch(int step);
  void StepStats();
  void StepSnapshot(int step);

  void Added(const Rec& rec, uint32_t position, uint64_t version);
  void Gone(uint32_t position);
  void NewVersion(uint64_t version);

  // A fixed seed repeats the same stream of draws, so a failing step can be reached again.
  std::mt19937 rng_{20261223};
  Model model_;
  uint64_t max_version_ = 0;
  // Every position handed out by a kept insert. Removal does not take it out, which is how Added
  // notices a position given twice.
  std::set<uint32_t> used_positions_;
  std::map<uint32_t, uint64_t> gone_;  // removed position -> its last version
  std::vector<std::pair<std::string, uint64_t>> old_places_;  // (key 1 value, sequence)
  std::optional<Snapshot> snapshot_;
};

// Leaves out the record at `except`, so that a replace does not collide with itself. Inserts pass
// 0, which no record has: the walk by position starts after 0 and must still meet every record.
bool ModelTest::HoldsKey0(const std::string& value, uint32_t except) const {
  for (const auto& [position, r] : model_.records) {
    if (position != except && Values(r.rec).text[0] == value) return true;
  }
  return false;
}

void ModelTest::NewVersion(uint64_t version) {
  EXPECT_GT(version, max_version_) << "a change must give a version above every earlier one";
  max_version_ = std::max(max_version_, version);
}

void ModelTest::Added(const Rec& rec, uint32_t position, uint64_t version) {
  EXPECT_TRUE(used_positions_.insert(position).second) << "position " << position << " reused";
  NewVersion(version);
  ModelRecord& r = model_.records[position];
  r.rec = rec;
  r.version = version;
  // A new record takes its version as its sequence on every key, which puts it after all records
  // with the same value.
  r.sequence.fill(version);
}

// The version and the key 1 place are saved before the erase, because r refers to the map entry
// that goes away.
void ModelTest::Gone(uint32_t position) {
  const ModelRecord& r = model_.records.at(position);
  gone_[position] = r.version;
  old_places_.emplace_back(Values(r.rec).text[1], r.sequence[1]);
  model_.records.erase(position);
}

// Takes a RecordView, which a Change can also stand for, so the same check serves snapshots and
// searches made inside a Write.
void ModelTest::CheckFind(RecordView& view, const Model& model, size_t key, Seek seek,
                          const std::string& value, uint64_t sequence) {
  SCOPED_TRACE(::testing::Message() << "find key " << key << " seek " << static_cast<int>(seek)
                                    << " value size " << value.size() << " sequence " << sequence);
  Found f;
  const int16_t status = view.Find(key, seek, BytesOf(value), sequence, &f);
  const std::vector<Entry> order = Order(model, key);
  ExpectEntry(status, f, model, Select(order, seek, value, sequence));
}

// Walks every key both ways, place by place, and the positions.
void ModelTest::CheckAll(RecordView& view, const Model& model) {
  Found f;
  for (size_t key = 0; key < kKeys; ++key) {
    SCOPED_TRACE(::testing::Message() << "walk along key " << key);
    const std::vector<Entry> order = Order(model, key);
    for (bool forward : {true, false}) {
      int16_t status = view.Find(key, forward ? Seek::kFirst : Seek::kLast, Bytes{}, 0, &f);
      for (size_t i = 0; i < order.size(); ++i) {
        // Going backward reads the order from its end: with 3 entries, i = 0 gives index 2.
        const Entry& e = order[forward ? i : order.size() - 1 - i];
        ExpectEntry(status, f, model, &e);
        // Stops at the first difference; past it, each further step would only repeat the failure.
        if (::testing::Test::HasFailure()) return;
        // Continues from the model's place, not from f, whose value may be gone once the next call
        // is made.
        status = view.Find(key, forward ? Seek::kAfter : Seek::kBefore, BytesOf(e.value),
                           e.sequence, &f);
      }
      EXPECT_EQ(status, RM_KEY_NOT_FOUND) << "past the end, forward " << forward;
    }
  }
  // Asks for key 1, whose sequence can differ from the version after a replace, so a mix-up of the
  // two is noticed.
  uint32_t at = 0;
  for (const auto& [position, r] : model.records) {
    ASSERT_EQ(view.ReadNext(at, 1, &f), RM_OK);
    EXPECT_EQ(f.position, position);
    EXPECT_EQ(f.version, r.version);
    EXPECT_EQ(f.sequence, r.sequence[1]);
    EXPECT_EQ(Text(f.value), Values(r.rec).text[1]);
    EXPECT_TRUE(std::equal(r.rec.begin(), r.rec.end(), f.record));
    at = position;
  }
  EXPECT_EQ(view.ReadNext(at, 1, &f), RM_KEY_NOT_FOUND);
  FileStats stats;
  ASSERT_EQ(view.Stats(&stats), RM_OK);
  EXPECT_EQ(stats.records, model.records.size());
  for (size_t key = 0; key < kKeys; ++key) {
    std::set<std::string> distinct;
    for (const auto& entry : model.records) distinct.insert(Values(entry.second.rec).text[key]);
    EXPECT_EQ(stats.distinct[key], distinct.size()) << "distinct on key " << key;
  }
  std::string description;
  ASSERT_EQ(view.Description(&description), RM_OK);
  EXPECT_EQ(description, model.description);
}

// A failed assertion in CheckAll returns only from CheckAll, so EndRead still runs.
void ModelTest::CheckAllNow() {
  RecordView* view = nullptr;
  ASSERT_EQ(file_->BeginRead(&view), RM_OK);
  CheckAll(*view, model_);
  file_->EndRead();
}

// Four draws in ten aim at the place of a live record, two more at a former place when the key is
// 1, and the rest at a random value and sequence. A case with nothing to pick from keeps the
// random one.
void ModelTest::StepFind() {
  const size_t key = Pick(kKeys);
  const Seek seek = kSeeks[Pick(std::size(kSeeks))];
  std::string value = Values(RandomRec()).text[key];
  // Reaches up to two above the highest version: with 10 the draws are 0 to 12, so places past
  // every record are tried too.
  uint64_t sequence = Pick(static_cast<uint32_t>(max_version_ + 3));
  const uint32_t source = Pick(10);
  if (source < 4 && !model_.records.empty()) {
    // The place of a record that is there.
    auto it = model_.records.begin();
    std::advance(it, Pick(static_cast<uint32_t>(model_.records.size())));
    value = Values(it->second.rec).text[key];
    sequence = it->second.sequence[key];
  } else if (source < 6 && key == 1 && !old_places_.empty()) {
    // A place that held a record once.
    std::tie(value, sequence) = old_places_[Pick(static_cast<uint32_t>(old_places_.size()))];
  }
  // Values are always whole encodings of the key: the contract lets an
  // engine rely on no value being a proper prefix of another.
  if (Pick(5) == 0) {
    // What a change sees, before it writes anything.
    ASSERT_EQ(file_->Write(ChangeKind::kMayGrow,
                           [&](Change& c) -> int16_t {
                             CheckFind(c, model_, key, seek, value, sequence);
                             return RM_OK;
                           }),
              RM_OK);
    return;
  }
  RecordView* view = nullptr;
  ASSERT_EQ(file_->BeginRead(&view), RM_OK);
  CheckFind(*view, model_, key, seek, value, sequence);
  file_->EndRead();
}

void ModelTest::StepInsert() {
  const Rec rec = RandomRec();
  uint32_t position = 0;
  uint64_t version = 0;
  const int16_t status = Insert(rec, &position, &version);
  // The model does not hold the new record yet, so a match here is a genuine duplicate, and the
  // refused insert leaves the model as it was.
  if (HoldsKey0(Values(rec).text[0], 0)) {
    EXPECT_EQ(status, RM_DUPLICATE_KEY);
    return;
  }
  ASSERT_EQ(status, RM_OK);
  Added(rec, position, version);
}

void ModelTest::StepReplace() {
  if (model_.records.empty()) return StepInsert();
  auto it = model_.records.begin();
  std::advance(it, Pick(static_cast<uint32_t>(model_.records.size())));
  // Kept apart from position, which the stale case may point elsewhere.
  const uint32_t live = it->first;
  uint32_t position = live;
  uint64_t version = it->second.version;
  bool stale = false;
  // One replace in seven names a record state that is no longer current: an older version of this
  // record, else a removed record, else a position 1000 above the highest used. All must be
  // answered RM_CONFLICT.
  if (Pick(7) == 0) {
    stale = true;
    if (it->second.older_version != 0) {
      version = it->second.older_version;
    } else if (!gone_.empty()) {
      std::tie(position, version) = *gone_.begin();
    } else {
      position = *used_positions_.rbegin() + 1000;
    }
  }
  Rec rec = it->second.rec;
  const Rec other = RandomRec();
  if (Pick(10) < 4) std::copy(&other[0], &other[4], &rec[0]);
  if (Pick(10) < 6) std::copy(&other[4], &other[8], &rec[4]);
  if (Pick(10) == 0) rec[8] = other[8];
  rec[15] = static_cast<uint8_t>(Pick(256));

  const Values before(it->second.rec), after(rec);
  uint32_t changes = 0;
  for (size_t k = 0; k < kKeys; ++k) {
    // Bit k stands for key k, so changes to keys 0 and 1 give 3. Comparing encoded values matters
    // because a random value may equal the one it replaces.
    if (before.text[k] != after.text[k]) changes |= 1u << k;
  }
  int16_t expected = RM_OK;
  // The order of these tests is the order in which the engine must report: a stale version wins
  // over a change to key 2, which wins over a duplicate. Changing key 2 and also taking a used key
  // 0 value expects RM_MODIFIABLE_KEY_ERROR.
  if (stale) {
    expected = RM_CONFLICT;
  } else if ((changes & 4) != 0) {
    expected = RM_MODIFIABLE_KEY_ERROR;
  } else if ((changes & 1) != 0 && HoldsKey0(after.text[0], live)) {
    expected = RM_DUPLICATE_KEY;
  }
  uint64_t new_version = 0;
  uint32_t changed = 0;
  const int16_t status = Replace(position, version, rec, &new_version, &changed);
  ASSERT_EQ(status, expected) << "replace at " << position << " v" << version;
  if (status != RM_OK) return;
  EXPECT_EQ(changed, changes);
  NewVersion(new_version);
  ModelRecord& r = it->second;
  // Must come before the loop below, which overwrites the sequence of the place being left.
  if ((changes & 2) != 0) old_places_.emplace_back(before.text[1], r.sequence[1]);
  for (size_t k = 0; k < kKeys; ++k) {
    // Only a changed key moves. A record inserted at version 5 whose key 1 changes at version 12
    // ends with sequences 5, 12, 5.
    if ((changes >> k & 1) != 0) r.sequence[k] = new_version;
  }
  r.older_version = r.version;
  r.version = new_version;
  r.rec = rec;
}

void ModelTest::StepRemove() {
  if (model_.records.empty()) return StepInsert();
  auto it = model_.records.begin();
  std::advance(it, Pick(static_cast<uint32_t>(model_.records.size())));
  if (Pick(7) == 0 && it->second.older_version != 0) {
    EXPECT_EQ(Remove(it->first, it->second.older_version), RM_CONFLICT);
  } else if (Pick(7) == 0 && !gone_.empty()) {
    EXPECT_EQ(Remove(gone_.rbegin()->first, gone_.rbegin()->second), RM_CONFLICT);
  } else {
    ASSERT_EQ(Remove(it->first, it->second.version), RM_OK);
    // Gone takes the position by value, so erasing the entry that `it` points to does not disturb
    // it.
    Gone(it->first);
  }
}

// Several changes in one Write, kept or dropped whole; the change sees
// its own writes.
void ModelTest::StepBatch(int step) {
  // The new key 0 value must be free, or the insert would end the batch early. The search ends as
  // long as one of the 200 values is unused.
  Rec fresh = RandomRec();
  while (HoldsKey0(Values(fresh).text[0], 0)) fresh = RandomRec();
  std::optional<std::pair<uint32_t, uint64_t>> victim;
  if (!model_.records.empty()) {
    victim = std::make_pair(model_.records.begin()->first, model_.records.begin()->second.version);
  }
  const bool keep = Pick(2) == 0;
  const std::string description = "batch " + std::to_string(step);
  uint32_t position = 0;
  uint64_t version = 0;
  bool saw_insert = false, saw_remove = false, saw_description = false;
  const int16_t status = file_->Write(ChangeKind::kMayGrow, [&](Change& c) -> int16_t {
    const Values values(fresh);
    int16_t s = c.Insert(fresh.data(), values.bytes.data(), &position, &version);
    if (s != RM_OK) return s;
    if (victim && (s = c.Remove(victim->first, victim->second)) != RM_OK) return s;
    if ((s = c.SetDescription(BytesOf(description))) != RM_OK) return s;
    Found f;
    // Reads back through the same Change: the insert by its key, the removal by its position, and
    // the description. Without a victim the removal counts as seen.
    saw_insert = c.Find(0, Seek::kEqual, values.bytes[0], 0, &f) == RM_OK && f.position == position;
    saw_remove = !victim || c.Read(victim->first, 0, &f) == RM_KEY_NOT_FOUND;
    std::string text;
    saw_description = c.Description(&text) == RM_OK && text == description;
    // As a caller passes up a failure it met after writing.
    return keep ? RM_OK : RM_CONFLICT;
  });
  ASSERT_EQ(status, keep ? RM_OK : RM_CONFLICT);
  EXPECT_TRUE(saw_insert);
  EXPECT_TRUE(saw_remove);
  EXPECT_TRUE(saw_description);
  // A dropped batch leaves the model alone, and its position is not noted as used, so the engine
  // may hand that position out again.
  if (!keep) return;
  Added(fresh, position, version);
  if (victim) Gone(victim->first);
  model_.description = description;
}

void ModelTest::StepStats() {
  RecordView* view = nullptr;
  ASSERT_EQ(file_->BeginRead(&view), RM_OK);
  FileStats stats;
  ASSERT_EQ(view->Stats(&stats), RM_OK);
  EXPECT_EQ(stats.records, model_.records.size());
  // A position that is there, went, or never was.
  const uint32_t position = Pick(static_cast<uint32_t>(used_positions_.size() + 3));
  const size_t key = Pick(kKeys);
  Found f;
  const int16_t status = view->Read(position, key, &f);
  auto it = model_.records.find(position);
  if (it == model_.records.end()) {
    EXPECT_EQ(status, RM_KEY_NOT_FOUND) << "read " << position;
  } else {
    ASSERT_EQ(status, RM_OK) << "read " << position;
    EXPECT_EQ(f.version, it->second.version);
    EXPECT_EQ(f.sequence, it->second.sequence[key]);
    EXPECT_EQ(Text(f.value), Values(it->second.rec).text[key]);
    EXPECT_TRUE(std::equal(it->second.rec.begin(), it->second.rec.end(), f.record));
  }
  file_->EndRead();
}

// A snapshot taken now must still show exactly this state some changes on.
void ModelTest::StepSnapshot(int step) {
  // At most one snapshot is held. It is checked at the first snapshot step from check_at on;
  // earlier ones do nothing, so that more changes pile up behind it.
  if (snapshot_) {
    if (step < snapshot_->check_at) return;
    SCOPED_TRACE(::testing::Message() << "snapshot taken before step " << snapshot_->check_at);
    CheckAll(*snapshot_->view, snapshot_->model);
    snapshot_->open->EndRead();
    EXPECT_EQ(snapshot_->open->Close(), RM_OK);
    snapshot_.reset();
    return;
  }
  snapshot_.emplace();
  ASSERT_EQ(OpenTest(*engine_, name_, OpenMode::kShared, &snapshot_->open), RM_OK);
  ASSERT_EQ(snapshot_->open->BeginRead(&snapshot_->view), RM_OK);
  // The first read fixes the snapshot on an engine that takes it then.
  FileStats stats;
  ASSERT_EQ(snapshot_->view->Stats(&stats), RM_OK);
  // No change runs between the read above and this copy, so both describe the same state.
  snapshot_->model = model_;
  // Waits 5 to 64 steps: taken at step 100, it is due between 105 and 164.
  snapshot_->check_at = step + 5 + static_cast<int>(Pick(60));
}

// The thresholds are percentages: 30 searches, 22 inserts, 15 replaces, 11 removals, 6 batches, 8
// statistics and 8 snapshot steps. The loop ends at the first failure, since the model and the
// file may have parted by then.
void ModelTest::Run(int steps) {
  for (int step = 0; step < steps && !HasFailure(); ++step) {
    const uint32_t op = Pick(100);
    SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op);
    if (op < 30) {
      StepFind();
    } else if (op < 52) {
      StepInsert();
    } else if (op < 67) {
      StepReplace();
    } else if (op < 78) {
      StepRemove();
    } else if (op < 84) {
      StepBatch(step);
    } else if (op < 92) {
      StepStats();
    } else {
      StepSnapshot(step);
    }
    // True at steps 249, 499 and so on, which makes 16 full checks in 4000 steps.
    if (step % 250 == 249) CheckAllNow();
  }
  // A snapshot not yet due is released here without being compared.
  if (snapshot_) {
    snapshot_->open->EndRead();
    snapshot_->open->Close();
  }
  if (HasFailure()) return;
  CheckAllNow();
  CheckReport report;
  // Asks the engine to examine its own structures as well, which can reveal damage that the
  // searches did not meet.
  ASSERT_EQ(file_->Examine(&report), RM_OK);
  EXPECT_TRUE(report.consistent) << (report.problems.empty() ? "" : report.problems[0]);
  EXPECT_EQ(report.records, static_cast<int64_t>(model_.records.size()));
}

TEST_P(ModelTest, RandomOperationsMatchAModel) { Run(4000); }

INSTANTIATE_TEST_SUITE_P(Engines, ModelTest, ::testing::ValuesIn(EnginesUnderTest()),
                         EngineTestName);

}  // namespace
}  // namespace recfile
