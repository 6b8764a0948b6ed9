/* create_c.c - a C program against an installed recfile: creates a file
 * through the create layout structs, fills it and reads it back through
 * RMCALL, and leaves it for walk_cxx. Takes the file to create as its
 * argument; exits 0 on success and prints the failing line otherwise. */
#include <recfile/rmcall.h>
#include <stdio.h>
#include <string.h>

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

/* The record: a number, then a name. */
typedef struct {
  int32_t number;
  char name[12];
} Entry;

int main(int argc, char** argv) {
  RM_FILELAYOUT layout;
  unsigned char pos[RM_POSBLOCK_SIZE];
  char key[RM_KEYBUF_SIZE];
  Entry entry;
  short length;
  int32_t i;

  CHECK(argc == 2 && strlen(argv[1]) < sizeof key);
  memset(pos, 0, sizeof pos);
  memset(key, 0, sizeof key);
  strcpy(key, argv[1]);

  /* Key 0: the number, unique. Key 1: the name, duplicates, without case. */
  memset(&layout, 0, sizeof layout);
  layout.file.Recordlength = (int16_t)sizeof(Entry);
  layout.file.Indices = 2;
  layout.key[0].keypos = 1;
  layout.key[0].keylength = 4;
  layout.key[0].extendet = RM_TYPE_INTEGER;
  layout.key[1].keypos = 5;
  layout.key[1].keylength = 12;
  layout.key[1].keyflags = RM_KEY_DUPLICATES | RM_KEY_NOCASE;
  layout.key[1].extendet = RM_TYPE_ZSTRING;
  length = (short)sizeof layout;
  CHECK(RMCALL(RM_OP_CREATE, pos, &layout, &length, key, RM_CREATE_REPLACE) == RM_OK);

  CHECK(RMCALL(RM_OP_OPEN, pos, NULL, &length, key, RM_MODE_NORMAL) == RM_OK);
  for (i = 3; i >= 1; --i) {
    memset(&entry, 0, sizeof entry);
    entry.number = i;
    snprintf(entry.name, sizeof entry.name, "name %d", (int)i);
    length = (short)sizeof entry;
    CHECK(RMCALL(RM_OP_INSERT, pos, &entry, &length, key, 0) == RM_OK);
  }
  length = (short)sizeof entry;
  CHECK(RMCALL(RM_OP_GET_FIRST, pos, &entry, &length, key, 0) == RM_OK);
  CHECK(entry.number == 1 && strcmp(entry.name, "name 1") == 0);
  strcpy(key, "NAME 2");
  CHECK(RMCALL(RM_OP_GET_EQUAL, pos, &entry, &length, key, 1) == RM_OK);
  CHECK(entry.number == 2);

  memset(&layout, 0, sizeof layout);
  length = (short)sizeof layout;
  CHECK(RMCALL(RM_OP_STAT, pos, &layout, &length, key, 0) == RM_OK);
  CHECK(length == (short)(sizeof(RM_FILESPEC) + 2 * sizeof(RM_KEYSPEC)));
  CHECK(layout.file.Recordlength == sizeof(Entry) && layout.file.Records == 3);
  CHECK(layout.key[1].keypos == 5 && layout.key[1].extendet == RM_TYPE_ZSTRING);
  CHECK(layout.key[0].nokeys == 3);

  CHECK(RMCALL(RM_OP_CLOSE, pos, NULL, &length, key, 0) == RM_OK);
  CHECK(strcmp(rm_status_message(RM_DUPLICATE_KEY), "Duplicate Key Value") == 0);
  /* The installed library is the one these headers describe. */
  snprintf(key, sizeof key, "%d.%d.%d", RECFILE_VERSION_MAJOR, RECFILE_VERSION_MINOR,
           RECFILE_VERSION_PATCH);
  CHECK(strcmp(recfile_version(), key) == 0);
  printf("C consumer: ok\n");
  return 0;
}
