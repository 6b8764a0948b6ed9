// The logged writer: commits random changes to a plain LMDB file through
// the one-flush commit (logged_env.h) in a few opens, under the power-cut
// preload, telling on kCrashPipeFd about each commit before it begins and
// once it is acknowledged, and about each close, so that the marks in the
// trace say what each simulated cut must have kept. The second open ends
// without a close, as if killed, and the third recovers.
//
// Marks, one write(2) each: "B" then the commit's changes, one a line ("P
// key value" or "D key"); "A" once it is acknowledged; "C" after a close;
// "R" before the open that recovers after the kill, "O" once it is open.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crash_protocol.h"
#include "drivers.h"
#include "logged_env.h"
#include "random.h"
#include "rmcall.h"

namespace recfile::reliability {

namespace {

using lmdb::LoggedEnv;

bool Mark(const std::string& text) {
  return ::write(kCrashPipeFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

LoggedEnv::Fault FaultNamed(const std::string& name) {
  if (name == "ack-before-flush") return LoggedEnv::Fault::kAckBeforeFlush;
  if (name == "no-pin") return LoggedEnv::Fault::kNoPin;
  return LoggedEnv::Fault::kNone;
}

}  // namespace

int RunLoggedWriter(const std::string& path, const std::string& fault, uint32_t seed, int opens,
                    int commits) {
  Random random(seed);
  for (int round = 0; round < opens; ++round) {
    LoggedEnv env;
    const bool recovers = round == 2 && fault != "no-pin";
    if (recovers && !Mark("R\n")) return 5;
    // A small log, so that the writer checkpoints every few commits and
    // later commits reuse the pages earlier checkpoints freed.
    int16_t status = env.Open(path, FaultNamed(fault), 20000);
    if (status != RM_OK) {
      fprintf(stderr, "logged-writer: open answered %d\n", status);
      return 4;
    }
    if (recovers && !Mark("O\n")) return 5;
    for (int i = 0; i < commits; ++i) {
      std::vector<LoggedEnv::Change> changes(1 + random() % 4);
      std::string mark = "B\n";
      for (LoggedEnv::Change& change : changes) {
        change.key = "key" + std::to_string(random() % 60);
        change.put = random() % 5 != 0;
        if (change.put) {
          // Values from a few bytes to most of a page: splits, merges and
          // pages freed and reused.
          change.value = std::to_string(round) + "." + std::to_string(i) + "." +
                         std::string(random() % 1500, static_cast<char>('a' + random() % 26));
          mark += "P " + change.key + " " + change.value + "\n";
        } else {
          mark += "D " + change.key + "\n";
        }
      }
      if (!Mark(mark)) return 5;
      status = env.Commit(changes);
      if (status != RM_OK) {
        fprintf(stderr, "logged-writer: commit answered %d\n", status);
        return 4;
      }
      if (!Mark("A\n")) return 5;
    }
    // The second open ends as a killed process would, so that the next
    // one recovers, and the cuts fall inside a recovery too. Not without
    // the pin: the pages of the checkpoint are then written over in the
    // page cache already, and that recovery fails without any cut.
    if (round == 1 && fault != "no-pin") {
      env.Drop();
      continue;
    }
    status = env.Close();
    if (status != RM_OK) {
      fprintf(stderr, "logged-writer: close answered %d\n", status);
      return 4;
    }
    if (!Mark("C\n")) return 5;
  }
  return 0;
}

}  // namespace recfile::reliability
