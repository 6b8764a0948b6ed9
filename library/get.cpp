// get.cpp - stepping along the current key number.
#include "dbfile.h"
#include "rmcall.h"

// Each runs the plain operation cycle: refuse silently when the object is
// unusable or the file is taken to be empty, save the call block, call,
// report.

int Databasefile::GetFirst() {
  if (ALLCHLOR == 0 || hasRecords == 0) return 0;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_GET_FIRST;
  rmsyscall();
  return error("get.cpp", __LINE__);
}

int Databasefile::GetLast() {
  if (ALLCHLOR == 0 || hasRecords == 0) return 0;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_GET_LAST;
  rmsyscall();
  return error("get.cpp", __LINE__);
}

int Databasefile::GetNext() {
  if (ALLCHLOR == 0 || hasRecords == 0) return 0;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_GET_NEXT;
  rmsyscall();
  return error("get.cpp", __LINE__);
}

int Databasefile::GetPrevious() {
  if (ALLCHLOR == 0 || hasRecords == 0) return 0;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_GET_PREVIOUS;
  rmsyscall();
  return error("get.cpp", __LINE__);
}

int Databasefile::operator++() { return GetNext(); }

int Databasefile::operator--() { return GetPrevious(); }
