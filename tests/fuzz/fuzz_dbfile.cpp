// Fuzz target: the class library's public operations in random order on a
// real file, with random operator strings (any bytes, any length), key
// values of every type (strings up to beyond the key buffer, NaN doubles),
// random key numbers, positions and data lengths. Reports go to /dev/null;
// after the sequence the file must check consistent.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "admin.h"
#include "dbfile.h"
#include "fuzz_input.h"
#include "layouts.h"
#include "rmcall.h"

namespace recfile::fuzz {
namespace {

constexpr int kMaxOperations = 150;
constexpr int kMaxObjects = 4;

std::string FilePath() { return ScratchDirectory() + "/class.rec"; }

bool CreateFile() {
  Layout layout = MakeLayout(2);
  std::string path = FilePath();
  char name[RM_KEYBUF_SIZE] = {};
  memcpy(name, path.c_str(), path.size() + 1);
  uint8_t block[RM_POSBLOCK_SIZE] = {};
  auto length = static_cast<short>(layout.bytes.size());
  return RMCALL(RM_OP_CREATE, block, layout.bytes.data(), &length, name, RM_CREATE_REPLACE) ==
         RM_OK;
}

// One value of each type the overloads take, drawn from the input.
struct Value {
  std::string text;
  int16_t small = 0;
  int32_t number = 0;
  double real = 0;
};

class Run {
 public:
  explicit Run(FuzzInput* in) : in_(in) {}

  void Go() {
    for (int i = 0; i < kMaxOperations && !in_->empty(); ++i) {
      if (db_ == nullptr || db_->ALLCHLOR == 0) {
        if (objects_ == kMaxObjects) return;
        ++objects_;
        db_ = std::make_unique<Databasefile>(FilePath().c_str(), 0,
                                             static_cast<int16_t>(in_->Below(6)) - 1);
      }
      Operation();
    }
  }

 private:
  // Operator strings: mostly the five the library uses, else any bytes.
  std::string Op() {
    static const char* const kOps[] = {"< ", "<=", "= ", "> ", ">="};
    if (in_->Below(4) != 0) return kOps[in_->Below(5)];
    return in_->String(6);
  }

  Value NextValue() {
    Value v;
    switch (in_->Below(8)) {
      case 0:
        v.text = std::string(256 + in_->Below(300), 'z');
        break;
      case 1:
        v.real = std::nan("");
        break;
      default:
        v.text = in_->String(20);
        v.real = in_->Value<double>();
        break;
    }
    v.text = v.text.c_str();  // the overloads take NUL-terminated text
    v.small = in_->Value<int16_t>();
    v.number = in_->Value<int32_t>();
    return v;
  }

  // Calls `family` with the overload of one type.
  template <typename Call>
  int WithValue(const Value& v, Call family) {
    switch (in_->Below(4)) {
      case 0:
        return family(v.text.c_str());
      case 1:
        return family(v.small);
      case 2:
        return family(v.number);
      default:
        return family(v.real);
    }
  }

  void FillRecord() {
    const size_t take = in_->Below(64);
    in_->Bytes(db_->rmstr.Databuffer, take);
  }

  void Operation() {
    Databasefile& db = *db_;
    const std::string op = Op();
    const char* o = op.c_str();
    Value v = NextValue();
    switch (in_->Below(24)) {
      case 0:
        db.GetFirst();
        break;
      case 1:
        db.GetLast();
        break;
      case 2:
        ++db;
        break;
      case 3:
        --db;
        break;
      case 4:
        FillRecord();
        db.Insert();
        break;
      case 5:
        FillRecord();
        db.Update();
        break;
      case 6:
        db.Delete();
        break;
      case 7:
        if (in_->Below(8) == 0) db.DeleteAll();
        break;
      case 8:
        WithValue(v, [&](auto x) { return db.Deletewhere(o, x); });
        break;
      case 9:
        WithValue(v, [&](auto x) { return db.Find(o, x); });
        break;
      case 10:
        WithValue(v, [&](auto x) { return db.GetNextFilter(o, x); });
        break;
      case 11:
        WithValue(v, [&](auto x) { return db.GetPreviousFilter(o, x); });
        break;
      case 12:
        WithValue(v, [&](auto x) { return db < x; });
        break;
      case 13:
        WithValue(v, [&](auto x) { return db <= x; });
        break;
      case 14:
        WithValue(v, [&](auto x) { return db == x; });
        break;
      case 15:
        WithValue(v, [&](auto x) { return db > x; });
        break;
      case 16:
        WithValue(v, [&](auto x) { return db >= x; });
        break;
      case 17:
        WithValue(v, [&](auto x) { return db += x; });
        break;
      case 18:
        WithValue(v, [&](auto x) { return db -= x; });
        break;
      case 19: {
        int32_t records = 0;
        db.RecCount(&records);
        db.Stat();
        break;
      }
      case 20: {
        int32_t recno = 0;
        if (db.GetRecno(&recno) && in_->Below(2))
          db.SetRecno(recno);
        else
          db.SetRecno(v.number);
        break;
      }
      case 21:
        db.SetIndex(static_cast<int16_t>(in_->Below(7)) - 1);
        break;
      case 22: {
        int32_t sum = 0;
        db.bytesumme(&sum, db.rmstr.Databuffer, static_cast<int16_t>(in_->Below(4097)));
        break;
      }
      default:
        // Applications reach the call block directly; the data length is
        // theirs to set within the buffer's size.
        db.rmstr.Databufferlength = static_cast<int16_t>(in_->Below(4097));
        break;
    }
  }

  FuzzInput* in_;
  std::unique_ptr<Databasefile> db_;
  int objects_ = 0;
};

}  // namespace
}  // namespace recfile::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The class library reports on standard output; libFuzzer talks on
  // standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace recfile::fuzz;
  if (!CreateFile()) Finding("cannot create the class library's file");
  FuzzInput in(data, size);
  {
    Run run(&in);
    run.Go();
  }
  // The full check runs in a process of its own and costs more than the
  // calls: one input in eight pays for it, the same inputs every time.
  if (size > 0 && data[0] % 8 == 0) {
    recfile::CheckReport report;
    if (recfile::CheckFile(FilePath(), &report) != RM_OK || !report.consistent)
      Finding("the class library's calls left the file inconsistent");
  }
  return 0;
}
