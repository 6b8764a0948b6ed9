/*
 * Reads a recorded trace into events and replays them on a model of a disk that holds flushed
 * state and a queue of changes still at risk. Writes, sizes and names join the queue in the order
 * made; a flush event takes out the changes it covers and applies them to the flushed files and
 * names. A cut is simulated on copies of that state, so one replay can write out many states at
 * one point and then go on.
 */
#include "power_cut.h"

#include <algorithm>
#include <cstring>

#include "file_bytes.h"

namespace recfile::reliability {

bool ReadTrace(const std::string& path, std::vector<TraceEvent>* events, std::string* error) {
  std::string bytes;
  if (!ReadFileBytes(path, &bytes)) {
    *error = "cannot read the trace " + path;
    return false;
  }
  events->clear();
  size_t at = 0;
  while (at < bytes.size()) {
    PowerCutEvent header;
    // `at` never passes the size, so the subtraction cannot wrap, while at + sizeof header could
    // run past the end unnoticed.
    if (bytes.size() - at < sizeof header) {
      *error = "the trace ends inside an event";
      return false;
    }
    memcpy(&header, bytes.data() + at, sizeof header);
    at += sizeof header;
    if (bytes.size() - at < header.payload) {
      *error = "the trace ends inside an event's bytes";
      return false;
    }
    TraceEvent event;
    event.kind = header.kind;
    event.file = header.file;
    event.offset = header.offset;
    event.length = header.length;
    event.payload.assign(bytes, at, header.payload);
    at += header.payload;
    events->push_back(std::move(event));
  }
  return true;
}

void DiskModel::Apply(const TraceEvent& event) {
  switch (event.kind) {
    case PC_WRITE:
      // Page by page: the unit a cut keeps or drops.
      for (uint64_t done = 0; done < event.payload.size();) {
        const uint64_t at = event.offset + done;
        // With pages of P bytes, a write of 2P bytes at P/2 becomes three changes of P/2, P and
        // P/2 bytes, each kept or lost alone.
        const uint64_t page_end = (at / POWER_CUT_PAGE + 1) * POWER_CUT_PAGE;
        const uint64_t take = std::min<uint64_t>(page_end - at, event.payload.size() - done);
        Change change;
        change.kind = PC_WRITE;
        change.file = event.file;
        change.offset = at;
        change.bytes = event.payload.substr(done, take);
        pending_.push_back(std::move(change));
        ++unflushed_pages_;
        done += take;
      }
      break;
    case PC_SIZE:
    case PC_NAME:
    case PC_RENAME:
    case PC_LINK:
    case PC_UNLINK: {
      Change change;
      change.kind = event.kind;
      change.file = event.file;
      change.length = event.length;
      change.bytes = event.payload;
      // The number gets an empty file at once, so a name flushed before any bytes leaves an empty
      // file. emplace keeps the bytes a known number already has.
      if (event.kind == PC_NAME) files_.emplace(event.file, std::string());
      pending_.push_back(std::move(change));
      break;
    }
    case PC_SYNC:
      // The file's name is not covered: it stays pending until the folder itself is flushed.
      Flush([&](const Change& c) {
        return c.file == event.file && (c.kind == PC_WRITE || c.kind == PC_SIZE);
      });
      break;
    case PC_SYNC_RANGE: {
      const uint64_t first = event.offset / POWER_CUT_PAGE;
      // Rounded up, and exclusive below: one byte at the start of page 3 gives first 3 and last 4.
      const uint64_t last = (event.offset + event.length + POWER_CUT_PAGE - 1) / POWER_CUT_PAGE;
      Flush([&](const Change& c) {
        if (c.file != event.file) return false;
        if (c.kind == PC_SIZE) return true;  // what a reader needs to reach the range
        const uint64_t page = c.offset / POWER_CUT_PAGE;
        return c.kind == PC_WRITE && page >= first && page < last;
      });
      break;
    }
    case PC_SYNC_FOLDER:
      Flush([](const Change& c) {
        return c.kind == PC_NAME || c.kind == PC_RENAME || c.kind == PC_LINK || c.kind == PC_UNLINK;
      });
      break;
    default:
      break;
  }
}

void DiskModel::Flush(const std::function<bool(const Change&)>& covered) {
  std::vector<Change> left;
  for (Change& change : pending_) {
    if (!covered(change)) {
      // What is not covered keeps its order, on which later flushes and the page numbers of
      // WriteState depend.
      left.push_back(std::move(change));
      continue;
    }
    if (change.kind == PC_WRITE) {
      --unflushed_pages_;
      ApplyToFile(change, &files_[change.file]);
    } else if (change.kind == PC_SIZE) {
      ApplyToFile(change, &files_[change.file]);
    } else {
      ApplyToNames(change, &names_);
    }
  }
  pending_ = std::move(left);
}

void DiskModel::ApplyToFile(const Change& change, std::string* file) {
  if (change.kind == PC_SIZE) {
    file->resize(change.length, '\0');
    return;
  }
  const size_t end = change.offset + change.bytes.size();
  // A write past the end fills the gap with zeros, as a file system does for a hole.
  if (file->size() < end) file->resize(end, '\0');
  memcpy(file->data() + change.offset, change.bytes.data(), change.bytes.size());
}

void DiskModel::ApplyToNames(const Change& change, Names* names) {
  // A rename or link carries "old", a NUL and "new"; a single name has no NUL, and then substr
  // takes it whole.
  const size_t split = change.bytes.find('\0');
  const std::string first = change.bytes.substr(0, split);
  const std::string second = split == std::string::npos ? "" : change.bytes.substr(split + 1);
  switch (change.kind) {
    case PC_NAME:
      (*names)[first] = change.file;
      break;
    case PC_RENAME:
    case PC_LINK: {
      auto it = names->find(first);
      if (it == names->end()) break;  // a name made and renamed before any flush
      (*names)[second] = it->second;
      if (change.kind == PC_RENAME) names->erase(first);
      break;
    }
    case PC_UNLINK:
      names->erase(first);
      break;
    default:
      break;
  }
}

size_t DiskModel::UnflushedPagesOf(const std::string& name) const {
  // Pending names are replayed on a copy first, so a file counts under its newest name even when
  // that name is not flushed.
  Names names = names_;
  for (const Change& change : pending_) {
    if (change.kind != PC_WRITE && change.kind != PC_SIZE) ApplyToNames(change, &names);
  }
  auto it = names.find(name);
  if (it == names.end()) return 0;
  return static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(), [&](const Change& c) {
    return c.kind == PC_WRITE && c.file == it->second;
  }));
}

bool DiskModel::WriteState(const std::string& into, const std::function<bool(size_t)>& landed,
                           size_t metadata) const {
  std::map<uint32_t, std::string> files = files_;
  Names names = names_;
  // Pages and other changes are counted apart: `landed` is asked once for each pending page, in
  // order, while sizes and names land as a prefix of their own order.
  size_t page = 0, other = 0;
  for (const Change& change : pending_) {
    if (change.kind == PC_WRITE) {
      if (landed(page++)) ApplyToFile(change, &files[change.file]);
    } else if (other++ < metadata) {
      if (change.kind == PC_SIZE) {
        ApplyToFile(change, &files[change.file]);
      } else {
        ApplyToNames(change, &names);
      }
    }
  }
  // Files are written by name: bytes that no name reaches are left out, and two linked names each
  // get a copy.
  for (const auto& [name, file] : names) {
    if (!WriteFileBytes(into + "/" + name, files[file])) return false;
  }
  return true;
}

}  // namespace recfile::reliability
