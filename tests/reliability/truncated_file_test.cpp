// Another process cuts a file short while this one reads and writes it:
// a read that needs what is gone and the next change answer status 2, and the close that follows
// lets go of the file without reading what is gone (the map's first pages then fault) and without
// trusting what is left (a meta page names an address of its own choosing, which is this process's
// business, not the file's).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <tuple>

#include "commit_modes.h"
#include "file_bytes.h"
#include "lmdb_layout.h"
#include "processes.h"
#include "temp_dir.h"
#include "test_records.h"

namespace recfile::reliability {
namespace {

constexpr int kChildTimeoutMs = 20000;
constexpr size_t kPage = 4096;
// Where LMDB's meta page keeps the address a fixed map would use.
constexpr size_t kMetaAddress = sizeof(lmdb::PageHeader) + offsetof(lmdb::MetaRecord, address);

enum ChildAnswer : int {
  kAsExpected = 0,
  kSetUpFailed = 1,
  kChangeAnswered0 = 2,
  kCloseFailed = 3,
  kMapLeft = 4,
  kOwnPageLost = 5,
  kReadAnswered0 = 6,
};

// Whether this process still maps the file with inode `inode`; false too
// when /proc cannot be read, which proves nothing either way.
bool MapsInode(ino_t inode) {
  std::ifstream maps("/proc/self/maps");
  const std::string wanted = " " + std::to_string(inode) + " ";
  for (std::string line; std::getline(maps, line);) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// Names `address` in both meta pages, as a damaged or crafted file may.
bool NameAddressInMeta(const std::string& path, const void* address) {
  std::string bytes;
  if (!ReadFileBytes(path, &bytes) || bytes.size() < 2 * kPage) return false;
  const uint64_t value = reinterpret_cast<uintptr_t>(address);
  for (size_t page = 0; page < 2; ++page)
    std::memcpy(&bytes[page * kPage + kMetaAddress], &value, sizeof value);
  return WriteFileBytes(path, bytes);
}

int CutWhileWriting(const std::string& path, int16_t flags, off_t cut) {
  // A page of this process's own, named by the file.
  void* own = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (own == MAP_FAILED) return kSetUpFailed;
  std::memset(own, 0x5A, kPage);
  if (CreateTestFile(path, flags) != RM_OK || !NameAddressInMeta(path, own)) return kSetUpFailed;
  struct stat st {};
  OpenFile file;
  if (stat(path.c_str(), &st) != 0 || file.Open(path) != RM_OK) return kSetUpFailed;
  for (int32_t id = 1; id <= 200; ++id) {
    TestRecord record = MakeRecord(id, 1);
    if (file.Insert(&record) != RM_OK) return kSetUpFailed;
  }
  OpenFile reader;
  if (reader.Open(path, RM_MODE_READONLY) != RM_OK) return kSetUpFailed;
  if (truncate(path.c_str(), cut) != 0) return kSetUpFailed;
  TestRecord read{};
  if (cut < static_cast<off_t>(2 * kPage) && reader.GetById(1, &read) != RM_IO_ERROR)
    return kReadAnswered0;
  reader.Close();
  int16_t status = RM_OK;
  for (int32_t id = 201; id <= 400 && status == RM_OK; ++id) {
    TestRecord record = MakeRecord(id, 1);
    status = file.Insert(&record);
  }
  if (status != RM_IO_ERROR) return kChangeAnswered0;
  file.Close();
  if (file.is_open()) return kCloseFailed;
  if (MapsInode(st.st_ino)) return kMapLeft;
  const auto* bytes = static_cast<const unsigned char*>(own);
  for (size_t i = 0; i < kPage; ++i)
    if (bytes[i] != 0x5A) return kOwnPageLost;
  return kAsExpected;
}

class TruncatedFileTest : public testing::TestWithParam<std::tuple<int16_t, off_t>> {};

TEST_P(TruncatedFileTest, ChangeAnswers2AndCloseLetsGo) {
  TempDir dir;
  const std::string path = dir.File("cut.rec");
  const auto [flags, cut] = GetParam();
  const ChildEnd end =
      RunInChild([&] { return CutWhileWriting(path, flags, cut); }, kChildTimeoutMs);
  EXPECT_TRUE(end.exited_with(kAsExpected)) << end.ToString();
}

// Cut to nothing, inside the meta pages, and behind them.
INSTANTIATE_TEST_SUITE_P(Cuts, TruncatedFileTest,
                         testing::Combine(testing::Values(int16_t{0}, int16_t{RM_FILE_NOSYNC}),
                                          testing::Values(off_t{0}, off_t{4000}, off_t{5 * kPage})),
                         [](const testing::TestParamInfo<std::tuple<int16_t, off_t>>& cut) {
                           const int16_t flags = std::get<0>(cut.param);
                           return std::string(flags == 0 ? "Synced" : "Unsynced") + "_To" +
                                  std::to_string(std::get<1>(cut.param));
                         });

}  // namespace
}  // namespace recfile::reliability
