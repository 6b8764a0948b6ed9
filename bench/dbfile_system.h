// dbfile_system.h - recfile through the Databasefile class, as an
// application uses it: one object on the file, the record written and read
// in the object's data buffer, SetIndex to change between the Number and
// SurName key paths, the comparison operators for searches and runs, and
// the class's own DeleteAll, Deletewhere and demonstration steps.
#ifndef RECFILE_BENCH_DBFILE_SYSTEM_H
#define RECFILE_BENCH_DBFILE_SYSTEM_H

#include <memory>

#include "system.h"

namespace bench {

std::unique_ptr<System> MakeDbfileSystem();

}  // namespace bench

#endif  // RECFILE_BENCH_DBFILE_SYSTEM_H
