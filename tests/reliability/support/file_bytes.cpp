/*
 * Moves whole files between disk and one string, in binary mode so that no byte is translated on
 * the way.
 */
#include "file_bytes.h"

#include <fstream>
#include <iterator>

namespace recfile::reliability {

bool ReadFileBytes(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a write that fails late shows in fail() too.
  out.close();
  return !out.fail();
}

}  // namespace recfile::reliability
