// transaction.cpp - the calling thread's transaction.
#include "transaction.h"

#include <pthread.h>

#include <memory>
#include <utility>
#include <vector>

#include "session.h"

namespace recfile {

namespace {

struct ThreadTransaction {
  bool active = false;
  const Engine* engine = nullptr;  // the engine of its first change
  std::unique_ptr<Transaction> txn;
  // Sessions that took record locks inside it, with their serials.
  std::vector<std::pair<Session*, uint64_t>> lockers;
};

// Destroyed when the thread ends: a transaction its thread never ended is
// aborted then (the engine transaction's destructor aborts).
thread_local ThreadTransaction t_current;

// A forked child inherits the forking thread's transaction, whose engine
// state belongs to the parent (its writer locks, LMDB's transactions): the
// child forgets it without touching it.
void ForgetInChild() {
  static_cast<void>(t_current.txn.release());
  t_current = ThreadTransaction{};
}

void InstallForkHandler() {
  static const bool installed = [] {
    pthread_atfork(nullptr, nullptr, ForgetInChild);
    return true;
  }();
  static_cast<void>(installed);
}

}  // namespace

int16_t BeginThreadTransaction() {
  InstallForkHandler();
  if (t_current.active) return RM_TRANSACTION_ACTIVE;
  t_current.active = true;
  return RM_OK;
}

int16_t EndThreadTransaction() {
  if (!t_current.active) return RM_NO_TRANSACTION;
  std::unique_ptr<Transaction> txn = std::move(t_current.txn);
  const auto lockers = std::move(t_current.lockers);
  t_current = ThreadTransaction{};
  const int16_t status = txn ? txn->Commit() : RM_OK;
  Session::ReleaseLocksOf(lockers);
  return status;
}

int16_t AbortThreadTransaction() {
  if (!t_current.active) return RM_NO_TRANSACTION;
  AbortAfterFailure();
  return RM_OK;
}

bool InThreadTransaction() { return t_current.active; }

int16_t ThreadTransactionFor(Engine& engine, Transaction** out) {
  if (t_current.txn) {
    if (t_current.engine != &engine) return RM_TRANSACTION_ERROR;
    *out = t_current.txn.get();
    return RM_OK;
  }
  std::unique_ptr<Transaction> txn;
  const int16_t status = engine.BeginTransaction(&txn);
  if (status != RM_OK) return status;
  t_current.engine = &engine;
  t_current.txn = std::move(txn);
  *out = t_current.txn.get();
  return RM_OK;
}

Transaction* ThreadTransactionOn(const Engine& engine) {
  return t_current.engine == &engine ? t_current.txn.get() : nullptr;
}

void AbortAfterFailure() {
  std::unique_ptr<Transaction> txn = std::move(t_current.txn);
  const auto lockers = std::move(t_current.lockers);
  t_current = ThreadTransaction{};
  if (txn) txn->Abort();
  Session::ReleaseLocksOf(lockers);
}

void NoteLocksInTransaction(Session* session) {
  for (const auto& named : t_current.lockers) {
    if (named.first == session && named.second == session->serial()) return;
  }
  t_current.lockers.emplace_back(session, session->serial());
}

}  // namespace recfile
