// status_test.cpp - what each engine answers at the edges: stale versions,
// key rules, opens that exclude each other, the file lifecycle, and the
// file-wide services.
#include <filesystem>

#include "contract_support.h"

namespace recfile {
namespace {

using StatusTest = StorageContract;

// A small file: A (replaced once, so its first version is stale), B, and
// a removed record C.
struct Prepared {
  // Positions as Insert handed them out. The one for C stays here after its removal so that a case
  // can still address it.
  uint32_t a = 0, b = 0, c = 0;
  // Versions: a_old comes from the insert of A and a_now from its replacement, so a_old is stale
  // by the time a case runs. c_last is the version C was removed at.
  uint64_t a_old = 0, a_now = 0, b_now = 0, c_last = 0;
};

// Selects the fixture call that a case makes; an insert ignores the target.
enum class Op { kInsert, kReplace, kRemove };
// Selects the position and version handed to a replace or remove. kA means A at its current
// version; the other three each spoil one part of that pair.
enum class Target { kA, kAStale, kRemoved, kNeverUsed };

// One change on a freshly prepared file and the status it must get. Some cases break two rules at
// once, to pin down which refusal wins.
struct ChangeCase {
  const char* what;
  Op op;
  Target target;
  // Left empty for removes, which pass only a position and a version.
  Rec rec;
  int16_t expected;
  // Bit k is set when the value of key k changed. Turning (1, 10, 1) into (1, 20, 1) changes key 1
  // alone, so the mask is 2; (5, 10, 1) changes key 0 alone, so it is 1.
  uint32_t changed_keys;  // for an RM_OK replace
};

// A refused case must leave the contents as they were. An accepted one must give a newer version,
// and an accepted replace is also read back through each key.
TEST_P(StatusTest, ChangesAnswerTheirStatusesInOrder) {
  // A = (1, 10, 1); B = (2, 20, 2).
  const ChangeCase cases[] = {
      {"replace at a stale version", Op::kReplace, Target::kAStale, MakeRec(1, 11, 1), RM_CONFLICT,
       0},
      {"remove at a stale version", Op::kRemove, Target::kAStale, {}, RM_CONFLICT, 0},
      {"replace a removed record", Op::kReplace, Target::kRemoved, MakeRec(1, 11, 1), RM_CONFLICT,
       0},
      {"remove a removed record", Op::kRemove, Target::kRemoved, {}, RM_CONFLICT, 0},
      {"replace a position never used", Op::kReplace, Target::kNeverUsed, MakeRec(1, 11, 1),
       RM_CONFLICT, 0},
      {"stale before unmodifiable", Op::kReplace, Target::kAStale, MakeRec(1, 10, 9), RM_CONFLICT,
       0},
      {"change an unmodifiable key", Op::kReplace, Target::kA, MakeRec(1, 10, 9),
       RM_MODIFIABLE_KEY_ERROR, 0},
      {"unmodifiable before duplicate", Op::kReplace, Target::kA, MakeRec(2, 10, 9),
       RM_MODIFIABLE_KEY_ERROR, 0},
      {"replace onto a unique value held", Op::kReplace, Target::kA, MakeRec(2, 10, 1),
       RM_DUPLICATE_KEY, 0},
      {"insert a unique value held", Op::kInsert, Target::kA, MakeRec(1, 30, 3), RM_DUPLICATE_KEY,
       0},
      {"insert the value a removed record held", Op::kInsert, Target::kA, MakeRec(3, 30, 3), RM_OK,
       0},
      {"insert duplicates where allowed", Op::kInsert, Target::kA, MakeRec(4, 20, 2), RM_OK, 0},
      {"replace onto a duplicate where allowed", Op::kReplace, Target::kA, MakeRec(1, 20, 1), RM_OK,
       2},
      {"replace keeping every key", Op::kReplace, Target::kA, MakeRec(1, 10, 1, 99), RM_OK, 0},
      {"replace changing the unique key", Op::kReplace, Target::kA, MakeRec(5, 10, 1), RM_OK, 1},
      {"remove at the version read", Op::kRemove, Target::kA, {}, RM_OK, 0},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a file of its own.
    ASSERT_EQ(file_->Close(), RM_OK);
    // The new name goes into name_, so the fixture's file is the one prepared for this case.
    name_ = GetParam().new_name();
    ASSERT_EQ(engine_->Create(name_, TestDefinition(), TestShape(), false), RM_OK);
    ASSERT_EQ(OpenTest(*engine_, name_, OpenMode::kShared, &file_), RM_OK);
    Prepared p;
    ASSERT_EQ(Insert(MakeRec(1, 10, 1), &p.a, &p.a_old), RM_OK);
    ASSERT_EQ(Insert(MakeRec(2, 20, 2), &p.b, &p.b_now), RM_OK);
    ASSERT_EQ(Insert(MakeRec(3, 30, 3), &p.c, &p.c_last), RM_OK);
    // The replacement keeps all three key values and changes only the last argument. It makes
    // a_old stale without moving A among its duplicates, which the sequence check below relies on.
    ASSERT_EQ(Replace(p.a, p.a_old, MakeRec(1, 10, 1, 7), &p.a_now), RM_OK);
    ASSERT_EQ(Remove(p.c, p.c_last), RM_OK);

    uint32_t position = p.a;
    uint64_t version = p.a_now;
    if (c.target == Target::kAStale) version = p.a_old;
    // The version is the last one C had, so the case shows that even the right version does not
    // bring back a removed record.
    if (c.target == Target::kRemoved) position = p.c, version = p.c_last;
    // The sum plus 100 lies above all three positions in use. The version is a current one, so the
    // position alone is what is wrong.
    if (c.target == Target::kNeverUsed) position = p.a + p.b + p.c + 100, version = p.a_now;

    // Taken after the preparation and before the change, so a comparison shows the effect of this
    // case alone.
    const std::string before = Contents(*file_);
    int16_t status = RM_OK;
    uint64_t new_version = 0;
    uint32_t changed = 0;
    switch (c.op) {
      case Op::kInsert:
        status = Insert(c.rec, nullptr, &new_version);
        break;
      case Op::kReplace:
        status = Replace(position, version, c.rec, &new_version, &changed);
        break;
      case Op::kRemove:
        status = Remove(position, version);
        break;
    }
    EXPECT_EQ(status, c.expected);
    // The checks further down apply to accepted changes, so a refused case ends here.
    if (status != RM_OK) {
      EXPECT_EQ(Contents(*file_), before) << "a refused change must leave nothing";
      continue;
    }
    if (c.op != Op::kRemove) {
      // The new version must exceed that of A even when the change inserted another record:
      // versions grow across the file, not per record.
      EXPECT_GT(new_version, p.a_now);
    }
    if (c.op == Op::kReplace) {
      EXPECT_EQ(changed, c.changed_keys);
      RecordView* view = nullptr;
      ASSERT_EQ(file_->BeginRead(&view), RM_OK);
      Found f;
      for (size_t k = 0; k < kKeys; ++k) {
        ASSERT_EQ(view->Read(p.a, k, &f), RM_OK);
        // Keys that kept their value keep their place among duplicates.
        const uint64_t sequence = (c.changed_keys >> k & 1) != 0 ? new_version : p.a_old;
        EXPECT_EQ(f.sequence, sequence) << "key " << k;
        EXPECT_EQ(f.version, new_version);
      }
      file_->EndRead();
    }
    // Reached after each accepted change: the indexes must still agree with the records.
    CheckReport report;
    ASSERT_EQ(file_->Examine(&report), RM_OK);
    EXPECT_TRUE(report.consistent);
  }
}

// A change whose function fails after writing leaves nothing, not even
// its description, and nothing of it comes back with the next change.
TEST_P(StatusTest, FailedChangeLeavesNothing) {
  uint32_t a = 0;
  uint64_t va = 0;
  ASSERT_EQ(Insert(MakeRec(1, 10, 1), &a, &va), RM_OK);
  // Each call is a complete change of its own that succeeds or fails with the status of
  // SetDescription.
  auto describe = [&](const std::string& text) {
    return file_->Write(ChangeKind::kMayGrow,
                        [&](Change& c) { return c.SetDescription(BytesOf(text)); });
  };
  ASSERT_EQ(describe("first"), RM_OK);
  const std::string before = Contents(*file_);
  const Rec b = MakeRec(2, 20, 2), a2 = MakeRec(1, 11, 1);
  // Values holds the key values that belong to a record. Insert and Replace take them beside the
  // record bytes, so both objects are built before the change starts.
  const Values vb(b), va2(a2);
  const int16_t status = file_->Write(ChangeKind::kMayGrow, [&](Change& c) -> int16_t {
    uint32_t p = 0;
    uint64_t v = 0;
    uint32_t changed = 0;
    // A step that fails returns a different status from the one at the end. Seeing RM_DISK_FULL
    // outside therefore proves that the insert, the replace and the description had all been
    // accepted before the change was given up.
    if (c.Insert(b.data(), vb.bytes.data(), &p, &v) != RM_OK) return RM_INVALID_OPERATION;
    if (c.Replace(a, va, a2.data(), va2.bytes.data(), &v, &changed) != RM_OK) {
      return RM_INVALID_OPERATION;
    }
    if (c.SetDescription(BytesOf(std::string("text"))) != RM_OK) return RM_INVALID_OPERATION;
    return RM_DISK_FULL;
  });
  EXPECT_EQ(status, RM_DISK_FULL);
  EXPECT_EQ(Contents(*file_), before);
  // Storing the same description again is a change that succeeds but alters no content. If
  // anything of the failed change were still pending, it would show up in the next comparison.
  ASSERT_EQ(describe("first"), RM_OK);
  EXPECT_EQ(Contents(*file_), before);
  // The file still takes the same changes afterwards.
  EXPECT_EQ(Insert(b), RM_OK);
  // This works only if va is still the current version of A, so the failed replace must not have
  // advanced it.
  EXPECT_EQ(Replace(a, va, a2), RM_OK);
}

// A change and a read of the same state count alike, also the pages that
// removals left unused (a read and a write transaction sum them apart).
TEST_P(StatusTest, ChangeSeesTheStatisticsAReadSees) {
  // Position and version of each record, kept because Remove needs both.
  std::vector<std::pair<uint32_t, uint64_t>> placed(600);
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(Insert(MakeRec(static_cast<uint32_t>(i), static_cast<uint32_t>(i % 7),
                             static_cast<uint8_t>(i)),
                     &placed[i].first, &placed[i].second),
              RM_OK);
  }
  // Removing 550 of the 600 leaves 50 records and enough emptied space for pages to fall out of
  // use.
  for (int i = 0; i < 550; ++i) ASSERT_EQ(Remove(placed[i].first, placed[i].second), RM_OK);
  RecordView* view = nullptr;
  ASSERT_EQ(file_->BeginRead(&view), RM_OK);
  FileStats read;
  ASSERT_EQ(view->Stats(&read), RM_OK);
  file_->EndRead();
  FileStats changing;
  // The change writes nothing; it asks for the statistics from inside a write transaction, to
  // compare them with those of the read.
  ASSERT_EQ(file_->Write(ChangeKind::kFrees, [&](Change& c) { return c.Stats(&changing); }), RM_OK);
  EXPECT_EQ(read.records, 50u);
  EXPECT_EQ(changing.records, read.records);
  EXPECT_EQ(changing.unused_pages, read.unused_pages);
  for (size_t k = 0; k < kKeys; ++k) EXPECT_EQ(changing.distinct[k], read.distinct[k]) << k;
  // A number above zero is required of this engine alone; for the others it is enough that the two
  // counts agree.
  if (GetParam().name == std::string("lmdb")) {
    EXPECT_GT(read.unused_pages, 0);
  }
}

// A read counts the records and the unused pages as the changes since its
// last read left them, and a read of the same state again counts the same
// (the store may keep a count for the same snapshot).
TEST_P(StatusTest, ReadsCountWhatTheChangesSinceLeftUnused) {
  std::vector<std::pair<uint32_t, uint64_t>> placed(600);
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(Insert(MakeRec(static_cast<uint32_t>(i), static_cast<uint32_t>(i % 7),
                             static_cast<uint8_t>(i)),
                     &placed[i].first, &placed[i].second),
              RM_OK);
  }
  // Begins and ends a read of its own, so each call sees the state at that moment.
  auto read_stats = [&](FileStats* out) {
    RecordView* view = nullptr;
    ASSERT_EQ(file_->BeginRead(&view), RM_OK);
    ASSERT_EQ(view->Stats(out), RM_OK);
    file_->EndRead();
  };
  FileStats full, emptied, again, changing;
  // Counting before the removals matters: if a count were kept for this state and wrongly reused,
  // the next read would return it.
  read_stats(&full);
  for (int i = 0; i < 550; ++i) ASSERT_EQ(Remove(placed[i].first, placed[i].second), RM_OK);
  read_stats(&emptied);
  // Nothing changed since the previous read, so a kept count may answer here, but it must be the
  // same one.
  read_stats(&again);
  // The count from inside a change serves as an independent reference for the one the read gave.
  ASSERT_EQ(file_->Write(ChangeKind::kFrees, [&](Change& c) { return c.Stats(&changing); }), RM_OK);
  EXPECT_EQ(emptied.records, 50u);
  EXPECT_EQ(emptied.unused_pages, changing.unused_pages);
  EXPECT_EQ(again.records, emptied.records);
  EXPECT_EQ(again.unused_pages, emptied.unused_pages);
  if (GetParam().name == std::string("lmdb")) {
    EXPECT_GT(emptied.unused_pages, full.unused_pages);
  }
}

// The second open is tried while the first is still held; expected is the status of that second
// open.
struct OpenCase {
  OpenMode first, second;
  int16_t expected;
};

// The table covers all nine ordered pairs of the three modes. Shared and read-only opens go
// together in either order, while an exclusive open tolerates no other, not even a second
// exclusive one.
TEST_P(StatusTest, OpensExcludeEachOtherAsTheirModesSay) {
  ASSERT_EQ(file_->Close(), RM_OK);
  // The fixture's own open has to end first, or it would be a third party in each pair and make
  // the exclusive opens fail.
  file_.reset();
  constexpr OpenMode S = OpenMode::kShared, R = OpenMode::kReadOnly, X = OpenMode::kExclusive;
  const OpenCase cases[] = {
      {S, S, RM_OK},          {S, R, RM_OK},          {R, R, RM_OK},
      {R, S, RM_OK},          {S, X, RM_FILE_LOCKED}, {R, X, RM_FILE_LOCKED},
      {X, S, RM_FILE_LOCKED}, {X, R, RM_FILE_LOCKED}, {X, X, RM_FILE_LOCKED},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first " << static_cast<int>(c.first) << " second "
                                      << static_cast<int>(c.second));
    std::unique_ptr<StoredFile> first, second, third;
    ASSERT_EQ(OpenTest(*engine_, name_, c.first, &first), RM_OK);
    EXPECT_EQ(OpenTest(*engine_, name_, c.second, &second), c.expected);
    // Only an accepted open has a file to close; after a refusal `second` may hold nothing.
    if (c.expected == RM_OK) {
      EXPECT_EQ(second->Close(), RM_OK);
    }
    second.reset();
    // Once the first is closed, the second kind of open works.
    EXPECT_EQ(first->Close(), RM_OK);
    first.reset();
    // Shows that the refusal came from the first open being held, and that a refused attempt
    // leaves no lock behind.
    ASSERT_EQ(OpenTest(*engine_, name_, c.second, &third), RM_OK);
    EXPECT_EQ(third->Close(), RM_OK);
  }
}

// The read-only open is made beside the fixture's shared one, so both can be compared on the same
// record.
TEST_P(StatusTest, ReadOnlyOpenReadsButNeverWrites) {
  ASSERT_EQ(Insert(MakeRec(1, 10, 1)), RM_OK);
  std::unique_ptr<StoredFile> reader;
  ASSERT_EQ(OpenTest(*engine_, name_, OpenMode::kReadOnly, &reader), RM_OK);
  EXPECT_EQ(Insert(MakeRec(2, 20, 2), nullptr, nullptr, reader.get()), RM_OPERATION_NOT_ALLOWED);
  // The flag shows that Write refuses before it calls the function, rather than running it and
  // dropping the result.
  bool ran = false;
  EXPECT_EQ(reader->Write(ChangeKind::kFrees,
                          [&](Change&) -> int16_t {
                            ran = true;
                            return RM_OK;
                          }),
            RM_OPERATION_NOT_ALLOWED);
  EXPECT_FALSE(ran);
  EXPECT_EQ(Contents(*reader), Contents(*file_));
  EXPECT_EQ(reader->Close(), RM_OK);
}

// Follows one name through its states: missing, existing, open, closed and replaced. Reading the
// definition between the steps shows whether a refused create touched the file.
TEST_P(StatusTest, LifecycleOfNames) {
  std::string definition;
  const std::string missing = GetParam().new_name();
  EXPECT_EQ(ReadDefinition(*engine_, missing, &definition), RM_FILE_NOT_FOUND);
  std::unique_ptr<StoredFile> open;
  EXPECT_EQ(OpenTest(*engine_, missing, OpenMode::kShared, &open), RM_FILE_NOT_FOUND);

  ASSERT_EQ(ReadDefinition(*engine_, name_, &definition), RM_OK);
  EXPECT_EQ(definition, TestDefinition());

  ASSERT_EQ(Insert(MakeRec(1, 10, 1)), RM_OK);
  // The name is taken and replacing was not asked for. The next create does ask, and is then
  // refused for another reason: file_ is still open.
  EXPECT_EQ(engine_->Create(name_, "other", TestShape(), false), RM_FILE_EXISTS);
  EXPECT_EQ(engine_->Create(name_, "other", TestShape(), true), RM_FILE_LOCKED);
  ASSERT_EQ(ReadDefinition(*engine_, name_, &definition), RM_OK);
  EXPECT_EQ(definition, TestDefinition()) << "a refused create changes nothing";

  // Replacing a closed file leaves a new, empty one.
  ASSERT_EQ(file_->Close(), RM_OK);
  file_.reset();  // the open ends when it is destroyed
  ASSERT_EQ(engine_->Create(name_, "other", TestShape(), true), RM_OK);
  ASSERT_EQ(ReadDefinition(*engine_, name_, &definition), RM_OK);
  EXPECT_EQ(definition, "other");
  ASSERT_EQ(OpenTest(*engine_, name_, OpenMode::kShared, &file_), RM_OK);
  RecordView* view = nullptr;
  ASSERT_EQ(file_->BeginRead(&view), RM_OK);
  FileStats stats;
  ASSERT_EQ(view->Stats(&stats), RM_OK);
  EXPECT_EQ(stats.records, 0u);
  Found f;
  // With no records, a search through a key and a walk by position both answer RM_KEY_NOT_FOUND.
  EXPECT_EQ(view->Find(0, Seek::kFirst, Bytes{}, 0, &f), RM_KEY_NOT_FOUND);
  EXPECT_EQ(view->ReadNext(0, 0, &f), RM_KEY_NOT_FOUND);
  file_->EndRead();
}

// Uses two opens of one file: `other` holds a read from before the change while file_ writes the
// description.
TEST_P(StatusTest, DescriptionIsStoredReadAndRemoved) {
  std::unique_ptr<StoredFile> other;
  ASSERT_EQ(OpenTest(*engine_, name_, OpenMode::kShared, &other), RM_OK);
  RecordView* early = nullptr;
  ASSERT_EQ(other->BeginRead(&early), RM_OK);
  std::string seen;
  // A server engine may take the snapshot at the first read.
  ASSERT_EQ(early->Description(&seen), RM_OK);

  auto set = [&](const std::string& text) {
    return file_->Write(ChangeKind::kMayGrow,
                        [&](Change& c) { return c.SetDescription(BytesOf(text)); });
  };
  auto read = [&](StoredFile& file) {
    RecordView* view = nullptr;
    // Starts as a word that is never stored here, so a call that returns RM_OK without filling it
    // is noticed.
    std::string text = "unread";
    EXPECT_EQ(file.BeginRead(&view), RM_OK);
    // EXPECT does not leave the function, so a failed BeginRead must be kept from using a null
    // view.
    if (view) {
      EXPECT_EQ(view->Description(&text), RM_OK);
    }
    file.EndRead();
    return text;
  };
  EXPECT_EQ(read(*file_), "");
  // The length is needed because the text contains a zero byte, where the constructor would
  // otherwise stop: 16 bytes, the zero, then 5 more make 22.
  const std::string text("an application's\0notes", 22);
  ASSERT_EQ(set(text), RM_OK);
  EXPECT_EQ(read(*file_), text);

  ASSERT_EQ(early->Description(&seen), RM_OK);
  EXPECT_EQ(seen, "") << "a snapshot from before the change";
  // The next read on `other` has to begin anew to see the stored text; the old view keeps its
  // snapshot until here.
  other->EndRead();
  EXPECT_EQ(read(*other), text);

  ASSERT_EQ(set(""), RM_OK);
  EXPECT_EQ(read(*other), "");
  EXPECT_EQ(other->Close(), RM_OK);
}

// Besides plain inserts, one record is inserted, replaced under new key values and removed, so
// index entries were also moved and deleted before the check. The 50 records of the loop remain.
TEST_P(StatusTest, ExamineFindsASoundFileConsistent) {
  uint32_t p = 0;
  uint64_t v = 0;
  for (uint32_t i = 0; i < 50; ++i)
    ASSERT_EQ(Insert(MakeRec(i, i % 5, static_cast<uint8_t>(i % 3))), RM_OK);
  ASSERT_EQ(Insert(MakeRec(100, 1, 1), &p, &v), RM_OK);
  // Replace puts the new version into v, and the Remove that follows needs that one.
  ASSERT_EQ(Replace(p, v, MakeRec(101, 2, 1), &v), RM_OK);
  ASSERT_EQ(Remove(p, v), RM_OK);
  CheckReport report;
  ASSERT_EQ(file_->Examine(&report), RM_OK);
  EXPECT_TRUE(report.consistent);
  EXPECT_TRUE(report.problems.empty()) << report.problems[0];
  EXPECT_EQ(report.records, 50);
}

// An index value that is not the record's own encoding is damage that
// Examine must name (the record layer passes values and the encoder both).
TEST_P(StatusTest, ExamineNamesValuesThatDisagreeWithTheRecord) {
  const Rec rec = MakeRec(1, 10, 1);
  // The values are made from a record with 2 in key 0 while the stored record has 1. The insert
  // accepts the pair; the disagreement comes out in Examine.
  const Values wrong(MakeRec(2, 10, 1));
  uint32_t p = 0;
  uint64_t v = 0;
  ASSERT_EQ(
      file_->Write(ChangeKind::kMayGrow,
                   [&](Change& c) { return c.Insert(rec.data(), wrong.bytes.data(), &p, &v); }),
      RM_OK);
  CheckReport report;
  ASSERT_EQ(file_->Examine(&report), RM_OK);
  EXPECT_FALSE(report.consistent);
  EXPECT_FALSE(report.problems.empty());
}

// Inserts 20 records and removes the last, so 19 remain, then stores a description. Where the
// engine copies by itself, the copy must have the same definition and contents and then live
// independently.
TEST_P(StatusTest, CompactedCopyHoldsTheSameFile) {
  uint32_t p = 0;
  uint64_t v = 0;
  for (uint32_t i = 0; i < 20; ++i)
    ASSERT_EQ(Insert(MakeRec(i, i % 4, static_cast<uint8_t>(i % 2)), &p, &v), RM_OK);
  ASSERT_EQ(Remove(p, v), RM_OK);
  ASSERT_EQ(file_->Write(ChangeKind::kMayGrow,
                         [](Change& c) { return c.SetDescription(BytesOf(std::string("d"))); }),
            RM_OK);
  const std::string copy_name = GetParam().new_name();
  // The table engine (local and memory files) leaves every copy to the
  // record layer, record by record (the compaction tests of the record
  // layer cover it), and creates nothing itself.
  if (std::string(GetParam().name) != "postgres") {
    EXPECT_EQ(file_->CopyCompacted(copy_name), RM_INVALID_OPERATION);
    std::string none;
    EXPECT_EQ(ReadDefinition(*engine_, copy_name, &none), RM_FILE_NOT_FOUND);
    return;
  }
  ASSERT_EQ(file_->CopyCompacted(copy_name), RM_OK);
  // The copy now exists, and so does the source: neither name may be overwritten.
  EXPECT_EQ(file_->CopyCompacted(copy_name), RM_FILE_EXISTS);
  EXPECT_EQ(file_->CopyCompacted(name_), RM_FILE_EXISTS);

  std::string definition;
  ASSERT_EQ(ReadDefinition(*engine_, copy_name, &definition), RM_OK);
  EXPECT_EQ(definition, TestDefinition());
  std::unique_ptr<StoredFile> copy;
  ASSERT_EQ(OpenTest(*engine_, copy_name, OpenMode::kShared, &copy), RM_OK);
  const std::string contents = Contents(*file_);
  EXPECT_EQ(Contents(*copy), contents);
  // The two files go their own ways.
  ASSERT_EQ(Insert(MakeRec(50, 0, 0)), RM_OK);
  // The insert just made went to the original, so the copy must still match the contents taken
  // before it.
  EXPECT_EQ(Contents(*copy), contents);
  ASSERT_EQ(Insert(MakeRec(60, 0, 0), nullptr, nullptr, copy.get()), RM_OK);
  CheckReport report;
  ASSERT_EQ(copy->Examine(&report), RM_OK);
  EXPECT_TRUE(report.consistent);
  // The 19 copied records and the one inserted into the copy.
  EXPECT_EQ(report.records, 20);
  EXPECT_EQ(copy->Close(), RM_OK);
}

// Runs each test above once per engine; GetParam() then gives the engine's name and its way of
// making file names.
INSTANTIATE_TEST_SUITE_P(Engines, StatusTest, ::testing::ValuesIn(EnginesUnderTest()),
                         EngineTestName);

}  // namespace
}  // namespace recfile
