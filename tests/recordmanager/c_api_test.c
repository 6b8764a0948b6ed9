/* c_api_test.c - RMCALL called from C: the header compiles as C, the
 * main path works and the version agrees with the build's. Exits 0 on
 * success; prints the failing line otherwise. Takes the directory to work
 * in as its argument. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"
#include "rmcall.h"

int main(int argc, char** argv) {
  unsigned char pos[RM_POSBLOCK_SIZE];
  unsigned char data[RM_MAX_RECORD];
  unsigned char key[RM_KEYBUF_SIZE];
  short length;
  int number;
  int i;

  CHECK(argc == 2 && strlen(argv[1]) < 200);
  memset(pos, 0, sizeof pos);
  memset(key, 0, sizeof key);
  snprintf((char*)key, sizeof key, "%s/c_api.dat", argv[1]);

  /* 8-byte records, one integer key of 4 bytes at position 1 with duplicates. */
  memset(data, 0, sizeof data);
  put16(data + 0, 8);
  put16(data + 4, 1);
  put16(data + 16, 1);
  put16(data + 18, 4);
  put16(data + 20, RM_KEY_DUPLICATES);
  data[26] = RM_TYPE_INTEGER;
  length = 32;
  CHECK(RMCALL(RM_OP_CREATE, pos, data, &length, key, RM_CREATE_REPLACE) == RM_OK);
  CHECK(RMCALL(RM_OP_CREATE, pos, data, &length, key, RM_CREATE_NO_REPLACE) == RM_FILE_EXISTS);

  length = RM_MAX_RECORD;
  CHECK(RMCALL(RM_OP_OPEN, pos, data, &length, key, RM_MODE_NORMAL) == RM_OK);
  for (i = 3; i > 0; --i) {
    memset(data, 0, 8);
    memcpy(data, &i, 4);
    length = RM_MAX_RECORD;
    CHECK(RMCALL(RM_OP_INSERT, pos, data, &length, key, 0) == RM_OK);
  }
  length = RM_MAX_RECORD;
  CHECK(RMCALL(RM_OP_GET_FIRST, pos, data, &length, key, 0) == RM_OK);
  CHECK(length == 8);
  memcpy(&number, data, 4);
  CHECK(number == 1);
  CHECK(RMCALL(RM_OP_GET_NEXT, pos, data, &length, key, 0) == RM_OK);
  memcpy(&number, key, 4);
  CHECK(number == 2);
  number = 7;
  memcpy(key, &number, 4);
  CHECK(RMCALL(RM_OP_GET_EQUAL, pos, data, &length, key, 0) == RM_KEY_NOT_FOUND);
  length = RM_MAX_RECORD;
  CHECK(RMCALL(RM_OP_STAT, pos, data, &length, key, 0) == RM_OK);
  CHECK(length == 32);
  memcpy(&number, data + 6, 4);
  CHECK(number == 3);
  CHECK(strcmp(rm_status_message(RM_END_OF_FILE), "End of File") == 0);
  /* One version: the library's text, the header's macros and the build's. */
  snprintf((char*)data, sizeof data, "%d.%d.%d", RECFILE_VERSION_MAJOR, RECFILE_VERSION_MINOR,
           RECFILE_VERSION_PATCH);
  CHECK(strcmp(recfile_version(), (const char*)data) == 0);
  CHECK(strcmp(recfile_version(), RECFILE_PROJECT_VERSION) == 0);
  CHECK(RMCALL(RM_OP_CLOSE, pos, data, &length, key, 0) == RM_OK);
  CHECK(RMCALL(RM_OP_CLOSE, pos, data, &length, key, 0) == RM_FILE_NOT_OPEN);
  snprintf((char*)key, sizeof key, "%s/c_api.dat", argv[1]);
  remove((char*)key);
  snprintf((char*)key, sizeof key, "%s/c_api.dat-lock", argv[1]);
  remove((char*)key);
  return 0;
}
