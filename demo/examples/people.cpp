// people.cpp - Databasefile on a file made with
//   recfile create people.dat people.json
// (key 0: Name, a zstring without case, duplicates allowed).
#include <recfile/dbfile.h>

#include <cstdio>
#include <cstring>

struct Person {
  int32_t Number;
  char Name[32];  // 30 bytes of the record's 36 are the key
};

int main() {
  Databasefile db("people.dat", 0, 0);  // key 0 from here on
  if (db.ALLCHLOR == 0) return 1;       // the open failed; the report is printed
  auto* p = reinterpret_cast<Person*>(db.rmstr.Databuffer);

  const char* names[] = {"Miller", "adams", "MILLER", "Smith"};
  for (int i = 0; i < 4; ++i) {
    memset(p, 0, sizeof *p);
    p->Number = i + 1;
    strncpy(p->Name, names[i], sizeof p->Name - 1);
    if (db.Insert() != 1) return 1;
  }

  if (db.Find("= ", "miller") == 1) std::printf("found %s (%d)\n", p->Name, p->Number);

  for (int ok = db.GetFirst(); ok == 1; ok = db.GetNext()) std::printf("walk %s\n", p->Name);

  // Every record the key calls equal to "Miller": both cases.
  for (int ok = db == "Miller"; ok == 1; ok = db += "Miller") std::printf("equal %s\n", p->Name);
  for (int ok = db > "Miller"; ok == 1; ok = db.GetNextFilter("> ", "Miller"))
    std::printf("after %s\n", p->Name);

  db.Deletewhere("= ", "MILLER");
  std::printf("%d records left\n", static_cast<int>(db.RecCount()));
  return 0;  // the destructor closes the file
}
