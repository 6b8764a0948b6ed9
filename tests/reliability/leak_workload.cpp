// leak_workload - a short run through every kind of call, successful and
// failing, on the record manager and the class library, for the leak
// checkers: LeakSanitizer in the sanitizer build, valgrind in the plain one.
// Exits 0 when every call answered as expected; the checker decides the rest.
#include <cstdio>
#include <cstring>
#include <map>

#include "admin.h"
#include "dbfile.h"
#include "sample_file.h"
#include "temp_dir.h"
#include "test_records.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "leak_workload: %s\n", what);
    ++failures;
  }
}

void RecordManagerCalls(const TempDir& dir) {
  const std::string path = dir.File("work.rec");
  std::map<int32_t, TestRecord> live;
  Expect(BuildSampleFile(path, 300, &live) == RM_OK, "build the sample file");
  Expect(WalkFile(path).clean(), "walk the sample file");
  Expect(WalkFile(path, RM_MODE_READONLY).clean(), "walk it read-only");

  OpenFile first, second;
  Expect(first.Open(path) == RM_OK && second.Open(path) == RM_OK, "open twice");
  TestRecord record{};
  Expect(first.GetById(3, &record) == RM_OK, "get equal");
  Expect(second.GetById(3, &record) == RM_OK, "get equal on the second open");
  record.version += 1;
  Expect(second.Update(&record) == RM_OK, "update");
  Expect(first.Update(&record) == RM_CONFLICT, "update of a record changed by another");
  TestRecord duplicate = MakeRecord(1, 1);
  Expect(first.Insert(&duplicate) == RM_DUPLICATE_KEY, "insert of a duplicate");
  Expect(first.Step(99, kKeyId, &record) == RM_INVALID_OPERATION, "unknown operation");
  Expect(first.Step(RM_OP_GET_FIRST, 7, &record) == RM_INVALID_KEY_NUMBER, "bad key number");
  short length = -1;
  Expect(first.Raw(RM_OP_GET_FIRST, &record, &length, nullptr, 0) != RM_OK, "null key buffer");
  Expect(first.GetDirect(999999, kKeyId, &record) == RM_INVALID_RECORD_ADDRESS, "bad position");
  CheckReport report;
  Expect(CheckFile(path, &report) == RM_OK && report.consistent, "check");
  Expect(CompactFile(path, dir.File("compact.rec")) == RM_OK, "compact");
  Expect(first.Close() == RM_OK && second.Close() == RM_OK, "close both");
  Expect(first.Close() == RM_FILE_NOT_OPEN, "close twice");

  OpenFile refused;
  Expect(refused.Open(dir.File("missing.rec")) == RM_FILE_NOT_FOUND, "open a missing file");
  Expect(refused.Open(dir.path()) == RM_NOT_A_RECORD_FILE, "open a directory");
}

void ClassLibraryCalls(const TempDir& dir) {
  const std::string path = dir.File("work.rec");
  {
    Databasefile db(path.c_str(), 0, kKeyName);
    Expect(db.GetFirst() == 1 && db.GetNext() == 1, "step");
    Expect(db.Find(">=", "n1") == 1, "find");
    int32_t records = 0;
    Expect(db.RecCount(&records) == 1 && records > 0, "count");
    Expect(db.SetIndex(kKeyId) == 1, "switch key");
    Expect(db.Deletewhere("<=", int32_t{20}) == 1, "delete where");
    Expect(db.Find("!", int32_t{1}) == 0, "bad operator");  // reported; object unusable
  }
  Databasefile missing(dir.File("missing.rec").c_str(), 0, 0);
  Expect(missing.GetFirst() == 0, "refused object");
  std::string long_name(300, 'x');
  Databasefile too_long(long_name.c_str(), 0, 0);
  Expect(too_long.Insert() == 0, "refused name");
}

}  // namespace
}  // namespace recfile::reliability

int main() {
  // The class library reports on standard output; the checkers report on
  // standard error, which stays readable.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 2;
  {
    recfile::reliability::TempDir dir;
    recfile::reliability::RecordManagerCalls(dir);
    recfile::reliability::ClassLibraryCalls(dir);
  }
  return recfile::reliability::failures == 0 ? 0 : 1;
}
