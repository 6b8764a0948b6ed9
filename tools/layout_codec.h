// layout_codec.h - a Description in the engine's create layout, and the
// statistics layout read back into a Description with the file's counts.
#ifndef RECFILE_TOOLS_LAYOUT_CODEC_H
#define RECFILE_TOOLS_LAYOUT_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "description.h"
#include "outcome.h"

namespace recfile::tools {

// The create layout for `description`: the header, then one entry per
// segment, with the segmented bit on every segment but a key's last. Its
// size is the data length to pass to the create call. The fields are not
// part of it.
std::vector<uint8_t> BuildCreateLayout(const Description& description);

struct FileStatistics {
  Description layout;  // record length, page size, flags and keys; no fields
  int32_t records = 0;
  int16_t unused_pages = 0;
  std::vector<int32_t> distinct_values;  // one per key
};

// Reads `length` bytes of statistics (as the statistics call left them) into
// *out. Fails when the bytes are too few for the keys they announce, or a key
// runs past the last segment; never reads past bytes[length - 1].
Outcome ParseStatistics(const uint8_t* bytes, size_t length, FileStatistics* out);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_LAYOUT_CODEC_H
