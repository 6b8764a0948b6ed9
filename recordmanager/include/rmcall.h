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
 * DATA_BUF  the data buffer: the record, a create layout, statistics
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
 * File names choose where a file is kept:
 *   "mem:NAME"   in this process's memory, until the process ends or a
 *                create replaces it; nothing is durable (for tests and
 *                scratch files)
 *   "pg:NAME"    on a PostgreSQL server, which libpq's own conventions
 *                name: PGHOST, PGPORT, PGDATABASE, PGUSER, PGSERVICE and the
 *                service file, PGPASSFILE, PGSSLMODE and the other PG*
 *                variables
 *   "postgresql://[user@]host[:port]/db?file=NAME[&libpq parameters]"
 *   "postgres://...?file=NAME"
 *                on the server that the URI names; parameters other than
 *                file go to libpq as they are (sslmode, sslrootcert,
 *                connect_timeout, options, ...)
 *   a link       a path whose file is a server link: a small text file of
 *                two lines, "recfile-link 1" and a server file's name in
 *                one of the two forms above. Every call that takes the
 *                path (open, create, and those of rmadmin.h) works on that
 *                server file, and nothing is made beside the link, so an
 *                application that opens a fixed path runs unchanged on a
 *                server. `recfile link PATH NAME` or rm_write_link
 *                (rmadmin.h) writes one. A link is refused with
 *                RM_INVALID_FILENAME when it names anything but a server
 *                file (a local path, another link, a "mem:" name), a name
 *                that does not end within RM_KEYBUF_SIZE, or a password
 *                ("user:password@", "password=", "sslpassword="): it sits
 *                where anyone who reads the application reads it, and
 *                passwords come through PGPASSFILE or the service file.
 *                Only a regular file under 4096 bytes that starts with
 *                "recfile-link " is taken for a link; a record file is
 *                never that small.
 *   any other    a path: a local file, with its lock file beside it named
 *                as the file with "-lock" appended
 * A server file's NAME is 1 to 63 bytes, not starting with '$' (%XX
 * escapes in a URI); the whole name ends within RM_KEYBUF_SIZE like any
 * other. It is the table recfile.NAME on the server, readable with SQL: a
 * row per record (pos, ver, rec, and per key K the encoded value kK and
 * its place sK). Keep passwords out of names: use PGPASSFILE or the
 * service file. A server file answers as a local one does, and besides:
 * RM_COMMUNICATION_ERROR (84) when the server is down, unreachable or
 * silent past the timeouts (connect 5 s, statement 20 s, answer 30 s, a
 * machine that acknowledges nothing about 10 s, unless the URI or
 * PGCONNECT_TIMEOUT / PGOPTIONS say otherwise), after
 * which the next call reconnects by itself. A change answered 84 takes
 * no effect afterwards: it was not kept, or (the server out of reach) its
 * outcome is settled by the next call that reaches the server, before
 * that call does anything; a read from then on shows whether it is there,
 * so that reading again and making again what is not there never makes a
 * change twice. RM_SERVER_ERROR (79) for a
 * statement the server refused; RM_SESSION_INVALID (83) for an open whose
 * file was replaced while it was disconnected; RM_ACCESS_DENIED (45) for
 * a role without rights on the file. A change answered RM_OK is on the
 * server's disk (synchronous commit) unless the file is RM_FILE_NOSYNC.
 *
 * Every integer in a buffer is little-endian. `short` is 16 bits.
 *
 * Callable from C (C11 or later) and C++. RMCALL is safe to call from
 * several threads as long as each thread uses its own position block.
 * Several processes may use one file at once: reads never wait for
 * writers, writers take turns. A process started by fork() cannot use its
 * parent's opens (they answer RM_FILE_NOT_OPEN there); it opens the file
 * again.
 */
#ifndef RECFILE_RMCALL_H
#define RECFILE_RMCALL_H

#include <stddef.h>
#include <stdint.h>

/* The version of recfile these headers belong to; recfile_version() below
 * answers the version of the library a program runs with. A change of the
 * major version changes the shared libraries' SONAMEs. */
#define RECFILE_VERSION_MAJOR 0
#define RECFILE_VERSION_MINOR 1
#define RECFILE_VERSION_PATCH 0

/* Marks what the shared libraries export: the calls and the class of the
 * public headers. Everything else in them is built hidden, so a program
 * cannot come to depend on the libraries' internals. */
#if defined(__GNUC__)
#define RM_API __attribute__((visibility("default")))
#else
#define RM_API
#endif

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

/* Operation codes (OP).
 *
 * What each operation reads and writes, and the statuses it answers beyond
 * those every call may answer (RM_INVALID_OPERATION for an unknown OP,
 * RM_FILE_NOT_OPEN for a block that names no open, RM_DATABUFFER_LENGTH
 * for a null pointer where a buffer is needed or a negative *DATA_LEN,
 * RM_IO_ERROR for a storage fault or a damaged record). "Current" means
 * this open's current record; "place" where next and previous step from.
 *
 * RM_OP_OPEN (0): opens a file.
 *   KEY_BUF   reads the file name, NUL-terminated within RM_KEYBUF_SIZE.
 *   KEY_NUM   the open mode, RM_MODE_*.
 *   POS_BLK   written: names the new open in all later calls.
 *   DATA_BUF, DATA_LEN  not used.
 *   The file is checked before it is used; nothing is created for a
 *   missing or foreign file. The same file may be open many times, in one
 *   process and in many. Every open, a read-only one too, registers its
 *   readers in the file's lock file beside it (the name + "-lock"), made
 *   at the first open. Answers RM_INVALID_FILENAME (no NUL, empty name, a
 *   name or lock file name too long for the file system, a refused link),
 *   RM_FILE_NOT_FOUND, RM_ACCESS_DENIED (permissions; a normal open of a
 *   file that cannot be written; any open when the lock file cannot be
 *   written or made, is a link or no regular file, or belongs to a user
 *   who may not write the file; a name that is a link another user made
 *   in a sticky folder everyone may write), RM_NOT_A_RECORD_FILE (empty, truncated, foreign, a
 *   directory), RM_FILE_LOCKED (an exclusive open holds it, or an exclusive
 *   open was asked for while another open holds it), RM_MAX_OPEN_FILES (the
 *   process or the system has no file descriptor left), RM_HANDLE_TABLE_FULL
 *   (the process holds 65,536 opens), RM_INVALID_OPERATION (unknown mode).
 *   Any call that reads may answer RM_MAX_OPEN_FILES when more than 1,024
 *   opens of the file, in all processes together, are reading it; it
 *   reads again once one of them is closed.
 *
 * RM_OP_CLOSE (1): closes the open POS_BLK names; the block then names
 *   nothing. Flushes a RM_FILE_NOSYNC file; if that flush fails the open is
 *   closed all the same and RM_IO_ERROR answered.
 *
 * RM_OP_INSERT (2): adds the record in DATA_BUF.
 *   DATA_BUF  reads the record (record length bytes); autoincrement
 *             segments holding 0 receive their new value.
 *   DATA_LEN  read: at least the record length (else RM_DATABUFFER_LENGTH);
 *             left unchanged.
 *   KEY_BUF   written: the new record's key KEY_NUM.
 *   KEY_NUM   the key path the new record becomes current on.
 *   A new duplicate goes to the end of its run on every key. Answers
 *   RM_DUPLICATE_KEY (a key without duplicates already holds the value),
 *   RM_INVALID_KEY_NUMBER, RM_AUTOINCREMENT_ERROR (the highest value has no
 *   successor), RM_OPERATION_NOT_ALLOWED (read-only open), RM_DISK_FULL
 *   (no room left on the disk, less than a small reserve kept for deletes,
 *   memory ran out, or every position up to 2^31 - 1 used once; the file
 *   stays readable).
 *
 * RM_OP_UPDATE (3): replaces the current record by DATA_BUF.
 *   DATA_BUF  reads the record; DATA_LEN as for insert, unchanged.
 *   KEY_BUF   written (when not null): the record's key on the current key.
 *   KEY_NUM   not used: the record stays current on the key it was
 *             reached on, at its new place in that key's order.
 *   A key whose value changes goes to the end of its new run of
 *   duplicates; the other keys keep their places. Answers
 *   RM_INVALID_POSITIONING (no current record), RM_MODIFIABLE_KEY_ERROR
 *   (a key without RM_KEY_MODIFIABLE would change), RM_DUPLICATE_KEY,
 *   RM_CONFLICT (another open changed or deleted the record since this
 *   open read it), RM_OPERATION_NOT_ALLOWED, RM_DISK_FULL.
 *
 * RM_OP_DELETE (4): removes the current record. No buffer is used. The
 *   open then has no current record, but next and previous step from where
 *   it stood. Deletes use the room kept back for them, so they work on a
 *   disk that inserts, updates or another program filled, in every mode and
 *   inside transactions. Answers RM_INVALID_POSITIONING, RM_CONFLICT,
 *   RM_OPERATION_NOT_ALLOWED, RM_DISK_FULL (once the room kept back is used
 *   up, or memory ran out).
 *
 * The gets (5 to 13, 23) all
 *   write DATA_BUF with the record and *DATA_LEN with its length (a
 *   *DATA_LEN below the record length answers RM_DATABUFFER_LENGTH);
 *   write KEY_BUF with the record's key KEY_NUM: the bytes of the key's
 *   segments taken from the record, concatenated;
 *   make the record current on key KEY_NUM (RM_INVALID_KEY_NUMBER for a
 *   key the file does not have).
 *   A get that finds nothing changes nothing: buffers, length and currency
 *   stay as they were.
 * RM_OP_GET_EQUAL (5): the first record whose key equals the value in
 *   KEY_BUF (the key's length, laid out as gets leave it). RM_KEY_NOT_FOUND.
 * RM_OP_GET_NEXT (6), RM_OP_GET_PREVIOUS (7): the neighbour of the place
 *   along KEY_NUM. RM_END_OF_FILE at either end, RM_INVALID_POSITIONING
 *   without a place, RM_DIFFERENT_KEY_NUMBER when KEY_NUM is not the key
 *   the place was reached on. KEY_BUF is not read.
 * RM_OP_GET_GREATER (8), RM_OP_GET_GREATER_OR_EQUAL (9): the first record
 *   in key order whose key is greater than (or equal to) KEY_BUF's value.
 *   RM_KEY_NOT_FOUND.
 * RM_OP_GET_LESS (10), RM_OP_GET_LESS_OR_EQUAL (11): the last record in key
 *   order whose key is less than (or equal to) KEY_BUF's value.
 *   RM_KEY_NOT_FOUND.
 * RM_OP_GET_FIRST (12), RM_OP_GET_LAST (13): the first or last record along
 *   KEY_NUM. RM_END_OF_FILE when the file holds none.
 *
 * RM_OP_CREATE (14): creates a file. POS_BLK is not used.
 *   KEY_BUF   reads the file name, as for open.
 *   DATA_BUF  reads the create layout, *DATA_LEN bytes: an RM_FILESPEC
 *             (below) with Recordlength, PageSize (0 = 4096, else a
 *             multiple of 512 up to 4096), Indices, fileflags (RM_FILE_*),
 *             then one RM_KEYSPEC per key segment, key by key: keypos
 *             (1-based), keylength (one the type allows:
 *             rm_type_allows_length), keyflags (RM_KEY_*), extendet
 *             (RM_TYPE_*), nullvalue. Records, unused, nokeys and the
 *             reserved fields are ignored. Segment entries after the last
 *             key's that are all zeros are ignored too, so a whole zeroed
 *             RM_FILELAYOUT with *DATA_LEN = sizeof(RM_FILELAYOUT) will do.
 *   KEY_NUM   RM_CREATE_REPLACE or RM_CREATE_NO_REPLACE.
 *   The file is built under a temporary name and renamed into place: a
 *   failed create leaves nothing, a replace is atomic. Answers
 *   RM_INVALID_RECORD_LENGTH (not RM_MIN_RECORD to RM_MAX_RECORD),
 *   RM_PAGE_SIZE_ERROR, RM_NUMBER_OF_KEYS (no keys, more than RM_MAX_KEYS
 *   keys or RM_MAX_SEGMENTS segments), RM_INVALID_KEY_POSITION (a segment
 *   outside the record), RM_INVALID_KEY_LENGTH (a length the type does not
 *   allow, a key over RM_MAX_KEYLEN), RM_INCONSISTENT_KEY_FLAGS
 *   (duplicates or modifiable differ between a key's segments),
 *   RM_KEY_TYPE_ERROR (unknown type or key flag), RM_INVALID_OPERATION
 *   (unknown file flag or mode), RM_DATABUFFER_LENGTH (*DATA_LEN shorter
 *   than the segments announced), RM_FILE_EXISTS, RM_FILE_LOCKED (an open
 *   holds the file to be replaced), RM_ACCESS_DENIED, RM_CREATE_IO_ERROR.
 *
 * RM_OP_STAT (15): the file's statistics.
 *   DATA_BUF  written: the statistics layout, an RM_FILESPEC and one
 *             RM_KEYSPEC per segment, exactly 16 + 16 * segments bytes (an
 *             RM_FILELAYOUT always has room): Records is the record count,
 *             unused the free pages, and each segment's nokeys the number
 *             of distinct values of its key.
 *   DATA_LEN  read: at least that size (else RM_DATABUFFER_LENGTH);
 *             written: that size.
 *   Changes no currency.
 *
 * Transactions: RM_OP_BEGIN_TRANSACTION (19), RM_OP_END_TRANSACTION (20),
 * RM_OP_ABORT_TRANSACTION (21). No buffer is read or written (POS_BLK,
 * DATA_BUF, DATA_LEN and KEY_BUF may be NULL; KEY_NUM is ignored).
 *   A transaction belongs to the calling thread. It covers every change
 *   the thread makes from begin to end, through any of its opens, on every
 *   file, and nothing of another thread. The thread's own reads (every
 *   get and statistics call, through any open) see its changes, and on
 *   files it has not changed the latest commits; every other thread and
 *   process sees none of its changes until end, and each file's share of
 *   them whole once end commits that file (the files of one end commit
 *   one after another, within the call).
 *   End keeps them all, on every file, or none: a process killed at any
 *   moment, during end too, leaves each file with all of the transaction
 *   or with none of it. Abort, a thread that ends without ending its
 *   transaction, and a process that dies inside one leave nothing of it.
 *   A commit over several local files first logs the changes of each file
 *   but the first inside that file; a log that a killed process left is
 *   completed or dropped by the next open for writing or change of the
 *   file, which decides it by the first file, found by its absolute name:
 *   while such a log is unresolved, the first file must stay where it was.
 *   An open that cannot write the file (RM_MODE_READONLY, or a file the
 *   process may not write) resolves nothing but reads through such a log,
 *   seeing the file as the first file's decision has it, and answers
 *   RM_TRANSACTION_LOG_ERROR to reads while the first file is away; the
 *   check (rm_check_file) reports the log as a problem.
 *   A transaction's files must all be local, all "mem:" files, or all
 *   server files on one server (one connection target): a change of
 *   another kind answers RM_TRANSACTION_ERROR and leaves the transaction
 *   as it was. On server files the transaction is one server transaction
 *   on the connection of the first open it reached, and end answers
 *   RM_TRANSACTION_ERROR, keeping nothing, when that open was closed
 *   before it (the close ended the server transaction). There the waits
 *   below are the server's: a circle of transactions waiting for each
 *   other's files is found within the server's deadlock timeout (1 s by
 *   default), and any other wait for a file ends after 10 seconds.
 *   Waiting: a transaction holds each file's writer from its first change
 *   of the file until it ends. Readers never wait. A change outside any
 *   transaction waits up to 10 seconds for a transaction holding the file,
 *   then answers RM_FILE_LOCKED. A transaction's first change of a file
 *   another transaction holds waits for it. When the holder is a
 *   transaction of this process that waits, directly or through others,
 *   for a file this one holds, the change answers RM_DEADLOCK at once;
 *   otherwise it waits 1 to 3 seconds (the bound is drawn at random, so
 *   that two transactions of different processes waiting for each other's
 *   files give up at different moments), then answers RM_DEADLOCK. Either
 *   way the transaction was aborted, and the other one goes on.
 *   Inside a transaction a refused change (RM_DUPLICATE_KEY, RM_CONFLICT,
 *   ...) leaves the transaction as it was before the change; RM_IO_ERROR,
 *   RM_DISK_FULL and RM_TRANSACTION_LOG_ERROR abort it, as RM_DEADLOCK
 *   does. After an abort of any kind the currency may name records the
 *   transaction inserted: they answer RM_CONFLICT or RM_INVALID_POSITIONING.
 *   A process forked inside a transaction has none in the child.
 * Begin answers RM_TRANSACTION_ACTIVE when the thread already runs one.
 * End answers RM_NO_TRANSACTION when none runs (also after an abort by
 * RM_DEADLOCK or a failure), and else the commit's status: on anything but
 * RM_OK (RM_DISK_FULL, RM_IO_ERROR, RM_TRANSACTION_LOG_ERROR) nothing of
 * the transaction is kept and it is over. Abort answers RM_NO_TRANSACTION
 * when none runs.
 *
 * Record locks. A get (5 to 13, or 23) plus RM_LOCK_SINGLE_WAIT (100),
 * RM_LOCK_SINGLE_NOWAIT (200), RM_LOCK_MULTIPLE_WAIT (300) or
 * RM_LOCK_MULTIPLE_NOWAIT (400) is that get, which also locks the record it
 * delivers for this open (e.g. 205: get equal, single lock, no wait).
 *   A lock keeps every other open of the file, in this process or another,
 *   from locking the record (RM_RECORD_LOCKED) and from updating or
 *   deleting it (RM_RECORD_LOCKED at once); plain gets still read it, and
 *   the holder changes it freely. The lock is taken before the get delivers
 *   anything: a get that cannot lock answers RM_RECORD_LOCKED and changes
 *   nothing. The wait forms wait up to 10 seconds for the other open's lock
 *   to go, then answer RM_RECORD_LOCKED.
 *   A single lock moves on: the open's next locking get with a single lock
 *   lets go of the one before. Multiple locks accumulate. An open holds
 *   locks of one kind at a time: the other kind answers
 *   RM_INCOMPATIBLE_LOCK until it holds none.
 *   Locks go with RM_OP_UNLOCK, with the close of the open, with the death
 *   of its process, with the delete of the locked record by the holder,
 *   and, for locks taken inside a transaction, with its end or abort.
 *   A lock taken by a get in a transaction locks the record as the
 *   transaction reads it.
 *   On a server file a lock is the server's, seen by opens on every
 *   machine, and goes with the open's connection too; an open whose
 *   connection broke takes its locks again when it reconnects, but for
 *   those another open took meanwhile. There, a record that a running
 *   transaction has changed cannot be locked by other opens until that
 *   transaction ends (RM_RECORD_LOCKED, or the wait forms wait).
 *
 * RM_OP_UNLOCK (27): lets go of this open's locks: with KEY_NUM -1 of all
 *   of them, else of the lock on the record whose position (4 bytes, as
 *   RM_OP_GET_POSITION delivers it) is in DATA_BUF (DATA_LEN at least 4,
 *   else RM_DATABUFFER_LENGTH). Answers RM_OK also when no such lock was
 *   held.
 *
 * RM_OP_GET_POSITION (22): the current record's position.
 *   DATA_BUF  written: the position, 4 bytes (a signed 32-bit value >= 1,
 *             unique among live records, never reused, stable for the
 *             record's life).
 *   DATA_LEN  read: at least 4; written: 4.
 *   Changes no currency. Answers RM_INVALID_POSITIONING (no current record).
 *
 * RM_OP_GET_DIRECT (23): the record at a position, a get on KEY_NUM.
 *   DATA_BUF  reads the position from its first 4 bytes, then receives the
 *             record. RM_INVALID_RECORD_ADDRESS when no live record is there.
 *   Next and previous then step from the record along KEY_NUM.
 *
 * The layout of create and statistics (little-endian, packed): a 16-byte
 * RM_FILESPEC, then one 16-byte RM_KEYSPEC per key segment, key by key, a
 * key's segments in order (RM_KEY_SEGMENTED on every one but its last);
 * the structs below give every field's offset and width.
 */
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
#define RM_OP_BEGIN_TRANSACTION 19
#define RM_OP_END_TRANSACTION 20
#define RM_OP_ABORT_TRANSACTION 21
#define RM_OP_GET_POSITION 22
#define RM_OP_GET_DIRECT 23
#define RM_OP_UNLOCK 27

/* Locking gets: a get's code (5 to 13, 23) plus one of these. */
#define RM_LOCK_SINGLE_WAIT 100
#define RM_LOCK_SINGLE_NOWAIT 200
#define RM_LOCK_MULTIPLE_WAIT 300
#define RM_LOCK_MULTIPLE_NOWAIT 400

/* Open modes (KEY_NUM of RM_OP_OPEN). */
#define RM_MODE_NORMAL 0
#define RM_MODE_ACCELERATED (-1) /* same as normal */
#define RM_MODE_READONLY (-2)    /* writes answer RM_OPERATION_NOT_ALLOWED */
#define RM_MODE_EXCLUSIVE (-4)   /* other opens answer RM_FILE_LOCKED */

/* Create modes (KEY_NUM of RM_OP_CREATE). */
#define RM_CREATE_REPLACE 0       /* replace an existing file */
#define RM_CREATE_NO_REPLACE (-1) /* an existing file answers RM_FILE_EXISTS */

/* File flags (fileflags of the create layout).
 *
 * Every call that changes a file is one transaction, committed before the
 * call returns; a crash never leaves half of a change. What a crash may
 * cost depends on the flags:
 *   0 (default)  every commit is flushed to disk before the call returns:
 *                an acknowledged change survives a crash of the process and
 *                of the machine. Two flushes per change.
 *   RM_FILE_SYNC_DATA_ONLY  one flush per change: the data is flushed, the
 *                commit record goes out with the next change. A machine
 *                crash may undo the latest change, never more, and never
 *                damages the file. A killed process loses nothing.
 *   RM_FILE_NOSYNC  nothing is flushed until the file is closed: a killed
 *                process loses nothing (the changes are in the system's
 *                cache), a machine crash may lose every change since the
 *                last close and may leave the file damaged. Fastest: a
 *                commit writes its pages straight into the memory map of
 *                the file, which then spans the whole map, its disk blocks
 *                allocated before the map is made (so a full disk answers
 *                RM_DISK_FULL like any other). Under a file size limit
 *                (RLIMIT_FSIZE), or on a file system that cannot allocate
 *                ahead, pages are written one by one instead.
 * With both flags set, RM_FILE_NOSYNC applies. */
#define RM_FILE_NOSYNC 0x1000
#define RM_FILE_SYNC_DATA_ONLY 0x2000

/* Key flags (keyflags of a key segment). */
#define RM_KEY_DUPLICATES 0x0001 /* duplicate values allowed */
#define RM_KEY_MODIFIABLE 0x0002 /* update may change the value */
#define RM_KEY_SEGMENTED 0x0010  /* another segment of this key follows */
#define RM_KEY_DESCENDING 0x0040 /* this segment sorts descending */
#define RM_KEY_NOCASE 0x0400     /* string types compare without case */

/* Key types (extendet of a key segment). */
#define RM_TYPE_STRING 0    /* fixed length, unsigned bytes */
#define RM_TYPE_INTEGER 1   /* signed, 1, 2, 4 or 8 bytes */
#define RM_TYPE_FLOAT 2     /* IEEE 754, 4 or 8 bytes */
#define RM_TYPE_LSTRING 10  /* length byte, then text */
#define RM_TYPE_ZSTRING 11  /* text up to the first NUL */
#define RM_TYPE_UNSIGNED 14 /* unsigned binary, 1, 2, 4 or 8 bytes */
#define RM_TYPE_AUTOINC 15  /* signed 2, 4 or 8 bytes, unique, 0 = next */

/* Whether a segment or field of key type `type` (RM_TYPE_*) may be
 * `length` bytes long: 1 if so, 0 if not or for an unknown type. Create
 * answers RM_INVALID_KEY_LENGTH for a segment this refuses. The record
 * length and RM_MAX_KEYLEN are limits of their own. */
RM_API int rm_type_allows_length(int type, int length);

/* Statuses. The message for each is rm_status_message(): the messages
 * are a table indexed by status, 0 to 87, and are the record manager's own
 * texts (e.g. 5 "Duplicate Key Value", 69 "Conflict"). */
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
/* 35: a change of the other engine's file inside a transaction (local and
 * "mem:" files do not mix in one). 36: begin inside a transaction. 37: a
 * log a killed commit left cannot be decided. 38: end or abort without a
 * transaction. */
#define RM_TRANSACTION_ERROR 35
#define RM_TRANSACTION_ACTIVE 36
#define RM_TRANSACTION_LOG_ERROR 37
#define RM_NO_TRANSACTION 38
#define RM_OPERATION_NOT_ALLOWED 40
#define RM_INVALID_RECORD_ADDRESS 42
#define RM_INCONSISTENT_KEY_FLAGS 44
#define RM_ACCESS_DENIED 45
#define RM_MAX_OPEN_FILES 46
#define RM_KEY_TYPE_ERROR 48
/* 50: rm_grant_file (rmadmin.h) named a role the server does not know. */
#define RM_INVALID_OWNER 50
#define RM_AUTOINCREMENT_ERROR 54
#define RM_FILE_EXISTS 58
/* 68: waited too long for a file another transaction holds; the
 * transaction was aborted. */
#define RM_DEADLOCK 68
#define RM_CONFLICT 69
/* 73: another open holds a lock on the record. 81: a single lock asked
 * for while the open holds multiple locks, or the reverse. */
#define RM_RECORD_LOCKED 73
#define RM_FILE_LOCKED 74
#define RM_INCOMPATIBLE_LOCK 81
#define RM_HANDLE_TABLE_FULL 76
/* The statuses of files on a database server (names "pg:..." and
 * "postgresql://..."):
 * RM_SERVER_ERROR         the server refused a statement for a reason of its
 *                         own (a statement timeout among them); nothing of
 *                         the call was kept
 * RM_SESSION_INVALID      the open's file was replaced or removed while its
 *                         connection was down: open it again
 * RM_COMMUNICATION_ERROR  the server cannot be reached or stopped answering
 *                         within the time allowed; the next call connects
 *                         again by itself
 * A role without rights on a file answers RM_ACCESS_DENIED. */
#define RM_SERVER_ERROR 79
#define RM_SESSION_INVALID 83
#define RM_COMMUNICATION_ERROR 84

/* The create and statistics layouts (RM_OP_CREATE, RM_OP_STAT).
 *
 * The bytes are the format; these structs spell them out without padding.
 * Integers are little-endian, so on a little-endian machine (x86-64,
 * arm64, every usual Linux target) the fields may be read and written
 * directly; on a big-endian one, store each field's bytes low first.
 * Fields of a packed struct may sit at any address: read them by value
 * (in C++ a reference or pointer to one, as std::max or a test macro takes,
 * may be misaligned). */
#pragma pack(push, 1)

/* The file part, 16 bytes. */
typedef struct RM_FILESPEC {
  int16_t Recordlength; /* bytes per record, RM_MIN_RECORD to RM_MAX_RECORD */
  int16_t PageSize;     /* 0 (= 4096) or a multiple of 512 up to 4096 */
  int16_t Indices;      /* number of keys */
  int32_t Records;      /* record count (statistics; ignored at create) */
  uint16_t fileflags;   /* RM_FILE_* */
  int16_t reserved;
  int16_t unused; /* free pages (statistics; ignored at create) */
} RM_FILESPEC;

/* One key segment, 16 bytes. A key's segments follow one another; every
 * segment but the key's last carries RM_KEY_SEGMENTED. */
typedef struct RM_KEYSPEC {
  int16_t keypos;    /* 1-based position of the segment in the record */
  int16_t keylength; /* bytes */
  uint16_t keyflags; /* RM_KEY_* */
  int32_t nokeys;    /* distinct values of the key (statistics; ignored at create) */
  uint8_t extendet;  /* key type, RM_TYPE_* */
  uint8_t nullvalue;
  int32_t reserved;
} RM_KEYSPEC;

/* Room for any file: the file part and RM_MAX_SEGMENTS segments, 400 bytes. */
typedef struct RM_FILELAYOUT {
  RM_FILESPEC file;
  RM_KEYSPEC key[RM_MAX_SEGMENTS];
} RM_FILELAYOUT;

#pragma pack(pop)

/* The layouts are bytes on the wire: a compiler that pads them is refused. */
#ifdef __cplusplus
#define RM_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#else
#define RM_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif
RM_LAYOUT_ASSERT(sizeof(RM_FILESPEC) == 16, "RM_FILESPEC is 16 bytes");
RM_LAYOUT_ASSERT(offsetof(RM_FILESPEC, Records) == 6 && offsetof(RM_FILESPEC, fileflags) == 10 &&
                     offsetof(RM_FILESPEC, unused) == 14,
                 "RM_FILESPEC field offsets");
RM_LAYOUT_ASSERT(sizeof(RM_KEYSPEC) == 16, "RM_KEYSPEC is 16 bytes");
RM_LAYOUT_ASSERT(offsetof(RM_KEYSPEC, keyflags) == 4 && offsetof(RM_KEYSPEC, nokeys) == 6 &&
                     offsetof(RM_KEYSPEC, extendet) == 10 && offsetof(RM_KEYSPEC, nullvalue) == 11,
                 "RM_KEYSPEC field offsets");
RM_LAYOUT_ASSERT(sizeof(RM_FILELAYOUT) == 16 + 16 * RM_MAX_SEGMENTS, "RM_FILELAYOUT is 400 bytes");
#undef RM_LAYOUT_ASSERT

/* The record manager's call entry. See the operation descriptions above. */
RM_API int RMCALL(short OP, void* POS_BLK, void* DATA_BUF, short* DATA_LEN, void* KEY_BUF,
                  short KEY_NUM);

/* The message for a status, e.g. "Duplicate Key Value" for 5; never NULL.
 * Statuses without a message answer "Unknown Status". */
RM_API const char* rm_status_message(int status);

/* The library's version as text, "MAJOR.MINOR.PATCH" ("0.1.0"); never NULL,
 * static, the same for the process's life. It matches the
 * RECFILE_VERSION_* macros of the headers the library was built with, so a
 * program can tell when it runs with another library than it was compiled
 * against. */
RM_API const char* recfile_version(void);

#ifdef __cplusplus
}
#endif

#endif /* RECFILE_RMCALL_H */
