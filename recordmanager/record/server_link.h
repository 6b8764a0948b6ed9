// server_link.h - a small local file that stands for a server file, so that
// an application opening a fixed path can be pointed at a server without a
// change to its code.
//
// A link is a text file of two lines:
//
//   recfile-link 1
//   pg:customers
//
// the first the magic kServerLinkMagic, the second the name of a server
// file ("pg:NAME", "postgresql://...?file=NAME" or "postgres://...?file=
// NAME"), with or without a final line end. Every call of the record layer
// that takes a file name (open, create, check, compact, the description)
// follows a link at that name to the server file; nothing local is
// created beside it, no lock file either.
//
// Telling a link from a local record file costs one stat(): only a regular
// file of fewer than kServerLinkLookLimit bytes is read, and then only its
// first kServerLinkMaxBytes + 1 bytes. A record file is never that small
// (its storage starts with two pages of 4096 bytes), and a small file that
// does not start with "recfile-link " is left to the local engine, which
// answers for it as before (RM_NOT_A_RECORD_FILE).
//
// A link whose first line starts "recfile-link " is refused with
// RM_INVALID_FILENAME, with a reason (ServerLink::refusal), when it:
//   - is longer than kServerLinkMaxBytes, or of another version than 1;
//   - names something other than a server file: a local path (a link to
//     a link among them) or a "mem:" name;
//   - holds a name that does not end within RM_KEYBUF_SIZE, more than one
//     name, or a control character;
//   - names a password: "user:password@" in a URI, or a "password=" or
//     "sslpassword=" parameter. A link sits in the application's folder,
//     where anyone who reads the application may read it; credentials come
//     through libpq's own conventions (PGPASSFILE, the service file).
#ifndef RECFILE_RECORD_SERVER_LINK_H
#define RECFILE_RECORD_SERVER_LINK_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine.h"

namespace recfile {

// The first line of every link, without its line end.
constexpr char kServerLinkMagic[] = "recfile-link 1";
// The longest link file that is followed.
constexpr size_t kServerLinkMaxBytes = 512;
// Files this long or longer are never read to see whether they are links.
constexpr int64_t kServerLinkLookLimit = 4096;

// What a look at a local path found.
struct ServerLink {
  bool is_link = false;           // the file starts "recfile-link "
  std::string target;             // the server file's name, when it may be followed
  const char* refusal = nullptr;  // why not, when it may not: a phrase that
                                  // follows "the link", e.g. "holds a password ..."
};

// Looks at `path`. Answers RM_OK with link->is_link false for anything
// that is not a link (no such file, unreadable, not a regular file, too
// long, other content: what the local engine then answers is its own),
// RM_OK with the target for a link that may be followed, and
// RM_INVALID_FILENAME with link->refusal for one that may not.
int16_t ReadServerLink(const std::string& path, ServerLink* link);

// nullptr when a link may name `target`; otherwise why not, as above.
const char* ServerLinkRefusal(const std::string& target);

// Makes `path` a link to `target`, atomically: written under a temporary
// name beside it, flushed, then moved into place, so that a reader sees
// the old link or the new one, never part of one. Answers RM_OK;
// RM_INVALID_FILENAME with *refusal set for a target a link may not name
// (nothing is written), or for a path too long for the file system;
// RM_FILE_EXISTS when something other than a link is at `path` (it is left
// as it was); RM_ACCESS_DENIED, RM_FILE_NOT_FOUND (no such folder),
// RM_DISK_FULL or RM_CREATE_IO_ERROR when the file system refused.
int16_t WriteServerLink(const std::string& path, const std::string& target, const char** refusal);

// The engine and engine name for a file name a caller gave: EngineFor's
// (engines.h), after following a server link at `name`. Answers RM_OK, or
// RM_INVALID_FILENAME for a link that may not be followed.
int16_t EngineForFile(const std::string& name, Engine** engine, std::string* engine_name);

}  // namespace recfile

#endif  // RECFILE_RECORD_SERVER_LINK_H
