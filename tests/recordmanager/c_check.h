/* c_check.h - what the record manager's C test programs share. */
#ifndef RECFILE_TESTS_RECORDMANAGER_C_CHECK_H
#define RECFILE_TESTS_RECORDMANAGER_C_CHECK_H

#include <stdio.h>

/* Returns 1 from the calling function, after printing the line, when
 * `cond` does not hold. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

/* Stores `v` at `p` as the call block's 16-bit fields are: little-endian. */
static inline void put16(unsigned char* p, int v) {
  p[0] = (unsigned char)(v & 0xFF);
  p[1] = (unsigned char)((v >> 8) & 0xFF);
}

#endif /* RECFILE_TESTS_RECORDMANAGER_C_CHECK_H */
