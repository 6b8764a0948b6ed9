// session.cpp - opening and closing, and what every get shares.
#include "session.h"

#include <cstring>

#include "key_codec.h"
#include "out_of_memory.h"
#include "server_link.h"
#include "transaction.h"

namespace recfile {

namespace {

// Opens a record file as a session and holds the steps its operations share. Open has the engine
// hand the stored definition to a callback, which fills in the definition and key shapes that
// later calls rely on. A get then passes CheckGetArguments, finds its record, and ends in Deliver,
// which copies it out and moves the currency through MakeCurrent. Insert, update and delete go
// through Write, which picks between the thread's transaction and a change of its own.
bool ValidMode(int16_t mode) {
  return mode == RM_MODE_NORMAL || mode == RM_MODE_ACCELERATED || mode == RM_MODE_READONLY ||
         mode == RM_MODE_EXCLUSIVE;
}

OpenMode EngineMode(int16_t mode) {
  if (mode == RM_MODE_READONLY) return OpenMode::kReadOnly;
  if (mode == RM_MODE_EXCLUSIVE) return OpenMode::kExclusive;
  // Normal and accelerated both end here, so the engine is not told which of the two was asked
  // for.
  return OpenMode::kShared;
}

constexpr size_t kValueReserve = kMaxEncodedKey;

}  // namespace

uint64_t RegisterSession(Session* session);
void ForgetSession(Session* session);

Session::Session(bool read_only) : read_only_(read_only) {
  serial_ = RegisterSession(this);
  currency_.value.reserve(kValueReserve);
  probe_.reserve(kValueReserve);
  for (std::string& v : values_) v.reserve(kValueReserve);
}

Session::~Session() {
  // Must come before stored_ is reset: ReleaseLocksOf calls ReleaseLocks, which uses stored_, on
  // sessions still registered, and holds the registry's mutex meanwhile, so this waits for it to
  // finish.
  ForgetSession(this);
  stored_.reset();  // its record locks go with it
}

int16_t Session::Open(const std::string& name, int16_t mode, std::unique_ptr<Session>* out) {
  if (!ValidMode(mode)) return RM_INVALID_OPERATION;
  std::unique_ptr<Session> session(new Session(mode == RM_MODE_READONLY));
  Session* s = session.get();
  auto shape_of = [s](const std::string& stored, FileShape* shape) -> int16_t {
    FileDefinition def;
    if (!FileDefinition::Deserialize(stored, &def)) return RM_NOT_A_RECORD_FILE;
    s->def_ = std::move(def);
    *shape = ShapeFor(s->def_, &s->keys_);
    return RM_OK;
  };
  std::string engine_name;
  int16_t status = EngineForFile(name, &s->engine_, &engine_name);
  if (status != RM_OK) return status;
  status = s->engine_->Open(engine_name, EngineMode(mode), shape_of, &s->stored_);
  // The half-built session is destroyed on this return and *out keeps what it held.
  if (status != RM_OK) return status;
  *out = std::move(session);
  return RM_OK;
}

int16_t Session::Close() { return stored_->Close(); }

int16_t Session::Write(ChangeKind kind, FunctionRef<int16_t(Change&)> change) {
  if (!InThreadTransaction())
    return UnlessOutOfMemory([&] { return stored_->Write(kind, change); });
  // Out of memory (RM_DISK_FULL) before the change joined the transaction
  // aborts it too, as every refusal for room does.
  const int16_t status = UnlessOutOfMemory([&] {
    Transaction* txn = nullptr;
    const int16_t joined = ThreadTransactionFor(*engine_, &txn);
    // When joining fails, the change never runs and the join's status is the answer.
    return joined == RM_OK ? stored_->WriteIn(*txn, kind, change) : joined;
  });
  // A deadlock has aborted the transaction by its definition; a storage
  // failure may have left it half-written, so it goes the same way.
  if (status == RM_DEADLOCK || status == RM_IO_ERROR || status == RM_DISK_FULL ||
      status == RM_TRANSACTION_LOG_ERROR) {
    // Any other failing status leaves the transaction open, so the caller can go on with it.
    AbortAfterFailure();
  }
  return status;
}

int16_t Session::CheckGetArguments(const uint8_t* data, const int16_t* length, const uint8_t* key,
                                   int16_t key_number) const {
  if (data == nullptr || length == nullptr || key == nullptr) return RM_DATABUFFER_LENGTH;
  if (!ValidKey(key_number)) return RM_INVALID_KEY_NUMBER;
  // A longer buffer passes: with 100-byte records, 120 is accepted and Deliver then sets the
  // length to 100.
  if (*length < def_.record_length) return RM_DATABUFFER_LENGTH;
  return RM_OK;
}

void Session::Deliver(const Found& found, int16_t key_number, uint8_t* data, int16_t* length,
                      uint8_t* key) {
  std::memcpy(data, found.record, def_.record_length);
  *length = static_cast<int16_t>(def_.record_length);
  ExtractKey(def_, key_number, found.record, key);
  MakeCurrent(key_number, found.position, found.version, found.value, found.sequence);
}

void Session::MakeCurrent(int16_t key_number, uint32_t position, uint64_t version, Bytes value,
                          uint64_t sequence) {
  currency_.has_record = true;
  currency_.has_place = true;
  currency_.key_number = key_number;
  currency_.position = position;
  currency_.version = version;
  // Copied, because the bytes belong to the read's snapshot or to values_, which the next write
  // overwrites.
  currency_.value.assign(reinterpret_cast<const char*>(value.data), value.size);
  currency_.sequence = sequence;
}

}  // namespace recfile
