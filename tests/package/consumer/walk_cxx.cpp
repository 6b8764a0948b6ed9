// walk_cxx.cpp - a C++ program against an installed recfile: creates a file
// through the create layout structs, then works on it through Databasefile.
// Takes the file to create as its argument; exits 0 on success and prints
// the failing line otherwise.
#include <recfile/dbfile.h>
#include <recfile/rmcall.h>

#include <cstdio>
#include <cstring>

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                       \
    }                                                                 \
  } while (0)

int main(int argc, char** argv) {
  CHECK(argc == 2 && std::strlen(argv[1]) < 100);

  // 8-byte records, one integer key over the first 4 bytes, duplicates.
  RM_FILELAYOUT layout{};
  layout.file.Recordlength = 8;
  layout.file.Indices = 1;
  layout.key[0].keypos = 1;
  layout.key[0].keylength = 4;
  layout.key[0].keyflags = RM_KEY_DUPLICATES;
  layout.key[0].extendet = RM_TYPE_INTEGER;
  unsigned char pos[RM_POSBLOCK_SIZE] = {};
  char name[RM_KEYBUF_SIZE] = {};
  std::strcpy(name, argv[1]);
  short length = static_cast<short>(sizeof layout);
  CHECK(RMCALL(RM_OP_CREATE, pos, &layout, &length, name, RM_CREATE_REPLACE) == RM_OK);

  Databasefile db(argv[1], 0, 0);
  CHECK(db.ALLCHLOR == 1);
  const int32_t numbers[] = {5, 7, 5, 9};
  for (int32_t n : numbers) {
    std::memset(db.rmstr.Databuffer, 0, 8);
    std::memcpy(db.rmstr.Databuffer, &n, sizeof n);
    db.rmstr.Databufferlength = 8;
    CHECK(db.Insert() == 1);
  }
  CHECK(db.RecCount() == 4);
  int fives = 0;
  if (db == int32_t{5}) {
    do {
      ++fives;
    } while (db += int32_t{5});
  }
  CHECK(fives == 2);
  CHECK(db.Deletewhere(">=", int32_t{7}) == 1);
  CHECK(db.RecCount() == 2);
  std::printf("C++ consumer: ok\n");
  return 0;
}
