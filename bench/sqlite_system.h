// sqlite_system.h - SQLite used as an expert would for this job: typed
// columns, the same three indexes, prepared statements kept and reused, WAL,
// autocommit (one transaction per statement).
#ifndef RECFILE_BENCH_SQLITE_SYSTEM_H
#define RECFILE_BENCH_SQLITE_SYSTEM_H

#include <memory>

#include "system.h"

namespace bench {

std::unique_ptr<System> MakeSqliteSystem();

}  // namespace bench

#endif  // RECFILE_BENCH_SQLITE_SYSTEM_H
