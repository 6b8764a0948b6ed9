// crc32c.h - the CRC-32C (Castagnoli) checksum that guards stored records
// and the records of the commit log.
//
// Uses the processor's crc32 instruction where it has one (it runs on every
// record read), else a table.
#ifndef RECFILE_RECORDMANAGER_CRC32C_H
#define RECFILE_RECORDMANAGER_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace recfile {

// Extends `crc` (0 to start) over n bytes at p.
uint32_t Crc32c(uint32_t crc, const uint8_t* p, size_t n);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_CRC32C_H
