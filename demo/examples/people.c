/* people.c - RMCALL from C: create a file with op 14, insert, find, walk. */
#include <recfile/rmcall.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct Person { /* 36 bytes: the record */
  int32_t number;
  char name[32]; /* the key: 30 bytes at position 5 */
};

static void put16(unsigned char* at, int v) { /* little-endian */
  at[0] = (unsigned char)(v & 0xFF);
  at[1] = (unsigned char)((v >> 8) & 0xFF);
}

int main(void) {
  unsigned char pos[RM_POSBLOCK_SIZE] = {0};
  unsigned char key[RM_KEYBUF_SIZE] = {0};
  struct Person p;
  short length;
  int status, i;
  const char* names[] = {"Miller", "adams", "MILLER", "Smith"};

  /* The create layout: a 16-byte header, then 16 bytes per key segment. */
  unsigned char layout[32] = {0};
  put16(layout + 0, (int)sizeof p);                      /* Recordlength */
  put16(layout + 4, 1);                                  /* Indices: one key */
  put16(layout + 16, 5);                                 /* keypos, 1-based */
  put16(layout + 18, 30);                                /* keylength */
  put16(layout + 20, RM_KEY_DUPLICATES | RM_KEY_NOCASE); /* keyflags */
  layout[26] = RM_TYPE_ZSTRING;                          /* extendet: the type */
  strcpy((char*)key, "people.dat");
  length = (short)sizeof layout;
  status = RMCALL(RM_OP_CREATE, pos, layout, &length, key, RM_CREATE_REPLACE);
  if (status != RM_OK) return 1;

  strcpy((char*)key, "people.dat");
  status = RMCALL(RM_OP_OPEN, pos, NULL, NULL, key, RM_MODE_NORMAL);
  if (status != RM_OK) return 1;

  length = (short)sizeof p;
  for (i = 0; i < 4; ++i) {
    memset(&p, 0, sizeof p);
    p.number = i + 1;
    strcpy(p.name, names[i]);
    if (RMCALL(RM_OP_INSERT, pos, &p, &length, key, 0) != RM_OK) return 1;
  }

  /* A search: the value goes into the key buffer as the key lays it out. */
  memset(key, 0, sizeof key);
  strcpy((char*)key, "miller");
  if (RMCALL(RM_OP_GET_EQUAL, pos, &p, &length, key, 0) == RM_OK)
    printf("found %s (%d)\n", p.name, (int)p.number);

  /* A walk along key 0 until the end of the file (status 9). */
  status = RMCALL(RM_OP_GET_FIRST, pos, &p, &length, key, 0);
  for (; status == RM_OK; status = RMCALL(RM_OP_GET_NEXT, pos, &p, &length, key, 0))
    printf("walk %s\n", p.name);
  if (status != RM_END_OF_FILE) return 1;

  return RMCALL(RM_OP_CLOSE, pos, NULL, NULL, NULL, 0) == RM_OK ? 0 : 1;
}
