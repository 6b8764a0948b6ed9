// index_damage.h - damages a record file on purpose, straight through LMDB,
// so that tests can show `recfile check` finding it.
#ifndef RECFILE_TESTS_TOOLS_INDEX_DAMAGE_H
#define RECFILE_TESTS_TOOLS_INDEX_DAMAGE_H

#include <string>
#include <vector>

// The named tables of the LMDB environment in file `path`.
std::vector<std::string> ListTables(const std::string& path, std::string* error);

// Deletes the first entry of table `table` and commits. Answers false with a
// message in *error when the file or table cannot be opened or is empty.
bool DeleteFirstEntry(const std::string& path, const std::string& table, std::string* error);

#endif  // RECFILE_TESTS_TOOLS_INDEX_DAMAGE_H
