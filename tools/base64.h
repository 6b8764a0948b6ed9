// base64.h - standard base64 (RFC 4648, with padding) for whole records.
#ifndef RECFILE_TOOLS_BASE64_H
#define RECFILE_TOOLS_BASE64_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace recfile::tools {

std::string Base64Encode(const uint8_t* bytes, size_t length);

// Decodes `text` into *out. Answers false, leaving *out unspecified, for a
// length not a multiple of 4, a character outside the alphabet, or padding
// anywhere but at the end.
bool Base64Decode(const std::string& text, std::string* out);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_BASE64_H
