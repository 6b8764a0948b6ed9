// contract_support.cpp - the shared shape, records and fixture of the
// engine contract tests.
#include "contract_support.h"

#include <sstream>

namespace recfile {

namespace {

// Fills from the last byte back, so 0x0102 becomes 00 00 01 02 and comparing bytes gives the same
// order as comparing numbers.
void PutBigEndian(uint32_t v, uint8_t* out) {
  for (int i = 3; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

class CopyEncoder final : public KeyEncoder {
 public:
  // Appends to *out without clearing it, so the caller passes an empty string to get one key's
  // value alone. The key number must be below kKeys.
  void Encode(size_t key, const uint8_t* record, std::string* out) const override {
    static constexpr size_t kOffset[kKeys] = {0, 4, 8};
    static constexpr size_t kLength[kKeys] = {4, 4, 1};
    out->append(reinterpret_cast<const char*>(record + kOffset[key]), kLength[key]);
  }
};

std::string Hex(Bytes b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size; ++i) {
    out += kDigits[b.data[i] >> 4];
    out += kDigits[b.data[i] & 15];
  }
  return out;
}

void Describe(const Found& f, std::ostream& out) {
  out << " @" << f.position << " v" << f.version << " s" << f.sequence << " " << Hex(f.value) << " "
      << Hex(Bytes{f.record, kRecordLength}) << "\n";
}

}  // namespace

Rec MakeRec(uint32_t k0, uint32_t k1, uint8_t k2, uint8_t payload) {
  Rec rec{};
  PutBigEndian(k0, &rec[0]);
  PutBigEndian(k1, &rec[4]);
  rec[8] = k2;
  // The sum wraps at 256: a payload of 250 puts 3 in byte 9 (250 + 9 - 256). Two records with
  // equal keys but different payloads therefore differ in each byte from 9 on.
  for (size_t i = 9; i < kRecordLength; ++i) rec[i] = static_cast<uint8_t>(payload + i);
  return rec;
}

// Each entry of bytes refers to the string beside it in text, so the Values object has to stay
// alive and unchanged while an engine reads them.
Values::Values(const Rec& rec) {
  for (size_t k = 0; k < kKeys; ++k) {
    TestShape().encoder->Encode(k, rec.data(), &text[k]);
    bytes[k] = BytesOf(text[k]);
  }
}

// The encoder is static because the shape keeps a pointer to it. Both are built on the first call
// and then shared by the tests.
const FileShape& TestShape() {
  static const CopyEncoder encoder;
  static const FileShape shape = [] {
    FileShape s;
    s.record_length = kRecordLength;
    s.keys = kKeys;
    s.key[0] = KeyShape{true, true};
    s.key[1] = KeyShape{false, true};
    s.key[2] = KeyShape{false, false};
    s.encoder = &encoder;
    return s;
  }();
  return shape;
}

const std::string& TestDefinition() {
  // The length counts 8 letters, the NUL and 10 letters. Without it the string would end at the
  // NUL and hold only "contract".
  static const std::string definition("contract\0definition", 19);
  return definition;
}

std::string EngineTestName(const ::testing::TestParamInfo<EngineUnderTest>& param) {
  return param.param.name;
}

std::string Text(Bytes b) {
  return b.size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.data), b.size);
}

void StorageContract::SetUp() {
  engine_ = GetParam().engine();
  name_ = GetParam().new_name();
  ASSERT_EQ(engine_->Create(name_, TestDefinition(), TestShape(), false), RM_OK);
  ASSERT_EQ(OpenTest(*engine_, name_, OpenMode::kShared, &file_), RM_OK);
}

// file_ is still null when SetUp stopped before or during the open, and then there is nothing to
// close.
void StorageContract::TearDown() {
  if (file_) {
    EXPECT_EQ(file_->Close(), RM_OK);
  }
}

// The engine writes to locals that start at 0, so callers may leave out either result. A null file
// means file_.
int16_t StorageContract::Insert(const Rec& rec, uint32_t* position, uint64_t* version,
                                StoredFile* file) {
  Values values(rec);
  uint32_t p = 0;
  uint64_t v = 0;
  const int16_t status = (file ? file : file_.get())->Write(ChangeKind::kMayGrow, [&](Change& c) {
    return c.Insert(rec.data(), values.bytes.data(), &p, &v);
  });
  if (position) *position = p;
  if (version) *version = v;
  return status;
}

int16_t StorageContract::Replace(uint32_t position, uint64_t version, const Rec& rec,
                                 uint64_t* new_version, uint32_t* changed_keys) {
  Values values(rec);
  uint64_t v = 0;
  uint32_t changed = 0;
  const int16_t status = file_->Write(ChangeKind::kMayGrow, [&](Change& c) {
    return c.Replace(position, version, rec.data(), values.bytes.data(), &v, &changed);
  });
  if (new_version) *new_version = v;
  if (changed_keys) *changed_keys = changed;
  return status;
}

int16_t StorageContract::Remove(uint32_t position, uint64_t version) {
  return file_->Write(ChangeKind::kFrees, [&](Change& c) { return c.Remove(position, version); });
}

std::string StorageContract::Contents(StoredFile& file) {
  std::ostringstream out;
  RecordView* view = nullptr;
  EXPECT_EQ(file.BeginRead(&view), RM_OK);
  if (view == nullptr) return "no view";
  Found f;
  out << "positions:\n";
  // Each call passes the last position seen and gets the next one above it. Starting from 0
  // reaches the first record.
  for (uint32_t at = 0; view->ReadNext(at, 0, &f) == RM_OK; at = f.position) Describe(f, out);
  for (size_t k = 0; k < kKeys; ++k) {
    out << "key " << k << ":\n";
    // Steps by value and sequence together, so records that share a key value are listed one by
    // one; a step by value alone would skip the rest of them.
    for (int16_t s = view->Find(k, Seek::kFirst, Bytes{}, 0, &f); s == RM_OK;) {
      Describe(f, out);
      // What Found points to may go with the next call: keep the place.
      const std::string value = Text(f.value);
      s = view->Find(k, Seek::kAfter, BytesOf(value), f.sequence, &f);
    }
  }
  FileStats stats;
  EXPECT_EQ(view->Stats(&stats), RM_OK);
  out << "records " << stats.records;
  for (size_t k = 0; k < kKeys; ++k) out << " distinct " << stats.distinct[k];
  std::string description;
  EXPECT_EQ(view->Description(&description), RM_OK);
  out << "\ndescription " << description << "\n";
  file.EndRead();
  return out.str();
}

int16_t OpenTest(Engine& engine, const std::string& name, OpenMode mode,
                 std::unique_ptr<StoredFile>* out, std::string* definition) {
  // The engine calls this during the open with the definition it stored. The shape does not depend
  // on that text, which is only copied out for tests that compare it.
  auto shape_of = [definition](const std::string& stored, FileShape* shape) -> int16_t {
    if (definition != nullptr) *definition = stored;
    *shape = TestShape();
    return RM_OK;
  };
  return engine.Open(name, mode, shape_of, out);
}

int16_t ReadDefinition(Engine& engine, const std::string& name, std::string* definition) {
  std::unique_ptr<StoredFile> open;
  return OpenTest(engine, name, OpenMode::kReadOnly, &open, definition);
}

}  // namespace recfile
