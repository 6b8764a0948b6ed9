// utf8.h - whether text is well-formed UTF-8, as JSON output needs it.
#ifndef RECFILE_TOOLS_UTF8_H
#define RECFILE_TOOLS_UTF8_H

#include <string>

namespace recfile::tools {

// False for malformed sequences, overlong forms, surrogates and code points
// above U+10FFFF.
bool IsValidUtf8(const std::string& text);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_UTF8_H
