// lmdb_storage.h - the embedded storage: one LMDB environment per file.
//
// A record file is a single LMDB data file (MDB_NOSUBDIR) with its lock
// file beside it (name + "-lock"). Nothing of LMDB is visible above this
// header and lmdb_storage.cpp: LMDB's error codes become RM_* statuses here.
#ifndef RECFILE_RECORDMANAGER_LMDB_STORAGE_H
#define RECFILE_RECORDMANAGER_LMDB_STORAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "function_ref.h"
#include "store.h"

namespace recfile {

// Checks that `path` is a sound LMDB data file (size, both meta pages, page
// count within the file) and reads the entries `keys` of table `table`
// into *values (an empty string for a missing key), without opening the
// file for use: nothing is created, not even a lock file. `sound` judges
// what was read; entries it refuses while other processes commit to the
// file are read again. Answers RM_NOT_A_RECORD_FILE for anything else
// (also when `sound` refuses the entries of a file nobody changes),
// RM_FILE_NOT_FOUND, RM_ACCESS_DENIED, RM_IO_ERROR.
int16_t PeekLmdbFile(const std::string& path, const std::string& table,
                     const std::vector<std::string>& keys,
                     FunctionRef<bool(const std::vector<std::string>&)> sound,
                     std::vector<std::string>* values);

// Opens an existing file, one that PeekLmdbFile accepted, for use. Must be
// called at most once per file per process at a time: LMDB's locks break
// when one process opens the same file twice.
int16_t OpenLmdbStorage(const std::string& path, const StorageOptions& options,
                        std::unique_ptr<Storage>* out);

// Builds a new file at `path` (an empty file made by the caller, that no
// one else knows of): creates the tables, runs `fill` in the same
// transaction, commits and flushes. Makes no lock file.
int16_t CreateLmdbFile(const std::string& path, const std::vector<std::string>& tables,
                       FunctionRef<int16_t(StorageTxn&)> fill);

// The address space first reserved for a file's map, grown when full. Tests
// make it small to exercise the growth; 0 restores the default.
void SetInitialMapSizeForTesting(size_t bytes);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_LMDB_STORAGE_H
