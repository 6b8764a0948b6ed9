// dbfile.h - Databasefile, an object over one record file of the record
// manager.
//
// A Databasefile opens its record file when it is constructed and closes it
// when it is destroyed. It owns the record manager's call block inline
// (`rmstr`): the position block, the data buffer, the key buffer and the key
// number. The application reads the current record in `rmstr.Databuffer`
// after a successful get and writes a record there before Insert or Update.
//
// Every operation answers 1 for success and 0 for failure (the exceptions,
// a count or a key number, are named where they are declared). The record
// manager's status of the last call stays in `rmstr.result`:
//
//   - 0 is success;
//   - 4 (key value not found) and 9 (end of file) are ordinary outcomes: the
//     operation answers 0 quietly and the object stays usable;
//   - every other status is printed on standard output by the virtual
//     error() report, and the object becomes unusable (ALLCHLOR = 0): from
//     then on every operation answers 0 without calling the record manager.
//     Only the destructor still closes a file that was opened.
//
// Operations that need records (gets, searches, Update, Delete, the filters)
// also answer 0 without a call while the file is taken to be empty
// (hasRecords = 0).
//
// Every operation that reaches the record manager first copies the live call
// block to `savermstr`. The statistics operations and a successful GetRecno
// restore the live block from that copy afterwards, so the current record,
// the key buffer and the status the application sees are left as they were.
//
// Key values come as NUL-terminated strings, 16-bit integers (int16_t),
// 32-bit integers (int32_t) and IEEE doubles; each has its own overload. The
// application picks the overload that matches the type of the current key
// number's key in the file. Operator strings are "< ", "<=", "= ", "> " and
// ">=": the first character is '<', '=' or '>', and a second character '='
// turns '<' and '>' into less-or-equal and greater-or-equal.
//
// REQUIRES of every `const char*` parameter: a NUL-terminated string.
//
// Single-threaded: the operations of one object share its one call block.
#ifndef RECFILE_LIBRARY_DBFILE_H
#define RECFILE_LIBRARY_DBFILE_H

#include <cstddef>
#include <cstdint>

#include "rmcall.h"  // RM_API, and the statuses and layouts the call block carries

// The record manager's call block, as the primitive call passes it.
struct RM_STRUCT {
  uint16_t result;              // status of the last call; 0 is success
  uint16_t OPCode;              // operation code of the call
  unsigned char posblock[128];  // the record manager's position block
  unsigned char Databuffer[4096];
  unsigned char* Recordpointer;  // start of Databuffer; nothing reads it
  int16_t Databufferlength;      // passed to the record manager and updated by it
  unsigned char Keybuffer[256];  // key value in; the current record's key out
  int16_t Keynumber;             // key number; the open mode during the open call
  char Databasefilename[100];    // copy of the file name; nothing reads it
};

static_assert(offsetof(RM_STRUCT, result) == 0, "call block field order");
static_assert(offsetof(RM_STRUCT, OPCode) == 2, "call block field order");
static_assert(offsetof(RM_STRUCT, posblock) == 4, "call block field order");
static_assert(offsetof(RM_STRUCT, Databuffer) == 132, "call block field order");
static_assert(offsetof(RM_STRUCT, Recordpointer) > offsetof(RM_STRUCT, Databuffer),
              "call block field order");
static_assert(offsetof(RM_STRUCT, Databufferlength) > offsetof(RM_STRUCT, Recordpointer),
              "call block field order");
static_assert(offsetof(RM_STRUCT, Keybuffer) == offsetof(RM_STRUCT, Databufferlength) + 2,
              "call block field order");
static_assert(offsetof(RM_STRUCT, Keynumber) == offsetof(RM_STRUCT, Keybuffer) + 256,
              "call block field order");
static_assert(offsetof(RM_STRUCT, Databasefilename) == offsetof(RM_STRUCT, Keynumber) + 2,
              "call block field order");

// The statistics buffer layouts are byte layouts of the record manager,
// little-endian and without padding.
#pragma pack(push, 1)

// One key segment of the file statistics, 16 bytes.
struct KEYS {
  int16_t keypos;     // key position in the record (1-based)
  int16_t keylength;  // key length
  int16_t keyflags;   // key flags
  int32_t nokeys;     // number of key values
  char extendet;      // extended key type
  char nullvalue;     // null value
  int32_t reserved;
};

// The file statistics that the statistics call writes into the data
// buffer, 400 bytes. The library reads only Recordlength and Records; the
// rest is carried for the application.
struct Filestruct {
  int16_t Recordlength;
  int16_t PageSize;
  int16_t Indices;  // number of keys
  int32_t Records;  // number of records in the file
  int16_t fileflags;
  int16_t reserved;
  int16_t unused;  // unused pages
  KEYS key[24];    // one per key segment
};

#pragma pack(pop)

typedef Filestruct FILESTRUCT;

static_assert(sizeof(KEYS) == 16, "KEYS is a 16-byte layout");
static_assert(offsetof(KEYS, keypos) == 0 && offsetof(KEYS, keylength) == 2 &&
                  offsetof(KEYS, keyflags) == 4 && offsetof(KEYS, nokeys) == 6 &&
                  offsetof(KEYS, extendet) == 10 && offsetof(KEYS, nullvalue) == 11 &&
                  offsetof(KEYS, reserved) == 12,
              "KEYS layout");
static_assert(sizeof(Filestruct) == 400, "Filestruct is a 400-byte layout");
static_assert(offsetof(Filestruct, Recordlength) == 0 && offsetof(Filestruct, PageSize) == 2 &&
                  offsetof(Filestruct, Indices) == 4 && offsetof(Filestruct, Records) == 6 &&
                  offsetof(Filestruct, fileflags) == 10 && offsetof(Filestruct, reserved) == 12 &&
                  offsetof(Filestruct, unused) == 14 && offsetof(Filestruct, key) == 16,
              "Filestruct layout");

// The report's message per status 0..87; entry 0 is empty. Statuses outside
// the table get a text of the report's own (see Databasefile::error).
extern RM_API const char errorarray[88][40];

// The library's own status for an operator string it does not know.
constexpr uint16_t kInvalidOperatorStatus = 99;

// The library's own status for a string key value of 256 characters or
// more, which does not fit the 256-byte key buffer with its NUL (see Find).
constexpr uint16_t kKeyBufferTooShortStatus = 21;

// Filter tests. A comparison outcome is negative when the key is less than
// the value, 0 when equal, positive when greater; only its sign counts.
//
// checkfiltervalue answers 1 when `result` satisfies the operator string
// `op`: '=' (second character not examined) when 0; ">=" when >= 0; '>'
// followed by anything else when > 0; "<=" when <= 0; '<' followed by
// anything else when < 0. Any other first character answers 0.
RM_API int checkfiltervalue(const char* op, int16_t result);

// checkfilter compares `*key` with `value` and answers
// checkfiltervalue(op, outcome). Strings compare byte by byte as unsigned
// values up to the first difference or NUL, so a string that ends first is
// the lesser. Numbers compare as numbers of their type. For doubles, a NaN
// (key or value) is equal to every NaN and greater than every number,
// +infinity included: the place where the record manager sorts NaN keys, so
// that a filtered walk stops exactly where the key order leaves the filter.
RM_API int checkfilter(const char* key, const char* op, const char* value);
RM_API int checkfilter(const int16_t* key, const char* op, int16_t value);
RM_API int checkfilter(const int32_t* key, const char* op, int32_t value);
RM_API int checkfilter(const double* key, const char* op, double value);

class RM_API Databasefile {
 public:
  // Opens `Filename` through the record manager. `RO_Mode` is accepted and
  // has no effect; `Index` becomes the key number of all later key
  // operations (until SetIndex). On a successful open the constructor reads
  // the record length into `reclength`, the statistics into `file` and the
  // record count, sets hasRecords when the count is above 0 and then steps
  // to the first record along key `Index`. A failure of these later calls is
  // reported but the object ends construction usable.
  //
  // When the open fails the report is printed (unless the status is 4 or 9)
  // and the object refuses every operation. A name of 100 characters or more
  // does not fit the name buffers: it is refused without calling the record
  // manager, with status 11 ("Invalid Filename") reported; the report shows
  // the name's first 99 characters. A null name is refused the same way.
  Databasefile(const char* Filename, int16_t RO_Mode, int16_t Index);

  // Closes the file when it was opened, even when the object has become
  // unusable; a failing close is reported.
  virtual ~Databasefile();

  // A hook for derived classes: answers 1 and does nothing else. No
  // operation of the library calls it.
  virtual int DoDataExchange(char direction);

  // The error report, called by every operation with the status of its call
  // in rmstr.result, its source file name and the line of the call. Answers
  // 1 for status 0. Answers 0 quietly for 4 and 9. For any other status it
  // prints, on standard output and with no line end after the message:
  //
  //   "\a\nError in Database:<name>\nFile:<file> Line:<line> Result:<s>: <message>"
  //
  // with the message of errorarray[s]; status 99 prints "Invalid Operator"
  // and any other status above 87 "Unknown Status". It then clears ALLCHLOR
  // and answers 0. A '%' anywhere prints literally. A report longer than 511
  // characters (possible only with a very long `file`) is cut there.
  //
  // A derived class may replace it; the reports of the constructor's and the
  // destructor's calls are always this one.
  virtual int error(const char* file, int16_t line);

  // The primitive call: sets rmstr.result to 0, calls the record manager
  // with the live call block's fields and stores the status in
  // rmstr.result. Answers 1 when the status is 0, else 0. Makes no check
  // and no report.
  int rmsyscall();

  // Stepping along the current key number; they need records.
  int GetFirst();
  int GetLast();
  int GetNext();
  int GetPrevious();
  int operator++();  // GetNext()
  int operator--();  // GetPrevious()

  // Insert adds the record in the data buffer (Databufferlength bytes as it
  // stands: after a get the record's length, after RecCount 4096) and sets
  // hasRecords. Update replaces the current record; it needs records.
  int Insert();
  int Update();

  // Statistics. Each restores the whole live call block afterwards, so the
  // current record, Databufferlength and rmstr.result are unchanged (the
  // RecCount operations set Databufferlength to 4096 first and keep it).
  // `file` receives the first 400 bytes of the data buffer as the call left
  // them, also when the call failed.
  int Stat();
  int Reclength(int16_t* reclength);  // *reclength untouched on failure
  int RecCount(int32_t* records);     // *records untouched on failure
  int32_t RecCount();                 // the count, or 0 on failure

  // Key search along the current key number (see the operator strings
  // above): '=' finds the first record with an equal key, '>' and ">=" the
  // record with the smallest key in the relation, '<' and "<=" the one with
  // the greatest key in the relation. Answers 1 with the record in the data
  // buffer and its key in the key buffer; 0 quietly when no record is in
  // the relation. Only the value's bytes are written to the key buffer (the
  // string with its NUL, 2, 4 or 8 little-endian bytes). Needs records.
  //
  // An operator string beginning with none of '<', '=', '>' reports status
  // 99 and makes the object unusable. A string value of 256 characters or
  // more (it and its NUL would not fit the key buffer) is refused without a
  // call: status 21 ("Key Buffer to short") is reported, the key buffer is
  // untouched and the object becomes unusable. Cutting it instead would
  // search for another value.
  int Find(const char* op, const char* value);
  int Find(const char* op, int32_t value);
  int Find(const char* op, int16_t value);
  int Find(const char* op, double value);

  // Filtered stepping. GetFirstFilter is Find. GetNextFilter steps with
  // GetPrevious() for a '<' filter and GetNext() otherwise, and answers 1
  // when the step succeeded and the key reached satisfies the filter.
  //
  // The key reached is tested as the current key orders its values, read
  // from the first segment of its definition in `file` (the statistics
  // every statistics call refreshes): letters folded to upper case on a
  // nocase text key, so "paqueteuse" equals "Paqueteuse"; unsigned numbers
  // on an unsigned key; and on a descending key "less" and "greater" along
  // the key, so '>' means further along it (a smaller value), as the record
  // manager's searches mean it. The walks thus visit exactly the records the
  // key calls equal, smaller or greater. On an ascending signed or
  // case-keeping key the test is checkfilter's.
  //
  // GetPreviousFilter steps with GetPrevious() for a '>' filter and GetNext()
  // otherwise. It answers 0 when the step failed, and 0 when the record
  // reached satisfies the filter (staying on it); otherwise it answers
  // GetFirstFilter(op, value), a new search from the value. Note the
  // inverted answer.
  int GetFirstFilter(const char* op, const char* value);
  int GetFirstFilter(const char* op, int32_t value);
  int GetFirstFilter(const char* op, int16_t value);
  int GetFirstFilter(const char* op, double value);
  int GetNextFilter(const char* op, const char* value);
  int GetNextFilter(const char* op, int32_t value);
  int GetNextFilter(const char* op, int16_t value);
  int GetNextFilter(const char* op, double value);
  int GetPreviousFilter(const char* op, const char* value);
  int GetPreviousFilter(const char* op, int32_t value);
  int GetPreviousFilter(const char* op, int16_t value);
  int GetPreviousFilter(const char* op, double value);

  // Comparison operators: < <= == > >= are GetFirstFilter with "< ", "<=",
  // "= ", "> ", ">="; += is GetNextFilter("= ", value) and -= is
  // GetPreviousFilter("= ", value).
  int operator<(const char* value);
  int operator<(int32_t value);
  int operator<(int16_t value);
  int operator<(double value);
  int operator<=(const char* value);
  int operator<=(int32_t value);
  int operator<=(int16_t value);
  int operator<=(double value);
  int operator==(const char* value);
  int operator==(int32_t value);
  int operator==(int16_t value);
  int operator==(double value);
  int operator>(const char* value);
  int operator>(int32_t value);
  int operator>(int16_t value);
  int operator>(double value);
  int operator>=(const char* value);
  int operator>=(int32_t value);
  int operator>=(int16_t value);
  int operator>=(double value);
  int operator+=(const char* value);
  int operator+=(int32_t value);
  int operator+=(int16_t value);
  int operator+=(double value);
  int operator-=(const char* value);
  int operator-=(int32_t value);
  int operator-=(int16_t value);
  int operator-=(double value);

  // Deletion. Delete removes the current record and then reads the record
  // count, clearing hasRecords when it is 0; it answers for the delete call
  // only and leaves Databufferlength at 4096. DeleteAll deletes first
  // records until the count read at the start of a pass is 0 (answer 1).
  // Deletewhere deletes every record that Find(op, value) keeps finding and
  // answers 1 once the search finds nothing, whatever the reason; 0 when a
  // delete failed, or at once when the object is unusable or the file is
  // taken to be empty.
  int Delete();
  int DeleteAll();
  int Deletewhere(const char* op, const char* value);
  int Deletewhere(const char* op, int32_t value);
  int Deletewhere(const char* op, int16_t value);
  int Deletewhere(const char* op, double value);

  // Record positions. GetRecno stores the current record's position in
  // *recno and restores the live call block (untouched *recno and no
  // restore on failure). SetRecno reads the record at `recno` and makes it
  // current on the current key number. SetIndex makes `Index` the key number
  // of later key operations while staying on the current record (answers 0
  // with the old key number when the position could not be read, 0 with the
  // new one when it could not be read back). GetIndex answers the key
  // number. None of them needs records.
  int GetRecno(int32_t* recno);
  int SetRecno(int32_t recno);
  int SetIndex(int16_t Index);
  int GetIndex();

  // Transactions (record manager operations 19, 20, 21). A transaction
  // belongs to the calling thread and covers every change it makes, on
  // this file and on every other file it has open, until EndTransaction
  // keeps them all or AbortTransaction drops them all. Each runs the
  // operation cycle and needs no records: answers 1 on success; a refusal
  // (36 a transaction already runs, 38 none runs, 68 deadlock) is
  // reported and makes the object unusable like any failure.
  int BeginTransaction();
  int EndTransaction();
  int AbortTransaction();

  // Stores in *sum the sum of the `length` bytes at `data`, each taken as an
  // unsigned value (0 for a length of 0 or less).
  void bytesumme(int32_t* sum, const void* data, int16_t length);

  // The object's state, in layout order. Applications read `rmstr` and
  // `file`; the flags are open for derived classes and inspection.
  RM_STRUCT savermstr;     // the live call block as it was before the last call
  RM_STRUCT updatebuffer;  // a second call block; no operation uses it
  int16_t reclength;       // record length read when the file was opened
  int16_t Fileopen;        // 1 after a successful open
  char Databasename[100];  // the file name, shown in reports
  int16_t hasRecords;      // 1 while the file is taken to hold records
  Filestruct file;         // the data buffer's first 400 bytes after the last statistics call
  RM_STRUCT rmstr;         // the live call block
  int16_t ALLCHLOR;        // 1 while the object may call the record manager

  Databasefile(const Databasefile&) = delete;
  Databasefile& operator=(const Databasefile&) = delete;

 private:
  template <typename Value>
  int FindKey(const char* op, Value value);  // the search behind every Find
  void SaveCallBlock();
  void RestoreCallBlock();
  int StatisticsCall();
};

#endif  // RECFILE_LIBRARY_DBFILE_H
