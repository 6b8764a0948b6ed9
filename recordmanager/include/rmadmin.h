/*
 * rmadmin.h - whole-file services beside RMCALL (rmcall.h): checking a
 * file, writing a compacted copy of it, and the description text an
 * application keeps inside a file.
 *
 * Each service works on a file by name and opens it for its own use, as a
 * separate open beside any the caller holds; it needs no position block.
 * Each answers a status of rmcall.h, RM_OK (0) on success, and never
 * throws. A name is a NUL-terminated path that ends within RM_KEYBUF_SIZE
 * bytes, as for RM_OP_OPEN; a null, empty or longer name answers
 * RM_INVALID_FILENAME and touches nothing. Besides the statuses listed
 * with each call, any call may answer those of RM_OP_OPEN (e.g.
 * RM_FILE_NOT_FOUND, RM_NOT_A_RECORD_FILE, RM_FILE_LOCKED) and RM_IO_ERROR
 * (a storage fault, or memory ran out).
 *
 * Memory handed to the caller (a check report's problems, a description)
 * is the caller's, and is given back with the free function named beside
 * the call; those functions accept what a failed call left, and NULL.
 *
 * Callable from C and C++, from several threads at once.
 */
#ifndef RECFILE_RMADMIN_H
#define RECFILE_RMADMIN_H

#include <stddef.h>
#include <stdint.h>

#include "rmcall.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most problems a check report lists; further ones are only counted. */
#define RM_CHECK_MAX_PROBLEMS 128

/* What rm_check_file found. */
typedef struct rm_check_report {
  int consistent;           /* 1: no problem found; 0 otherwise */
  int64_t records;          /* the records the file holds, as counted */
  size_t problem_count;     /* entries in problems, at most RM_CHECK_MAX_PROBLEMS */
  size_t problems_left_out; /* problems found but not listed */
  char** problems;          /* problem_count lines, each NUL-terminated,
                               without a line end; NULL when there are none */
} rm_check_report;

/* Checks file `name`: every index against the records (every record indexed
 * exactly once on every key, in key order), the record and distinct value
 * counts, and every record's checksum. Only reads the file.
 *
 * The examination runs in a child process, so that damaged storage pages
 * that crash or hang it cannot take the caller down; a child that dies or
 * takes too long is reported as a problem. The caller must therefore not
 * ignore SIGCHLD (SIG_IGN) while the check runs.
 *
 * report  written: on RM_OK, what was found, to be freed with
 *         rm_check_report_free; on any other status, an empty report
 *         (consistent 0, no problems). A null report answers
 *         RM_INVALID_OPERATION.
 * Answers RM_OK when the file could be examined, whether or not it is
 * consistent; otherwise the status that kept it from being opened. */
RM_API int rm_check_file(const char* name, rm_check_report* report);

/* Frees the problems of `report` and leaves it empty. Accepts NULL and an
 * empty report. */
RM_API void rm_check_report_free(rm_check_report* report);

/* Writes a compacted copy of file `source` to `destination`: the same
 * records, keys and description in as little room as they need. The
 * source is only read; other opens may go on using it meanwhile. The copy
 * is complete and flushed to disk when this answers RM_OK, and nothing is
 * left under `destination` otherwise.
 * The two names may be of different kinds of storage (a local file and a
 * server's, either way, or two servers): the copy is then made record by
 * record in one change, the records numbered anew from position 1 in the
 * order of their old positions (duplicates keep their order unless
 * updates had moved them), and a failed copy leaves `destination` empty.
 * Answers RM_FILE_EXISTS when `destination` exists. */
RM_API int rm_compact_file(const char* source, const char* destination);

/* Stores `length` bytes of `text` inside file `name` as its description,
 * replacing any earlier one, in one change made durable as the file's
 * flags say (rmcall.h, RM_FILE_*). The record manager gives the bytes no
 * meaning; the recfile utility stores JSON there. `text` may be NULL when
 * `length` is 0, which removes the description.
 * Answers RM_ACCESS_DENIED for a file that cannot be written,
 * RM_DATABUFFER_LENGTH for a null `text` with a nonzero `length`,
 * RM_DISK_FULL. */
RM_API int rm_write_description(const char* name, const char* text, size_t length);

/* Reads the description stored in file `name`.
 * text    written: on RM_OK, a new buffer of *length bytes followed by a
 *         NUL (so a text reads as a C string), to be freed with
 *         rm_description_free; an empty buffer when none was stored. On
 *         any other status, NULL.
 * length  written: the description's length in bytes (0 on failure).
 * Answers RM_DATABUFFER_LENGTH for a null `text` or `length`. */
RM_API int rm_read_description(const char* name, char** text, size_t* length);

/* Frees what rm_read_description gave. Accepts NULL. */
RM_API void rm_description_free(char* text);

/* Server links. A server link is a small local file that stands for a
 * server file: every call that takes a file name (RMCALL's open and
 * create, and the calls above) follows a link to the server file it names,
 * so that an application opening a fixed path can be pointed at a server
 * without a change to its code (rmcall.h, file names). A link is two text
 * lines, "recfile-link 1" and the server file's name. */

/* Makes `path` a link to the server file `target` ("pg:NAME",
 * "postgresql://...?file=NAME" or "postgres://...?file=NAME"): written
 * under a temporary name beside it and moved into place, so that an open
 * meets the old link or the new one whole. An existing link is replaced;
 * the server file is not reached (it need not exist yet: a create through
 * the link makes it).
 * refusal  written when not NULL: NULL, or on RM_INVALID_FILENAME for a
 *          target a link may not name, a static text saying why, worded
 *          to follow "the link" (e.g. "names a password (...)").
 * Answers RM_INVALID_FILENAME for a path as RM_OP_OPEN refuses it, or a
 * target that is no server name, does not end within RM_KEYBUF_SIZE,
 * holds a line end or names a password ("user:password@", "password=",
 * "sslpassword="; passwords come through PGPASSFILE or the service file);
 * RM_FILE_EXISTS when a file other than a link is at `path` (it stays as
 * it was); RM_ACCESS_DENIED, RM_FILE_NOT_FOUND (no such folder),
 * RM_DISK_FULL, RM_CREATE_IO_ERROR. */
RM_API int rm_write_link(const char* path, const char* target, const char** refusal);

/* Whether `path` is a server link, and to which server file. Reads at most
 * a few hundred bytes, and only of a regular file under 4096 bytes: no
 * record file is that small.
 * target   written: the server file's name, NUL-terminated; empty when
 *          `path` is no link (missing, any other file) or a refused one.
 * size     the bytes at `target`: at least RM_KEYBUF_SIZE.
 * refusal  written when not NULL: NULL, or why a link is refused, as for
 *          rm_write_link.
 * Answers RM_OK for a path that is no link and for a link that is
 * followed; RM_INVALID_FILENAME for a link that is not (one of a later
 * version, longer than 512 bytes, or whose name rm_write_link would
 * refuse, a local path or another link among them: a link never leads to
 * a local file) and for a path as RM_OP_OPEN refuses it;
 * RM_DATABUFFER_LENGTH for a null `target` or a smaller `size`. */
RM_API int rm_read_link(const char* path, char* target, size_t size, const char** refusal);

#ifdef __cplusplus
}
#endif

#endif /* RECFILE_RMADMIN_H */
