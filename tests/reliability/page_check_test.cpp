// One field of one page of a small file damaged at a time, then the change
// that reaches that page: the checks of page_check.h must refuse it, and
// the call must answer 2 with the process alive and the file's committed
// pages as they were. Each case is checked twice: by the page checks
// themselves on the damaged bytes (so that weakening any one check fails
// a case, even where LMDB or the record layer would answer 2 some other
// way), and by the call itself in a child process, in both map modes.
#include "page_check.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commit_modes.h"
#include "file_bytes.h"
#include "lmdb_layout.h"
#include "processes.h"
#include "rmadmin.h"
#include "temp_dir.h"
#include "test_records.h"

namespace recfile::reliability {
namespace {

using lmdb::Change;
using lmdb::MappedPages;
using lmdb::TableName;

constexpr size_t kPage = 4096;
constexpr size_t kHeader = sizeof(lmdb::PageHeader);
constexpr int kChildTimeoutMs = 20000;
// The dirty mark LMDB keeps only on pages of a transaction in progress.
constexpr uint16_t kDirtyPage = 0x10;

uint16_t Get16(const std::string& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
uint64_t Get64(const std::string& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <typename T>
void Put(std::string* b, size_t at, T v) {
  std::memcpy(&(*b)[at], &v, sizeof v);
}

size_t PageStart(uint64_t pgno) { return pgno * kPage; }
uint16_t KeysOf(const std::string& b, uint64_t pgno) {
  return static_cast<uint16_t>(
      (Get16(b, PageStart(pgno) + offsetof(lmdb::PageHeader, lower)) - kHeader) / 2);
}
size_t PointerAt(uint64_t pgno, uint16_t i) { return PageStart(pgno) + kHeader + 2 * size_t{i}; }
size_t NodeAt(const std::string& b, uint64_t pgno, uint16_t i) {
  return PageStart(pgno) + Get16(b, PointerAt(pgno, i));
}
uint64_t ChildOf(const std::string& b, size_t node) {
  return Get64(b, node) & 0xFFFFFFFFFFFFu;  // 48 bits: the node's size and flag fields
}
std::string KeyOf(const std::string& b, size_t node) {
  return b.substr(node + 8, Get16(b, node + 6));
}
bool IsLeaf(const std::string& b, uint64_t pgno) {
  return (Get16(b, PageStart(pgno) + offsetof(lmdb::PageHeader, flags)) & lmdb::kLeafPage) != 0;
}

// A record's key in the records table: its position, big-endian.
std::string PositionKey(uint32_t position) {
  const char k[4] = {static_cast<char>(position >> 24), static_cast<char>(position >> 16),
                     static_cast<char>(position >> 8), static_cast<char>(position)};
  return std::string(k, sizeof k);
}
uint32_t PositionOf(const std::string& key) {
  uint32_t p = 0;
  for (const char c : key) p = p << 8 | static_cast<uint8_t>(c);
  return p;
}

// Where LMDB's search of a page for `key` goes, as page_check.cpp follows
// it: the nodes it probes, and the node it ends at (a branch's child, a
// leaf's node holding the key or where it would go).
struct Probe {
  std::set<uint16_t> probed;
  uint16_t node = 0;
};
Probe Search(const std::string& b, uint64_t pgno, const std::string& key) {
  Probe probe;
  const bool leaf = IsLeaf(b, pgno);
  const int keys = KeysOf(b, pgno);
  int low = leaf ? 0 : 1, high = keys - 1, i = 0, c = 0;
  while (low <= high) {
    i = (low + high) >> 1;
    probe.probed.insert(static_cast<uint16_t>(i));
    const std::string node_key = KeyOf(b, NodeAt(b, pgno, static_cast<uint16_t>(i)));
    c = key.compare(node_key);
    if (c == 0) break;
    if (c > 0)
      low = i + 1;
    else
      high = i - 1;
  }
  if (c > 0) ++i;
  if (!leaf && (i >= keys || c != 0)) i = i >= keys ? keys - 1 : (i == 0 ? 0 : i - 1);
  probe.node = static_cast<uint16_t>(i);
  return probe;
}

// The pages of the sound tree at `root` that the search for `key` goes
// through, root first.
struct Step {
  uint64_t pgno;
  Probe probe;
};
std::vector<Step> PathTo(const std::string& b, uint64_t root, const std::string& key) {
  std::vector<Step> path;
  for (uint64_t pgno = root;;) {
    path.push_back({pgno, Search(b, pgno, key)});
    if (IsLeaf(b, pgno)) return path;
    pgno = ChildOf(b, NodeAt(b, pgno, path.back().probe.node));
  }
}

// The tables the cases reach.
enum Table { kRecords, kMeta, kIds, kTables };
const TableName kNames[kTables] = {{"records", 7}, {"meta", 4}, {"key0", 4}};

// The small file of every case, built once per map mode.
struct Sample {
  std::string bytes;
  uint64_t pages = 0;  // the newest commit's
  uint64_t free_root = lmdb::kNoPage;
  uint64_t main_root = lmdb::kNoPage;
  uint64_t roots[kTables] = {lmdb::kNoPage, lmdb::kNoPage, lmdb::kNoPage};
  uint32_t target = 0;     // the positions of records the cases change
  uint32_t beside = 0;     // in the target's leaf
  uint32_t sparse = 0;     // in a leaf a delete leaves under 30 % full
  uint32_t next = 0;       // the position an insert gets
  size_t stored_size = 0;  // a record as the records table holds it
};

constexpr int32_t kRecordCount = 400;
// The record most cases change or read, in a leaf in the middle of the
// records table; a record beside it, changed in the same transaction; the
// record an insert adds; the first record of the leaf thinned out.
constexpr int32_t kTargetId = 200;
constexpr int32_t kNewId = kRecordCount + 1;
constexpr int32_t kSparseId = 301;
// Records left in the thinned leaf: 11 of 118 bytes each hold 32 % of the
// page, above the quarter under which LMDB merges a leaf, and a delete
// leaves 29 %, under the 30 % under which the checks expect it may.
constexpr uint16_t kSparseLeft = 11;
// The description, kept on overflow pages, and the one a case writes.
constexpr size_t kDescription = 6000;
constexpr size_t kNewDescription = 5000;

int16_t Transaction(int16_t op) {
  return static_cast<int16_t>(RMCALL(op, nullptr, nullptr, nullptr, nullptr, 0));
}

uint64_t RecordsRoot(const std::string& bytes) {
  MappedPages map{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() / kPage, kPage};
  uint64_t free_root = 0, roots[kTables] = {};
  return lmdb::FindRoots(&map, kNames, kTables, &free_root, roots) ? roots[kRecords]
                                                                   : lmdb::kNoPage;
}

int16_t PositionOfId(OpenFile* file, int32_t id, uint32_t* position) {
  TestRecord record{};
  int32_t p = 0;
  int16_t status = file->GetById(id, &record);
  if (status == RM_OK) status = file->GetPosition(&p);
  *position = static_cast<uint32_t>(p);
  return status;
}

// 400 records in one transaction, then every tenth (5, 15, ...) deleted call
// by call, so that the file has a tree of free pages; then the leaf of
// record 301 thinned out by deletes to kSparseLeft records; then a
// description long enough for overflow pages.
int16_t BuildSample(const std::string& path, int16_t mode, Sample* s) {
  int16_t status = CreateTestFile(path, mode);
  OpenFile file;
  if (status == RM_OK) status = file.Open(path);
  if (status == RM_OK) status = Transaction(RM_OP_BEGIN_TRANSACTION);
  for (int32_t id = 1; status == RM_OK && id <= kRecordCount; ++id) {
    TestRecord record = MakeRecord(id, 1);
    status = file.Insert(&record);
  }
  if (status == RM_OK) status = Transaction(RM_OP_END_TRANSACTION);
  for (int32_t id = 5; status == RM_OK && id <= kRecordCount; id += 10) {
    TestRecord record{};
    status = file.GetById(id, &record);
    if (status == RM_OK) status = file.Delete();
  }
  if (status == RM_OK) status = PositionOfId(&file, kSparseId, &s->sparse);
  if (status == RM_OK) status = file.Close();
  std::string bytes;
  if (status == RM_OK && !ReadFileBytes(path, &bytes)) status = RM_IO_ERROR;
  if (status == RM_OK) status = file.Open(path);
  if (status == RM_OK) {
    const uint64_t leaf = PathTo(bytes, RecordsRoot(bytes), PositionKey(s->sparse)).back().pgno;
    for (uint16_t i = kSparseLeft; status == RM_OK && i < KeysOf(bytes, leaf); ++i) {
      TestRecord record{};
      status = file.GetDirect(
          static_cast<int32_t>(PositionOf(KeyOf(bytes, NodeAt(bytes, leaf, i)))), kKeyId, &record);
      if (status == RM_OK) status = file.Delete();
    }
  }
  if (status == RM_OK) status = PositionOfId(&file, kTargetId, &s->target);
  if (status == RM_OK) status = PositionOfId(&file, kTargetId + 1, &s->beside);
  TestRecord last{};
  int32_t position = 0;
  if (status == RM_OK) status = file.Step(RM_OP_GET_LAST, kKeyId, &last);
  if (status == RM_OK) status = file.GetPosition(&position);
  s->next = static_cast<uint32_t>(position) + 1;
  const int16_t closed = file.Close();
  if (status == RM_OK) status = closed;
  const std::string text(kDescription, 'd');
  if (status == RM_OK)
    status = static_cast<int16_t>(rm_write_description(path.c_str(), text.data(), text.size()));
  return status;
}

const Sample& SampleFor(int16_t mode) {
  static std::map<int16_t, Sample> built;
  static TempDir dir;
  auto found = built.find(mode);
  if (found != built.end()) return found->second;
  Sample& s = built[mode];
  const std::string path = dir.File("sample" + std::to_string(mode) + ".rec");
  EXPECT_EQ(BuildSample(path, mode, &s), RM_OK);
  EXPECT_TRUE(ReadFileBytes(path, &s.bytes));
  MappedPages map{reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size() / kPage, kPage};
  EXPECT_TRUE(lmdb::FindRoots(&map, kNames, kTables, &s.free_root, s.roots));
  s.pages = map.pages;
  // The newest meta page names the main tree's root.
  const size_t txnid = kHeader + offsetof(lmdb::MetaRecord, txnid);
  const size_t newest = Get64(s.bytes, txnid) > Get64(s.bytes, kPage + txnid) ? 0 : kPage;
  s.main_root = Get64(s.bytes, newest + kHeader + offsetof(lmdb::MetaRecord, trees) +
                                   sizeof(lmdb::TreeRecord) + offsetof(lmdb::TreeRecord, root));
  const Step leaf = PathTo(s.bytes, s.roots[kRecords], PositionKey(s.target)).back();
  const size_t node = NodeAt(s.bytes, leaf.pgno, leaf.probe.node);
  s.stored_size = Get16(s.bytes, node) | size_t{Get16(s.bytes, node + 2)} << 16;
  return s;
}

// The change a case makes through the call.
enum class Op {
  kGet,           // the target read
  kInsert,        // a record added at the end
  kUpdate,        // the target rewritten, its keys unchanged
  kDelete,        // the target deleted
  kDeleteBeside,  // the record beside the target, then the target, deleted in one transaction
  kDeleteSparse,  // a record of the thinned leaf deleted
  kDescribe,      // the description replaced by a shorter one
};

// What the page checks are given for each put or delete of a change, in
// order, on the records or meta table: its key and how it changes it.
struct Checked {
  Table table;
  std::string key;
  Change change;
};
std::vector<Checked> CheckedFor(const Sample& s, Op op) {
  const Change put{false, s.stored_size};
  const Change del{true, 0};
  switch (op) {
    case Op::kGet:
      return {};
    case Op::kInsert:
      return {{kRecords, PositionKey(s.next), put}};
    case Op::kUpdate:
      return {{kRecords, PositionKey(s.target), put}};
    case Op::kDelete:
      return {{kRecords, PositionKey(s.target), del}};
    case Op::kDeleteBeside:
      return {{kRecords, PositionKey(s.beside), del}, {kRecords, PositionKey(s.target), del}};
    case Op::kDeleteSparse:
      return {{kRecords, PositionKey(s.sparse), del}};
    case Op::kDescribe:
      break;
  }
  return {{kMeta, "description", Change{false, kNewDescription}}};
}

// The page a case damages.
enum class Page {
  kRecordsRoot,  // the records table's branch page
  kLeaf,         // the leaf the change reaches (the records' or the meta table's)
  kNeighbour,    // the leaf before it in the branch page
  kOverflow,     // the first overflow page of the description
  kFreeLeaf,     // the leaf of the tree of free pages
  kMainLeaf,     // the leaf of the main tree, which holds each table's root
};
// The node of that page whose field is damaged.
enum class Node {
  kTaken,  // the one the search ends at
  kFirst,
  kLast,
  kUnprobed,  // one no search of the change reads: not probed, not an end
};

enum class Field {
  kOffsetPastPage,
  kOffsetIntoHeader,
  kOffsetOdd,
  kOffsetIntoFreeRoom,
  kKeySizePastPage,
  kDataSizePastPage,
  kLowerAboveUpper,
  kUpperPastPage,
  kLowerIntoHeader,
  kLowerOdd,
  kNoKeys,
  kOtherPageNumber,
  kFlagsLeaf,
  kFlagsBranch,
  kFlagsOverflow,
  kFlagsAlsoOverflow,
  kFlagsDirty,
  kChildZero,
  kChildOne,
  kChildPastLast,
  kChildSelf,
  kOverflowCountZero,
  kOverflowCountShort,
  kOverflowCountPastLast,
  kOverflowPagePastLast,
  kFreeListCount,
  kFreeListCountShort,
  kFreeListNumber,
  kTableRootPastLast,
};

// Who refuses a case: the page checks before LMDB is let at the page, or,
// where the checks rightly pass the page (LMDB will only read it, or move
// nodes inside it), LMDB's own checks or the record layer's checksum.
enum class Refused { kByChecks, kElsewhere };

struct Case {
  const char* name;
  Page page;
  Node node;
  Field field;
  Op op;
  Refused refused = Refused::kByChecks;
  int16_t status = RM_IO_ERROR;  // what the call answers
};

// The pages the change's first search goes through, and every node any of
// its searches probes, for choosing what to damage.
struct Reach {
  std::vector<Step> path;
  std::map<uint64_t, std::set<uint16_t>> probed;  // by page
};
Reach ReachOf(const Sample& s, Op op) {
  Reach reach;
  std::vector<Checked> checked = CheckedFor(s, op);
  if (checked.empty()) checked = CheckedFor(s, Op::kUpdate);
  for (const Checked& c : checked) {
    const std::vector<Step> path = PathTo(s.bytes, s.roots[c.table], c.key);
    if (reach.path.empty()) reach.path = path;
    for (const Step& step : path) {
      std::set<uint16_t>& probed = reach.probed[step.pgno];
      probed.insert(step.probe.probed.begin(), step.probe.probed.end());
      probed.insert(step.probe.node);
    }
  }
  return reach;
}

uint64_t OverflowOf(const std::string& b, size_t node) {
  return Get64(b, node + 8 + Get16(b, node + 6));
}

// Damages one field of the sample's bytes as the case says.
std::string Damage(const Sample& s, const Case& c) {
  std::string b = s.bytes;
  Reach reach = ReachOf(s, c.op);
  const Step& leaf = reach.path.back();
  uint64_t pgno = leaf.pgno;
  uint16_t node = leaf.probe.node;
  switch (c.page) {
    case Page::kRecordsRoot:
      pgno = reach.path.front().pgno;
      node = reach.path.front().probe.node;
      break;
    case Page::kLeaf:
      break;
    case Page::kNeighbour: {
      const Step& parent = reach.path[reach.path.size() - 2];
      pgno = ChildOf(b, NodeAt(b, parent.pgno, static_cast<uint16_t>(parent.probe.node - 1)));
      node = KeysOf(b, pgno) / 2;
      break;
    }
    case Page::kOverflow:
      pgno = OverflowOf(b, NodeAt(b, leaf.pgno, leaf.probe.node));
      break;
    case Page::kFreeLeaf:
      pgno = PathTo(b, s.free_root, std::string()).back().pgno;
      break;
    case Page::kMainLeaf:
      pgno = s.main_root;
      node = Search(b, pgno, std::string(kNames[kRecords].data, kNames[kRecords].size)).node;
      break;
  }
  const uint16_t keys = c.page == Page::kOverflow ? 0 : KeysOf(b, pgno);
  if (c.node == Node::kFirst) node = 0;
  if (c.node == Node::kLast) node = static_cast<uint16_t>(keys - 1);
  if (c.node == Node::kUnprobed) {
    // Nor beside the node taken, whose child a delete may merge with.
    const uint16_t taken = node;
    const std::set<uint16_t>& probed = reach.probed[pgno];
    node = 1;
    while (probed.count(node) != 0 || node + 1 == keys || (node + 1 >= taken && node <= taken + 1))
      ++node;
  }
  const size_t start = PageStart(pgno);
  const size_t pointer = PointerAt(pgno, node);
  const size_t at = c.page == Page::kOverflow ? 0 : NodeAt(b, pgno, node);
  const size_t flags = start + offsetof(lmdb::PageHeader, flags);
  const size_t lower = start + offsetof(lmdb::PageHeader, lower);
  const size_t upper = start + offsetof(lmdb::PageHeader, upper);
  const uint16_t kind = Get16(b, flags);
  switch (c.field) {
    case Field::kOffsetPastPage:
      Put<uint16_t>(&b, pointer, kPage - 4);
      break;
    case Field::kOffsetIntoHeader:
      Put<uint16_t>(&b, pointer, 8);
      break;
    case Field::kOffsetIntoFreeRoom:
      Put<uint16_t>(&b, pointer, static_cast<uint16_t>((Get16(b, lower) + 2) & ~1));
      break;
    case Field::kOffsetOdd:
      Put<uint16_t>(&b, pointer, static_cast<uint16_t>(Get16(b, pointer) + 1));
      break;
    case Field::kKeySizePastPage:
      Put<uint16_t>(&b, at + 6, kPage);
      break;
    case Field::kDataSizePastPage:
      Put<uint32_t>(&b, at, kPage);
      break;
    case Field::kLowerAboveUpper:
      Put<uint16_t>(&b, lower, static_cast<uint16_t>(Get16(b, upper) + 2));
      break;
    case Field::kUpperPastPage:
      Put<uint16_t>(&b, upper, kPage + 2);
      break;
    case Field::kLowerIntoHeader:
      Put<uint16_t>(&b, lower, kHeader - 2);
      break;
    case Field::kLowerOdd:
      Put<uint16_t>(&b, lower, static_cast<uint16_t>(Get16(b, lower) - 1));
      break;
    case Field::kNoKeys:
      Put<uint16_t>(&b, lower, kHeader);
      break;
    case Field::kOtherPageNumber:
      Put<uint64_t>(&b, start, pgno + 1);
      break;
    case Field::kFlagsLeaf:
      Put<uint16_t>(&b, flags,
                    static_cast<uint16_t>((kind & ~(lmdb::kBranchPage | lmdb::kOverflowPage)) |
                                          lmdb::kLeafPage));
      break;
    case Field::kFlagsBranch:
      Put<uint16_t>(&b, flags,
                    static_cast<uint16_t>((kind & ~lmdb::kLeafPage) | lmdb::kBranchPage));
      break;
    case Field::kFlagsOverflow:
      Put<uint16_t>(&b, flags, lmdb::kOverflowPage);
      break;
    case Field::kFlagsAlsoOverflow:
      Put<uint16_t>(&b, flags, static_cast<uint16_t>(kind | lmdb::kOverflowPage));
      break;
    case Field::kFlagsDirty:
      Put<uint16_t>(&b, flags, static_cast<uint16_t>(kind | kDirtyPage));
      break;
    case Field::kChildZero:
    case Field::kChildOne:
    case Field::kChildPastLast:
    case Field::kChildSelf: {
      uint64_t child = 0;
      if (c.field == Field::kChildOne) child = 1;
      if (c.field == Field::kChildPastLast) child = s.pages;
      if (c.field == Field::kChildSelf) child = pgno;
      // The child's number fills the node's data size and flags.
      Put<uint32_t>(&b, at, static_cast<uint32_t>(child));
      Put<uint16_t>(&b, at + 4, static_cast<uint16_t>(child >> 32));
      break;
    }
    case Field::kOverflowCountZero:
    case Field::kOverflowCountShort:
    case Field::kOverflowCountPastLast: {
      // An overflow page's count of pages lies where others keep lower.
      uint64_t count = s.pages;
      if (c.field == Field::kOverflowCountZero) count = 0;
      if (c.field == Field::kOverflowCountShort) count = 1;
      Put<uint32_t>(&b, lower, static_cast<uint32_t>(count));
      break;
    }
    case Field::kOverflowPagePastLast:
      Put<uint64_t>(&b, at + 8 + Get16(b, at + 6), s.pages);
      break;
    case Field::kFreeListCount:
      // A list's count, first in its value: one more number than it holds.
      Put<uint64_t>(&b, at + 8 + Get16(b, at + 6), Get64(b, at + 8 + Get16(b, at + 6)) + 1);
      break;
    case Field::kFreeListCountShort:
      Put<uint64_t>(&b, at + 8 + Get16(b, at + 6), Get64(b, at + 8 + Get16(b, at + 6)) - 1);
      break;
    case Field::kFreeListNumber:
      // A list's first number: a meta page.
      Put<uint64_t>(&b, at + 8 + Get16(b, at + 6) + 8, 1);
      break;
    case Field::kTableRootPastLast:
      Put<uint64_t>(&b, at + 8 + Get16(b, at + 6) + offsetof(lmdb::TreeRecord, root), s.pages);
      break;
  }
  return b;
}

// Whether the page checks pass every put and delete of the change on
// `bytes`, as the engine runs them: the meta page, the main tree and the
// tree of free pages at the first, then the path of each, with the pages
// reached gathered over the transaction.
bool ChecksPassIn(const uint8_t* pages, uint64_t count, const std::vector<Checked>& checked) {
  MappedPages map{pages, count, kPage};
  uint64_t free_root = 0, roots[kTables] = {};
  if (!lmdb::FindRoots(&map, kNames, kTables, &free_root, roots)) return false;
  if (!lmdb::CheckFreeTree(map, free_root)) return false;
  lmdb::ReachedPages reached;
  lmdb::ResetReached(&reached);
  for (const Checked& c : checked) {
    const auto* key = reinterpret_cast<const uint8_t*>(c.key.data());
    if (!lmdb::CheckPath(map, roots[c.table], key, c.key.size(), c.change, &reached)) return false;
  }
  return true;
}

// The committed pages lie in a buffer with an inaccessible page after
// them, so that a check that reads past the file ends the test.
bool ChecksPass(const Sample& s, const std::string& bytes, const std::vector<Checked>& checked) {
  const size_t size = s.pages * kPage;
  void* mapped =
      mmap(nullptr, size + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return false;
  std::memcpy(mapped, bytes.data(), size);
  mprotect(static_cast<uint8_t*>(mapped) + size, kPage, PROT_NONE);
  const bool pass = ChecksPassIn(static_cast<const uint8_t*>(mapped), s.pages, checked);
  munmap(mapped, size + kPage);
  return pass;
}

int16_t DeleteId(OpenFile* file, int32_t id) {
  TestRecord record{};
  const int16_t status = file->GetById(id, &record);
  return status != RM_OK ? status : file->Delete();
}

// The case's change through the call, in a child: its first status other
// than 0.
int16_t MakeChange(const std::string& path, const Sample& s, Op op) {
  if (op == Op::kDescribe) {
    const std::string text(kNewDescription, 'e');
    return static_cast<int16_t>(rm_write_description(path.c_str(), text.data(), text.size()));
  }
  OpenFile file;
  int16_t status = file.Open(path);
  TestRecord record{};
  switch (op) {
    case Op::kGet:
      if (status == RM_OK) status = file.GetById(kTargetId, &record);
      break;
    case Op::kInsert:
      record = MakeRecord(kNewId, 1);
      if (status == RM_OK) status = file.Insert(&record);
      break;
    case Op::kUpdate:
      if (status == RM_OK) status = file.GetById(kTargetId, &record);
      ++record.version;  // no key changes: only the records table is written
      if (status == RM_OK) status = file.Update(&record);
      break;
    case Op::kDelete:
      if (status == RM_OK) status = DeleteId(&file, kTargetId);
      break;
    case Op::kDeleteBeside:
      if (status == RM_OK) status = Transaction(RM_OP_BEGIN_TRANSACTION);
      if (status == RM_OK) status = DeleteId(&file, kTargetId + 1);
      if (status == RM_OK) status = DeleteId(&file, kTargetId);
      if (status == RM_OK) {
        status = Transaction(RM_OP_END_TRANSACTION);
      } else {
        Transaction(RM_OP_ABORT_TRANSACTION);
      }
      break;
    case Op::kDeleteSparse:
      if (status == RM_OK) status = file.GetDirect(static_cast<int32_t>(s.sparse), kKeyId, &record);
      if (status == RM_OK) status = file.Delete();
      break;
    case Op::kDescribe:
      break;
  }
  const int16_t closed = file.Close();
  return status != RM_OK ? status : closed;
}

// The free pages the newest commit lists, which a refused change with a
// writable map may have written its first pages into.
std::set<uint64_t> FreePages(const Sample& s) {
  std::set<uint64_t> free;
  const uint64_t leaf = PathTo(s.bytes, s.free_root, std::string()).back().pgno;
  for (uint16_t i = 0; i < KeysOf(s.bytes, leaf); ++i) {
    const size_t node = NodeAt(s.bytes, leaf, i);
    const size_t list = node + 8 + Get16(s.bytes, node + 6);
    const uint64_t count = Get64(s.bytes, list);
    for (uint64_t n = 1; n <= count; ++n) free.insert(Get64(s.bytes, list + 8 * n));
  }
  return free;
}

// The committed pages that differ between `before` and `after` (the file
// made no worse: none).
std::string PagesChanged(const Sample& s, const std::string& before, const std::string& after) {
  const std::set<uint64_t> free = FreePages(s);
  std::string changed;
  for (uint64_t pgno = 0; pgno < s.pages; ++pgno) {
    if (free.count(pgno) != 0) continue;
    if (after.size() < PageStart(pgno + 1) ||
        before.compare(PageStart(pgno), kPage, after, PageStart(pgno), kPage) != 0)
      changed += " " + std::to_string(pgno);
  }
  return changed;
}

constexpr Refused kElsewhere = Refused::kElsewhere;

const Case kCases[] = {
    // The leaf's node that the change replaces, deletes or reads.
    {"LeafOffsetPastPage", Page::kLeaf, Node::kTaken, Field::kOffsetPastPage, Op::kUpdate},
    {"LeafOffsetIntoHeader", Page::kLeaf, Node::kTaken, Field::kOffsetIntoHeader, Op::kDelete},
    // Read at an odd offset the entry's key is shifted: neither LMDB's
    // search nor the checks find it, so the delete moves nothing and the
    // record layer answers for the entry it misses.
    {"LeafOffsetOdd", Page::kLeaf, Node::kTaken, Field::kOffsetOdd, Op::kDelete, kElsewhere},
    {"LeafKeySizePastPage", Page::kLeaf, Node::kTaken, Field::kKeySizePastPage, Op::kUpdate},
    {"LeafDataSizePastPage", Page::kLeaf, Node::kTaken, Field::kDataSizePastPage, Op::kDelete},
    {"LeafDataSizePastPageUpdated", Page::kLeaf, Node::kTaken, Field::kDataSizePastPage,
     Op::kUpdate},
    // The leaf's first and last node, which a cursor on the leaf compares.
    {"LeafFirstKeySizePastPage", Page::kLeaf, Node::kFirst, Field::kKeySizePastPage, Op::kUpdate},
    {"LeafLastOffsetPastPage", Page::kLeaf, Node::kLast, Field::kOffsetPastPage, Op::kDelete},
    {"LastLeafOffsetIntoHeader", Page::kLeaf, Node::kLast, Field::kOffsetIntoHeader, Op::kInsert},
    // The leaf's header, as the first change reaching it finds it.
    {"LeafLowerAboveUpper", Page::kLeaf, Node::kTaken, Field::kLowerAboveUpper, Op::kUpdate},
    {"LeafUpperPastPage", Page::kLeaf, Node::kTaken, Field::kUpperPastPage, Op::kDelete},
    {"LeafLowerIntoHeader", Page::kLeaf, Node::kTaken, Field::kLowerIntoHeader, Op::kUpdate},
    {"LeafLowerOdd", Page::kLeaf, Node::kTaken, Field::kLowerOdd, Op::kInsert},
    {"LeafOtherPageNumber", Page::kLeaf, Node::kTaken, Field::kOtherPageNumber, Op::kUpdate},
    {"LeafFlaggedBranch", Page::kLeaf, Node::kTaken, Field::kFlagsBranch, Op::kDelete},
    {"LeafFlaggedOverflow", Page::kLeaf, Node::kTaken, Field::kFlagsOverflow, Op::kUpdate},
    {"LeafFlaggedDirty", Page::kLeaf, Node::kTaken, Field::kFlagsDirty, Op::kInsert},
    // The table's root as the main tree names it.
    {"TableRootPastLast", Page::kMainLeaf, Node::kTaken, Field::kTableRootPastLast, Op::kUpdate},
    // The branch page above it: its header, the nodes the search probes and
    // the child followed. Flagged a leaf, its nodes read as leaf nodes that
    // lie inside it: LMDB finds a record of the wrong size.
    {"RootFlaggedLeaf", Page::kRecordsRoot, Node::kTaken, Field::kFlagsLeaf, Op::kUpdate,
     kElsewhere},
    {"RootNoKeys", Page::kRecordsRoot, Node::kTaken, Field::kNoKeys, Op::kDelete},
    {"RootUpperPastPage", Page::kRecordsRoot, Node::kTaken, Field::kUpperPastPage, Op::kInsert},
    {"RootProbedKeySizePastPage", Page::kRecordsRoot, Node::kTaken, Field::kKeySizePastPage,
     Op::kUpdate},
    {"RootProbedOffsetIntoHeader", Page::kRecordsRoot, Node::kTaken, Field::kOffsetIntoHeader,
     Op::kDelete},
    {"RootChildZero", Page::kRecordsRoot, Node::kTaken, Field::kChildZero, Op::kUpdate},
    {"RootChildOne", Page::kRecordsRoot, Node::kTaken, Field::kChildOne, Op::kDelete},
    {"RootChildPastLast", Page::kRecordsRoot, Node::kTaken, Field::kChildPastLast, Op::kInsert},
    {"RootChildItself", Page::kRecordsRoot, Node::kTaken, Field::kChildSelf, Op::kUpdate},
    // A kind LMDB reads as a branch page but never writes.
    {"RootFlaggedBranchAndOverflow", Page::kRecordsRoot, Node::kTaken, Field::kFlagsAlsoOverflow,
     Op::kUpdate},
    // Reads are not checked: LMDB's own checks answer for these.
    {"RootChildPastLastRead", Page::kRecordsRoot, Node::kTaken, Field::kChildPastLast, Op::kGet,
     kElsewhere},
    {"LeafFlaggedBranchRead", Page::kLeaf, Node::kTaken, Field::kFlagsBranch, Op::kGet, kElsewhere},
    // A second change reaching the leaf walks it whole; a delete that may
    // rebalance walks the neighbours too.
    {"ReachedLeafUnprobedOffsetPastPage", Page::kLeaf, Node::kUnprobed, Field::kOffsetPastPage,
     Op::kDeleteBeside},
    {"ReachedLeafUnprobedOffsetIntoHeader", Page::kLeaf, Node::kUnprobed, Field::kOffsetIntoHeader,
     Op::kDeleteBeside},
    {"ReachedLeafUnprobedOffsetIntoFreeRoom", Page::kLeaf, Node::kUnprobed,
     Field::kOffsetIntoFreeRoom, Op::kDeleteBeside},
    {"ReachedLeafUnprobedOffsetOdd", Page::kLeaf, Node::kUnprobed, Field::kOffsetOdd,
     Op::kDeleteBeside},
    {"ReachedRootUnprobedChildPastLast", Page::kRecordsRoot, Node::kUnprobed, Field::kChildPastLast,
     Op::kDeleteBeside},
    {"ReachedRootUnprobedKeySizePastPage", Page::kRecordsRoot, Node::kUnprobed,
     Field::kKeySizePastPage, Op::kDeleteBeside},
    {"ReachedLeafNeighbourKeySizePastPage", Page::kNeighbour, Node::kTaken, Field::kKeySizePastPage,
     Op::kDeleteBeside},
    // A delete that leaves its leaf under 30 %: what a move from the
    // neighbour reads, or all of it.
    {"SparseLeafNeighbourLastPastPage", Page::kNeighbour, Node::kLast, Field::kDataSizePastPage,
     Op::kDeleteSparse},
    {"SparseLeafNeighbourOtherPageNumber", Page::kNeighbour, Node::kTaken, Field::kOtherPageNumber,
     Op::kDeleteSparse},
    {"SparseLeafNeighbourLowerAboveUpper", Page::kNeighbour, Node::kTaken, Field::kLowerAboveUpper,
     Op::kDeleteSparse},
    // The overflow pages of a value replaced.
    {"OverflowCountZero", Page::kOverflow, Node::kTaken, Field::kOverflowCountZero, Op::kDescribe},
    {"OverflowCountShort", Page::kOverflow, Node::kTaken, Field::kOverflowCountShort,
     Op::kDescribe},
    {"OverflowCountPastLast", Page::kOverflow, Node::kTaken, Field::kOverflowCountPastLast,
     Op::kDescribe},
    {"OverflowFlaggedLeaf", Page::kOverflow, Node::kTaken, Field::kFlagsLeaf, Op::kDescribe},
    {"OverflowFlaggedDirty", Page::kOverflow, Node::kTaken, Field::kFlagsDirty, Op::kDescribe},
    {"OverflowOtherPageNumber", Page::kOverflow, Node::kTaken, Field::kOtherPageNumber,
     Op::kDescribe},
    // A put whose entry does not fit walks the leaf whole. The node damaged
    // is the file's definition, which the open reads first: the call
    // answers as an open of a file that is not a record file.
    {"SplitLeafFirstDataSizePastPage", Page::kLeaf, Node::kFirst, Field::kDataSizePastPage,
     Op::kDescribe, Refused::kByChecks, RM_NOT_A_RECORD_FILE},
    {"OverflowPagePastLast", Page::kLeaf, Node::kTaken, Field::kOverflowPagePastLast,
     Op::kDescribe},
    // The free pages' leaf, which every change's commit takes from.
    {"FreeListCount", Page::kFreeLeaf, Node::kFirst, Field::kFreeListCount, Op::kUpdate},
    {"FreeListCountShort", Page::kFreeLeaf, Node::kFirst, Field::kFreeListCountShort, Op::kDelete},
    {"FreeListNumber", Page::kFreeLeaf, Node::kFirst, Field::kFreeListNumber, Op::kInsert},
    {"FreeLeafOffsetPastPage", Page::kFreeLeaf, Node::kLast, Field::kOffsetPastPage, Op::kDelete},
};

class PageCheckTest : public testing::TestWithParam<int16_t> {};

// Without damage, every change passes, and the sample has the shape the
// cases need: the cases fail for the field they damage.
TEST_P(PageCheckTest, SoundFileChangesPass) {
  const Sample& s = SampleFor(GetParam());
  ASSERT_NE(s.roots[kRecords], lmdb::kNoPage);
  ASSERT_NE(s.free_root, lmdb::kNoPage);
  const std::vector<Step> path = PathTo(s.bytes, s.roots[kRecords], PositionKey(s.target));
  ASSERT_EQ(path.size(), 2u);
  EXPECT_GT(path.front().probe.node, 0) << "the target's leaf has a neighbour before it";
  EXPECT_EQ(PathTo(s.bytes, s.roots[kRecords], PositionKey(s.beside)).back().pgno,
            path.back().pgno);
  EXPECT_EQ(KeysOf(s.bytes, PathTo(s.bytes, s.roots[kRecords], PositionKey(s.sparse)).back().pgno),
            kSparseLeft);
  for (const Op op :
       {Op::kInsert, Op::kUpdate, Op::kDelete, Op::kDeleteBeside, Op::kDeleteSparse, Op::kDescribe})
    EXPECT_TRUE(ChecksPass(s, s.bytes, CheckedFor(s, op))) << static_cast<int>(op);
}

TEST_P(PageCheckTest, OneDamagedFieldAnswersTwo) {
  const Sample& s = SampleFor(GetParam());
  ASSERT_FALSE(s.bytes.empty());
  TempDir dir;
  const std::string path = dir.File("damaged.rec");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = Damage(s, c);
    ASSERT_NE(damaged, s.bytes);
    if (c.refused == Refused::kByChecks) {
      EXPECT_FALSE(ChecksPass(s, damaged, CheckedFor(s, c.op)));
    }
    ASSERT_TRUE(WriteFileBytes(path, damaged));
    std::remove((path + "-lock").c_str());
    const ChildEnd end = RunInChild([&] { return MakeChange(path, s, c.op); }, kChildTimeoutMs);
    EXPECT_TRUE(end.exited_with(c.status)) << end.ToString();
    std::string after;
    ASSERT_TRUE(ReadFileBytes(path, &after));
    EXPECT_EQ(PagesChanged(s, damaged, after), "");
  }
}

// Lookups on a damaged index. LMDB's search trusts the keys of the pages it
// goes through: a header that holds another page's bytes, or a separator
// that no longer parts the keys of the children beside it, sends it to a
// place where the key is not, and the lookup misses without an error. A
// miss checks the way it took (page_check.h): each case must answer 2,
// never 4, for every record the sound file holds.
enum class IndexDamage {
  kLeafOtherPageNumber,  // the leaf the target's id is in
  kSeparatorRaised,      // the separator of that leaf, above all its keys
  kSeparatorLowered,     // below all keys of the leaf before it
  kChildRedirected,      // the branch names the leaf before it for it
  kMiddlePastPage,       // the leaf's middle node, which every search of it probes first
};

struct IndexCase {
  const char* name;
  IndexDamage damage;
};

// The id index's branch node for the leaf that holds the target's entry
// (whose value is the target's position).
uint16_t TargetIdChild(const Sample& s) {
  const std::string& b = s.bytes;
  const uint64_t root = s.roots[kIds];
  for (uint16_t i = 0; i < KeysOf(b, root); ++i) {
    const uint64_t leaf = ChildOf(b, NodeAt(b, root, i));
    for (uint16_t n = 0; n < KeysOf(b, leaf); ++n) {
      const size_t node = NodeAt(b, leaf, n);
      if (b.compare(node + 8 + Get16(b, node + 6), 4, PositionKey(s.target)) == 0) return i;
    }
  }
  return 0;
}

std::string DamageIndex(const Sample& s, IndexDamage damage) {
  std::string b = s.bytes;
  const uint64_t root = s.roots[kIds];
  const uint16_t child = TargetIdChild(s);
  const size_t separator = NodeAt(b, root, child);
  const uint64_t leaf = ChildOf(b, separator);
  switch (damage) {
    case IndexDamage::kLeafOtherPageNumber:
      Put<uint64_t>(&b, PageStart(leaf), leaf + 1);
      break;
    case IndexDamage::kSeparatorRaised:
    case IndexDamage::kSeparatorLowered: {
      const char fill = damage == IndexDamage::kSeparatorRaised ? '\xFF' : '\0';
      for (size_t at = 0; at < Get16(b, separator + 6); ++at) b[separator + 8 + at] = fill;
      break;
    }
    case IndexDamage::kMiddlePastPage:
      Put<uint16_t>(&b, PointerAt(leaf, static_cast<uint16_t>((KeysOf(b, leaf) - 1) / 2)),
                    kPage - 4);
      break;
    case IndexDamage::kChildRedirected: {
      const uint64_t before = ChildOf(b, NodeAt(b, root, static_cast<uint16_t>(child - 1)));
      Put<uint32_t>(&b, separator, static_cast<uint32_t>(before));
      Put<uint16_t>(&b, separator + 4, static_cast<uint16_t>(before >> 32));
      break;
    }
  }
  return b;
}

// Every id's lookup on the file at `path`, in a child: its status by id.
std::vector<int16_t> LookUpAll(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const ChildEnd end = RunInChild(
      [&] {
        OpenFile file;
        std::vector<int16_t> statuses(kRecordCount + 1, file.Open(path));
        for (int32_t id = 1; statuses[0] == RM_OK && id <= kRecordCount; ++id) {
          TestRecord record{};
          statuses[static_cast<size_t>(id)] = file.GetById(id, &record);
        }
        file.Close();
        const size_t bytes = statuses.size() * sizeof statuses[0];
        return write(fds[1], statuses.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 1;
      },
      kChildTimeoutMs);
  close(fds[1]);
  std::vector<int16_t> statuses(kRecordCount + 1);
  const size_t bytes = statuses.size() * sizeof statuses[0];
  const bool read_all = read(fds[0], statuses.data(), bytes) == static_cast<ssize_t>(bytes);
  close(fds[0]);
  if (!end.exited_with(0) || !read_all) return {};
  return statuses;
}

const IndexCase kIndexCases[] = {
    {"LeafOtherPageNumber", IndexDamage::kLeafOtherPageNumber},
    {"SeparatorRaised", IndexDamage::kSeparatorRaised},
    {"SeparatorLowered", IndexDamage::kSeparatorLowered},
    {"ChildRedirected", IndexDamage::kChildRedirected},
    {"MiddlePastPage", IndexDamage::kMiddlePastPage},
};

TEST_P(PageCheckTest, LookupsOnADamagedIndexNeverMissARecord) {
  const Sample& s = SampleFor(GetParam());
  ASSERT_NE(s.roots[kIds], lmdb::kNoPage);
  ASSERT_FALSE(IsLeaf(s.bytes, s.roots[kIds])) << "the id index has a branch page";
  ASSERT_GT(TargetIdChild(s), 0) << "the target's id leaf has a leaf before it";
  TempDir dir;
  const std::string path = dir.File("index.rec");
  ASSERT_TRUE(WriteFileBytes(path, s.bytes));
  const std::vector<int16_t> sound = LookUpAll(path);
  ASSERT_EQ(sound.size(), size_t{kRecordCount} + 1);
  ASSERT_EQ(sound[0], RM_OK);
  // Deleted ids miss on the sound file with 4, not 2.
  for (int32_t id = 5; id <= kRecordCount; id += 10)
    EXPECT_EQ(sound[static_cast<size_t>(id)], RM_KEY_NOT_FOUND) << id;
  for (const IndexCase& c : kIndexCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(path, DamageIndex(s, c.damage)));
    std::remove((path + "-lock").c_str());
    const std::vector<int16_t> damaged = LookUpAll(path);
    ASSERT_EQ(damaged.size(), sound.size());
    int refused = 0;
    for (size_t id = 1; id < sound.size(); ++id) {
      if (sound[id] != RM_OK) continue;
      refused += damaged[id] == RM_IO_ERROR;
      EXPECT_TRUE(damaged[id] == RM_OK || damaged[id] == RM_IO_ERROR) << id << ": " << damaged[id];
    }
    EXPECT_GT(refused, 0);
  }
}

// The same for an index of one leaf, the root itself (every lookup of the
// file goes through it), whose lower bound is odd: LMDB counts a key less,
// and the last record misses.
TEST_P(PageCheckTest, LookupsOnADamagedOnlyLeafNeverMissARecord) {
  TempDir dir;
  const std::string path = dir.File("small.rec");
  OpenFile file;
  ASSERT_EQ(CreateTestFile(path, GetParam()), RM_OK);
  ASSERT_EQ(file.Open(path), RM_OK);
  for (int32_t id = 1; id <= 60; ++id) {
    TestRecord record = MakeRecord(id, 1);
    ASSERT_EQ(file.Insert(&record), RM_OK);
  }
  ASSERT_EQ(file.Close(), RM_OK);
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(path, &bytes));
  MappedPages map{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() / kPage, kPage};
  uint64_t free_root = 0, roots[kTables] = {};
  ASSERT_TRUE(lmdb::FindRoots(&map, kNames, kTables, &free_root, roots));
  ASSERT_TRUE(IsLeaf(bytes, roots[kIds]));
  const size_t lower = PageStart(roots[kIds]) + offsetof(lmdb::PageHeader, lower);
  Put<uint16_t>(&bytes, lower, static_cast<uint16_t>(Get16(bytes, lower) - 1));
  ASSERT_TRUE(WriteFileBytes(path, bytes));
  std::remove((path + "-lock").c_str());
  const std::vector<int16_t> statuses = LookUpAll(path);
  ASSERT_EQ(statuses.size(), size_t{kRecordCount} + 1);
  int refused = 0;
  for (size_t id = 1; id <= 60; ++id) {
    refused += statuses[id] == RM_IO_ERROR;
    EXPECT_TRUE(statuses[id] == RM_OK || statuses[id] == RM_IO_ERROR) << id << ": " << statuses[id];
  }
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(MapModes, PageCheckTest, testing::Values(0, RM_FILE_NOSYNC),
                         CommitModeName);

}  // namespace
}  // namespace recfile::reliability
