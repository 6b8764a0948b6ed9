// drivers.h - the work the reliability tests run in processes of their own.
// Each answers the process's exit code: 0 when it ran as intended.
#ifndef RECFILE_TESTS_RELIABILITY_DRIVERS_H
#define RECFILE_TESTS_RELIABILITY_DRIVERS_H

#include <cstdint>
#include <string>

namespace recfile::reliability {

// Applies random inserts, updates and deletes to `path` for ever, telling
// the parent about each on kCrashPipeFd, until it is killed.
int RunCrashWriter(const std::string& path, uint32_t seed);

// Makes the test file `path` with `file_flags`, then opens it `opens` times
// and makes `changes` random changes in each, telling the parent on
// kCrashPipeFd about every change and after the make and every close
// (kClosed).
int RunPowerCutWriter(const std::string& path, int16_t file_flags, uint32_t seed, int opens,
                      int changes);

// Opens the plain LMDB file `path` through the one-flush commit
// (logged_env.h, with the fault named `fault`: "ack-before-flush",
// "no-pin", or none) `opens` times and commits `commits` random changes in
// each, marking on kCrashPipeFd each commit's changes before it begins,
// its acknowledgement and each close (logged_writer.cpp).
int RunLoggedWriter(const std::string& path, const std::string& fault, uint32_t seed, int opens,
                    int commits);

// Runs `ops` mixed operations on `path` as writer `slot` of several, and
// writes its WriterReport to `report_path`.
int RunConcurrentWriter(const std::string& path, int slot, int64_t ops, uint32_t seed,
                        const std::string& report_path);

// Walks `path` on random keys until `stop_path` exists, then writes its
// WriterReport (walks, errors) to `report_path`.
int RunReader(const std::string& path, const std::string& stop_path, uint32_t seed,
              const std::string& report_path);

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_DRIVERS_H
