// modify.cpp - insertion, update and deletion.
#include "dbfile.h"
#include "rmcall.h"

int Databasefile::Insert() {
  if (ALLCHLOR == 0) return 0;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_INSERT;
  rmsyscall();
  int answer = error("modify.cpp", __LINE__);
  if (answer == 1) hasRecords = 1;
  return answer;
}

int Databasefile::Update() {
  if (ALLCHLOR == 0 || hasRecords == 0) return 0;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_UPDATE;
  rmsyscall();
  return error("modify.cpp", __LINE__);
}

int Databasefile::Delete() {
  if (ALLCHLOR == 0 || hasRecords == 0) return 0;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_DELETE;
  rmsyscall();
  int answer = error("modify.cpp", __LINE__);
  // Keep hasRecords true to the file, whether or not this deletion
  // succeeded; the count stays 0 when the statistics call is refused or
  // fails, which then also clears the flag.
  int32_t records = 0;
  RecCount(&records);
  if (records == 0) hasRecords = 0;
  return answer;
}

int Databasefile::DeleteAll() {
  if (ALLCHLOR == 0) return 0;
  int32_t records = 0;
  if (hasRecords == 0) return 0;
  // The count is read before every deletion, so the loop ends as soon as
  // the file is empty. A failing statistics call leaves the previous count.
  for (;;) {
    RecCount(&records);
    if (records == 0) return 1;
    if (GetFirst() == 0) return 0;
    if (Delete() == 0) return 0;
  }
}

namespace {

// Deletes every record that a search from the value keeps finding; each
// pass searches again, so deletions never leave the walk on a stale record.
template <typename Value>
int DeleteWhere(Databasefile& db, const char* op, Value value) {
  if (db.ALLCHLOR == 0 || db.hasRecords == 0) return 0;
  for (;;) {
    if (db.Find(op, value) == 0) return 1;
    if (db.Delete() == 0) return 0;
  }
}

}  // namespace

int Databasefile::Deletewhere(const char* op, const char* value) {
  return DeleteWhere(*this, op, value);
}
int Databasefile::Deletewhere(const char* op, int32_t value) {
  return DeleteWhere(*this, op, value);
}
int Databasefile::Deletewhere(const char* op, int16_t value) {
  return DeleteWhere(*this, op, value);
}
int Databasefile::Deletewhere(const char* op, double value) {
  return DeleteWhere(*this, op, value);
}
