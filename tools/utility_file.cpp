// utility_file.cpp - RMCALL for the utility.
#include "utility_file.h"

#include <cstring>

#include "layout_bytes.h"

namespace recfile::tools {

// Carries out file operations through RMCALL, with one position block, data buffer, length and key
// buffer shared by all calls of an object. Open comes first; later calls work on the file it
// opened. Since data_ serves both input and output, what record() shows lasts only until another
// call reuses the buffer.
bool FileNameFits(const std::string& path) {
  return path.size() < RM_KEYBUF_SIZE && path.find('\0') == std::string::npos;
}

UtilityFile::~UtilityFile() {
  if (open_) Call(RM_OP_CLOSE, 0);
}

int UtilityFile::Call(int16_t op, int16_t key) {
  return RMCALL(op, position_block_, data_, &data_length_, key_, key);
}

int UtilityFile::Open(const std::string& path, int16_t mode) {
  if (!FileNameFits(path)) return RM_INVALID_FILENAME;
  // Clearing the whole buffer supplies the terminating NUL and removes the rest of a longer
  // earlier name.
  std::memset(key_, 0, sizeof key_);
  std::memcpy(key_, path.data(), path.size());
  data_length_ = 0;
  const int status = Call(RM_OP_OPEN, mode);
  // The destructor closes only what was opened with RM_OK.
  open_ = status == RM_OK;
  return status;
}

int UtilityFile::Statistics(FileStatistics* out, Outcome* layout) {
  data_length_ = static_cast<int16_t>(kLayoutMaxSize);
  const int status = Call(RM_OP_STAT, 0);
  if (status == RM_OK) {
    *layout = ParseStatistics(data_, static_cast<size_t>(data_length_), out);
  }
  return status;
}

int UtilityFile::Get(int16_t op, int16_t key) {
  data_length_ = static_cast<int16_t>(sizeof data_);
  return Call(op, key);
}

int UtilityFile::Insert(const std::string& bytes) {
  if (bytes.size() > sizeof data_) return RM_DATABUFFER_LENGTH;
  std::memcpy(data_, bytes.data(), bytes.size());
  data_length_ = static_cast<int16_t>(bytes.size());
  return Call(RM_OP_INSERT, 0);
}

int UtilityFile::Position(int32_t* position) {
  data_length_ = static_cast<int16_t>(sizeof data_);
  const int status = Call(RM_OP_GET_POSITION, 0);
  // The position arrives in data_, over the record read before.
  if (status == RM_OK) *position = GetLe32(data_);
  return status;
}

// Deletes in two steps: the direct get takes the position from the start of data_ and makes that
// record current, then the delete removes it. If the get fails, nothing is deleted.
int UtilityFile::DeleteAt(int32_t position) {
  PutLe32(data_, position);
  data_length_ = static_cast<int16_t>(sizeof data_);
  const int status = Call(RM_OP_GET_DIRECT, 0);
  if (status != RM_OK) return status;
  return Call(RM_OP_DELETE, 0);
}

}  // namespace recfile::tools
