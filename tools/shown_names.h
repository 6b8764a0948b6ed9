// shown_names.h - file names as the utility's messages show them.
//
// A server file's name may carry its connection's password. The utility
// prints names in many messages, on stderr and stdout alike, so instead of
// each message remembering to hide it, every name that may reach a
// message is made known here once (each word of the command line, each
// server file a link names) and every text printed passes through
// ShownText, which writes each known name as rm_shown_name shows it.
#ifndef RECFILE_TOOLS_SHOWN_NAMES_H
#define RECFILE_TOOLS_SHOWN_NAMES_H

#include <string>

namespace recfile::tools {

// Makes `name` known: from now on ShownText writes it with its passwords
// as "***". A name without a password needs nothing and is not kept.
void KnowName(const std::string& name);

// `text` with every known name in it as it may be shown.
std::string ShownText(std::string text);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_SHOWN_NAMES_H
