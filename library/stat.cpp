// stat.cpp - file statistics, record positions and key switching.
#include <cstring>

#include "dbfile.h"
#include "rmcall.h"

// Saves the call block, makes the statistics call and keeps the data
// buffer's first 400 bytes in `file`, whatever the call answered. The caller
// reports and restores.
int Databasefile::StatisticsCall() {
  SaveCallBlock();
  rmstr.OPCode = RM_OP_STAT;
  rmsyscall();
  memcpy(&file, rmstr.Databuffer, sizeof file);
  return rmstr.result == RM_OK ? 1 : 0;
}

int Databasefile::Stat() {
  if (ALLCHLOR == 0) return 0;
  StatisticsCall();
  int answer = error("stat.cpp", __LINE__);
  RestoreCallBlock();
  return answer;
}

int Databasefile::Reclength(int16_t* length) {
  if (ALLCHLOR == 0) return 0;
  if (StatisticsCall() == 1) *length = file.Recordlength;
  int answer = error("stat.cpp", __LINE__);
  RestoreCallBlock();
  return answer;
}

int Databasefile::RecCount(int32_t* records) {
  if (ALLCHLOR == 0) return 0;
  // Set before the copy, so the restored block keeps the full length.
  rmstr.Databufferlength = static_cast<int16_t>(sizeof rmstr.Databuffer);
  int answer = 1;
  if (StatisticsCall() == 1) {
    *records = file.Records;
  } else {
    answer = error("stat.cpp", __LINE__);
  }
  RestoreCallBlock();
  return answer;
}

int32_t Databasefile::RecCount() {
  if (ALLCHLOR == 0) return 0;
  rmstr.Databufferlength = static_cast<int16_t>(sizeof rmstr.Databuffer);
  int32_t records = 0;
  if (StatisticsCall() == 1) {
    records = file.Records;
  } else {
    records = error("stat.cpp", __LINE__);
  }
  RestoreCallBlock();
  return records;
}

int Databasefile::GetRecno(int32_t* recno) {
  if (ALLCHLOR == 0) return 0;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_GET_POSITION;
  rmsyscall();
  if (rmstr.result != RM_OK) return error("stat.cpp", __LINE__);
  memcpy(recno, rmstr.Databuffer, sizeof *recno);
  // Judge this call's status before the restore brings back the old one.
  int answer = error("stat.cpp", __LINE__);
  RestoreCallBlock();
  return answer;
}

int Databasefile::SetRecno(int32_t recno) {
  if (ALLCHLOR == 0) return 0;
  rmstr.OPCode = RM_OP_GET_DIRECT;
  memcpy(rmstr.Databuffer, &recno, sizeof recno);
  rmsyscall();
  return error("stat.cpp", __LINE__);
}

int Databasefile::SetIndex(int16_t Index) {
  if (ALLCHLOR == 0) return 0;
  if (Index == rmstr.Keynumber) return 1;
  int32_t Recordnumber = 0;
  if (GetRecno(&Recordnumber) == 0) return 0;
  rmstr.Keynumber = Index;
  return SetRecno(Recordnumber) == 1 ? 1 : 0;
}

int Databasefile::GetIndex() { return rmstr.Keynumber; }
