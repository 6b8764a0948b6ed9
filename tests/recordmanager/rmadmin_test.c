/* rmadmin_test.c - the whole-file services called from C: check, compact
 * and the stored description on a small file, the names and buffers they
 * refuse, and the lengths each key type allows. Exits 0 on success; prints
 * the failing line otherwise. Takes the directory to work in as its
 * argument. */
#include "rmadmin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"
#include "rmcall.h"

/* 8-byte records, one unique integer key of 4 bytes at position 1, holding
 * the numbers 1 to `count`. */
static int make_file(const char* name, int count) {
  unsigned char pos[RM_POSBLOCK_SIZE];
  unsigned char data[RM_MAX_RECORD];
  unsigned char key[RM_KEYBUF_SIZE];
  short length;
  int i;
  memset(pos, 0, sizeof pos);
  memset(key, 0, sizeof key);
  memset(data, 0, sizeof data);
  snprintf((char*)key, sizeof key, "%s", name);
  put16(data + 0, 8);
  put16(data + 4, 1);
  put16(data + 16, 1);
  put16(data + 18, 4);
  data[26] = RM_TYPE_INTEGER;
  length = 32;
  if (RMCALL(RM_OP_CREATE, pos, data, &length, key, RM_CREATE_REPLACE) != RM_OK) return 0;
  if (RMCALL(RM_OP_OPEN, pos, data, &length, key, RM_MODE_NORMAL) != RM_OK) return 0;
  for (i = 1; i <= count; ++i) {
    memset(data, 0, 8);
    memcpy(data, &i, 4);
    length = RM_MAX_RECORD;
    if (RMCALL(RM_OP_INSERT, pos, data, &length, key, 0) != RM_OK) return 0;
  }
  return RMCALL(RM_OP_CLOSE, pos, data, &length, key, 0) == RM_OK;
}

static void remove_file(const char* name) {
  char lock[300];
  remove(name);
  snprintf(lock, sizeof lock, "%s-lock", name);
  remove(lock);
}

int main(int argc, char** argv) {
  char file[256], copy[256], missing[256], too_long[300];
  rm_check_report report;
  char* text = NULL;
  size_t length = 99;
  /* A description is bytes: an embedded NUL and a high byte come back. */
  static const char stored[] = "{\"fields\": []}\0\xff tail";
  const size_t stored_length = sizeof stored - 1;

  CHECK(argc == 2 && strlen(argv[1]) < 200);
  snprintf(file, sizeof file, "%s/rmadmin.dat", argv[1]);
  snprintf(copy, sizeof copy, "%s/rmadmin-copy.dat", argv[1]);
  snprintf(missing, sizeof missing, "%s/no-such.dat", argv[1]);
  memset(too_long, 'x', sizeof too_long - 1);
  too_long[sizeof too_long - 1] = '\0';
  remove_file(copy);
  CHECK(make_file(file, 5));

  /* Check: a sound file, its records counted, nothing to free but the report. */
  CHECK(rm_check_file(file, &report) == RM_OK);
  CHECK(report.consistent == 1 && report.records == 5);
  CHECK(report.problem_count == 0 && report.problems_left_out == 0 && report.problems == NULL);
  rm_check_report_free(&report);
  rm_check_report_free(&report); /* an emptied report frees again */
  rm_check_report_free(NULL);

  /* A check that cannot open the file leaves an empty report. */
  memset(&report, 0x5a, sizeof report);
  CHECK(rm_check_file(missing, &report) == RM_FILE_NOT_FOUND);
  CHECK(report.consistent == 0 && report.problem_count == 0 && report.problems == NULL);
  rm_check_report_free(&report);
  CHECK(rm_check_file(file, NULL) == RM_INVALID_OPERATION);

  /* Names: null, empty, and one that does not end within the key buffer. */
  CHECK(rm_check_file(NULL, &report) == RM_INVALID_FILENAME);
  CHECK(rm_check_file("", &report) == RM_INVALID_FILENAME);
  CHECK(rm_check_file(too_long, &report) == RM_INVALID_FILENAME);
  CHECK(rm_compact_file(file, NULL) == RM_INVALID_FILENAME);
  CHECK(rm_compact_file(too_long, copy) == RM_INVALID_FILENAME);
  CHECK(rm_write_description("", "x", 1) == RM_INVALID_FILENAME);
  CHECK(rm_read_description(NULL, &text, &length) == RM_INVALID_FILENAME);
  CHECK(text == NULL && length == 0);

  /* Description: none at first, then the bytes stored, then removed. */
  CHECK(rm_read_description(file, &text, &length) == RM_OK);
  CHECK(text != NULL && length == 0 && text[0] == '\0');
  rm_description_free(text);
  CHECK(rm_write_description(file, stored, stored_length) == RM_OK);
  CHECK(rm_read_description(file, &text, &length) == RM_OK);
  CHECK(length == stored_length && memcmp(text, stored, stored_length) == 0);
  CHECK(text[length] == '\0');
  rm_description_free(text);
  CHECK(rm_write_description(file, NULL, 5) == RM_DATABUFFER_LENGTH);
  CHECK(rm_read_description(file, NULL, &length) == RM_DATABUFFER_LENGTH);
  CHECK(rm_read_description(file, &text, NULL) == RM_DATABUFFER_LENGTH);
  CHECK(rm_read_description(missing, &text, &length) == RM_FILE_NOT_FOUND);
  CHECK(text == NULL && length == 0);
  CHECK(rm_write_description(missing, "x", 1) == RM_FILE_NOT_FOUND);
  rm_description_free(NULL);

  /* Compact: the copy holds the records and the description; an existing
   * destination is refused and kept. */
  CHECK(rm_compact_file(file, copy) == RM_OK);
  CHECK(rm_compact_file(file, copy) == RM_FILE_EXISTS);
  CHECK(rm_compact_file(missing, copy) == RM_FILE_NOT_FOUND);
  CHECK(rm_check_file(copy, &report) == RM_OK);
  CHECK(report.consistent == 1 && report.records == 5);
  rm_check_report_free(&report);
  CHECK(rm_read_description(copy, &text, &length) == RM_OK);
  CHECK(length == stored_length && memcmp(text, stored, stored_length) == 0);
  rm_description_free(text);
  CHECK(rm_write_description(file, NULL, 0) == RM_OK);
  CHECK(rm_read_description(file, &text, &length) == RM_OK && length == 0);
  rm_description_free(text);

  /* The lengths each key type allows. */
  {
    static const struct {
      int type, length, allowed;
    } cases[] = {
        {RM_TYPE_STRING, 0, 0},
        {RM_TYPE_STRING, 1, 1},
        {RM_TYPE_STRING, 255, 1},
        {RM_TYPE_ZSTRING, 0, 0},
        {RM_TYPE_ZSTRING, 1, 1},
        {RM_TYPE_LSTRING, 1, 0},
        {RM_TYPE_LSTRING, 2, 1},
        {RM_TYPE_LSTRING, 0, 0},
        {RM_TYPE_INTEGER, 1, 1},
        {RM_TYPE_INTEGER, 3, 0},
        {RM_TYPE_INTEGER, 8, 1},
        {RM_TYPE_INTEGER, 16, 0},
        {RM_TYPE_UNSIGNED, 2, 1},
        {RM_TYPE_UNSIGNED, 5, 0},
        {RM_TYPE_FLOAT, 2, 0},
        {RM_TYPE_FLOAT, 4, 1},
        {RM_TYPE_FLOAT, 8, 1},
        {RM_TYPE_AUTOINC, 1, 0},
        {RM_TYPE_AUTOINC, 2, 1},
        {RM_TYPE_AUTOINC, 8, 1},
        {RM_TYPE_INTEGER, -4, 0},
        {3, 1, 0},
        {-1, 1, 0},
        {256 + RM_TYPE_STRING, 1, 0},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      if (rm_type_allows_length(cases[i].type, cases[i].length) != cases[i].allowed) {
        fprintf(stderr, "type %d length %d: expected %d\n", cases[i].type, cases[i].length,
                cases[i].allowed);
        return 1;
      }
    }
  }

  remove_file(file);
  remove_file(copy);
  return 0;
}
