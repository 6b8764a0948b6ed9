// transaction.h - the calling thread's transaction across calls
// (operations 19, 20 and 21).
//
// A transaction belongs to the thread that began it and covers every
// change that thread makes, through any open, until it ends. Its files
// must all be kept by one engine: the engine makes the commit all or
// nothing across them (engine.h), and no engine can promise that for
// another engine's files, so a change of a second engine's file inside a
// transaction answers RM_TRANSACTION_ERROR.
#ifndef RECFILE_RECORD_TRANSACTION_H
#define RECFILE_RECORD_TRANSACTION_H

#include <cstdint>

#include "engine.h"

namespace recfile {

// RM_TRANSACTION_ACTIVE when the thread already runs one.
int16_t BeginThreadTransaction();
// Commits; RM_NO_TRANSACTION when none runs. The transaction is over
// whatever this answers.
int16_t EndThreadTransaction();
// Drops every change; RM_NO_TRANSACTION when none runs.
int16_t AbortThreadTransaction();

// Whether the calling thread runs a transaction.
bool InThreadTransaction();

// The thread's transaction on `engine`, begun there on the first change:
// RM_TRANSACTION_ERROR when the transaction already changed another
// engine's files or `engine` keeps none. REQUIRES: InThreadTransaction().
int16_t ThreadTransactionFor(Engine& engine, Transaction** out);
// The thread's transaction on `engine` when it has changed a file of it,
// else null: reads go through it to see the transaction's own changes.
Transaction* ThreadTransactionOn(const Engine& engine);

class Session;

// Records that `session` took record locks inside the thread's
// transaction: end and abort let go of them.
void NoteLocksInTransaction(Session* session);

// Ends the thread's transaction as abort does, after a change answered a
// status that the engine says leaves the transaction unusable.
void AbortAfterFailure();

}  // namespace recfile

#endif  // RECFILE_RECORD_TRANSACTION_H
