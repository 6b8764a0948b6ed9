// transaction.cpp - beginning, ending and aborting the calling thread's
// transaction.
#include "dbfile.h"
#include "rmcall.h"

// Each runs the plain operation cycle; none needs records. The record
// manager reads no buffer of these calls.

int Databasefile::BeginTransaction() {
  if (ALLCHLOR == 0) return 0;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_BEGIN_TRANSACTION;
  rmsyscall();
  return error("transaction.cpp", __LINE__);
}

int Databasefile::EndTransaction() {
  if (ALLCHLOR == 0) return 0;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_END_TRANSACTION;
  rmsyscall();
  return error("transaction.cpp", __LINE__);
}

int Databasefile::AbortTransaction() {
  if (ALLCHLOR == 0) return 0;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_ABORT_TRANSACTION;
  rmsyscall();
  return error("transaction.cpp", __LINE__);
}
