// rmadmin.cpp - the whole-file services of rmadmin.h: checks the names and
// buffers a C caller passes, hands the work to the record layer's admin
// services and copies their answers into memory the caller frees.
//
// No exception crosses this C entry: anything thrown (allocation failure)
// answers RM_IO_ERROR.
#include "rmadmin.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "admin.h"
#include "rmcall.h"
#include "server_link.h"
#include "shown_name.h"

namespace recfile {
namespace {

// A file name: not null, not empty, NUL-terminated within the key buffer
// like the names RMCALL takes.
bool NameFrom(const char* text, std::string* name) {
  if (text == nullptr) return false;
  const size_t length = strnlen(text, RM_KEYBUF_SIZE);
  if (length == 0 || length == RM_KEYBUF_SIZE) return false;
  name->assign(text, length);
  return true;
}

// A malloc'ed, NUL-terminated copy of `bytes`; null when memory ran out.
char* CopyOut(const std::string& bytes) {
  char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  return out;
}

// Lists the first problems in *out; those past the bound, or that no
// memory could be found for, are only counted, so a report never claims
// fewer problems than were found.
void FillReport(const CheckReport& found, rm_check_report* out) {
  out->consistent = found.consistent ? 1 : 0;
  out->records = found.records;
  const size_t listed =
      found.problems.size() < RM_CHECK_MAX_PROBLEMS ? found.problems.size() : RM_CHECK_MAX_PROBLEMS;
  if (listed > 0) {
    out->problems = static_cast<char**>(std::calloc(listed, sizeof(char*)));
  }
  for (size_t i = 0; out->problems != nullptr && i < listed; ++i) {
    char* line = CopyOut(found.problems[i]);
    if (line == nullptr) break;
    out->problems[out->problem_count++] = line;
  }
  out->problems_left_out = found.problems.size() - out->problem_count;
  // A report that lists problems is never consistent, whatever the count.
  if (!found.problems.empty()) out->consistent = 0;
}

int16_t CheckCall(const char* name, rm_check_report* report) {
  if (report == nullptr) return RM_INVALID_OPERATION;
  *report = rm_check_report{};
  std::string path;
  if (!NameFrom(name, &path)) return RM_INVALID_FILENAME;
  CheckReport found;
  const int16_t status = CheckFile(path, &found);
  if (status != RM_OK) return status;
  FillReport(found, report);
  return RM_OK;
}

int16_t CompactCall(const char* source, const char* destination) {
  std::string from, to;
  if (!NameFrom(source, &from) || !NameFrom(destination, &to)) return RM_INVALID_FILENAME;
  return CompactFile(from, to);
}

int16_t CopyCall(const char* source, const char* destination, unsigned flags,
                 rm_copy_report* report) {
  if (report != nullptr) *report = rm_copy_report{};
  std::string from, to;
  if (!NameFrom(source, &from) || !NameFrom(destination, &to)) return RM_INVALID_FILENAME;
  if ((flags & ~(RM_COPY_REPLACE | RM_COPY_SALVAGE)) != 0) return RM_INVALID_OPERATION;
  CopyOptions options;
  options.replace = (flags & RM_COPY_REPLACE) != 0;
  options.salvage = (flags & RM_COPY_SALVAGE) != 0;
  CopyReport copied;
  const int16_t status = CopyFile(from, to, options, &copied);
  if (status == RM_OK && report != nullptr) {
    report->records = copied.records;
    report->skipped = copied.skipped;
    report->complete = copied.complete ? 1 : 0;
  }
  return status;
}

int16_t WriteDescriptionCall(const char* name, const char* text, size_t length) {
  std::string path;
  if (!NameFrom(name, &path)) return RM_INVALID_FILENAME;
  if (text == nullptr && length != 0) return RM_DATABUFFER_LENGTH;
  return WriteDescription(path, length == 0 ? std::string() : std::string(text, length));
}

int16_t ReadDescriptionCall(const char* name, char** text, size_t* length) {
  if (text == nullptr || length == nullptr) return RM_DATABUFFER_LENGTH;
  *text = nullptr;
  *length = 0;
  std::string path;
  if (!NameFrom(name, &path)) return RM_INVALID_FILENAME;
  std::string stored;
  const int16_t status = ReadDescription(path, &stored);
  if (status != RM_OK) return status;
  char* out = CopyOut(stored);
  if (out == nullptr) return RM_IO_ERROR;
  *text = out;
  *length = stored.size();
  return RM_OK;
}

int16_t WriteLinkCall(const char* name, const char* target, const char** refusal) {
  if (refusal != nullptr) *refusal = nullptr;
  std::string path;
  if (!NameFrom(name, &path) || target == nullptr) return RM_INVALID_FILENAME;
  // A target past RM_KEYBUF_SIZE is refused for its length, not read on.
  return WriteServerLink(path, std::string(target, strnlen(target, RM_KEYBUF_SIZE)), refusal);
}

int16_t ReadLinkCall(const char* name, char* target, size_t size, const char** refusal) {
  if (refusal != nullptr) *refusal = nullptr;
  if (target == nullptr || size < RM_KEYBUF_SIZE) return RM_DATABUFFER_LENGTH;
  target[0] = '\0';
  std::string path;
  if (!NameFrom(name, &path)) return RM_INVALID_FILENAME;
  ServerLink link;
  const int16_t status = ReadServerLink(path, &link);
  if (refusal != nullptr) *refusal = link.refusal;
  // A followed target ends within RM_KEYBUF_SIZE, which `size` holds.
  std::memcpy(target, link.target.c_str(), link.target.size() + 1);
  return status;
}

int16_t GrantCall(const char* name, const char* role, int access) {
  std::string path;
  if (!NameFrom(name, &path)) return RM_INVALID_FILENAME;
  if (role == nullptr || *role == '\0') return RM_INVALID_OPERATION;
  // The server cuts longer names short, which could name another role.
  constexpr size_t kMaxRole = 63;
  if (strnlen(role, kMaxRole + 1) > kMaxRole) return RM_INVALID_OWNER;
  FileAccess level;
  switch (access) {
    case RM_ACCESS_NONE:
      level = FileAccess::kNone;
      break;
    case RM_ACCESS_READ:
      level = FileAccess::kRead;
      break;
    case RM_ACCESS_WRITE:
      level = FileAccess::kWrite;
      break;
    default:
      return RM_INVALID_OPERATION;
  }
  return GrantFile(path, role, level);
}

}  // namespace
}  // namespace recfile

extern "C" {

int rm_check_file(const char* name, rm_check_report* report) {
  try {
    return recfile::CheckCall(name, report);
  } catch (const std::bad_alloc&) {  // out of memory answers as a full disk
    rm_check_report_free(report);
    return RM_DISK_FULL;
  } catch (...) {
    rm_check_report_free(report);
    return RM_IO_ERROR;
  }
}

void rm_check_report_free(rm_check_report* report) {
  if (report == nullptr) return;
  for (size_t i = 0; report->problems != nullptr && i < report->problem_count; ++i) {
    std::free(report->problems[i]);
  }
  std::free(static_cast<void*>(report->problems));
  *report = rm_check_report{};
}

int rm_compact_file(const char* source, const char* destination) {
  try {
    return recfile::CompactCall(source, destination);
  } catch (const std::bad_alloc&) {  // out of memory answers as a full disk
    return RM_DISK_FULL;
  } catch (...) {
    return RM_IO_ERROR;
  }
}

int rm_copy_file(const char* source, const char* destination, unsigned flags,
                 rm_copy_report* report) {
  try {
    return recfile::CopyCall(source, destination, flags, report);
  } catch (const std::bad_alloc&) {  // out of memory answers as a full disk
    if (report != nullptr) *report = rm_copy_report{};
    return RM_DISK_FULL;
  } catch (...) {
    if (report != nullptr) *report = rm_copy_report{};
    return RM_IO_ERROR;
  }
}

int rm_write_description(const char* name, const char* text, size_t length) {
  try {
    return recfile::WriteDescriptionCall(name, text, length);
  } catch (const std::bad_alloc&) {  // out of memory answers as a full disk
    return RM_DISK_FULL;
  } catch (...) {
    return RM_IO_ERROR;
  }
}

int rm_read_description(const char* name, char** text, size_t* length) {
  try {
    return recfile::ReadDescriptionCall(name, text, length);
  } catch (const std::bad_alloc&) {  // out of memory answers as a full disk
    return RM_DISK_FULL;
  } catch (...) {
    return RM_IO_ERROR;
  }
}

void rm_description_free(char* text) { std::free(text); }

int rm_write_link(const char* path, const char* target, const char** refusal) {
  try {
    return recfile::WriteLinkCall(path, target, refusal);
  } catch (const std::bad_alloc&) {  // out of memory answers as a full disk
    return RM_DISK_FULL;
  } catch (...) {
    return RM_IO_ERROR;
  }
}

int rm_read_link(const char* path, char* target, size_t size, const char** refusal) {
  try {
    return recfile::ReadLinkCall(path, target, size, refusal);
  } catch (const std::bad_alloc&) {  // out of memory answers as a full disk
    return RM_DISK_FULL;
  } catch (...) {
    return RM_IO_ERROR;
  }
}

int rm_grant_file(const char* name, const char* role, int access) {
  try {
    return recfile::GrantCall(name, role, access);
  } catch (const std::bad_alloc&) {  // out of memory answers as a full disk
    return RM_DISK_FULL;
  } catch (...) {
    return RM_IO_ERROR;
  }
}

size_t rm_shown_name(const char* name, char* shown, size_t size) {
  try {
    const std::string text =
        recfile::ShownName(name != nullptr ? std::string(name) : std::string());
    if (shown != nullptr && size > 0) {
      const size_t kept = text.size() < size ? text.size() : size - 1;
      std::memcpy(shown, text.data(), kept);
      shown[kept] = '\0';
    }
    return text.size();
  } catch (...) {
    // Out of memory: show nothing rather than the name.
    if (shown != nullptr && size > 0) shown[0] = '\0';
    return 0;
  }
}

}  // extern "C"
