// customer.h - the 64-byte customer record every system stores, and the
// fingerprint that lets the harness prove all systems read the same records.
#ifndef RECFILE_BENCH_CUSTOMER_H
#define RECFILE_BENCH_CUSTOMER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

constexpr size_t kNameSize = 30;

// Laid out exactly as the record file holds it: little-endian Number at 0,
// NUL-terminated Name at 4 and SurName at 34, nothing else.
struct Customer {
  int32_t Number;
  char Name[kNameSize];
  char SurName[kNameSize];
};
static_assert(sizeof(Customer) == 64, "the record is 64 bytes");
static_assert(offsetof(Customer, Name) == 4, "Name follows Number");
static_assert(offsetof(Customer, SurName) == 34, "SurName follows Name");

// Fills a zero-padded record, so that equal logical records are equal bytes
// whichever system they were read from. Texts longer than 29 are cut.
inline void SetText(char (&field)[kNameSize], const char* text) {
  std::memset(field, 0, kNameSize);
  size_t length = std::strlen(text);
  if (length > kNameSize - 1) length = kNameSize - 1;
  std::memcpy(field, text, length);
}

inline Customer MakeCustomer(int32_t number, const char* name, const char* surname) {
  Customer c;
  c.Number = number;
  SetText(c.Name, name);
  SetText(c.SurName, surname);
  return c;
}

// A 64-bit fingerprint of a record's 64 bytes; every system stores and
// returns zero-padded texts, so equal records have equal bytes. It costs a
// few nanoseconds, the same in every system's timed loop. Results are
// summed, so the order in which duplicates come back does not change a
// workload's checksum.
uint64_t Fingerprint(const Customer& c);

// What one timed workload read: how many records and the sum of their
// fingerprints. Every system must produce the same tally.
struct Tally {
  uint64_t count = 0;
  uint64_t checksum = 0;
  void Add(const Customer& c) {
    ++count;
    checksum += Fingerprint(c);
  }
  bool operator==(const Tally& o) const { return count == o.count && checksum == o.checksum; }
  bool operator!=(const Tally& o) const { return !(*this == o); }
};

}  // namespace bench

#endif  // RECFILE_BENCH_CUSTOMER_H
