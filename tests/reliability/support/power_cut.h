// power_cut.h - the disk a power cut leaves, replayed from the trace the
// power-cut preload recorded under a writer (power_cut_trace.h says what is
// recorded, why, and the rules of the disk that this model follows).
//
// The model keeps, per file, its flushed bytes, and, in the order they were
// made, every change not yet flushed: each write split into pages, each
// change of a file's size, each change of the folder's names. A flush moves
// the changes it covers into the flushed state. At any point of the replay
// WriteState writes out one state a power cut there could leave.
#ifndef RECFILE_TESTS_RELIABILITY_POWER_CUT_H
#define RECFILE_TESTS_RELIABILITY_POWER_CUT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "power_cut_trace.h"

namespace recfile::reliability {

struct TraceEvent {
  uint32_t kind = 0;  // PowerCutEventKind
  uint32_t file = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string payload;
};

// Reads the trace at `path` into *events. False, with *error, when it
// cannot be read or ends inside an event.
bool ReadTrace(const std::string& path, std::vector<TraceEvent>* events, std::string* error);

class DiskModel {
 public:
  // Replays one event (a PC_MARK changes nothing).
  void Apply(const TraceEvent& event);

  // What a cut now could lose: the pages written and not flushed, and the
  // changes of sizes and names not flushed.
  size_t unflushed_pages() const { return unflushed_pages_; }
  size_t unflushed_metadata() const { return pending_.size() - unflushed_pages_; }
  // The unflushed pages of the file `name` names now (none when no file).
  size_t UnflushedPagesOf(const std::string& name) const;

  // Writes into the empty folder `into` the files a power cut now would
  // leave when the unflushed pages `landed(i)` names (i counting from 0 in
  // the order written) reached the disk, and the first `metadata` of the
  // unflushed changes of sizes and names. False when a file cannot be
  // written.
  bool WriteState(const std::string& into, const std::function<bool(size_t)>& landed,
                  size_t metadata) const;

 private:
  struct Change {
    uint32_t kind = 0;  // PC_WRITE (one page or less), PC_SIZE, PC_NAME, PC_RENAME,
                        // PC_LINK, PC_UNLINK
    uint32_t file = 0;
    uint64_t offset = 0;  // PC_WRITE
    uint64_t length = 0;  // PC_SIZE
    std::string bytes;    // PC_WRITE's bytes; a name, or two NUL-separated
  };
  using Names = std::map<std::string, uint32_t>;

  static void ApplyToFile(const Change& change, std::string* file);
  static void ApplyToNames(const Change& change, Names* names);
  // Moves the unflushed changes `covered` picks into the flushed state.
  void Flush(const std::function<bool(const Change&)>& covered);

  std::map<uint32_t, std::string> files_;  // flushed bytes by file number
  Names names_;                            // flushed names
  std::vector<Change> pending_;            // unflushed, in the order made
  size_t unflushed_pages_ = 0;
};

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_POWER_CUT_H
