// dbfile.cpp - the object: opening and closing, the primitive call, the call
// block copies and the error report with its message table.
#include "dbfile.h"

#include <cstdio>
#include <cstring>

#include "rm_messages.h"
#include "rmcall.h"

// Key values, positions and statistics are copied as the machine holds
// them; the record manager's buffers are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian machine");
static_assert(sizeof(RM_STRUCT::posblock) == RM_POSBLOCK_SIZE, "position block size");
static_assert(sizeof(RM_STRUCT::Keybuffer) == RM_KEYBUF_SIZE, "key buffer size");
static_assert(sizeof(RM_STRUCT::Databuffer) == RM_MAX_RECORD, "data buffer size");

// The record manager's own table (rm_messages.h); an entry too long for
// its 40 bytes would not compile.
#define RM_MESSAGE_TEXT(status, text) text,
const char errorarray[88][40] = {RM_STATUS_MESSAGES(RM_MESSAGE_TEXT)};
#undef RM_MESSAGE_TEXT
static_assert(RM_STATUS_MESSAGE_COUNT == 88 && RM_STATUS_MESSAGE_WIDTH == 40,
              "errorarray keeps its 88 entries of 40 characters");

namespace {

constexpr size_t kStatusCount = sizeof(errorarray) / sizeof(errorarray[0]);
static_assert(kStatusCount == 88, "one message per status 0..87");

// The table covers 0..87 only; higher statuses must never index it.
const char* StatusMessage(uint16_t status) {
  if (status < kStatusCount) return errorarray[status];
  if (status == kInvalidOperatorStatus) return "Invalid Operator";
  return "Unknown Status";
}

// The open mode passed in the key number of the open call.
constexpr int16_t kOpenMode = RM_MODE_ACCELERATED;

// Copies `name` into `out` (capacity bytes, NUL-terminated, cut if needed)
// and answers whether it fitted whole.
bool CopyName(const char* name, char* out, size_t capacity) {
  size_t length = strnlen(name, capacity);
  bool fits = length < capacity;
  if (!fits) length = capacity - 1;
  memcpy(out, name, length);
  out[length] = '\0';
  return fits;
}

}  // namespace

Databasefile::Databasefile(const char* Filename, int16_t RO_Mode, int16_t Index) {
  (void)RO_Mode;  // accepted for the interface's sake; opening is always the same
  ALLCHLOR = 0;
  hasRecords = 0;
  reclength = 0;
  Fileopen = 0;
  memset(&rmstr, 0, sizeof rmstr);
  memset(&savermstr, 0, sizeof savermstr);
  memset(&updatebuffer, 0, sizeof updatebuffer);
  memset(&file, 0, sizeof file);
  rmstr.Recordpointer = rmstr.Databuffer;
  rmstr.Databufferlength = static_cast<int16_t>(sizeof rmstr.Databuffer);

  const char* name = Filename != nullptr ? Filename : "";
  bool fits = CopyName(name, Databasename, sizeof Databasename);
  CopyName(name, rmstr.Databasefilename, sizeof rmstr.Databasefilename);
  // A name that does not fit the 100-character buffers is refused rather
  // than cut: the cut name could open another file.
  if (!fits || Filename == nullptr) {
    rmstr.result = RM_INVALID_FILENAME;
    Databasefile::error("dbfile.cpp", __LINE__);
    rmstr.Keynumber = Index;
    return;
  }

  rmstr.Keynumber = kOpenMode;
  rmstr.OPCode = RM_OP_OPEN;
  memcpy(rmstr.Keybuffer, name, strlen(name) + 1);  // fits: shorter than 100
  rmsyscall();
  Databasefile::error("dbfile.cpp", __LINE__);
  rmstr.Keynumber = Index;
  if (rmstr.result != RM_OK) return;

  ALLCHLOR = 1;
  Fileopen = 1;
  Reclength(&reclength);
  Stat();
  int32_t records = 0;
  RecCount(&records);
  if (records > 0) hasRecords = 1;
  GetFirst();
  // A failed statistics call or get above is reported, but does not make an
  // object whose file did open unusable.
  ALLCHLOR = 1;
}

Databasefile::~Databasefile() {
  if (Fileopen != 1) return;
  SaveCallBlock();
  rmstr.OPCode = RM_OP_CLOSE;
  rmsyscall();
  Databasefile::error("dbfile.cpp", __LINE__);
}

int Databasefile::DoDataExchange(char direction) {
  (void)direction;
  return 1;
}

int Databasefile::error(const char* file_name, int16_t line) {
  const uint16_t status = rmstr.result;
  if (status == RM_OK) return 1;
  if (status == RM_END_OF_FILE || status == RM_KEY_NOT_FOUND) return 0;

  // The longest report with our own source names is about 200 characters; only
  // a derived class passing an enormous `file_name` can reach the cut.
  char report[512];
  int length = snprintf(report, sizeof report,
                        "%c\nError in Database:%s\nFile:%s Line:%d Result:%d: %s", 7, Databasename,
                        file_name != nullptr ? file_name : "", line, status, StatusMessage(status));
  if (length > 0) {
    size_t printed = static_cast<size_t>(length) < sizeof report ? static_cast<size_t>(length)
                                                                 : sizeof report - 1;
    fwrite(report, 1, printed, stdout);
  }
  ALLCHLOR = 0;
  return 0;
}

int Databasefile::rmsyscall() {
  rmstr.result = 0;
  int status = RMCALL(static_cast<short>(rmstr.OPCode), rmstr.posblock, rmstr.Databuffer,
                      &rmstr.Databufferlength, rmstr.Keybuffer, rmstr.Keynumber);
  rmstr.result = static_cast<uint16_t>(status);
  return rmstr.result == RM_OK ? 1 : 0;
}

// The copies are byte copies, padding included, so that a restored block
// compares equal byte for byte with the block before the call.
void Databasefile::SaveCallBlock() { memcpy(&savermstr, &rmstr, sizeof rmstr); }

void Databasefile::RestoreCallBlock() { memcpy(&rmstr, &savermstr, sizeof rmstr); }

void Databasefile::bytesumme(int32_t* sum, const void* data, int16_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  int32_t total = 0;  // at most 32767 * 255: no overflow
  for (int16_t i = 0; i < length; ++i) total += bytes[i];
  *sum = total;
}
