// model_test.cpp - thousands of random calls compared, answer by answer and
// buffer by buffer, with an in-memory model: an ordered multimap per key.
//
// The record (16 bytes): key 0 int16 at 0 (duplicates), key 1 zstring(4) at
// 2 (duplicates), key 2 int32 id at 6 (unique, not modifiable), key 3
// descending uint8 at 10 (duplicates); bytes 11..15 are filler.
#include <map>
#include <random>

#include "rm_test_support.h"

namespace recfile {
namespace test {
namespace {

// The record's shape as the model sees it. Offsets here count from 0, while the layout segments in
// SetUp count from 1, so key 2 is at 6 here and at 7 there; a change to one must be made in both.
constexpr int16_t kLen = 16;
constexpr int16_t kKeys = 4;
constexpr size_t kKeyOffset[kKeys] = {0, 2, 6, 10};
constexpr size_t kKeyWidth[kKeys] = {2, 4, 4, 1};

using Record = std::array<uint8_t, kLen>;

// A key value in model order: numbers first, then text.
struct Value {
  // A key fills either the number or the text and leaves the other at its default, so one
  // comparison serves all four keys.
  int64_t number = 0;
  std::string text;
  bool operator<(const Value& o) const {
    return number != o.number ? number < o.number : text < o.text;
  }
  bool operator==(const Value& o) const { return number == o.number && text == o.text; }
};

// Turns a key's raw bytes into the value that decides its order, so bytes that do not count in the
// order are dropped here.
Value ValueOf(int k, const uint8_t* raw) {
  Value v;
  if (k == 0) {
    int16_t n;
    std::memcpy(&n, raw, 2);
    v.number = n;
  } else if (k == 1) {
    // The length is capped at 4 because "zzzz" fills the field and leaves no NUL to stop at. Bytes
    // after a NUL are left out, so "a" followed by NUL and 'q' equals plain "a".
    v.text.assign(reinterpret_cast<const char*>(raw),
                  strnlen(reinterpret_cast<const char*>(raw), 4));
  } else if (k == 2) {
    int32_t n;
    std::memcpy(&n, raw, 4);
    v.number = n;
  } else {
    // Negating the byte makes an ascending map run downwards: 255 becomes -255 and sorts ahead of
    // 0.
    v.number = -static_cast<int64_t>(raw[0]);  // descending
  }
  return v;
}

// An index entry: the value, then the order of arrival in its run.
using Entry = std::pair<Value, uint64_t>;

// The expected state of the file. Each record has one entry in every index and one arrival number
// per key, and EntryOf rebuilds an entry from records and arrival; the three must therefore change
// together, or an entry can no longer be found to erase it.
struct Model {
  std::map<int32_t, Record> records;                  // by id
  std::array<std::map<Entry, int32_t>, kKeys> index;  // entry -> id
  std::map<int32_t, std::array<uint64_t, kKeys>> arrival;
  // Raised before use, so real arrivals start at 1. That leaves 0 free as a bound below every
  // entry of a value.
  uint64_t counter = 0;
  // Currency.
  bool has_record = false;
  // Kept apart from has_record because a delete clears only that one: stepping goes on from the
  // old place, while update, delete and position have no record to work on.
  bool has_place = false;
  int key = 0;
  // A copy of the entry, not an iterator, so it remains usable as a search bound after the entry
  // has been erased.
  Entry place;
  int32_t current = 0;

  static int32_t IdOf(const Record& r) {
    int32_t id;
    std::memcpy(&id, r.data() + 6, 4);
    return id;
  }
  // Throws if the id is unknown, so it must run after a record is added and before it is removed.
  Entry EntryOf(int k, int32_t id) const {
    return {ValueOf(k, records.at(id).data() + kKeyOffset[k]), arrival.at(id)[k]};
  }
  // Equal values lie side by side in the index, so counting the changes of value is enough: -1,
  // -1, 3 gives 2.
  size_t Distinct(int k) const {
    size_t n = 0;
    const Value* last = nullptr;
    for (const auto& e : index[k]) {
      if (last == nullptr || !(*last == e.first.first)) ++n;
      last = &e.first.first;
    }
    return n;
  }
  void MakeCurrent(int k, int32_t id) {
    has_record = has_place = true;
    key = k;
    current = id;
    place = EntryOf(k, id);
  }
  // The id must be new. Inserting an existing one would overwrite its record and arrivals and
  // strand its old index entries; StepInsert returns before this call when the id is taken.
  void Insert(const Record& r) {
    const int32_t id = IdOf(r);
    records[id] = r;
    ++counter;
    arrival[id].fill(counter);
    for (int k = 0; k < kKeys; ++k) index[k][EntryOf(k, id)] = id;
  }
  // Replaces the current record, whose id must stay the same. The old entries are collected first,
  // since EntryOf could not rebuild them once the record is overwritten.
  void Update(const Record& r) {
    const int32_t id = current;
    std::array<Entry, kKeys> old;
    for (int k = 0; k < kKeys; ++k) old[k] = EntryOf(k, id);
    records[id] = r;
    ++counter;
    for (int k = 0; k < kKeys; ++k) {
      // A key whose value is unchanged keeps its position among its duplicates, even if bytes
      // after the NUL differ. A changed key gets a new arrival number and goes to the end of its
      // new run.
      if (ValueOf(k, r.data() + kKeyOffset[k]) == old[k].first) continue;
      index[k].erase(old[k]);
      arrival[id][k] = counter;
      index[k][EntryOf(k, id)] = id;
    }
    // The place follows the record to its new entry, so the next step starts from the new value.
    if (key >= 0) place = EntryOf(key, id);
  }
  void Delete() {
    // The index entries go first because EntryOf still needs the record and its arrivals. The
    // place is left as it was, for a later step to start from.
    for (int k = 0; k < kKeys; ++k) index[k].erase(EntryOf(k, current));
    records.erase(current);
    arrival.erase(current);
    has_record = false;
  }
};

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("model.dat");
    // Keys 0, 1 and 3 take these flags. Key 2 has neither, so a repeated id is refused on insert
    // and a changed id is refused on update.
    const uint16_t dup = RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE;
    LayoutHeader h;
    h.record_length = kLen;
    h.indices = kKeys;
    h.file_flags = RM_FILE_NOSYNC;
    ASSERT_EQ(
        CreateFile(path_, BuildLayout(h, {{1, 2, dup, RM_TYPE_INTEGER},
                                          {3, 4, dup, RM_TYPE_ZSTRING},
                                          {7, 4, 0, RM_TYPE_INTEGER},
                                          {11, 1, dup | RM_KEY_DESCENDING, RM_TYPE_UNSIGNED}})),
        RM_OK);
    ASSERT_EQ(db_.Open(path_), RM_OK);
  }
  void TearDown() override { EXPECT_EQ(db_.Close(), RM_OK); }

  // Draws from small sets so that calls meet each other: nine numbers, seven texts, 400 ids and
  // four bytes give long runs of duplicates, frequent id collisions and probes that often hit.
  Record RandomRecord() {
    static const char* const kTexts[] = {"", "a", "ab", "abc", "b", "ba", "zzzz"};
    Record r{};
    // The subtraction wraps in size_t for picks below 4, and the cast brings it back: 0 - 4
    // becomes -4, so the range is -4 to 4.
    const int16_t group = static_cast<int16_t>(Pick(9) - 4);
    std::memcpy(r.data(), &group, 2);
    const char* text = kTexts[Pick(7)];
    std::memcpy(r.data() + 2, text, strnlen(text, 4));
    // Texts under three characters leave room for a byte after the NUL inside the field: "ab" puts
    // it at offset 5, the field's last byte. A three-character text would reach offset 6, where
    // the id begins.
    if (std::strlen(text) < 3 && Pick(3) == 0) r[2 + std::strlen(text) + 1] = 'q';  // after the NUL
    const int32_t id = static_cast<int32_t>(Pick(400));
    std::memcpy(r.data() + 6, &id, 4);
    // Gives 0, 85, 170 or 255; the upper two have the high bit set and would sort wrongly if the
    // key were read as signed.
    r[10] = static_cast<uint8_t>(Pick(4) * 85);
    for (size_t i = 11; i < kLen; ++i) r[i] = static_cast<uint8_t>(Pick(256));
    return r;
  }
  // Answers 0 to n - 1. The bounds are inclusive and n must be at least 1, since 0 - 1 would wrap
  // to the largest size_t.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  // The model's answer for a get; fills *id on success.
  int ModelGet(int16_t op, int k, const Value& v, int32_t* id) {
    const auto& index = model_.index[k];
    auto it = index.end();
    // These bounds enclose a value's whole run. With duplicates of 3 at arrivals 5 and 9, low
    // finds the one at 5 and high lands just past the one at 9.
    const Entry low{v, 0}, high{v, UINT64_MAX};
    switch (op) {
      case RM_OP_GET_EQUAL:
        it = index.lower_bound(low);
        // The lower bound may land on the next greater value when v is absent, which is no match
        // for equality.
        if (it != index.end() && !(it->first.first == v)) it = index.end();
        break;
      case RM_OP_GET_GREATER_OR_EQUAL:
        it = index.lower_bound(low);
        break;
      case RM_OP_GET_GREATER:
        it = index.upper_bound(high);
        break;
      case RM_OP_GET_LESS:
        // Stepping back from the start of v's run gives the last arrival of the next smaller
        // value. At the beginning of the index there is nothing to step back to, and end() stands
        // for no answer.
        it = index.lower_bound(low);
        it = it == index.begin() ? index.end() : std::prev(it);
        break;
      case RM_OP_GET_LESS_OR_EQUAL:
        // Starts past v's run, so if v is present the answer is its latest duplicate, not its
        // first.
        it = index.upper_bound(high);
        it = it == index.begin() ? index.end() : std::prev(it);
        break;
      case RM_OP_GET_FIRST:
        it = index.begin();
        break;
      case RM_OP_GET_LAST:
        it = index.empty() ? index.end() : std::prev(index.end());
        break;
      case RM_OP_GET_NEXT:
        // The missing place is checked before the key number, so that status wins when both apply.
        if (!model_.has_place) return RM_INVALID_POSITIONING;
        if (k != model_.key) return RM_DIFFERENT_KEY_NUMBER;
        // A strict search from the stored entry works whether or not that entry still exists:
        // after a delete it finds the one that followed it.
        it = index.upper_bound(model_.place);
        break;
      case RM_OP_GET_PREVIOUS:
        if (!model_.has_place) return RM_INVALID_POSITIONING;
        if (k != model_.key) return RM_DIFFERENT_KEY_NUMBER;
        it = index.lower_bound(model_.place);
        it = it == index.begin() ? index.end() : std::prev(it);
        break;
    }
    if (it == index.end()) {
      const bool step = op == RM_OP_GET_NEXT || op == RM_OP_GET_PREVIOUS || op == RM_OP_GET_FIRST ||
                        op == RM_OP_GET_LAST;
      return step ? RM_END_OF_FILE : RM_KEY_NOT_FOUND;
    }
    *id = it->second;
    return RM_OK;
  }

  // Runs one call on both and compares status and buffers.
  void Compare(int16_t op, int16_t k, int expected, int32_t id, const Caller& before,
               const std::string& what) {
    const int status = db_.Call(op, k);
    ASSERT_EQ(status, expected) << what;
    // A failed call must leave the data, key and length buffers untouched. The model's currency
    // also stays, so a step past the end can be followed by a step back.
    if (status != RM_OK) {
      ASSERT_EQ(db_.data, before.data) << what;
      ASSERT_EQ(db_.key, before.key) << what;
      ASSERT_EQ(db_.length, before.length) << what;
      return;
    }
    // Changes return here; their callers update the model afterwards, since the record may not be
    // in it yet.
    if (op == RM_OP_INSERT || op == RM_OP_UPDATE || op == RM_OP_DELETE) return;
    const Record& r = model_.records.at(id);
    ASSERT_EQ(db_.length, kLen) << what;
    ASSERT_TRUE(std::equal(r.begin(), r.end(), db_.data.begin())) << what;
    // The key buffer must hold the record's own bytes, including those after a NUL, not the
    // probe's.
    ASSERT_TRUE(std::equal(r.begin() + kKeyOffset[k], r.begin() + kKeyOffset[k] + kKeyWidth[k],
                           db_.key.begin()))
        << what;
    model_.MakeCurrent(k, id);
  }

  void StepGet(int step) {
    // Next and previous are listed twice, so each is drawn 2 times in 11 and walks grow longer.
    static const int16_t kOps[] = {RM_OP_GET_EQUAL,
                                   RM_OP_GET_NEXT,
                                   RM_OP_GET_PREVIOUS,
                                   RM_OP_GET_GREATER,
                                   RM_OP_GET_GREATER_OR_EQUAL,
                                   RM_OP_GET_LESS,
                                   RM_OP_GET_LESS_OR_EQUAL,
                                   RM_OP_GET_FIRST,
                                   RM_OP_GET_LAST,
                                   RM_OP_GET_NEXT,
                                   RM_OP_GET_PREVIOUS};
    const int16_t op = kOps[Pick(sizeof kOps / sizeof kOps[0])];
    // Steps mostly stay on the current key, sometimes try another.
    int16_t k = static_cast<int16_t>(Pick(kKeys));
    // Seven steps in eight stay on the current key. The rest keep the random key, which exercises
    // the different-key status unless it happens to be the same one.
    if ((op == RM_OP_GET_NEXT || op == RM_OP_GET_PREVIOUS) && Pick(8) != 0) {
      k = static_cast<int16_t>(model_.key);
    }
    const Record probe = RandomRecord();
    std::memcpy(db_.key.data(), probe.data() + kKeyOffset[k], kKeyWidth[k]);
    // Both lengths can hold the whole record; one call in five offers exactly 16 bytes.
    db_.length = static_cast<int16_t>(Pick(5) == 0 ? kLen : RM_MAX_RECORD);
    // Taken once the inputs are in place, so the comparison after a failure sees only what the
    // call changed.
    const Caller before = db_;
    int32_t id = 0;
    const int expected = ModelGet(op, k, ValueOf(k, probe.data() + kKeyOffset[k]), &id);
    Compare(op, k, expected, id, before,
            "step " + std::to_string(step) + " get " + std::to_string(op) + " on key " +
                std::to_string(k));
  }

  void StepInsert(int step) {
    const Record r = RandomRecord();
    const int16_t k = static_cast<int16_t>(Pick(kKeys));
    std::memcpy(db_.data.data(), r.data(), kLen);
    db_.length = RM_MAX_RECORD;
    const Caller before = db_;
    // Only the id is unique, so it is the one key that can refuse an insert.
    const bool taken = model_.records.count(Model::IdOf(r)) != 0;
    Compare(RM_OP_INSERT, k, taken ? RM_DUPLICATE_KEY : RM_OK, 0, before,
            "step " + std::to_string(step) + " insert");
    if (taken) return;
    model_.Insert(r);
    // The record must be in the model before it can be made current, and the key named in the
    // insert becomes the current key.
    model_.MakeCurrent(k, Model::IdOf(r));
    ASSERT_TRUE(std::equal(r.begin() + kKeyOffset[k], r.begin() + kKeyOffset[k] + kKeyWidth[k],
                           db_.key.begin()));
  }

  void StepUpdate(int step) {
    Record r = RandomRecord();
    int expected = RM_INVALID_POSITIONING;
    if (model_.has_record) {
      const Record& old = model_.records.at(model_.current);
      // Five updates in six keep the id and should succeed. Otherwise a random id is used, and the
      // expected status is the modifiable-key error even if another record has that id.
      if (Pick(6) != 0) std::memcpy(r.data() + 6, old.data() + 6, 4);  // keep the id mostly
      expected = Model::IdOf(r) == model_.current ? RM_OK : RM_MODIFIABLE_KEY_ERROR;
    }
    std::memcpy(db_.data.data(), r.data(), kLen);
    db_.length = RM_MAX_RECORD;
    const Caller before = db_;
    // The call passes key 0 whatever the current key is, and the model keeps its own, so later
    // steps check that an update does not switch keys.
    Compare(RM_OP_UPDATE, 0, expected, 0, before, "step " + std::to_string(step) + " update");
    if (expected == RM_OK) model_.Update(r);
  }

  void StepDelete(int step) {
    const Caller before = db_;
    const int expected = model_.has_record ? RM_OK : RM_INVALID_POSITIONING;
    Compare(RM_OP_DELETE, 0, expected, 0, before, "step " + std::to_string(step) + " delete");
    if (expected == RM_OK) model_.Delete();
  }

  void StepPosition(int step) {
    const std::string what = "step " + std::to_string(step) + " position";
    const int32_t position = db_.Position();
    if (!model_.has_record) {
      ASSERT_EQ(position, -1) << what;
      return;
    }
    ASSERT_GE(position, 1) << what;
    const int16_t k = static_cast<int16_t>(Pick(kKeys));
    // Fetching the current record by its position may move to another key: the record stays the
    // same, but stepping then continues in the order of k.
    ASSERT_EQ(db_.GetDirect(position, k), RM_OK) << what;
    const Record& r = model_.records.at(model_.current);
    ASSERT_TRUE(std::equal(r.begin(), r.end(), db_.data.begin())) << what;
    model_.MakeCurrent(k, model_.current);
  }

  void StepStat(int step) {
    db_.length = RM_MAX_RECORD;
    ASSERT_EQ(db_.Call(RM_OP_STAT, 0), RM_OK);
    int32_t records;
    // The record count is read at offset 6. Each key then has a 16-byte block from offset 16 with
    // its count of distinct values 6 bytes in, so key 2's is at 16 + 32 + 6 = 54.
    std::memcpy(&records, db_.data.data() + 6, 4);
    ASSERT_EQ(static_cast<size_t>(records), model_.records.size()) << "step " << step;
    for (int k = 0; k < kKeys; ++k) {
      int32_t distinct;
      std::memcpy(&distinct, db_.data.data() + 16 + 16 * k + 6, 4);
      ASSERT_EQ(static_cast<size_t>(distinct), model_.Distinct(k))
          << "step " << step << " key " << k;
    }
  }

  TempDir dir_;
  std::string path_;
  Caller db_;
  Model model_;
  // The fixed seed repeats the same calls on each run with the same standard library, so a
  // reported step number can be reached again.
  std::mt19937_64 random_{20261222};
};

TEST_F(ModelTest, RandomCallsAnswerAsTheModel) {
  constexpr int kSteps = 8000;
  // A failed ASSERT leaves only the helper it is in, so the loop checks for it and stops at the
  // first difference, before the model and the file drift further apart.
  for (int step = 0; step < kSteps && !HasFatalFailure(); ++step) {
    // Out of 100 calls about 30 insert, 40 get, 10 update, 12 delete, 5 use positions and 3
    // compare the counts.
    const size_t what = Pick(100);
    if (what < 30) {
      StepInsert(step);
    } else if (what < 70) {
      StepGet(step);
    } else if (what < 80) {
      StepUpdate(step);
    } else if (what < 92) {
      StepDelete(step);
    } else if (what < 97) {
      StepPosition(step);
    } else {
      StepStat(step);
    }
  }
  StepStat(kSteps);
}

}  // namespace
}  // namespace test
}  // namespace recfile
