// file_info.cpp - statistics plus the stored description.
#include "file_info.h"

#include "failure.h"
#include "rmadmin.h"

namespace recfile::tools {
namespace {

// The named fields of the stored description, if it has usable ones.
std::vector<FieldDescription> StoredFields(const std::string& path, uint16_t record_length) {
  char* stored_text = nullptr;
  size_t stored_length = 0;
  const int status = rm_read_description(path.c_str(), &stored_text, &stored_length);
  if (status != RM_OK) {
    Warn(path + ": cannot read the stored description: " + StatusText(status));
    return {};
  }
  // Copied with its length, so the library's buffer can be freed at once and no return below has
  // to release it.
  const std::string text(stored_text, stored_length);
  rm_description_free(stored_text);
  // A file without a description is ordinary, so this case alone gives no warning.
  if (text.empty()) return {};
  Description stored;
  const Outcome parsed = ParseDescription(text, &stored);
  if (!parsed.ok()) {
    Warn(path + ": the stored description is not usable: " + parsed.message());
    return {};
  }
  // Fields are checked against the record length they were written for.
  if (stored.record_length != record_length) {
    // A field at offset 90 can fit a 100-byte record but lies outside an 80-byte one, and
    // DecodeField takes no record size that would let it notice.
    Warn(path + ": the stored description is for " + std::to_string(stored.record_length) +
         "-byte records, the file has " + std::to_string(record_length));
    return {};
  }
  return stored.fields;
}

}  // namespace

Outcome OpenWithInfo(const std::string& path, int16_t mode, UtilityFile* file, FileInfo* out) {
  const Outcome folder = NotAFolder(path);
  if (!folder.ok()) return folder;
  int status = file->Open(path, mode);
  if (status != RM_OK) return OpenFailure(path, status);
  Outcome layout = Outcome::Ok();
  // Two results come back: status for the call itself, layout for whether its bytes could be read
  // as a layout. Both must be good before out->stats is used.
  status = file->Statistics(&out->stats, &layout);
  if (status != RM_OK) {
    return Outcome::Error("cannot read the statistics of " + path + ": " + StatusText(status));
  }
  if (!layout.ok()) return Outcome::Error(path + ": " + layout.message());
  out->description = out->stats.layout;
  // Has to follow the copy above, which supplies the record length that the stored fields must
  // match.
  out->description.fields = StoredFields(path, out->description.record_length);
  return Outcome::Ok();
}

}  // namespace recfile::tools
