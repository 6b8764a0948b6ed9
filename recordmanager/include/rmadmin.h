/*
 * rmadmin.h - whole-file services beside RMCALL (rmcall.h): checking a
 * file, writing a compacted copy of it, copying it record by record (which
 * can salvage the readable records of a damaged file), and the description
 * text an application keeps inside a file.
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
 * records, keys (each key's order of duplicates too) and description in as
 * little room as they need. The source is only read; other opens may go on
 * using it meanwhile. The copy is complete and flushed to disk when this
 * answers RM_OK, and nothing is left under `destination`, nor beside it,
 * otherwise.
 * A local file is copied record by record, every record read through its
 * check, into a file built aside and given its name when whole: the copy
 * holds no more than the records read, the indexes are rebuilt from them,
 * and every record keeps its position and its place among each key's
 * duplicates. A damaged source answers RM_IO_ERROR (or
 * RM_NOT_A_RECORD_FILE when it no longer reads as a record file); to
 * keep what can still be read, copy it with rm_copy_file and
 * RM_COPY_SALVAGE. A server file copied onto the same server is copied
 * there, by the server.
 * The two names may be of different kinds of storage (a local file and a
 * server's, either way, or two servers): the copy is then made record by
 * record in one change, as above, and onto a server duplicates keep their
 * order unless updates had moved them; a failed copy leaves `destination`
 * empty.
 * Answers RM_FILE_EXISTS when `destination` exists. */
RM_API int rm_compact_file(const char* source, const char* destination);

/* Flags of rm_copy_file. */
#define RM_COPY_REPLACE 1u /* an existing destination is replaced */
#define RM_COPY_SALVAGE 2u /* records that fail their check are left out */

/* What rm_copy_file did. */
typedef struct rm_copy_report {
  int64_t records; /* records copied */
  int64_t skipped; /* damaged records left out (RM_COPY_SALVAGE only) */
  int complete;    /* 1: every record was reached; 0: the walk met damage
                      it could not step past, and what follows it is
                      missing from the copy (RM_COPY_SALVAGE only) */
} rm_copy_report;

/* Copies file `source` to `destination` record by record: the same layout,
 * records and description, read from one snapshot and written as one
 * change of a new file, and rebuilt on every key, so the copy's indexes are
 * sound whatever the source's were. Onto a local file every record keeps
 * its position and each key its order of duplicates; with RM_COPY_SALVAGE,
 * or onto a server, the records are numbered anew from position 1 in the
 * order of their old positions. The source is only read.
 * A local destination is built under a temporary name beside it and put
 * in place only when it is complete and flushed: when the copy fails,
 * nothing is left and a replaced destination stays as it was. (On other
 * storage the destination is created first and left empty by a failure.)
 * flags    RM_COPY_REPLACE: replace an existing destination (as
 *          RM_CREATE_REPLACE does). RM_COPY_SALVAGE: a record whose
 *          checksum or length is wrong is left out and counted instead of
 *          failing the copy; the walk goes on past it, and ends, keeping
 *          what it read, where damaged storage gives no next record.
 *          Records the source has lost (a damaged index does not lose
 *          them; damaged storage pages may) cannot be brought back.
 * report   written when not NULL: what was copied; zero on failure.
 * Answers RM_FILE_EXISTS when `destination` exists without
 * RM_COPY_REPLACE; RM_FILE_LOCKED when an open holds the file it would
 * replace; RM_IO_ERROR for damage without RM_COPY_SALVAGE; RM_DISK_FULL,
 * RM_ACCESS_DENIED, RM_CREATE_IO_ERROR; RM_INVALID_OPERATION for unknown
 * flags. */
RM_API int rm_copy_file(const char* source, const char* destination, unsigned flags,
                        rm_copy_report* report);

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

/* Rights on server files. A role reads a server file, or reads and
 * changes it, when it holds the rights for that on the server; an open
 * checks them first, so that a read-only open (RM_MODE_READONLY) of a
 * file the role may not read, and any other open of a file it may not
 * change, answers RM_ACCESS_DENIED. Every other open keeps an exclusive
 * one out and an exclusive one keeps all others out, so none is a mere
 * reader's. Storing a description, creating and replacing files stay with
 * the roles that may change the server's catalog (the file's owner). */
#define RM_ACCESS_NONE 0  /* no rights on the file */
#define RM_ACCESS_READ 1  /* open it read-only, and every read */
#define RM_ACCESS_WRITE 2 /* besides: open it in every mode, every change */

/* Gives the role named `role` exactly `access` (RM_ACCESS_*) to the server
 * file `name` (or the one a server link at `name` stands for), in one
 * transaction: the rights the role had on that file's own table and
 * sequences go first, so that RM_ACCESS_READ after RM_ACCESS_WRITE leaves a
 * reader and RM_ACCESS_NONE takes them all. The rights every file shares
 * (on the schema, the catalog and the counts) are given where needed and
 * never taken, since the role may need them for other files. Opens the
 * role already has keep their mode; the rights decide their next
 * statements. A file that a create replaces starts without grants.
 * Answers RM_INVALID_OPERATION for an unknown `access`, a local or "mem:"
 * file (their rights are the file system's), or a null or empty `role`;
 * RM_INVALID_OWNER for a role the server does not know (or longer than
 * 63 bytes, the server's limit); RM_FILE_NOT_FOUND; RM_ACCESS_DENIED when
 * the connecting role may not grant rights on the file; RM_COMMUNICATION_ERROR. */
RM_API int rm_grant_file(const char* name, const char* role, int access);

/* Names in messages. A server file's name may carry its connection's
 * password; a message, a log line or a report that shows a file name shows
 * it as rm_shown_name gives it, so that no password is ever printed. */

/* Writes `name` as it may be shown: every password in it replaced by
 * "***" (in a URI the password of "user:password@" and the value of a
 * password or sslpassword parameter, its key spelled in any case or with
 * %XX escapes; in key=value form the value of a password or sslpassword
 * key, quoted or not); the rest as it is. Like snprintf, writes at most
 * `size` - 1 bytes and a NUL to `shown` (nothing when `size` is 0; what is
 * cut off is never a password) and answers the length of the whole shown
 * name, so that a caller whose buffer was too small can ask again. A null
 * `name` is shown as "". */
RM_API size_t rm_shown_name(const char* name, char* shown, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* RECFILE_RMADMIN_H */
