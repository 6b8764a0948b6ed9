// system.cpp - the deletion loops every system shares unless it has its own.
#include "system.h"

namespace bench {

const char* DurabilityName(Durability d) {
  switch (d) {
    case Durability::kSynced:
      return "synced";
    case Durability::kOneFlush:
      return "one-flush";
    case Durability::kUnsynced:
      return "unsynced";
  }
  return "?";
}

int64_t System::DeleteFirst(int64_t limit) {
  int64_t deleted = 0;
  Customer c;
  while (deleted < limit && Count() > 0) {
    if (!First(&c) || !DeleteCurrent()) return -1;
    ++deleted;
  }
  return deleted;
}

int64_t System::DeleteWhereSurname(const char* surname) {
  int64_t deleted = 0;
  Customer c;
  while (FirstEqual(surname, &c)) {
    if (!DeleteCurrent()) return -1;
    ++deleted;
  }
  return deleted;
}

namespace {

// Reads the run of `surname` with a search and steps, adding each record.
int64_t CountRun(System& s, const char* surname, Customer* buffer, Tally* read) {
  int64_t n = 0;
  if (!s.FirstEqual(surname, buffer)) return 0;
  do {
    read->Add(*buffer);
    ++n;
  } while (s.NextEqual(surname, buffer));
  return n;
}

}  // namespace

// The steps of the demonstration: 1000 Smiths, a Miller inserted and
// deleted by search, a Miller again, every Smith deleted, 1000 copies of
// the record last read inserted, both runs counted, everything deleted.
bool System::RunDemonstration(Tally* read) {
  Customer buffer = MakeCustomer(1, "John", "Smith");
  for (int32_t n = 999; n >= 0; --n) {
    buffer.Number = n;
    if (!Insert(buffer)) return false;
  }
  buffer = MakeCustomer(2, "Max", "Miller");
  if (!Insert(buffer)) return false;
  Customer found;
  while (FirstEqual("Miller", &found)) {
    read->Add(found);
    buffer = found;
    if (!DeleteCurrent()) return false;
  }
  buffer = MakeCustomer(2, "Max", "Miller");
  if (!Insert(buffer)) return false;
  while (FirstEqual("Smith", &found)) {
    read->Add(found);
    buffer = found;
    if (!DeleteCurrent()) return false;
  }
  for (int n = 0; n < 1000; ++n) {
    if (!Insert(buffer)) return false;
  }
  int64_t smiths = CountRun(*this, "Smith", &found, read);
  int64_t millers = CountRun(*this, "Miller", &found, read);
  int64_t cleared = DeleteAll();
  int64_t left = CountRun(*this, "Smith", &found, read);
  return smiths == 1000 && millers == 1 && cleared == 1001 && left == 0;
}

}  // namespace bench
