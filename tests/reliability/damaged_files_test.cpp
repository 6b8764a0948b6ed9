// Opens files that are not sound record files - empty, short, random,
// truncated, with damaged meta pages, another program's, a plain LMDB
// database, a directory, unreadable, a FIFO, or beside a garbage lock file -
// and proves that each open answers its status in a child that neither
// crashes nor hangs, and that nothing on disk changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

#include "file_bytes.h"
#include "lmdb_layout.h"
#include "processes.h"
#include "random.h"
#include "sample_file.h"
#include "temp_dir.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

constexpr int kChildTimeoutMs = 10000;
constexpr size_t kPage = 4096;
// Where LMDB keeps its meta fields inside each of the first two pages, as
// the engine's own description of the layout has them.
constexpr size_t kMeta = sizeof(lmdb::PageHeader);
constexpr size_t kMetaMagic = kMeta + offsetof(lmdb::MetaRecord, magic);
constexpr size_t kMetaVersion = kMeta + offsetof(lmdb::MetaRecord, version);
constexpr size_t kMetaLastPage = kMeta + offsetof(lmdb::MetaRecord, last_page);

struct Snapshot {
  std::map<std::string, std::string> contents;  // name -> bytes ("<dir>" for directories)
  bool operator==(const Snapshot& other) const { return contents == other.contents; }
};

// Everything in `dir` except lock files, whose contents are the storage's
// own business: names, and the bytes of every regular file.
Snapshot TakeSnapshot(const std::string& dir) {
  Snapshot snapshot;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().string();
    std::string bytes = "<other>";
    if (entry.is_directory())
      bytes = "<dir>";
    else if (entry.is_regular_file() && name.find("-lock") == std::string::npos)
      ReadFileBytes(name, &bytes);
    snapshot.contents[name] = bytes;
  }
  return snapshot;
}

struct Case {
  std::string name;
  std::set<int> statuses;  // what open may answer
  std::function<void(const std::string& path)> make;
  bool as_other_user = false;  // open without root's rights
};

class DamagedFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::map<int32_t, TestRecord> live;
    real_path_ = sample_dir_.File("real.rec");
    ASSERT_EQ(BuildSampleFile(real_path_, 200, &live), RM_OK);
    ASSERT_TRUE(ReadFileBytes(real_path_, &real_));
    ASSERT_GE(real_.size(), 3 * kPage);
  }

  // Opens `path` in `mode` in a child and walks it when it opens. The
  // child's exit code is the open's status, or 250 when the walk that
  // followed a successful open found a fault.
  ChildEnd OpenInChild(const std::string& path, int16_t mode, bool as_other_user) {
    return RunInChild(
        [&]() -> int {
          if (as_other_user && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 199;
          WalkResult walk = WalkFile(path, mode);
          if (walk.failed_call == "open") return walk.status;
          return walk.clean() ? 0 : 250;
        },
        kChildTimeoutMs);
  }

  std::string Mutated(const std::function<void(std::string*)>& change) const {
    std::string bytes = real_;
    change(&bytes);
    return bytes;
  }

  std::vector<Case> Cases() const;

  TempDir sample_dir_;
  std::string real_path_;
  std::string real_;
};

void Put32(std::string* bytes, size_t at, uint32_t value) { memcpy(&(*bytes)[at], &value, 4); }
void Put64(std::string* bytes, size_t at, uint64_t value) { memcpy(&(*bytes)[at], &value, 8); }

std::string RandomBytes(size_t size, uint32_t seed) {
  Random random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::function<void(const std::string&)> Writes(const std::string& bytes) {
  return [bytes](const std::string& path) { ASSERT_TRUE(WriteFileBytes(path, bytes)); };
}

void MakeSqliteDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES(1,'x');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// An LMDB database of another program: a few keys in the main database, or
// a named database, in one file (`subdir` false) or LMDB's directory layout.
void MakeLmdbDatabase(const std::string& path, bool named, bool subdir) {
  if (subdir) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 4);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), subdir ? 0 : MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, named ? "records" : nullptr, MDB_CREATE, &dbi), 0);
  for (int i = 0; i < 50; ++i) {
    std::string key = "key" + std::to_string(i), value(64, static_cast<char>(i));
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
  if (!subdir) unlink((path + "-lock").c_str());
}

std::vector<Case> DamagedFilesTest::Cases() const {
  const std::set<int> not_ours{RM_NOT_A_RECORD_FILE};
  std::vector<Case> cases = {
      {"missing", {RM_FILE_NOT_FOUND}, [](const std::string&) {}},
      {"zero length", not_ours, Writes("")},
      {"three bytes", not_ours, Writes("rec")},
      {"random 100 bytes", not_ours, Writes(RandomBytes(100, 1))},
      {"random 8 KiB", not_ours, Writes(RandomBytes(2 * kPage, 2))},
      {"random 64 KiB", not_ours, Writes(RandomBytes(16 * kPage, 3))},
      {"zeros 64 KiB", not_ours, Writes(std::string(16 * kPage, '\0'))},
      {"meta page 0 magic", not_ours,
       Writes(Mutated([](std::string* b) { Put32(b, kMetaMagic, 0xdeadbeef); }))},
      {"meta page 1 magic", not_ours,
       Writes(Mutated([](std::string* b) { Put32(b, kPage + kMetaMagic, 0); }))},
      {"both meta versions", not_ours, Writes(Mutated([](std::string* b) {
         Put32(b, kMetaVersion, 99);
         Put32(b, kPage + kMetaVersion, 99);
       }))},
      {"both meta page counts past the end", not_ours, Writes(Mutated([](std::string* b) {
         Put64(b, kMetaLastPage, 1u << 20);
         Put64(b, kPage + kMetaLastPage, 1u << 20);
       }))},
      {"meta pages zeroed", not_ours,
       Writes(Mutated([](std::string* b) { std::fill(b->begin(), b->begin() + 2 * kPage, 0); }))},
      {"meta pages random", not_ours, Writes(Mutated([](std::string* b) {
         std::string noise = RandomBytes(2 * kPage, 4);
         std::copy(noise.begin(), noise.end(), b->begin());
       }))},
      {"sqlite database", not_ours, MakeSqliteDatabase},
      {"lmdb main database", not_ours,
       [](const std::string& p) { MakeLmdbDatabase(p, false, false); }},
      {"lmdb named database", not_ours,
       [](const std::string& p) { MakeLmdbDatabase(p, true, false); }},
      {"lmdb directory", not_ours, [](const std::string& p) { MakeLmdbDatabase(p, true, true); }},
      {"directory", not_ours, [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
      {"fifo", not_ours, [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"no read permission",
       {RM_ACCESS_DENIED},
       [this](const std::string& p) {
         ASSERT_TRUE(WriteFileBytes(p, real_));
         ASSERT_EQ(chmod(p.c_str(), 0), 0);
         chmod(std::filesystem::path(p).parent_path().c_str(), 0755);
       },
       true},
      {"garbage lock file",
       {RM_OK},
       [this](const std::string& p) {
         ASSERT_TRUE(WriteFileBytes(p, real_));
         ASSERT_TRUE(WriteFileBytes(p + "-lock", RandomBytes(3 * kPage, 5)));
       }},
  };
  // Cut at every page boundary, a byte either side of the first ones, and
  // inside the pages.
  std::set<size_t> cuts{1, 15, 200, kPage - 1, kPage + 1, 2 * kPage - 1, 2 * kPage + 1};
  for (size_t at = kPage; at < real_.size(); at += kPage) cuts.insert(at);
  for (size_t at = 777; at < real_.size(); at += 2 * kPage + 333) cuts.insert(at);
  for (size_t cut : cuts)
    cases.push_back(
        {"truncated at " + std::to_string(cut), not_ours, Writes(real_.substr(0, cut))});
  return cases;
}

TEST_F(DamagedFilesTest, EveryOpenAnswersItsStatusAndChangesNothing) {
  int opened = 0, answered_as_expected = 0, crashed = 0, hung = 0;
  std::vector<Case> cases = Cases();
  for (const Case& c : cases) {
    for (int16_t mode : {int16_t{RM_MODE_NORMAL}, int16_t{RM_MODE_READONLY}}) {
      SCOPED_TRACE(c.name + (mode == RM_MODE_READONLY ? " (read-only)" : ""));
      TempDir dir;
      const std::string path = dir.File("file.rec");
      c.make(path);
      if (HasFatalFailure()) return;
      Snapshot before = TakeSnapshot(dir.path());
      ChildEnd end = OpenInChild(path, mode, c.as_other_user);
      ++opened;
      EXPECT_EQ(end.kind, ChildEnd::kExited) << end.ToString();
      crashed += end.kind == ChildEnd::kSignaled;
      hung += end.kind == ChildEnd::kTimedOut;
      if (end.kind != ChildEnd::kExited) continue;
      EXPECT_TRUE(c.statuses.count(end.code)) << "open answered " << end.code;
      if (c.statuses.count(end.code)) ++answered_as_expected;
      EXPECT_TRUE(TakeSnapshot(dir.path()) == before) << "the open changed what is on disk";
    }
  }
  printf(
      "[ figure ] damaged and foreign files: %zu cases, %d opens in a child, %d answered "
      "the expected status, %d crashed, %d hung\n",
      cases.size(), opened, answered_as_expected, crashed, hung);
}

#ifdef RECFILE_TOOL
// `recfile check` on each of the same files: it says which files are not
// sound, by its exit code, and never dies on one.
TEST_F(DamagedFilesTest, CheckReportsEveryDamagedFile) {
  int reported = 0, unsound = 0, died = 0;
  std::vector<Case> cases = Cases();
  for (const Case& c : cases) {
    if (c.as_other_user) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("file.rec");
    c.make(path);
    if (HasFatalFailure()) return;
    std::string output;
    ChildEnd end = RunProgram({RECFILE_TOOL, "check", path}, &output, kChildTimeoutMs);
    EXPECT_EQ(end.kind, ChildEnd::kExited) << end.ToString() << "\n" << output;
    if (end.kind != ChildEnd::kExited) {
      ++died;
      continue;
    }
    if (c.statuses.count(RM_OK)) {
      EXPECT_EQ(end.code, 0) << output;
    } else {
      ++unsound;
      EXPECT_NE(end.code, 0) << output;
      if (end.code != 0) ++reported;
    }
  }
  printf("[ figure ] recfile check: %d of %d unsound files reported; %d checks crashed or hung\n",
         reported, unsound, died);
}
#endif

}  // namespace
}  // namespace recfile::reliability
