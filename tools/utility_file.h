// utility_file.h - one open record file for the utility: the position block
// and the buffers RMCALL needs, closed when the object goes.
#ifndef RECFILE_TOOLS_UTILITY_FILE_H
#define RECFILE_TOOLS_UTILITY_FILE_H

#include <cstdint>
#include <string>

#include "layout_codec.h"
#include "outcome.h"
#include "rmcall.h"

namespace recfile::tools {

// Whether a name fits the key buffer with its terminating NUL.
bool FileNameFits(const std::string& path);

class UtilityFile {
 public:
  UtilityFile() = default;
  ~UtilityFile();
  UtilityFile(const UtilityFile&) = delete;
  UtilityFile& operator=(const UtilityFile&) = delete;

  // Opens `path` in `mode` (RM_MODE_*). Answers the RM status.
  int Open(const std::string& path, int16_t mode);

  // The file's statistics. Answers the RM status; RM_OK with a fault in
  // *layout when the statistics could not be read.
  int Statistics(FileStatistics* out, Outcome* layout);

  // Steps along key `key`; the record lands in record() (record_length()
  // bytes). Answers the RM status: RM_END_OF_FILE past the last record.
  int First(int16_t key) { return Get(RM_OP_GET_FIRST, key); }
  int Next(int16_t key) { return Get(RM_OP_GET_NEXT, key); }
  const uint8_t* record() const { return data_; }

  // Inserts `bytes` (the record length); the new record becomes current.
  int Insert(const std::string& bytes);
  // The current record's position, and deleting it.
  int Position(int32_t* position);
  int DeleteCurrent() { return Call(RM_OP_DELETE, 0); }
  // Deletes the record at `position`.
  int DeleteAt(int32_t position);

 private:
  int Call(int16_t op, int16_t key);
  int Get(int16_t op, int16_t key);

  bool open_ = false;
  uint8_t position_block_[RM_POSBLOCK_SIZE] = {};
  uint8_t data_[RM_MAX_RECORD] = {};
  int16_t data_length_ = 0;
  uint8_t key_[RM_KEYBUF_SIZE] = {};
};

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_UTILITY_FILE_H
