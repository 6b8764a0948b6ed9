/* power_cut_trace.h - a simulated power cut: what the interposer records
 * under a writer's file calls, and the states a cut could leave.
 *
 * Why: a writer killed with SIGKILL leaves the system's page cache behind,
 * so every write it made still reaches the disk; that proves a file
 * survives a crash of the process, never one of the machine. A machine that
 * loses power keeps only what was flushed, plus whichever of the writes
 * since then the disk happened to store, in any order.
 *
 * How. The writer runs with power_cut_preload.so in LD_PRELOAD, a shared
 * library that sits under every file call the engine and LMDB make through
 * the C library (LMDB's own calls do not pass the engine's OS seam), and
 * appends one event per call to a trace file. The test then replays the
 * trace into a model of the disk (power_cut.h) that keeps, per file, the
 * flushed bytes and the unflushed writes since, and at any event can write
 * out the files a power cut there could leave: the flushed bytes plus a
 * chosen subset of the unflushed writes, page by page.
 *
 * What the preload watches: the files directly in one folder
 * (POWERCUT_FOLDER), and the folder itself.
 *   open, open64, openat, openat64, creat, mkstemp, mkostemp, mkstemps,
 *   mkostemps   a new name (PC_NAME); O_DSYNC and O_SYNC descriptors
 *               flush each write as it returns (PC_SYNC_RANGE)
 *   write, pwrite, pwrite64, writev, pwritev, pwritev64, pwritev2
 *               PC_WRITE (write and writev at the descriptor's offset)
 *   ftruncate, ftruncate64, fallocate, fallocate64 without
 *   FALLOC_FL_KEEP_SIZE     PC_SIZE
 *   fsync, fdatasync        PC_SYNC, or PC_SYNC_FOLDER on the folder
 *   msync with MS_SYNC      PC_SYNC_RANGE over the mapped part of the file
 *   rename, renameat, renameat2, link, linkat, unlink, unlinkat
 *               PC_RENAME, PC_LINK, PC_UNLINK
 * Stores into a writable shared map (MDB_WRITEMAP, LMDB's lock table) make
 * no call: the preload keeps a copy of every watched file as the calls
 * above left it, and before each flush, close, munmap, msync and mark it
 * compares the file with the copy and records every page that differs as
 * a PC_WRITE. So a store into a map counts as a write made at the next of
 * those moments: a cut between two of them sees the page's later value or
 * its flushed one, not one in between. The same comparison catches a
 * write through a call the preload does not wrap (a descriptor made by
 * dup, a raw system call), late but before the flush that covers it.
 *
 * Marks. Writes to descriptor POWERCUT_MARK_FD go to that descriptor as
 * usual and are also recorded, in order with the file calls, as PC_MARK:
 * the workload's log of acknowledged changes, which no cut touches.
 *
 * The model's rules (power_cut.h applies them):
 *   - PC_SYNC flushes every earlier write and size change of that file;
 *     PC_SYNC_RANGE those of the pages it covers and the file's size;
 *     PC_SYNC_FOLDER every earlier change of names. Nothing else flushes.
 *   - Unflushed writes reach the disk page by page in any order: a cut
 *     keeps any subset of them (no page is torn: a page is stored whole or
 *     not at all, as disks store sectors and LMDB's meta page fits one).
 *   - Unflushed changes of names and sizes are journaled in order: a cut
 *     keeps a prefix of them.
 *
 * A deliberately broken disk, for the test that the checker notices:
 * POWERCUT_BREAK=data-flush makes fsync and fdatasync of files flush
 * nothing (so LMDB's meta page may land before the pages it points to);
 * POWERCUT_BREAK=meta-flush makes O_DSYNC writes flush nothing (so a synced
 * commit's meta page may be lost after the call returned).
 *
 * Not modelled: files in folders below the watched one, files made with
 * O_TMPFILE, mremap, and a page torn inside a write. The trace is written
 * by the preload as the calls happen, one event per write(2).
 *
 * The trace: events one after another, each this header, little-endian,
 * followed by `payload` bytes. */
#ifndef RECFILE_TESTS_RELIABILITY_POWER_CUT_TRACE_H
#define RECFILE_TESTS_RELIABILITY_POWER_CUT_TRACE_H

#include <stdint.h>

enum PowerCutEventKind {
  PC_NAME = 1,        /* payload: a name in the folder, now naming `file` (new) */
  PC_RENAME = 2,      /* payload: from NUL to */
  PC_LINK = 3,        /* payload: existing NUL new */
  PC_UNLINK = 4,      /* payload: the name */
  PC_WRITE = 5,       /* `file`, at `offset`, `length` bytes: the payload */
  PC_SIZE = 6,        /* `file` is now `length` bytes long */
  PC_SYNC = 7,        /* `file`: its writes and size flushed */
  PC_SYNC_RANGE = 8,  /* `file`: the pages of [offset, offset + length) flushed */
  PC_SYNC_FOLDER = 9, /* every change of names flushed */
  PC_MARK = 10        /* payload: bytes the workload wrote to its mark descriptor */
};

struct PowerCutEvent {
  uint32_t kind;
  uint32_t file; /* the preload's number for a file, from 1, never reused */
  uint64_t offset;
  uint64_t length;
  uint32_t payload; /* bytes that follow */
  uint32_t reserved;
};

/* Pages: the unit a cut keeps or drops, and that the comparison records. */
#define POWER_CUT_PAGE 4096u

#endif /* RECFILE_TESTS_RELIABILITY_POWER_CUT_TRACE_H */
