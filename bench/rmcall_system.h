// rmcall_system.h - recfile through RMCALL directly, making the same record
// manager calls the Databasefile class makes for each operation but without
// the class around them: the difference to the class system is the class's
// own cost, the difference to raw LMDB the record manager's.
#ifndef RECFILE_BENCH_RMCALL_SYSTEM_H
#define RECFILE_BENCH_RMCALL_SYSTEM_H

#include <cstdint>
#include <memory>
#include <string>

#include "system.h"

namespace bench {

std::unique_ptr<System> MakeRmcallSystem();

// Creates the customer record file at `path` with RMCALL's create call:
// Number (4-byte integer, unique in the benchmark layout), Name and SurName
// (30-byte zstrings with duplicates), all modifiable. Answers the status.
int CreateCustomerFile(const std::string& path, Layout layout, Durability d);

// The record file flags that give tier d, or -1 when the engine has none.
int FileFlagsFor(Durability d);

}  // namespace bench

#endif  // RECFILE_BENCH_RMCALL_SYSTEM_H
