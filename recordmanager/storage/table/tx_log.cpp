// tx_log.cpp - the bytes of a prepared file's log and of a coordinator's
// decisions; little-endian.
//
// A log: the id (8 bytes), F0's name (4-byte length, bytes), the writes
// (8-byte length, bytes). Decisions: per decision the id (8), the number
// of files (4), then each name (4-byte length, bytes).
#include "tx_log.h"

namespace recfile {

const char kPendingKey[] = "txpending";
const char kDecisionsKey[] = "txdecisions";

namespace {

void PutInt(std::string* out, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutText(std::string* out, const std::string& text, size_t length_bytes) {
  PutInt(out, text.size(), length_bytes);
  *out += text;
}

bool GetInt(const std::string& in, size_t* at, size_t bytes, uint64_t* v) {
  if (in.size() < *at || in.size() - *at < bytes) return false;
  *v = 0;
  for (size_t i = 0; i < bytes; ++i) *v |= uint64_t{static_cast<uint8_t>(in[*at + i])} << (8 * i);
  *at += bytes;
  return true;
}

bool GetText(const std::string& in, size_t* at, size_t length_bytes, std::string* text) {
  uint64_t n = 0;
  if (!GetInt(in, at, length_bytes, &n) || in.size() - *at < n) return false;
  text->assign(in, *at, static_cast<size_t>(n));
  *at += static_cast<size_t>(n);
  return true;
}

}  // namespace

std::string EncodePending(const TxPending& pending) {
  std::string out;
  PutInt(&out, pending.id, 8);
  PutText(&out, pending.coordinator, 4);
  PutText(&out, pending.writes, 8);
  return out;
}

bool DecodePending(const std::string& bytes, TxPending* pending) {
  size_t at = 0;
  return GetInt(bytes, &at, 8, &pending->id) && GetText(bytes, &at, 4, &pending->coordinator) &&
         GetText(bytes, &at, 8, &pending->writes) && at == bytes.size();
}

std::string EncodeDecisions(const std::vector<TxDecision>& decisions) {
  std::string out;
  for (const TxDecision& d : decisions) {
    PutInt(&out, d.id, 8);
    PutInt(&out, d.files.size(), 4);
    for (const std::string& f : d.files) PutText(&out, f, 4);
  }
  return out;
}

bool DecodeDecisions(const std::string& bytes, std::vector<TxDecision>* decisions) {
  decisions->clear();
  size_t at = 0;
  while (at < bytes.size()) {
    TxDecision d;
    uint64_t files = 0;
    if (!GetInt(bytes, &at, 8, &d.id) || !GetInt(bytes, &at, 4, &files)) return false;
    for (uint64_t i = 0; i < files; ++i) {
      std::string f;
      if (!GetText(bytes, &at, 4, &f)) return false;
      d.files.push_back(std::move(f));
    }
    decisions->push_back(std::move(d));
  }
  return true;
}

}  // namespace recfile
