// dbfile_system.cpp - the class under test.
#include "dbfile_system.h"

#include <cstring>

#include "dbfile.h"
#include "rmcall_system.h"

namespace bench {
namespace {

// Adapts one Databasefile object to the System interface. Records pass through the object's data
// buffer: inserts and updates fill it first, and successful reads are copied out of it by Deliver.
// Operations that start a search or a walk choose their key path through OnKey, while Next and
// NextEqual carry on from where the object stands. Calls on the object count as successful when
// they answer 1.
constexpr int16_t kNumberKey = 0;
constexpr int16_t kSurnameKey = 2;

class DbfileSystem : public System {
 public:
  ~DbfileSystem() override { Close(); }

  const char* name() const override { return "Databasefile"; }

  // A negative answer from FileFlagsFor marks a durability this system cannot offer.
  bool Supports(Durability d) const override { return FileFlagsFor(d) >= 0; }

  // The class never creates a file; the record manager's create call does.
  bool Create(const std::string& path, Layout layout, Durability d) override {
    return CreateCustomerFile(path, layout, d) == 0 && Open(path, layout, d);
  }

  bool Open(const std::string& path, Layout, Durability) override {
    // Drops the old object first; assigning over it would construct the new one while the old
    // still existed.
    Close();
    db_ = std::make_unique<Databasefile>(path.c_str(), int16_t{0}, kSurnameKey);
    return db_->Fileopen == 1 && db_->ALLCHLOR == 1;
  }

  void Close() override { db_.reset(); }

  std::vector<std::string> Files(const std::string& path) const override {
    return {path, path + "-lock"};
  }

  bool Insert(const Customer& c) override {
    std::memcpy(db_->rmstr.Databuffer, &c, sizeof c);
    return db_->Insert() == 1;
  }

  bool FindNumber(int32_t number, Customer* out) override {
    return OnKey(kNumberKey) && Deliver(db_->Find("= ", number), out);
  }

  bool UpdateName(int32_t number, const char* name) override {
    if (!OnKey(kNumberKey) || db_->Find("= ", number) != 1) return false;
    // Find has brought the whole record into the buffer, so changing Name alone keeps Number and
    // SurName as they were.
    Customer* record = Record();
    SetText(record->Name, name);
    return db_->Update() == 1;
  }

  bool First(Customer* out) override { return OnKey(kSurnameKey) && Deliver(db_->GetFirst(), out); }
  // No OnKey here: the step follows the SurName path that First selected, so a FindNumber or
  // UpdateName in between would leave it on the Number path.
  bool Next(Customer* out) override { return Deliver(++*db_, out); }

  bool FirstEqual(const char* surname, Customer* out) override {
    return OnKey(kSurnameKey) && Deliver(*db_ == surname, out);
  }
  bool NextEqual(const char* surname, Customer* out) override {
    return Deliver(*db_ += surname, out);
  }

  bool DeleteCurrent() override { return db_->Delete() == 1; }
  int64_t Count() override { return db_->RecCount(); }

  int64_t DeleteAll() override {
    if (!OnKey(kSurnameKey)) return -1;
    // Taken beforehand because DeleteAll answers only whether it succeeded, not how many records
    // went.
    int64_t before = db_->RecCount();
    return db_->DeleteAll() == 1 ? before : -1;
  }

  int64_t DeleteWhereSurname(const char* surname) override;
  bool RunDemonstration(Tally* read) override;

 private:
  Customer* Record() { return reinterpret_cast<Customer*>(db_->rmstr.Databuffer); }

  bool Deliver(int answer, Customer* out) {
    if (answer != 1) return false;
    // The caller gets its own copy, since later operations reuse the buffer.
    std::memcpy(out, db_->rmstr.Databuffer, sizeof *out);
    return true;
  }

  // Changes the key path when the next operation needs another one; costs
  // two record manager calls, once per change.
  bool OnKey(int16_t key) { return db_->GetIndex() == key || db_->SetIndex(key) == 1; }

  // Null until Open and again after Close; the record operations use it directly and need an open
  // file.
  std::unique_ptr<Databasefile> db_;
};

int64_t DbfileSystem::DeleteWhereSurname(const char* surname) {
  if (!OnKey(kSurnameKey)) return -1;
  int64_t before = db_->RecCount();
  if (db_->Deletewhere("= ", surname) != 1) return -1;
  // The number removed is the drop in the count, so 1000 records before and 1 after give 999.
  return before - db_->RecCount();
}

// The demonstration's steps in the class's own calls, without its printing;
// every record it reads is tallied as the generic steps tally them.
bool DbfileSystem::RunDemonstration(Tally* read) {
  // Points into the object's buffer, so filling these fields prepares the next Insert, and each
  // record read shows up here. The steps never call OnKey and rely on the SurName path passed in
  // Open.
  Customer* customer = Record();
  SetText(customer->SurName, "Smith");
  SetText(customer->Name, "John");
  for (int32_t n = 999; n >= 0; --n) {
    customer->Number = n;
    if (db_->Insert() != 1) return false;
  }
  SetText(customer->SurName, "Miller");
  SetText(customer->Name, "Max");
  customer->Number = 2;
  db_->Insert();
  // Searches afresh after each delete, so the loop needs no step from a deleted record and ends
  // when no Miller is left.
  while (*db_ == "Miller") {
    read->Add(*customer);
    db_->Delete();
  }
  SetText(customer->SurName, "Miller");
  SetText(customer->Name, "Max");
  customer->Number = 2;
  db_->Insert();
  // Deletewhere reads each Smith before deleting it; the tally counts them
  // as the generic steps do, from the count before and after.
  int32_t before = db_->RecCount();
  db_->Deletewhere("= ", "Smith");
  int32_t smiths_deleted = before - db_->RecCount();
  // Rebuilds the deleted Smiths: for 1000 of them, i runs from 999 down to 0 and the Numbers from
  // 0 up to 999. The checksum is a sum, so this order need not match the deletion order.
  for (int32_t i = 999; i > 999 - smiths_deleted; --i) {
    read->Add(MakeCustomer(999 - i, "John", "Smith"));
  }
  // Inserts whatever the buffer holds, without filling it again. The final test expects 1000
  // Smiths and one Miller, so it depends on Deletewhere leaving a Smith there.
  for (int n = 0; n < 1000; ++n) {
    if (db_->Insert() != 1) return false;
  }
  int64_t smiths = 0, millers = 0, left = 0;
  if (*db_ == "Smith") {
    do {
      read->Add(*customer);
      ++smiths;
    } while (*db_ += "Smith");
  }
  if (*db_ == "Miller") {
    do {
      read->Add(*customer);
      ++millers;
    } while (*db_ += "Miller");
  }
  int cleared = db_->DeleteAll();
  // After DeleteAll this search should find nothing, which keeps left at 0.
  if (*db_ == "Smith") {
    do {
      ++left;
    } while (*db_ += "Smith");
  }
  return smiths == 1000 && millers == 1 && cleared == 1 && left == 0;
}

}  // namespace

std::unique_ptr<System> MakeDbfileSystem() { return std::make_unique<DbfileSystem>(); }

}  // namespace bench
