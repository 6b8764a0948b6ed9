// admin.h - whole-file services for the recfile utility: consistency check,
// compaction and the application description stored inside a file.
// Each answers an RM_* status (rmcall.h); RM_OK on success.
#ifndef RECFILE_RECORD_ADMIN_H
#define RECFILE_RECORD_ADMIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "copy_across.h"  // CopyOptions, CopyReport
#include "engine.h"       // CheckReport

namespace recfile {

// Verifies every index against the records: every record indexed exactly once
// on every key, in order, record and distinct counts right, checksums good.
// Answers RM_OK when the file could be examined (then see report->consistent),
// else the status that kept it from being opened (e.g. RM_NOT_A_RECORD_FILE).
int16_t CheckFile(const std::string& path, CheckReport* report);

// The check examines the file in a child process, which it stops after a
// time that grows with the file's size (damaged pages can keep the storage
// library busy for ever); the file is then reported not consistent. Tests
// may set that time in seconds (0: the default).
void SetExaminationLimitForTesting(int64_t seconds);
// The time the check of `path` is given, in seconds.
int64_t ExaminationLimitSeconds(const std::string& path);

// Writes a compacted copy of `source` to `destination`, which must not exist.
// The two may be on different engines (a local file and a server's): the
// copy is then made record by record (copy_across.h).
int16_t CompactFile(const std::string& source, const std::string& destination);

// Copies `source` to `destination` record by record, as CopyAcross does
// (copy_across.h): with options.salvage, every record that can be read,
// leaving out damaged ones. *report says how many were copied and skipped.
int16_t CopyFile(const std::string& source, const std::string& destination,
                 const CopyOptions& options, CopyReport* report);

// Stores an application's description text (JSON) inside the file, replacing
// any earlier one, or reads it back (empty when none was stored).
int16_t WriteDescription(const std::string& path, const std::string& text);
int16_t ReadDescription(const std::string& path, std::string* text);

// Gives `role` exactly `access` to the file `path` names (after its
// server link, if it is one): Engine::Grant.
int16_t GrantFile(const std::string& path, const std::string& role, FileAccess access);

}  // namespace recfile

#endif  // RECFILE_RECORD_ADMIN_H
