// server_link.cpp - reading, checking and writing server links.
#include "server_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "engines.h"
#include "env.h"
#include "rmcall.h"
#include "sync_folder.h"

namespace recfile {

namespace {

// Any version's first line starts so; only version 1 is followed.
constexpr char kLinkPrefix[] = "recfile-link ";
constexpr size_t kLinkPrefixLength = sizeof kLinkPrefix - 1;

// The reasons spell the limits out.
static_assert(kServerLinkMaxBytes == 512 && RM_KEYBUF_SIZE == 256, "reasons name the limits");
constexpr char kTooLong[] = "is longer than 512 bytes, which no link is";
constexpr char kOtherVersion[] =
    "is of a version this recfile does not read (its first line must be \"recfile-link 1\")";
constexpr char kNameTooLong[] = "holds a name that does not end within 256 bytes";
constexpr char kNotOneName[] = "holds more than one name, or a control character";
constexpr char kNotServer[] =
    "names no server file (a link holds pg:NAME, postgresql://...?file=NAME or "
    "postgres://...?file=NAME, never a local path, another link or a mem: name)";
constexpr char kPassword[] =
    "names a password (give it through PGPASSFILE or the service file, never in a link)";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URI parameter's key as libpq reads it: %XX decoded. Case is folded
// too, so that no spelling of a password key gets through.
std::string KeyOf(const std::string& part) {
  const std::string raw = part.substr(0, part.find('='));
  std::string key;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    const bool escape =
        c == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0;
    if (escape) {
      c = static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]));
      i += 2;
    }
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// Whether a URI carries a password: "user:password@" before the host
// (libpq takes credentials from an '@' ahead of the first '/'), or a
// password parameter.
bool NamesPassword(const std::string& uri) {
  const size_t start = uri.find("://") + 3;
  const std::string authority = uri.substr(start, uri.find('/', start) - start);
  const size_t at = authority.find('@');
  if (at != std::string::npos && authority.find(':') < at) return true;
  const size_t query = uri.find('?');
  if (query == std::string::npos) return false;
  size_t from = query + 1;
  while (from <= uri.size()) {
    size_t end = uri.find('&', from);
    if (end == std::string::npos) end = uri.size();
    const std::string key = KeyOf(uri.substr(from, end - from));
    if (key == "password" || key == "sslpassword") return true;
    from = end + 1;
  }
  return false;
}

int16_t Refuse(ServerLink* link, const char* why) {
  link->target.clear();
  link->refusal = why;
  return RM_INVALID_FILENAME;
}

// What the bytes at the start of a file say; `text` holds at most
// kServerLinkMaxBytes + 1 of them.
int16_t ParseServerLink(const std::string& text, ServerLink* link) {
  if (!StartsWith(text, kLinkPrefix)) return RM_OK;
  link->is_link = true;
  if (text.size() > kServerLinkMaxBytes) return Refuse(link, kTooLong);
  const size_t line_end = text.find('\n');
  if (text.compare(0, line_end, kServerLinkMagic) != 0) return Refuse(link, kOtherVersion);
  std::string target = line_end == std::string::npos ? std::string() : text.substr(line_end + 1);
  if (!target.empty() && target.back() == '\n') target.pop_back();
  if (const char* why = ServerLinkRefusal(target)) return Refuse(link, why);
  link->target = target;
  return RM_OK;
}

// Up to `size` bytes from the start of `fd`.
size_t ReadUpTo(int fd, char* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = Env::Default().Read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

int16_t WriteErrorStatus(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return RM_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return RM_FILE_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
      return RM_DISK_FULL;
    case ENAMETOOLONG:
    case ELOOP:
      return RM_INVALID_FILENAME;
    case EEXIST:
      return RM_FILE_EXISTS;
    default:
      return RM_CREATE_IO_ERROR;
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = Env::Default().Write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A new file beside `path` holding `text`, flushed; its name in *temporary.
// Opened with 0666 so that the umask gives it the mode any new file gets:
// a link holds no secret, and everyone who runs the application reads it.
int16_t WriteTemporary(const std::string& path, const std::string& text, std::string* temporary) {
  static std::atomic<unsigned> serial{0};
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    *temporary = path + ".link-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    fd = Env::Default().Open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return WriteErrorStatus(errno);
  }
  if (fd < 0) return RM_CREATE_IO_ERROR;
  const bool written = WriteAll(fd, text) && Env::Default().Fsync(fd) == 0;
  const int err = errno;
  if (Env::Default().Close(fd) != 0 || !written) {
    Env::Default().Unlink(temporary->c_str());
    return written ? RM_CREATE_IO_ERROR : WriteErrorStatus(err);
  }
  return RM_OK;
}

// Moves the written link into place: onto nothing with link(), which
// fails rather than replace a file made meanwhile; onto an old link with
// rename(). A file system without hard links gets rename() either way.
int16_t MoveIntoPlace(const std::string& temporary, const std::string& path, bool replace) {
  if (!replace) {
    if (Env::Default().Link(temporary.c_str(), path.c_str()) == 0) {
      Env::Default().Unlink(temporary.c_str());
      return RM_OK;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV) {
      const int err = errno;
      Env::Default().Unlink(temporary.c_str());
      return WriteErrorStatus(err);
    }
  }
  if (Env::Default().Rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    Env::Default().Unlink(temporary.c_str());
    return WriteErrorStatus(err);
  }
  return RM_OK;
}

}  // namespace

const char* ServerLinkRefusal(const std::string& target) {
  if (target.size() >= RM_KEYBUF_SIZE) return kNameTooLong;
  for (const char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return kNotOneName;
  }
  if (!IsServerName(target)) return kNotServer;
  if (!StartsWith(target, "pg:") && NamesPassword(target)) return kPassword;
  return nullptr;
}

int16_t ReadServerLink(const std::string& path, ServerLink* link) {
  *link = ServerLink{};
  struct stat st;
  if (Env::Default().Stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return RM_OK;
  if (st.st_size < static_cast<off_t>(kLinkPrefixLength) || st.st_size >= kServerLinkLookLimit) {
    return RM_OK;
  }
  // Non-blocking, in case something other than the file just seen is
  // there now: a FIFO would hold the open up.
  const int fd = Env::Default().Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return RM_OK;
  char bytes[kServerLinkMaxBytes + 1];
  const bool regular = Env::Default().Fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const size_t got = regular ? ReadUpTo(fd, bytes, sizeof bytes) : 0;
  Env::Default().Close(fd);
  return ParseServerLink(std::string(bytes, got), link);
}

int16_t WriteServerLink(const std::string& path, const std::string& target, const char** refusal) {
  if (const char* why = ServerLinkRefusal(target)) {
    if (refusal != nullptr) *refusal = why;
    return RM_INVALID_FILENAME;
  }
  // Any link may be replaced, one refused among them; nothing else is.
  ServerLink old;
  ReadServerLink(path, &old);
  struct stat st;
  const bool exists = Env::Default().Lstat(path.c_str(), &st) == 0;
  if (exists && !old.is_link) return RM_FILE_EXISTS;
  std::string temporary;
  const int16_t written =
      WriteTemporary(path, std::string(kServerLinkMagic) + "\n" + target + "\n", &temporary);
  if (written != RM_OK) return written;
  const int16_t moved = MoveIntoPlace(temporary, path, exists);
  if (moved == RM_OK) (void)SyncFolderOf(path);
  return moved;
}

int16_t EngineForFile(const std::string& name, Engine** engine, std::string* engine_name) {
  // A server or memory name is never a link: nothing local is looked at.
  if (IsServerName(name) || StartsWith(name, "mem:")) {
    *engine = &EngineFor(name, engine_name);
    return RM_OK;
  }
  ServerLink link;
  const int16_t status = ReadServerLink(name, &link);
  if (status != RM_OK) return status;
  *engine = &EngineFor(link.is_link ? link.target : name, engine_name);
  return RM_OK;
}

}  // namespace recfile
