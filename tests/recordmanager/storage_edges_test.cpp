// storage_edges_test.cpp - files the engine must refuse without touching
// them, a map that has to grow (in this process and beside another), a
// full disk, and damage found by the checksum and by the file check.
#include <lmdb.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "admin.h"
#include "lmdb_storage.h"
#include "rm_test_support.h"

namespace recfile {
namespace test {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file opened straight through LMDB, as another program would, with one
// transaction begun; both end with the object.
struct RawLmdb {
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;

  ~RawLmdb() {
    if (txn != nullptr) mdb_txn_abort(txn);
    if (env != nullptr) mdb_env_close(env);
  }
  // `flags`: 0 to write (creating the file if need be) or MDB_RDONLY.
  bool Open(const std::string& path, unsigned flags) {
    return mdb_env_create(&env) == 0 && mdb_env_set_maxdbs(env, 32) == 0 &&
           mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | flags, 0644) == 0 &&
           mdb_txn_begin(env, nullptr, flags & MDB_RDONLY, &txn) == 0;
  }
  bool Commit() {
    const int rc = mdb_txn_commit(txn);
    txn = nullptr;
    return rc == 0;
  }
};

// A sound LMDB file that is not a record file: another program's data.
void MakeForeignLmdbFile(const std::string& path) {
  RawLmdb raw;
  ASSERT_TRUE(raw.Open(path, 0));
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(raw.txn, nullptr, 0, &dbi), 0);
  MDB_val k{4, const_cast<char*>("meta")}, v{5, const_cast<char*>("hello")};
  ASSERT_EQ(mdb_put(raw.txn, dbi, &k, &v, 0), 0);
  ASSERT_TRUE(raw.Commit());
}

// Rewrites the first stored value of a table straight through LMDB; a
// null table is the main database, whose first entry is "counters".
void Tamper(const std::string& path, const char* table, void (*change)(std::string*)) {
  RawLmdb raw;
  ASSERT_TRUE(raw.Open(path, 0));
  MDB_dbi dbi = 0;
  MDB_cursor* cursor = nullptr;
  ASSERT_EQ(mdb_dbi_open(raw.txn, table, 0, &dbi), 0);
  ASSERT_EQ(mdb_cursor_open(raw.txn, dbi, &cursor), 0);
  MDB_val k{}, v{};
  ASSERT_EQ(mdb_cursor_get(cursor, &k, &v, MDB_FIRST), 0);
  std::string key(static_cast<char*>(k.mv_data), k.mv_size);
  std::string value(static_cast<char*>(v.mv_data), v.mv_size);
  change(&value);
  mdb_cursor_close(cursor);
  MDB_val nk{key.size(), &key[0]}, nv{value.size(), &value[0]};
  ASSERT_EQ(mdb_put(raw.txn, dbi, &nk, &nv, 0), 0);
  ASSERT_TRUE(raw.Commit());
}

// Turns a record file into one of the first format, which kept "counters"
// in the meta table: moves the entry there and marks the file version 1.
void MakeFirstFormat(const std::string& path) {
  RawLmdb raw;
  ASSERT_TRUE(raw.Open(path, 0));
  MDB_dbi root = 0, meta = 0;
  ASSERT_EQ(mdb_dbi_open(raw.txn, nullptr, 0, &root), 0);
  ASSERT_EQ(mdb_dbi_open(raw.txn, "meta", 0, &meta), 0);
  MDB_val k{8, const_cast<char*>("counters")}, v{};
  ASSERT_EQ(mdb_get(raw.txn, root, &k, &v), 0);
  const std::string counters(static_cast<char*>(v.mv_data), v.mv_size);
  MDB_val cv{counters.size(), const_cast<char*>(counters.data())};
  ASSERT_EQ(mdb_put(raw.txn, meta, &k, &cv, 0), 0);
  ASSERT_EQ(mdb_del(raw.txn, root, &k, nullptr), 0);
  const char marker[] = {'r', 'e', 'c', 'f', 'i', 'l', 'e', '\0', 1, 0};
  MDB_val fk{6, const_cast<char*>("format")}, fv{sizeof marker, const_cast<char*>(marker)};
  ASSERT_EQ(mdb_put(raw.txn, meta, &fk, &fv, 0), 0);
  ASSERT_TRUE(raw.Commit());
}

// Whether the table (null: the main database) holds a "counters" entry.
bool HoldsCounters(const std::string& path, const char* table) {
  RawLmdb raw;
  MDB_dbi dbi = 0;
  MDB_val k{8, const_cast<char*>("counters")}, v{};
  return raw.Open(path, MDB_RDONLY) && mdb_dbi_open(raw.txn, table, 0, &dbi) == 0 &&
         mdb_get(raw.txn, dbi, &k, &v) == 0;
}

class StorageEdgesTest : public ::testing::Test {
 protected:
  void TearDown() override { SetInitialMapSizeForTesting(0); }

  // A record file with `n` records of the people layout.
  std::string MakeFile(const std::string& name, int n) {
    const std::string path = dir_.File(name);
    EXPECT_EQ(CreateFile(path, PeopleLayout()), RM_OK);
    Caller c;
    EXPECT_EQ(c.Open(path), RM_OK);
    for (int i = 0; i < n; ++i) EXPECT_EQ(c.Insert(Person(i % 3, "p", i)), RM_OK);
    EXPECT_EQ(c.Close(), RM_OK);
    return path;
  }

  TempDir dir_;
};

TEST_F(StorageEdgesTest, FilesThatAreNotRecordFilesAreRefusedUntouched) {
  const std::string real = ReadAll(MakeFile("real.dat", 50));
  std::string random_bytes(16384, '\0');
  std::mt19937 random(7);
  for (char& ch : random_bytes) ch = static_cast<char>(random());
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"text", "name,number\nsmith,1\n"},
      {"random bytes", random_bytes},
      {"first page only", real.substr(0, 4096)},
      {"truncated", real.substr(0, real.size() - 4096)},
      {"meta page damaged", std::string(64, 'x') + real.substr(64)},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.File("foreign.dat");
    WriteAll(path, c.bytes);
    Caller db;
    EXPECT_EQ(db.Open(path), RM_NOT_A_RECORD_FILE) << c.name;
    EXPECT_EQ(ReadAll(path), c.bytes) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path + "-lock")) << c.name;
    CheckReport report;
    EXPECT_EQ(CheckFile(path, &report), RM_NOT_A_RECORD_FILE) << c.name;
  }
  const std::string lmdb_file = dir_.File("other.mdb");
  MakeForeignLmdbFile(lmdb_file);
  const std::string before = ReadAll(lmdb_file);
  Caller db;
  EXPECT_EQ(db.Open(lmdb_file), RM_NOT_A_RECORD_FILE);
  EXPECT_EQ(ReadAll(lmdb_file), before);
  EXPECT_FALSE(std::filesystem::exists(lmdb_file + "-lock"));
}

TEST_F(StorageEdgesTest, TheMapGrowsAsTheFileDoes) {
  SetInitialMapSizeForTesting(256 * 1024);
  const std::string path = dir_.File("grow.dat");
  LayoutHeader h;
  h.record_length = 2000;
  h.file_flags = RM_FILE_NOSYNC;
  ASSERT_EQ(CreateFile(path, BuildLayout(h, {{1, 4, 0, RM_TYPE_INTEGER}})), RM_OK);
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  // A reader in another process opens while the file is small and must
  // follow it as the writer grows it.
  const pid_t reader = ::fork();
  if (reader == 0) {
    Caller c;
    char byte = 0;
    int code = c.Open(path) == RM_OK ? 0 : 2;
    if (::write(to_parent[1], &byte, 1) != 1) code = 3;
    if (::read(to_child[0], &byte, 1) != 1) code = 4;
    int32_t n = 0;
    for (int s = c.Get(RM_OP_GET_FIRST, 0); s == RM_OK; s = c.Get(RM_OP_GET_NEXT, 0)) ++n;
    if (code == 0 && n != 2000) code = 5;
    ::_exit(code);
  }
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  Caller c;
  ASSERT_EQ(c.Open(path), RM_OK);
  std::vector<uint8_t> record(2000, 'r');
  for (int32_t i = 0; i < 2000; ++i) {
    std::memcpy(record.data(), &i, 4);
    ASSERT_EQ(c.Insert(record), RM_OK) << i;
  }
  ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(c.Records(), 2000);
  ASSERT_EQ(c.Close(), RM_OK);
  EXPECT_GT(std::filesystem::file_size(path), 4u << 20);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST_F(StorageEdgesTest, AFullDiskAnswersDiskFullAndTheFileStaysReadable) {
  const std::string path = MakeFile("full.dat", 10);
  const auto limit = std::filesystem::file_size(path) + 256 * 1024;
  int counts[2];
  ASSERT_EQ(::pipe(counts), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // A file size limit stands in for the full disk: writes past it fail
    // the same way (and the signal is ignored, as a full disk sends none).
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    Caller c;
    if (c.Open(path) != RM_OK) ::_exit(2);
    int32_t inserted = 0;
    int status = RM_OK;
    while ((status = c.Insert(Person(inserted % 3, "fill", 1000 + inserted))) == RM_OK) ++inserted;
    const int32_t readable = c.Records();
    // Room is kept back for deletes: they still work on the full disk.
    for (int32_t id = 1000; id < 1010; ++id) {
      if (c.Get(RM_OP_GET_EQUAL, 2, &id, 4) != RM_OK || c.Call(RM_OP_DELETE, 0) != RM_OK)
        ::_exit(5);
    }
    inserted -= 10;
    if (::write(counts[1], &inserted, 4) != 4 || ::write(counts[1], &readable, 4) != 4) ::_exit(3);
    if (status != RM_DISK_FULL) std::fprintf(stderr, "insert answered %d\n", status);
    ::_exit(status == RM_DISK_FULL ? 0 : 4);
  }
  int32_t inserted = 0, readable = 0;
  ASSERT_EQ(::read(counts[0], &inserted, 4), 4);
  ASSERT_EQ(::read(counts[0], &readable, 4), 4);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(inserted, 100);
  EXPECT_EQ(readable, 10 + inserted + 10);
  CheckReport report;
  ASSERT_EQ(CheckFile(path, &report), RM_OK);
  EXPECT_TRUE(report.consistent);
  EXPECT_EQ(report.records, 10 + inserted);
  ::close(counts[0]);
  ::close(counts[1]);
}

// An unsynced file commits through a writable map of a sparse file: the
// disk filling up under it, here by another program, must answer 18 and
// never end the process.
TEST_F(StorageEdgesTest, AnUnsyncedFileOnADiskFilledByAnotherProgramNeverFaults) {
  const std::string mount_point = dir_.File("small");
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  if (::geteuid() != 0 || ::mount("rmtest", mount_point.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  }
  const std::string path = mount_point + "/unsynced.dat";
  const pid_t child = ::fork();
  if (child == 0) {
    if (CreateFile(path, PeopleLayout(RM_FILE_NOSYNC)) != RM_OK) ::_exit(2);
    Caller c;
    if (c.Open(path) != RM_OK) ::_exit(3);
    int32_t id = 0;
    int status = RM_OK;
    while ((status = c.Insert(Person(id % 3, "x", id))) == RM_OK) ++id;
    if (status != RM_DISK_FULL || id < 100) ::_exit(4);
    {
      std::ofstream filler(mount_point + "/filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    }
    for (int32_t i = 0; i < id; i += 7) {
      if (c.Get(RM_OP_GET_EQUAL, 2, &i, 4) != RM_OK) ::_exit(5);
      status = c.Call(RM_OP_DELETE, 0);
      if (status != RM_OK && status != RM_DISK_FULL) ::_exit(6);
    }
    ::_exit(c.Close() == RM_OK ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended " << status;
  std::filesystem::remove(mount_point + "/filler");
  CheckReport report;
  EXPECT_EQ(CheckFile(path, &report), RM_OK);
  EXPECT_TRUE(report.consistent);
  ::umount2(mount_point.c_str(), MNT_DETACH);
}

TEST_F(StorageEdgesTest, ADamagedRecordAnswersIoErrorAndFailsTheCheck) {
  const std::string path = MakeFile("damaged.dat", 5);
  CheckReport report;
  ASSERT_EQ(CheckFile(path, &report), RM_OK);
  EXPECT_TRUE(report.consistent);
  EXPECT_EQ(report.records, 5);
  Tamper(path, "records", [](std::string* v) { (*v)[v->size() - 1] ^= 1; });
  Caller c;
  ASSERT_EQ(c.Open(path), RM_OK);
  const int32_t id = 0;  // the first position's record
  EXPECT_EQ(c.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_IO_ERROR);
  EXPECT_EQ(c.GetDirect(1, 0), RM_IO_ERROR);
  EXPECT_EQ(c.Get(RM_OP_GET_LAST, 2), RM_OK);  // the others read
  ASSERT_EQ(c.Close(), RM_OK);
  ASSERT_EQ(CheckFile(path, &report), RM_OK);
  EXPECT_FALSE(report.consistent);
  ASSERT_FALSE(report.problems.empty());
}

TEST_F(StorageEdgesTest, TheCheckFindsADamagedIndex) {
  struct Case {
    const char* name;
    const char* table;
    void (*change)(std::string*);
  };
  const Case cases[] = {
      {"entry names another record", "key1", [](std::string* v) { (*v)[3] ^= 2; }},
      // The first distinct count follows the next position and sequence.
      {"distinct count wrong", nullptr, [](std::string* v) { (*v)[12] ^= 1; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = MakeFile("tampered" + std::to_string(++n) + ".dat", 6);
    Tamper(path, c.table, c.change);
    CheckReport report;
    ASSERT_EQ(CheckFile(path, &report), RM_OK) << c.name;
    EXPECT_FALSE(report.consistent) << c.name;
  }
}

TEST_F(StorageEdgesTest, FilesOfTheFirstFormatKeepTheirCountersWhereTheyAre) {
  const std::string fresh = MakeFile("fresh.dat", 3);
  EXPECT_TRUE(HoldsCounters(fresh, nullptr));
  EXPECT_FALSE(HoldsCounters(fresh, "meta"));

  const std::string old = MakeFile("old.dat", 5);
  MakeFirstFormat(old);
  Caller c;
  ASSERT_EQ(c.Open(old), RM_OK);
  EXPECT_EQ(c.Records(), 5);
  EXPECT_EQ(c.Insert(Person(7, "q", 5)), RM_OK);
  EXPECT_EQ(c.Get(RM_OP_GET_FIRST, 0), RM_OK);
  EXPECT_EQ(c.Call(RM_OP_DELETE, 0), RM_OK);
  EXPECT_EQ(c.Records(), 5);
  ASSERT_EQ(c.Close(), RM_OK);
  EXPECT_TRUE(HoldsCounters(old, "meta"));
  EXPECT_FALSE(HoldsCounters(old, nullptr));
  CheckReport report;
  ASSERT_EQ(CheckFile(old, &report), RM_OK);
  EXPECT_TRUE(report.consistent) << (report.problems.empty() ? "" : report.problems[0]);
}

// The ids along key `k` of the file `path`, first to last.
std::vector<int32_t> IdsAlong(const std::string& path, int16_t k) {
  Caller c;
  std::vector<int32_t> ids;
  if (c.Open(path, RM_MODE_READONLY) != RM_OK) return ids;
  for (int s = c.Get(RM_OP_GET_FIRST, k); s == RM_OK; s = c.Get(RM_OP_GET_NEXT, k))
    ids.push_back(IdOf(c));
  c.Close();
  return ids;
}

// (id, position) of every record of `path`, along key 2 (the id).
std::vector<std::pair<int32_t, int32_t>> PositionsOf(const std::string& path) {
  Caller c;
  std::vector<std::pair<int32_t, int32_t>> places;
  if (c.Open(path, RM_MODE_READONLY) != RM_OK) return places;
  for (int s = c.Get(RM_OP_GET_FIRST, 2); s == RM_OK; s = c.Get(RM_OP_GET_NEXT, 2))
    places.emplace_back(IdOf(c), c.Position());
  c.Close();
  return places;
}

// Positions an application kept (deleted records leave gaps) still lead to
// their records in the compacted copy, and new records never take one.
TEST_F(StorageEdgesTest, CompactKeepsEveryRecordsPosition) {
  const std::string path = MakeFile("gaps.dat", 12);
  Caller c;
  ASSERT_EQ(c.Open(path), RM_OK);
  for (const int32_t id : {0, 5, 6}) {
    ASSERT_EQ(c.Get(RM_OP_GET_EQUAL, 2, &id, sizeof id), RM_OK);
    ASSERT_EQ(c.Call(RM_OP_DELETE, 0), RM_OK);
  }
  ASSERT_EQ(c.Close(), RM_OK);
  const std::string copy = dir_.File("gaps-copy.dat");
  ASSERT_EQ(CompactFile(path, copy), RM_OK);
  const auto places = PositionsOf(path);
  ASSERT_EQ(places.size(), 9u);
  EXPECT_EQ(PositionsOf(copy), places);
  ASSERT_EQ(c.Open(copy), RM_OK);
  ASSERT_EQ(c.Insert(Person(1, "new", 100)), RM_OK);
  const int32_t fresh = c.Position();
  ASSERT_EQ(c.Close(), RM_OK);
  for (const auto& [id, position] : places) EXPECT_NE(fresh, position) << id;
}

// Updates moved records to the end of their new runs of duplicates, out of
// the order of their positions: the compacted copy keeps every key's order.
TEST_F(StorageEdgesTest, CompactKeepsEachKeysOrderOfDuplicates) {
  const std::string path = MakeFile("moved.dat", 9);
  Caller c;
  ASSERT_EQ(c.Open(path), RM_OK);
  for (const int32_t id : {0, 4}) {
    ASSERT_EQ(c.Get(RM_OP_GET_EQUAL, 2, &id, sizeof id), RM_OK);
    ASSERT_EQ(c.Update(Person((id + 1) % 3, "q", id)), RM_OK);
  }
  ASSERT_EQ(c.Close(), RM_OK);
  const std::string copy = dir_.File("moved-copy.dat");
  ASSERT_EQ(CompactFile(path, copy), RM_OK);
  for (int16_t k = 0; k < 3; ++k) {
    const std::vector<int32_t> ids = IdsAlong(path, k);
    EXPECT_EQ(ids.size(), 9u) << "key " << k;
    EXPECT_EQ(IdsAlong(copy, k), ids) << "key " << k;
  }
  // The copy goes on from there: a new duplicate comes after them all.
  ASSERT_EQ(c.Open(copy), RM_OK);
  ASSERT_EQ(c.Insert(Person(2, "q", 100)), RM_OK);
  ASSERT_EQ(c.Close(), RM_OK);
  EXPECT_EQ(IdsAlong(copy, 0).back(), 100);
  EXPECT_EQ(IdsAlong(copy, 1).back(), 100);
}

TEST_F(StorageEdgesTest, CompactCopiesAndDescriptionsRoundTrip) {
  const std::string path = MakeFile("source.dat", 40);
  const std::string copy = dir_.File("copy.dat");
  ASSERT_EQ(CompactFile(path, copy), RM_OK);
  EXPECT_EQ(CompactFile(path, copy), RM_FILE_EXISTS);
  Caller c;
  ASSERT_EQ(c.Open(copy), RM_OK);
  EXPECT_EQ(c.Records(), 40);
  ASSERT_EQ(c.Close(), RM_OK);

  std::string text = "unread";
  ASSERT_EQ(ReadDescription(path, &text), RM_OK);
  EXPECT_EQ(text, "");
  ASSERT_EQ(WriteDescription(path, "{\"fields\": []}"), RM_OK);
  ASSERT_EQ(ReadDescription(path, &text), RM_OK);
  EXPECT_EQ(text, "{\"fields\": []}");
  EXPECT_EQ(ReadDescription(dir_.File("none.dat"), &text), RM_FILE_NOT_FOUND);
  CheckReport report;
  ASSERT_EQ(CheckFile(path, &report), RM_OK);
  EXPECT_TRUE(report.consistent);
}

}  // namespace
}  // namespace test
}  // namespace recfile
