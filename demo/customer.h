// customer.h - the customer record as it lies in the data buffer of the
// demonstration's record file.
#ifndef RECFILE_DEMO_CUSTOMER_H
#define RECFILE_DEMO_CUSTOMER_H

#include <cstddef>
#include <cstdint>

// 64 bytes, little-endian: key 0 is Number, key 1 Name, key 2 SurName.
struct Customer {
  int32_t Number;
  char Name[30];     // NUL-terminated
  char SurName[30];  // NUL-terminated
};

static_assert(sizeof(Customer) == 64, "the customer record is 64 bytes");
static_assert(offsetof(Customer, Number) == 0 && offsetof(Customer, Name) == 4 &&
                  offsetof(Customer, SurName) == 34,
              "customer record layout");

#endif  // RECFILE_DEMO_CUSTOMER_H
