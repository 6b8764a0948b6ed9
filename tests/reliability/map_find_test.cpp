// Where LMDB's map lies, whatever the process's table of mappings shows.
// The checks before a change read the committed pages through the map, so
// a change whose map was not found went unchecked: a damaged page then let
// LMDB write past the map into the heap. The map must be found where the
// table shows the file under another device or inode (a btrfs subvolume,
// an overlay), shows it mapped twice at one size, or cannot be read; and a
// change that still cannot be checked must be refused.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "env.h"
#include "lmdb_internal.h"
#include "lmdb_storage.h"
#include "map_bounds.h"
#include "rmcall.h"
#include "temp_dir.h"

namespace recfile::reliability {
namespace {

enum class Shown { kAsIs, kOtherDevice, kOtherInode, kTwice, kNoProc };

// The process's table of mappings as it is now, each line naming `inode`
// changed as `shown` says.
std::string MapsShown(ino_t inode, Shown shown) {
  std::ifstream in("/proc/self/maps");
  std::string out, line;
  const std::string wanted = std::to_string(inode);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, ino;
    fields >> range >> perms >> offset >> device >> ino;
    std::string rest;
    std::getline(fields, rest);
    if (ino != wanted || shown == Shown::kAsIs) {
      out += line + "\n";
      continue;
    }
    if (shown == Shown::kOtherDevice) device = "00:ff";
    if (shown == Shown::kOtherInode) ino = std::to_string(inode + 1);
    const std::string changed =
        range + " " + perms + " " + offset + " " + device + " " + ino + rest + "\n";
    out += changed;
    if (shown == Shown::kTwice) out += changed;
  }
  return out;
}

// An Env whose /proc/self/maps is missing, or shows the table as it is at
// each look, changed as `shown` says (written to `file` and read from there).
class MapsAs final : public Env {
 public:
  MapsAs(std::string file, ino_t inode, Shown shown)
      : file_(std::move(file)), inode_(inode), shown_(shown) {}
  int Open(const char* path, int flags, mode_t mode) override {
    if (std::strcmp(path, "/proc/self/maps") != 0) return Env::Open(path, flags, mode);
    if (shown_ == Shown::kNoProc) {
      errno = ENOENT;
      return -1;
    }
    {
      std::ofstream out(file_, std::ios::trunc);
      out << MapsShown(inode_, shown_);
    }
    return Env::Open(file_.c_str(), flags, mode);
  }

 private:
  std::string file_;
  ino_t inode_;
  Shown shown_;
};

int16_t PutOne(StorageTxn& txn, const char* key) {
  const std::string k(key), v("value");
  return txn.Put(0, BytesOf(k), BytesOf(v));
}

class MapFindTest : public testing::TestWithParam<SyncMode> {};

TEST_P(MapFindTest, ChangesAreCheckedWhereverTheMapsTableLeavesTheMap) {
  const struct Case {
    const char* name;
    Shown shown;
  } cases[] = {{"as is", Shown::kAsIs},
               {"another device", Shown::kOtherDevice},
               {"another inode", Shown::kOtherInode},
               {"mapped twice", Shown::kTwice},
               {"no /proc", Shown::kNoProc}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("f.mdb");
    { std::ofstream touch(path); }
    ASSERT_EQ(CreateLmdbFile(path, {"t"}, [](StorageTxn& txn) { return PutOne(txn, "a"); }), RM_OK);
    struct stat file {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    StorageOptions options;
    options.sync = GetParam();
    options.tables = {"t"};
    std::unique_ptr<Storage> storage;
    uintptr_t seen = 0;
    {
      MapsAs env(dir.File("maps"), file.st_ino, c.shown);
      const ScopedEnvForTesting in_place(&env);
      ASSERT_EQ(OpenLmdbStorage(path, options, &storage), RM_OK) << c.name;
      EXPECT_EQ(storage->Write(WriteKind::kMayGrow,
                               [&](StorageTxn& txn) {
                                 seen = static_cast<lmdb::LmdbTxn&>(txn).bounds().start;
                                 return PutOne(txn, "b");
                               }),
                RM_OK)
          << c.name;
    }
    auto* lmdb_storage = static_cast<lmdb::LmdbStorage*>(storage.get());
    const uintptr_t start = lmdb::FindMapStart(lmdb_storage->env());
    ASSERT_NE(start, 0u) << c.name;
    EXPECT_EQ(seen, start) << c.name << ": the change was checked against another map";
  }
}

// A change whose map is unknown (a held write's next step that could not
// read the meta pages, or a map found nowhere) is refused, never made
// unchecked; a file made where the map cannot be found at first (no /proc,
// nothing in the file yet to find it from) is made, and checked.
TEST_P(MapFindTest, ChangesThatCannotBeCheckedAreRefused) {
  TempDir dir;
  const std::string path = dir.File("f.mdb");
  { std::ofstream touch(path); }
  uintptr_t filled_at = 0;
  {
    MapsAs env(dir.File("maps"), 0, Shown::kNoProc);
    const ScopedEnvForTesting in_place(&env);
    ASSERT_EQ(CreateLmdbFile(path, {"t"},
                             [&](StorageTxn& txn) {
                               filled_at = static_cast<lmdb::LmdbTxn&>(txn).bounds().start;
                               return PutOne(txn, "a");
                             }),
              RM_OK);
  }
  EXPECT_NE(filled_at, 0u) << "the new file was filled unchecked";
  StorageOptions options;
  options.sync = GetParam();
  options.tables = {"t"};
  std::unique_ptr<Storage> storage;
  ASSERT_EQ(OpenLmdbStorage(path, options, &storage), RM_OK);
  EXPECT_EQ(storage->Write(WriteKind::kMayGrow,
                           [](StorageTxn& txn) {
                             static_cast<lmdb::LmdbTxn&>(txn).Rebound(lmdb::MapBounds{});
                             return PutOne(txn, "b");
                           }),
            RM_IO_ERROR);
  // Nothing was written, and the file stays usable.
  std::unique_ptr<StorageReader> reader = storage->NewReader();
  StorageTxn* txn = nullptr;
  ASSERT_EQ(reader->Begin(&txn), RM_OK);
  Bytes value;
  const std::string b("b");
  EXPECT_EQ(txn->Get(0, BytesOf(b), &value), RM_KEY_NOT_FOUND);
  reader->End();
  EXPECT_EQ(storage->Write(WriteKind::kMayGrow, [](StorageTxn& t) { return PutOne(t, "c"); }),
            RM_OK);
}

INSTANTIATE_TEST_SUITE_P(MapModes, MapFindTest, testing::Values(SyncMode::kFull, SyncMode::kNone),
                         [](const testing::TestParamInfo<SyncMode>& mode) {
                           return mode.param == SyncMode::kNone ? std::string("WritableMap")
                                                                : std::string("PagesWritten");
                         });

}  // namespace
}  // namespace recfile::reliability
