// walk_cxx.cpp - a C++ program against an installed recfile that uses
// Databasefile alone, as most C++ programs do: it never calls RMCALL itself,
// so a link with --as-needed records libdbfile only, and a shared libdbfile
// has to find librecmgr by itself. Works on the file create_c made (its
// argument): records 1 to 3 on key 0, their number. Exits 0 on success and
// prints the failing line otherwise.
#include <recfile/dbfile.h>

#include <cstdio>
#include <cstring>

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                       \
    }                                                                 \
  } while (0)

// create_c's record: a number, then a name.
struct Entry {
  int32_t number;
  char name[12];
};

int main(int argc, char** argv) {
  CHECK(argc == 2 && std::strlen(argv[1]) < 100);

  Databasefile db(argv[1], 0, 0);
  CHECK(db.ALLCHLOR == 1);
  CHECK(db.RecCount() == 3);
  Entry entry{};
  CHECK(db.Find("= ", int32_t{2}) == 1);
  std::memcpy(&entry, db.rmstr.Databuffer, sizeof entry);
  CHECK(entry.number == 2 && std::strcmp(entry.name, "name 2") == 0);

  for (int32_t n = 4; n <= 5; ++n) {
    entry = Entry{};
    entry.number = n;
    std::snprintf(entry.name, sizeof entry.name, "name %d", static_cast<int>(n));
    std::memcpy(db.rmstr.Databuffer, &entry, sizeof entry);
    db.rmstr.Databufferlength = sizeof entry;
    CHECK(db.Insert() == 1);
  }
  int walked = 0;
  for (int ok = db.GetFirst(); ok == 1; ok = db.GetNext()) ++walked;
  CHECK(walked == 5);
  CHECK(db.Deletewhere(">=", int32_t{4}) == 1);
  CHECK(db.RecCount() == 3);
  // The message table is exported data, not a call.
  CHECK(std::strcmp(errorarray[5], "Duplicate Key Value") == 0);
  std::printf("C++ consumer: ok\n");
  return 0;
}
