// lmdb_system.cpp - the raw LMDB baseline.
//
// Layout, as the record manager lays out a file: a records table keyed by
// position (4 bytes, big-endian), and one index table per key whose keys
// are the encoded key value plus an 8-byte sequence and whose values are
// the position. The stored record carries the sequence it has on each key,
// so that an update or delete can find its exact index entries.
//
// Expert use of LMDB: one environment, MDB_NOTLS, one read transaction
// handle reset and renewed around each get, its cursors renewed with it;
// one write transaction per change. Stepping keeps the current index key
// and seeks from it in the next transaction, as any one-call-per-record
// interface must.
//
// "LMDB writemap" is the same program opened the way the record manager
// opens an unsynced file: MDB_NOSYNC with MDB_WRITEMAP, so that a commit
// stores its pages straight into the shared map. With a writable map LMDB
// sets the file's length to the map's size, so the map starts small (at
// the file's length) and doubles when it fills, as the engine's does, and
// every resize happens under a lock on the file's first byte with the
// file's length as its least size: a process with a smaller map would
// otherwise cut off pages another process is storing into.
//
// "LMDB presized" is LMDB with a writable map as its users commonly run it:
// MDB_NOSYNC | MDB_WRITEMAP with the map set once, large, before the open
// (mdb_env_set_mapsize), so that no transaction ever meets a full map and
// the map never moves. LMDB sets the file's length to the map's size; the
// file is sparse and only the pages written take disk blocks. It is the
// anchor the unsynced tier's targets are set against.
#include "lmdb_system.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "key_encoding.h"

namespace bench {
namespace {

constexpr int kKeys = 3;
constexpr int kNumberKey = 0, kNameKey = 1, kSurnameKey = 2;
constexpr size_t kMapSize = size_t{1} << 36;  // address space only; the file grows as used
// A writable map's first size, as the engine starts it.
constexpr size_t kWritableMapStart = size_t{64} << 10;
// The presized map: room for the largest run (1e7 records) several times
// over, so that it never fills.
constexpr size_t kPresizedMap = size_t{16} << 30;

struct StoredRecord {
  Customer record;
  uint64_t sequence[kKeys];
};
static_assert(sizeof(StoredRecord) == 64 + 8 * kKeys, "no padding in a stored record");

MDB_val Val(const void* data, size_t size) { return MDB_val{size, const_cast<void*>(data)}; }

void IndexKeyOf(int key, const StoredRecord& s, IndexKey* k) {
  switch (key) {
    case kNumberKey:
      EncodeInt32(s.record.Number, k);
      break;
    case kNameKey:
      EncodeText(s.record.Name, kNameSize, k);
      break;
    default:
      EncodeText(s.record.SurName, kNameSize, k);
      break;
  }
  AppendSequence(s.sequence[key], k);
}

bool Check(int rc, const char* what) {
  if (rc == MDB_SUCCESS) return true;
  std::fprintf(stderr, "lmdb: %s: %s\n", what, mdb_strerror(rc));
  return false;
}

// The length of the file open on `fd`, 0 when it cannot be told.
size_t FileLength(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Holds an open file description lock on the first byte of `fd`'s file
// (or nothing where the file system refuses it).
class SizeLock {
 public:
  explicit SizeLock(int fd) : fd_(fd) { Set(F_WRLCK); }
  ~SizeLock() { Set(F_UNLCK); }
  SizeLock(const SizeLock&) = delete;
  SizeLock& operator=(const SizeLock&) = delete;

 private:
  void Set(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    while (::fcntl(fd_, F_OFD_SETLKW, &range) != 0 && errno == EINTR) {
    }
  }
  int fd_;
};

// How the map is sized: a read-only map at kMapSize; a writable one
// growing from the file's length as the engine grows its own; a writable
// one at kPresizedMap from the start.
enum class MapMode { kReadOnly, kGrowing, kPresized };

class LmdbSystem : public System {
 public:
  explicit LmdbSystem(MapMode mode) : mode_(mode) {}
  ~LmdbSystem() override { Close(); }

  const char* name() const override {
    switch (mode_) {
      case MapMode::kReadOnly:
        return "LMDB";
      case MapMode::kGrowing:
        return "LMDB writemap";
      case MapMode::kPresized:
        return "LMDB presized";
    }
    return "?";
  }

  // The record manager writes through the map only in the unsynced tier.
  bool Supports(Durability d) const override {
    return mode_ == MapMode::kReadOnly || d == Durability::kUnsynced;
  }

  bool Create(const std::string& path, Layout layout, Durability d) override {
    for (const std::string& f : Files(path)) std::remove(f.c_str());
    return OpenEnv(path, layout, d, MDB_CREATE);
  }

  bool Open(const std::string& path, Layout layout, Durability d) override {
    return OpenEnv(path, layout, d, 0) && LoadCounters();
  }

  void Close() override {
    if (env_ == nullptr) return;
    for (MDB_cursor*& c : read_cursor_) {
      if (c != nullptr) mdb_cursor_close(c);
      c = nullptr;
    }
    if (read_txn_ != nullptr) mdb_txn_abort(read_txn_);
    read_txn_ = nullptr;
    mdb_env_sync(env_, 1);
    mdb_env_close(env_);
    env_ = nullptr;
  }

  std::vector<std::string> Files(const std::string& path) const override {
    return {path, path + "-lock"};
  }

  // Other processes insert into the file too: the next position (and
  // sequence) is taken from the file inside each write transaction.
  void ShareWithOtherWriters() override { shared_ = true; }

  bool Insert(const Customer& c) override {
    if (!Write([&](MDB_txn* txn) { return InsertIn(txn, c); })) return false;
    ++next_position_;
    ++next_sequence_;
    return true;
  }

  bool FindNumber(int32_t number, Customer* out) override {
    IndexKey ik;
    EncodeInt32(number, &ik);
    return ReadAt(kNumberKey, ik.bytes, ik.value_size, MDB_SET_RANGE, ik.value_size, out);
  }

  bool UpdateName(int32_t number, const char* name) override {
    if (!Write([&](MDB_txn* txn) { return UpdateNameIn(txn, number, name); })) return false;
    ++next_sequence_;
    return true;
  }

  bool First(Customer* out) override { return ReadAt(kSurnameKey, nullptr, 0, MDB_FIRST, 0, out); }

  bool Next(Customer* out) override {
    if (!has_current_) return false;
    return ReadAt(kSurnameKey, current_.bytes, current_.size, MDB_NEXT, 0, out);
  }

  bool FirstEqual(const char* surname, Customer* out) override {
    IndexKey ik;
    EncodeText(surname, kNameSize, &ik);
    return ReadAt(kSurnameKey, ik.bytes, ik.value_size, MDB_SET_RANGE, ik.value_size, out);
  }

  bool NextEqual(const char* surname, Customer* out) override {
    return Next(out) && std::strncmp(out->SurName, surname, kNameSize) == 0;
  }

  bool DeleteCurrent() override {
    return has_current_ && Write([&](MDB_txn* txn) { return DeleteCurrentIn(txn); });
  }

  int64_t Count() override {
    if (!Check(mdb_txn_renew(read_txn_), "renew")) return -1;
    MDB_stat st;
    int rc = mdb_stat(read_txn_, records_, &st);
    mdb_txn_reset(read_txn_);
    return rc == MDB_SUCCESS ? static_cast<int64_t>(st.ms_entries) : -1;
  }

 private:
  bool OpenEnv(const std::string& path, Layout layout, Durability d, unsigned create) {
    Close();
    layout_ = layout;
    has_current_ = false;
    next_position_ = 1;
    next_sequence_ = 1;
    unsigned flags = MDB_NOSUBDIR | MDB_NOTLS;
    if (d == Durability::kUnsynced) flags |= MDB_NOSYNC;
    if (d == Durability::kOneFlush) flags |= MDB_NOMETASYNC;
    if (!Check(mdb_env_create(&env_), "env") || !Check(mdb_env_set_maxdbs(env_, 8), "maxdbs")) {
      return false;
    }
    if (mode_ == MapMode::kGrowing && d == Durability::kUnsynced) {
      flags |= MDB_WRITEMAP;
      if (!OpenWritableMap(path, flags)) return false;
    } else if (mode_ == MapMode::kPresized && d == Durability::kUnsynced) {
      flags |= MDB_WRITEMAP;
      if (!Check(mdb_env_set_mapsize(env_, kPresizedMap), "map") ||
          !Check(mdb_env_open(env_, path.c_str(), flags, 0644), "open")) {
        return false;
      }
    } else if (!Check(mdb_env_set_mapsize(env_, kMapSize), "map") ||
               !Check(mdb_env_open(env_, path.c_str(), flags, 0644), "open")) {
      return false;
    }
    MDB_txn* txn = nullptr;
    if (!Check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin")) return false;
    const char* names[kKeys] = {"index0", "index1", "index2"};
    bool ok = Check(mdb_dbi_open(txn, "records", create, &records_), "dbi records");
    for (int key = 0; ok && key < kKeys; ++key) {
      ok = Check(mdb_dbi_open(txn, names[key], create, &index_[key]), "dbi index");
    }
    if (!ok || !Check(mdb_txn_commit(txn), "commit")) return false;
    if (!Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_txn_), "read txn")) return false;
    for (int key = 0; key < kKeys; ++key) {
      if (!Check(mdb_cursor_open(read_txn_, index_[key], &read_cursor_[key]), "cursor"))
        return false;
    }
    mdb_txn_reset(read_txn_);
    return true;
  }

  // Opens env_ with its map at the file's length (at least
  // kWritableMapStart), under the size lock.
  bool OpenWritableMap(const std::string& path, unsigned flags) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Check(errno, "open");
    bool ok = false;
    {
      SizeLock lock(fd);
      ok = Check(mdb_env_set_mapsize(env_, std::max(kWritableMapStart, FileLength(fd))), "map") &&
           Check(mdb_env_open(env_, path.c_str(), flags, 0644), "open");
    }
    ::close(fd);
    return ok;
  }

  // A write transaction. When another process grew the file past this
  // map, the map first adopts the file's size.
  // Others may grow it again before this one begins: a few attempts.
  bool Begin(MDB_txn** txn) {
    int rc = mdb_txn_begin(env_, nullptr, 0, txn);
    for (int attempt = 0; rc == MDB_MAP_RESIZED && attempt < 16 && Remap(0); ++attempt) {
      rc = mdb_txn_begin(env_, nullptr, 0, txn);
    }
    return Check(rc, "begin");
  }

  // One write transaction of `changes` (which answers LMDB's status),
  // committed. Where the map fills, in the changes or in the commit, the
  // map doubles and the transaction runs again from the start.
  template <typename Changes>
  bool Write(Changes changes) {
    for (;;) {
      MDB_txn* txn = nullptr;
      if (!Begin(&txn)) return false;
      int rc = changes(txn);  // reports its own failures but a full map
      if (rc != MDB_SUCCESS) {
        mdb_txn_abort(txn);
      } else {
        rc = mdb_txn_commit(txn);  // frees txn, committed or not
        if (rc != MDB_SUCCESS && rc != MDB_MAP_FULL) return Check(rc, "commit");
      }
      if (rc == MDB_SUCCESS) return true;
      if (rc != MDB_MAP_FULL || !GrowMap()) return false;
    }
  }

  // Doubles the map after a transaction found it full.
  bool GrowMap() {
    MDB_envinfo info;
    return Check(mdb_env_info(env_, &info), "info") && Remap(info.me_mapsize * 2);
  }

  // Sets the map's size (0: the size the file's newest commit records).
  // With a writable map, never below the file's length, under the lock.
  bool Remap(size_t size) {
    if (mode_ != MapMode::kGrowing) return Check(mdb_env_set_mapsize(env_, size), "map");
    int fd = -1;
    if (!Check(mdb_env_get_fd(env_, &fd), "fd")) return false;
    SizeLock lock(fd);
    return Check(mdb_env_set_mapsize(env_, std::max(size, FileLength(fd))), "map");
  }

  // One insert's puts in `txn`; answers LMDB's status.
  int InsertIn(MDB_txn* txn, const Customer& c) {
    if (shared_) {
      int rc = LastPosition(txn, &next_position_);
      if (rc != MDB_SUCCESS) return rc;
      ++next_position_;
      // The mode with several writers only inserts, into a fresh file,
      // so a record's sequence can rise with its position.
      next_sequence_ = next_position_;
    }
    StoredRecord s{c, {next_sequence_, next_sequence_, next_sequence_}};
    uint8_t position[4];
    PutBigEndian(next_position_, position, 4);
    if (layout_ == Layout::kBenchmark && NumberExists(txn, c.Number)) return MDB_KEYEXIST;
    MDB_val k = Val(position, 4), v = Val(&s, sizeof s);
    int rc = mdb_put(txn, records_, &k, &v, 0);
    for (int key = 0; rc == MDB_SUCCESS && key < kKeys; ++key) {
      IndexKey ik;
      IndexKeyOf(key, s, &ik);
      MDB_val ikv = Val(ik.bytes, ik.size), pv = Val(position, 4);
      rc = mdb_put(txn, index_[key], &ikv, &pv, 0);
    }
    if (rc != MDB_SUCCESS && rc != MDB_MAP_FULL) Check(rc, "put");
    return rc;
  }

  // The current record's deletion in `txn`; answers LMDB's status.
  int DeleteCurrentIn(MDB_txn* txn) {
    uint8_t position[4];
    PutBigEndian(current_position_, position, 4);
    MDB_val k = Val(position, 4), v;
    int rc = mdb_get(txn, records_, &k, &v);
    if (rc == MDB_SUCCESS && v.mv_size != sizeof(StoredRecord)) rc = MDB_NOTFOUND;
    if (rc != MDB_SUCCESS) return rc;
    StoredRecord s;
    std::memcpy(&s, v.mv_data, sizeof s);  // copied out before the pages change
    for (int key = 0; rc == MDB_SUCCESS && key < kKeys; ++key) {
      IndexKey ik;
      IndexKeyOf(key, s, &ik);
      MDB_val ikv = Val(ik.bytes, ik.size);
      rc = mdb_del(txn, index_[key], &ikv, nullptr);
    }
    if (rc == MDB_SUCCESS) rc = mdb_del(txn, records_, &k, nullptr);
    if (rc != MDB_SUCCESS && rc != MDB_MAP_FULL) Check(rc, "delete");
    return rc;
  }

  // The greatest position in the records table, 0 when it is empty.
  int LastPosition(MDB_txn* txn, uint64_t* out) {
    MDB_cursor* c = nullptr;
    int rc = mdb_cursor_open(txn, records_, &c);
    if (rc != MDB_SUCCESS) return rc;
    MDB_val k, v;
    rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
    mdb_cursor_close(c);
    if (rc == MDB_NOTFOUND) {
      *out = 0;
      return MDB_SUCCESS;
    }
    if (rc == MDB_SUCCESS) *out = GetBigEndian(static_cast<const uint8_t*>(k.mv_data), 4);
    return rc;
  }

  // The next position follows the last one; the next sequence follows the
  // greatest that any record carries.
  bool LoadCounters() {
    if (!Check(mdb_txn_renew(read_txn_), "renew")) return false;
    MDB_cursor* c = nullptr;
    bool ok = Check(mdb_cursor_open(read_txn_, records_, &c), "cursor");
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); ok && rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      StoredRecord s;
      std::memcpy(&s, v.mv_data, sizeof s);
      next_position_ = GetBigEndian(static_cast<const uint8_t*>(k.mv_data), 4) + 1;
      for (uint64_t q : s.sequence) {
        if (q >= next_sequence_) next_sequence_ = q + 1;
      }
    }
    if (c != nullptr) mdb_cursor_close(c);
    mdb_txn_reset(read_txn_);
    return ok;
  }

  bool NumberExists(MDB_txn* txn, int32_t number) {
    IndexKey ik;
    EncodeInt32(number, &ik);
    MDB_cursor* c = nullptr;
    if (mdb_cursor_open(txn, index_[kNumberKey], &c) != MDB_SUCCESS) return true;
    MDB_val k = Val(ik.bytes, ik.value_size), v;
    bool exists = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE) == MDB_SUCCESS &&
                  k.mv_size >= ik.value_size &&
                  std::memcmp(k.mv_data, ik.bytes, ik.value_size) == 0;
    mdb_cursor_close(c);
    return exists;
  }

  // One read transaction: position the index cursor of `key` by `op` (at
  // `seek` for MDB_SET_RANGE; at `seek` and one further for MDB_NEXT),
  // require the found key to start with the first `prefix` bytes of `seek`,
  // then read the record and make it current.
  bool ReadAt(int key, const uint8_t* seek, size_t seek_size, MDB_cursor_op op, size_t prefix,
              Customer* out) {
    if (mdb_txn_renew(read_txn_) != MDB_SUCCESS) return false;
    MDB_cursor* c = read_cursor_[key];
    bool found = mdb_cursor_renew(read_txn_, c) == MDB_SUCCESS && Seek(c, seek, seek_size, op);
    MDB_val k, v;
    if (found) found = mdb_cursor_get(c, &k, &v, MDB_GET_CURRENT) == MDB_SUCCESS;
    if (found && prefix > 0) {
      found = k.mv_size >= prefix && std::memcmp(k.mv_data, seek, prefix) == 0;
    }
    if (found) found = Load(k, v, key, out);
    mdb_txn_reset(read_txn_);
    return found;
  }

  static bool Seek(MDB_cursor* c, const uint8_t* seek, size_t seek_size, MDB_cursor_op op) {
    MDB_val k = Val(seek, seek_size), v;
    if (op == MDB_FIRST) return mdb_cursor_get(c, &k, &v, MDB_FIRST) == MDB_SUCCESS;
    if (mdb_cursor_get(c, &k, &v, MDB_SET_RANGE) != MDB_SUCCESS) return false;
    if (op == MDB_SET_RANGE) return true;
    // MDB_NEXT: step over the current entry unless it was deleted, in which
    // case the seek already stands on its successor.
    bool on_current = k.mv_size == seek_size && std::memcmp(k.mv_data, seek, seek_size) == 0;
    return !on_current || mdb_cursor_get(c, &k, &v, MDB_NEXT) == MDB_SUCCESS;
  }

  // Reads the record at the position in index value v, copies it out of the
  // transaction's pages and makes it current, remembering its SurName
  // index key for the next step.
  bool Load(const MDB_val& index_key, const MDB_val& position, int key, Customer* out) {
    MDB_val k = position, v;
    if (mdb_get(read_txn_, records_, &k, &v) != MDB_SUCCESS || v.mv_size != sizeof(StoredRecord)) {
      return false;
    }
    StoredRecord s;
    std::memcpy(&s, v.mv_data, sizeof s);
    *out = s.record;
    current_position_ = GetBigEndian(static_cast<const uint8_t*>(position.mv_data), 4);
    if (key == kSurnameKey) {
      std::memcpy(current_.bytes, index_key.mv_data, index_key.mv_size);
      current_.size = index_key.mv_size;
    } else {
      IndexKeyOf(kSurnameKey, s, &current_);
    }
    has_current_ = true;
    return true;
  }

  // One update's changes in `txn`; answers LMDB's status.
  int UpdateNameIn(MDB_txn* txn, int32_t number, const char* name) {
    IndexKey ik;
    EncodeInt32(number, &ik);
    MDB_cursor* c = nullptr;
    int rc = mdb_cursor_open(txn, index_[kNumberKey], &c);
    if (rc != MDB_SUCCESS) return rc;
    MDB_val k = Val(ik.bytes, ik.value_size), pv;
    bool ok = mdb_cursor_get(c, &k, &pv, MDB_SET_RANGE) == MDB_SUCCESS &&
              k.mv_size >= ik.value_size && std::memcmp(k.mv_data, ik.bytes, ik.value_size) == 0;
    mdb_cursor_close(c);
    uint8_t position[4];
    if (ok) std::memcpy(position, pv.mv_data, 4);
    MDB_val rk = Val(position, 4), rv;
    ok =
        ok && mdb_get(txn, records_, &rk, &rv) == MDB_SUCCESS && rv.mv_size == sizeof(StoredRecord);
    if (!ok) return MDB_NOTFOUND;
    StoredRecord s;
    std::memcpy(&s, rv.mv_data, sizeof s);
    IndexKey old_key, new_key;
    IndexKeyOf(kNameKey, s, &old_key);
    SetText(s.record.Name, name);
    s.sequence[kNameKey] = next_sequence_;  // to the end of its new run
    IndexKeyOf(kNameKey, s, &new_key);
    MDB_val ok_v = Val(old_key.bytes, old_key.size), nk_v = Val(new_key.bytes, new_key.size);
    MDB_val p = Val(position, 4), sv = Val(&s, sizeof s);
    rc = mdb_del(txn, index_[kNameKey], &ok_v, nullptr);
    if (rc == MDB_SUCCESS) rc = mdb_put(txn, index_[kNameKey], &nk_v, &p, 0);
    if (rc == MDB_SUCCESS) rc = mdb_put(txn, records_, &rk, &sv, 0);
    if (rc != MDB_SUCCESS && rc != MDB_MAP_FULL) Check(rc, "update");
    return rc;
  }

  const MapMode mode_;
  bool shared_ = false;
  MDB_env* env_ = nullptr;
  MDB_dbi records_ = 0;
  MDB_dbi index_[kKeys] = {};
  MDB_txn* read_txn_ = nullptr;
  MDB_cursor* read_cursor_[kKeys] = {};
  Layout layout_ = Layout::kBenchmark;
  uint64_t next_position_ = 1;
  uint64_t next_sequence_ = 1;
  bool has_current_ = false;
  uint64_t current_position_ = 0;
  IndexKey current_;
};

}  // namespace

std::unique_ptr<System> MakeLmdbSystem() {
  return std::make_unique<LmdbSystem>(MapMode::kReadOnly);
}

std::unique_ptr<System> MakeLmdbWritemapSystem() {
  return std::make_unique<LmdbSystem>(MapMode::kGrowing);
}

std::unique_ptr<System> MakeLmdbPresizedSystem() {
  return std::make_unique<LmdbSystem>(MapMode::kPresized);
}

}  // namespace bench
