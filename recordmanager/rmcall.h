/*
 * rmcall.h - the record manager's one call entry.
 *
 * A record file holds fixed-length records and one or more keys (indexes)
 * over them. Every operation on a record file goes through RMCALL:
 *
 *   int RMCALL(short OP, void* POS_BLK, void* DATA_BUF, short* DATA_LEN,
 *              void* KEY_BUF, short KEY_NUM);
 *
 * OP        one of the RM_OP_* codes below.
 * POS_BLK   the caller's 128-byte position block (RM_POSBLOCK_SIZE). Open
 *           fills it; every later call on that open file passes it back. It
 *           holds a handle into this process's table of open files and a
 *           check value; all cursor state lives in that table, so a caller
 *           may restore an older copy of the block without losing anything.
 *           A zeroed, foreign, damaged or closed block answers
 *           RM_FILE_NOT_OPEN and touches nothing.
 * DATA_BUF  the data buffer: the record, a file specification, statistics
 *           or a position, depending on OP.
 * DATA_LEN  the data buffer's length on input; gets set it to the length
 *           they deliver.
 * KEY_BUF   the key buffer (up to 256 bytes): a key value, a file name, or
 *           on return the current record's key.
 * KEY_NUM   the key number (0-based) of key operations; for open and create
 *           a mode.
 *
 * The answer is a status, RM_OK (0) on success. A call that fails changes
 * nothing: no buffer, length, current record or file content.
 *
 * Every integer in a buffer is little-endian. `short` is 16 bits.
 *
 * Callable from C and C++. RMCALL is safe to call from several threads as
 * long as each thread uses its own position block.
 */
#ifndef RECFILE_RMCALL_H
#define RECFILE_RMCALL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the caller's buffers. */
#define RM_POSBLOCK_SIZE 128 /* position block */
#define RM_KEYBUF_SIZE 256   /* key buffer; a file name must end within it */
#define RM_MAX_RECORD 4096   /* largest record length */
#define RM_MIN_RECORD 4      /* smallest record length */
#define RM_MAX_KEYS 24       /* keys per file */
#define RM_MAX_SEGMENTS 24   /* key segments per file, all keys together */
#define RM_MAX_KEYLEN 255    /* total length of one key's segments */

/* Operation codes (OP). */
#define RM_OP_OPEN 0
#define RM_OP_CLOSE 1
#define RM_OP_INSERT 2
#define RM_OP_UPDATE 3
#define RM_OP_DELETE 4
#define RM_OP_GET_EQUAL 5
#define RM_OP_GET_NEXT 6
#define RM_OP_GET_PREVIOUS 7
#define RM_OP_GET_GREATER 8
#define RM_OP_GET_GREATER_OR_EQUAL 9
#define RM_OP_GET_LESS 10
#define RM_OP_GET_LESS_OR_EQUAL 11
#define RM_OP_GET_FIRST 12
#define RM_OP_GET_LAST 13
#define RM_OP_CREATE 14
#define RM_OP_STAT 15
#define RM_OP_GET_POSITION 22
#define RM_OP_GET_DIRECT 23

/* Open modes (KEY_NUM of RM_OP_OPEN). */
#define RM_MODE_NORMAL 0
#define RM_MODE_ACCELERATED (-1) /* same as normal */
#define RM_MODE_READONLY (-2)    /* writes answer RM_OPERATION_NOT_ALLOWED */
#define RM_MODE_EXCLUSIVE (-4)   /* other opens answer RM_FILE_LOCKED */

/* Create modes (KEY_NUM of RM_OP_CREATE). */
#define RM_CREATE_REPLACE 0    /* replace an existing file */
#define RM_CREATE_NO_REPLACE (-1) /* an existing file answers RM_FILE_EXISTS */

/* File flags (fileflags of the file specification). */
#define RM_FILE_NOSYNC 0x1000 /* commits are synced at close only */
#define RM_FILE_SYNC_DATA_ONLY 0x2000 /* one flush per commit */

/* Key flags (keyflags of a key segment). */
#define RM_KEY_DUPLICATES 0x0001 /* duplicate values allowed */
#define RM_KEY_MODIFIABLE 0x0002 /* update may change the value */
#define RM_KEY_SEGMENTED 0x0010  /* another segment of this key follows */
#define RM_KEY_DESCENDING 0x0040 /* this segment sorts descending */
#define RM_KEY_NOCASE 0x0400     /* string types compare without case */

/* Key types (extendet of a key segment). */
#define RM_TYPE_STRING 0     /* fixed length, unsigned bytes */
#define RM_TYPE_INTEGER 1    /* signed, 1, 2, 4 or 8 bytes */
#define RM_TYPE_FLOAT 2      /* IEEE 754, 4 or 8 bytes */
#define RM_TYPE_LSTRING 10   /* length byte, then text */
#define RM_TYPE_ZSTRING 11   /* text up to the first NUL */
#define RM_TYPE_UNSIGNED 14  /* unsigned binary, 1, 2, 4 or 8 bytes */
#define RM_TYPE_AUTOINC 15   /* signed 2, 4 or 8 bytes, unique, 0 = next */

/* Statuses. The message for each is rm_status_message(). */
#define RM_OK 0
#define RM_INVALID_OPERATION 1
#define RM_IO_ERROR 2
#define RM_FILE_NOT_OPEN 3
#define RM_KEY_NOT_FOUND 4
#define RM_DUPLICATE_KEY 5
#define RM_INVALID_KEY_NUMBER 6
#define RM_DIFFERENT_KEY_NUMBER 7
#define RM_INVALID_POSITIONING 8
#define RM_END_OF_FILE 9
#define RM_MODIFIABLE_KEY_ERROR 10
#define RM_INVALID_FILENAME 11
#define RM_FILE_NOT_FOUND 12
#define RM_DISK_FULL 18
#define RM_INACTIVE 20
#define RM_DATABUFFER_LENGTH 22
#define RM_PAGE_SIZE_ERROR 24
#define RM_CREATE_IO_ERROR 25
#define RM_NUMBER_OF_KEYS 26
#define RM_INVALID_KEY_POSITION 27
#define RM_INVALID_RECORD_LENGTH 28
#define RM_INVALID_KEY_LENGTH 29
#define RM_NOT_A_RECORD_FILE 30
#define RM_OPERATION_NOT_ALLOWED 40
#define RM_INVALID_RECORD_ADDRESS 42
#define RM_INCONSISTENT_KEY_FLAGS 44
#define RM_ACCESS_DENIED 45
#define RM_KEY_TYPE_ERROR 48
#define RM_AUTOINCREMENT_ERROR 54
#define RM_FILE_EXISTS 58
#define RM_CONFLICT 69
#define RM_FILE_LOCKED 74

/* The record manager's call entry. See the operation descriptions above. */
int RMCALL(short OP, void* POS_BLK, void* DATA_BUF, short* DATA_LEN, void* KEY_BUF,
           short KEY_NUM);

/* The message for a status, e.g. "Duplicate Key Value" for 5; never NULL.
 * Statuses without a message answer "Unknown Status". */
const char* rm_status_message(int status);

#ifdef __cplusplus
}
#endif

#endif /* RECFILE_RMCALL_H */
