// main.cpp - the customer demonstration: bulk insertion and deletion of
// customers on "customer.dat", counting with the comparison operators and
// clearing the file, with its progress on the console.
//
// The program opens an existing file; it never creates one. Key 2 must be a
// string key over SurName, and every key must accept duplicate values.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "customer.h"
#include "dbfile.h"

// The record in the object's data buffer.
Customer* p_Customer = nullptr;

namespace {

// Fills the record, each string cut to fit its field with a NUL.
void SetCustomer(const char* surname, const char* name, int32_t number) {
  memset(p_Customer->SurName, 0, sizeof p_Customer->SurName);
  strncpy(p_Customer->SurName, surname, sizeof p_Customer->SurName - 1);
  memset(p_Customer->Name, 0, sizeof p_Customer->Name);
  strncpy(p_Customer->Name, name, sizeof p_Customer->Name - 1);
  p_Customer->Number = number;
}

// Counts the records equal to `surname` on the current key, continuing from
// `n`, and answers the new count.
int32_t CountCustomers(Databasefile& db, const char* surname, int32_t n) {
  if (db == surname) {
    do {
      ++n;
      printf("%s Records found %" PRId32 "\r", surname, n);
    } while (db += surname);
  }
  return n;
}

}  // namespace

int main() {
  Databasefile* DB_Customer = new (std::nothrow) Databasefile("customer.dat", 0, 2);
  if (DB_Customer == nullptr) {
    fputs("Not enough memory for the customer file\n", stderr);
    return 1;
  }
  p_Customer = reinterpret_cast<Customer*>(DB_Customer->rmstr.Databuffer);

  SetCustomer("Smith", "John", 1);
  int32_t n = 1000;
  printf("Inserting Mr.Smith %" PRId32 " Times\n", n);
  while (n--) {
    p_Customer->Number = n;
    if (!DB_Customer->Insert()) break;
    printf("Customers left to Insert %" PRId32 " Records         \r", n);
  }

  printf("\nInserting Miller now\n");
  SetCustomer("Miller", "Max", 2);
  DB_Customer->Insert();

  printf("Deleting all Millers now\n");
  while (*DB_Customer == "Miller") DB_Customer->Delete();

  printf("Inserting Miller again\n");
  SetCustomer("Miller", "Max", 2);
  DB_Customer->Insert();

  printf("Deleting all Smiths now\n");
  DB_Customer->Deletewhere("= ", "Smith");

  // Inserts whatever the data buffer holds after the deletions, unchanged.
  n = 1000;
  printf("Inserting Mr.Smith %" PRId32 " Times\n", n);
  while (n--) {
    if (!DB_Customer->Insert()) break;
    printf("Customers left to Insert %" PRId32 " Records\r", n);
  }

  n = 0;
  printf("\n");
  n = CountCustomers(*DB_Customer, "Smith", n);
  printf("\n");
  n = 0;
  n = CountCustomers(*DB_Customer, "Miller", n);

  printf("\nDeleting all Records in the Database...please be patient\n");
  if (!DB_Customer->DeleteAll()) printf("Cannot clear all Records\n");
  printf("\nAll Records cleared\n");

  // Nothing is left to count unless the clearing failed.
  CountCustomers(*DB_Customer, "Smith", n);

  delete DB_Customer;
  return 0;
}
