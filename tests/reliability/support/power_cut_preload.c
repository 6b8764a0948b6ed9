/* power_cut_preload.c - the interposer of the simulated power cut
 * (power_cut_trace.h says what it records and why).
 *
 * Environment: POWERCUT_FOLDER (the folder watched; nothing is recorded
 * without it), POWERCUT_TRACE (the trace file, made anew),
 * POWERCUT_MARK_FD (optional), POWERCUT_BREAK (optional).
 *
 * Every wrapper makes the real call first and records what it did after:
 * a failed call records nothing. One mutex orders the records of all
 * threads. The copies kept of the watched files are read through a
 * descriptor of the preload's own per file, opened once and never closed:
 * closing any descriptor of a file would let go of the process's record
 * locks on it, which LMDB holds on its lock file. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "power_cut_trace.h"

/* Descriptors from this number up are passed on and not recorded. */
#define MAX_FDS 4096
#define MAX_FILES 256
#define MAX_MAPS 256
/* Negative, so that FileOf, which takes only positive entries, does not mistake the folder for a
   file. */
#define FD_FOLDER (-2)

/* One file, however many descriptors and names it has. Entries are not removed, so an index into
   `files` stays good for the life of the process and the number in the trace is that index plus
   one. */
struct WatchedFile {
  uint32_t number;
  dev_t dev;
  ino_t ino;
  int live;      /* still the file at (dev, ino) */
  int reader;    /* the preload's descriptor, or -1 */
  uint8_t* copy; /* the file as recorded so far */
  size_t size;
  size_t capacity;
};

/* The table is static and starts as zeros, which is why the index is stored plus one: an untouched
   entry means not watched. */
struct Descriptor {
  int file; /* index into files + 1; 0 not watched; FD_FOLDER */
  int sync_writes;
};

/* A shared writable map of a watched file. `file` is the index plus one, as in Descriptor, and
   `offset` is where in the file the map starts, which turns an address given to msync into a place
   in the file. */
struct Map {
  uintptr_t start;
  size_t length;
  int file;
  off_t offset;
};

/* The real calls. */
static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_close)(int);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static ssize_t (*real_pwritev64)(int, const struct iovec*, int, off_t);
static ssize_t (*real_pwritev2)(int, const struct iovec*, int, off_t, int);
static int (*real_ftruncate)(int, off_t);
static int (*real_ftruncate64)(int, off_t);
static int (*real_fallocate)(int, int, off_t, off_t);
static int (*real_fallocate64)(int, int, off_t, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_msync)(void*, size_t, int);
static int (*real_munmap)(void*, size_t);
static void* (*real_mmap)(void*, size_t, int, int, int, off_t);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);
static int (*real_link)(const char*, const char*);
static int (*real_linkat)(int, const char*, int, const char*, int);
static int (*real_unlink)(const char*);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_mkstemp)(char*);
static int (*real_mkostemp)(char*, int);
static int (*real_mkstemps)(char*, int);
static int (*real_mkostemps)(char*, int, int);

static pthread_once_t once = PTHREAD_ONCE_INIT;
/* Not recursive. Emit, Grow, SetSize, Wrote, Compare and CompareAll expect it held and do not take
   it; they use the real calls, because a wrapper called from under the lock could wait for it
   forever. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char folder[PATH_MAX];
static size_t folder_length;
static int watching;
static int trace_fd = -1;
static int mark_fd = -1;
/* These leave flush events out of the trace while the real flush is still made. The first drops
   those of fsync, fdatasync and msync, the second those of synchronous writes; folder flushes are
   recorded in both cases. */
static int break_data_flush;
static int break_meta_flush;
static struct Descriptor fds[MAX_FDS];
static struct WatchedFile files[MAX_FILES];
static int file_count;
static struct Map maps[MAX_MAPS];
static int map_count;

/* Looks the real call up at first use, since a wrapper can be called before Start has run. */
#define REAL(name) (real_##name ? real_##name : (Resolve(), real_##name))

static void Load(void) {
/* RTLD_NEXT finds the definition after this library in the search order, which is the one the
   wrapper hides. The pointer is stored through a void** because ISO C defines no conversion from
   an object pointer to a function pointer. */
#define BIND(name) *(void**)(&real_##name) = dlsym(RTLD_NEXT, #name)
  BIND(open);
  BIND(openat);
  BIND(close);
  BIND(write);
  BIND(pwrite);
  BIND(pwrite64);
  BIND(writev);
  BIND(pwritev);
  BIND(pwritev64);
  BIND(pwritev2);
  BIND(ftruncate);
  BIND(ftruncate64);
  BIND(fallocate);
  BIND(fallocate64);
  BIND(fsync);
  BIND(fdatasync);
  BIND(msync);
  BIND(munmap);
  BIND(mmap);
  BIND(rename);
  BIND(renameat);
  BIND(renameat2);
  BIND(link);
  BIND(linkat);
  BIND(unlink);
  BIND(unlinkat);
  BIND(mkstemp);
  BIND(mkostemp);
  BIND(mkstemps);
  BIND(mkostemps);
#undef BIND
}

/* Several threads may arrive here together; pthread_once lets one run Load and holds the others
   until the pointers are set. */
static void Resolve(void) { pthread_once(&once, Load); }

/* Reads the environment once the process's own start has set it up: a
 * wrapper called earlier (by a sanitizer's runtime starting) only passes
 * the call on. */
__attribute__((constructor)) static void Start(void) {
  /* Must come first, as real_open is used below without REAL. */
  Resolve();
  const char* watched = getenv("POWERCUT_FOLDER");
  const char* trace = getenv("POWERCUT_TRACE");
  if (watched == NULL || trace == NULL) return;
  /* From here on `folder` is absolute, with links and dot parts resolved, and FolderName compares
     paths with this text. */
  if (realpath(watched, folder) == NULL) return;
  folder_length = strlen(folder);
  /* Opened with the real call, so that the trace does not record itself, and closed on exec, so
     that a program started later does not inherit it. */
  trace_fd = real_open(trace, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (trace_fd < 0) return;
  const char* mark = getenv("POWERCUT_MARK_FD");
  if (mark != NULL) mark_fd = atoi(mark);
  const char* broken = getenv("POWERCUT_BREAK");
  if (broken != NULL) {
    break_data_flush = strcmp(broken, "data-flush") == 0;
    break_meta_flush = strcmp(broken, "meta-flush") == 0;
  }
  /* Set last: an early return above leaves it 0, and the wrappers then only pass calls on. */
  watching = 1;
}

/* The trace. A failed write of it ends the process: a trace with a hole
 * would make the test judge states that never were. */
static void Emit(uint32_t kind, uint32_t file, uint64_t offset, uint64_t length,
                 const void* payload, uint32_t payload_length) {
  struct PowerCutEvent event;
  /* Clears any padding too, so no stray memory reaches the trace. */
  memset(&event, 0, sizeof event);
  event.kind = kind;
  event.file = file;
  event.offset = offset;
  event.length = length;
  event.payload = payload_length;
  struct iovec parts[2] = {{&event, sizeof event}, {(void*)payload, payload_length}};
  size_t left = sizeof event + payload_length;
  int first = 0;
  while (left > 0) {
    /* writev may take only part. If 30 bytes of a 100-byte payload went out after the header, the
       loop below steps past the header and moves the second part on by 30, leaving 70 for the next
       round. */
    ssize_t wrote = real_writev(trace_fd, parts + first, 2 - first);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      static const char message[] = "power_cut_preload: cannot write the trace\n";
      real_write(2, message, sizeof message - 1);
      /* _exit rather than exit: exit would run Finish, which locks the mutex this thread already
         holds. */
      _exit(97);
    }
    left -= (size_t)wrote;
    while (first < 2 && (size_t)wrote >= parts[first].iov_len) {
      wrote -= (ssize_t)parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = (char*)parts[first].iov_base + wrote;
      parts[first].iov_len -= (size_t)wrote;
    }
  }
}

/* The name in the watched folder that `path` (relative to `dirfd`) is, in
 * `name`: 1 for a file there, 2 for the folder itself, 0 for anything
 * else. */
static int FolderName(int dirfd, const char* path, char name[PATH_MAX]) {
  if (!watching || path == NULL) return 0;
  const char* slash = strrchr(path, '/');
  if (path[0] != '/') {
    /* A bare name relative to a descriptor of the watched folder needs no path: the name is the
       answer. */
    if (dirfd >= 0 && dirfd < MAX_FDS && fds[dirfd].file == FD_FOLDER && slash == NULL) {
      snprintf(name, PATH_MAX, "%s", path);
      return 1;
    }
    if (dirfd != AT_FDCWD) return 0;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == NULL) return 0;
    char full[PATH_MAX];
    if (snprintf(full, sizeof full, "%s/%s", cwd, path) >= (int)sizeof full) return 0;
    /* The joined path is absolute, so this goes one level deep and no further. */
    return FolderName(AT_FDCWD, full, name);
  }
  /* Trailing slashes are not counted, so the folder is recognised with or without them. */
  size_t length = strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;
  if (length == folder_length && strncmp(path, folder, length) == 0) return 2;
  /* Only names directly in the folder count. With the folder /tmp/w, of length 6, the last slash
     of /tmp/w/a.rec is at 6 and the name has 12 - 6 - 1 = 5 bytes; in /tmp/w/sub/a it is at 10, so
     the answer is 0. */
  slash = memrchr(path, '/', length);
  if (slash == NULL || (size_t)(slash - path) != folder_length ||
      strncmp(path, folder, folder_length) != 0)
    return 0;
  size_t name_length = length - folder_length - 1;
  if (name_length == 0 || name_length >= PATH_MAX) return 0;
  memcpy(name, slash + 1, name_length);
  name[name_length] = '\0';
  return 1;
}

/* Sets the size of the copy, up or down. The bytes between size and capacity are kept zero, so a
   file that grows again reads as zeros there, as the real one does. Capacity doubles from 65536: a
   size of 200000 gets 262144. Answers 0 when memory runs out, with the copy as it was. */
static int Grow(struct WatchedFile* file, size_t size) {
  if (size > file->capacity) {
    size_t capacity = file->capacity ? file->capacity : 65536;
    while (capacity < size) capacity *= 2;
    uint8_t* bigger = realloc(file->copy, capacity);
    if (bigger == NULL) return 0;
    memset(bigger + file->capacity, 0, capacity - file->capacity);
    file->copy = bigger;
    file->capacity = capacity;
  }
  /* Clears what a shrink cuts off, or those old bytes would come back in the copy at the next
     growth. */
  if (size < file->size) memset(file->copy + size, 0, file->size - size);
  file->size = size;
  return 1;
}

static void SetSize(struct WatchedFile* file, size_t size) {
  /* Without a true copy, later comparisons would record wrong changes, so the process ends here as
     it does for a failed trace write. */
  if (!Grow(file, size)) _exit(98);
  Emit(PC_SIZE, file->number, 0, size, NULL, 0);
}

static void Wrote(struct WatchedFile* file, uint64_t offset, const void* bytes, size_t length) {
  if (length == 0) return;
  /* A write past the end records no size event of its own; DiskModel extends the file when it
     applies the write. */
  if (offset + length > file->size && !Grow(file, offset + length)) _exit(98);
  /* The copy takes the bytes as they are recorded, so the next Compare does not find and record
     them again. */
  memcpy(file->copy + offset, bytes, length);
  Emit(PC_WRITE, file->number, offset, length, bytes, (uint32_t)length);
}

/* Compares `file` with its copy and records what differs: its size, and
 * each page changed by a store into a map or by a call not wrapped. */
static void Compare(struct WatchedFile* file) {
  if (!file->live || file->reader < 0) return;
  struct stat st;
  if (fstat(file->reader, &st) != 0) return;
  const size_t size = (size_t)st.st_size;
  /* The size goes first: it makes the copy long enough for every offset compared below, and the
     trace then shows the growth ahead of the bytes stored in it. */
  if (size != file->size) SetSize(file, size);
  uint8_t page[POWER_CUT_PAGE];
  for (size_t at = 0; at < size; at += POWER_CUT_PAGE) {
    size_t want = size - at < POWER_CUT_PAGE ? size - at : POWER_CUT_PAGE;
    ssize_t got = pread(file->reader, page, want, (off_t)at);
    if (got <= 0) return;
    /* One changed byte records all the bytes read of its page, since a store into a map leaves no
       trace of its exact range. */
    if (memcmp(page, file->copy + at, (size_t)got) != 0) Wrote(file, at, page, (size_t)got);
  }
}

/* Every file is compared, not just the one being flushed, so that stores made earlier into other
   files stand ahead of the flush or mark in the trace. */
static void CompareAll(void) {
  for (int i = 0; i < file_count; ++i) Compare(&files[i]);
}

/* Answers NULL for the folder, for a descriptor not watched and whenever recording is off, so
   callers need no test of their own for these. */
static struct WatchedFile* FileOf(int fd) {
  if (!watching || fd < 0 || fd >= MAX_FDS || fds[fd].file <= 0) return NULL;
  return &files[fds[fd].file - 1];
}

/* Records `fd`, just opened (or made) as `path`, when it is watched.
 * `existed` tells whether the name was there before the call. */
static void Opened(int fd, int dirfd, const char* path, int flags, int existed) {
  char name[PATH_MAX];
  if (fd < 0 || fd >= MAX_FDS) return;
  pthread_mutex_lock(&lock);
  /* Forgets what this number stood for before; it may have been closed by a call that is not
     wrapped. */
  fds[fd].file = 0;
  const int kind = FolderName(dirfd, path, name);
  if (kind == 2) fds[fd].file = FD_FOLDER;
  struct stat st;
  /* Only regular files with a name in the folder are followed. O_TMPFILE is made of several bits,
     one shared with O_DIRECTORY, so the whole mask is compared. */
  if (kind != 1 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (flags & O_TMPFILE) == O_TMPFILE) {
    pthread_mutex_unlock(&lock);
    return;
  }
  int index = -1;
  for (int i = 0; i < file_count; ++i) {
    /* Device and inode identify the file, so a second open, or an open by another linked name,
       shares the entry and its copy. */
    if (files[i].live && files[i].dev == st.st_dev && files[i].ino == st.st_ino) {
      if (existed)
        index = i;
      else
        files[i].live = 0; /* a new file where a dead one's inode was */
    }
  }
  if (index < 0 && file_count < MAX_FILES) {
    index = file_count++;
    struct WatchedFile* file = &files[index];
    memset(file, 0, sizeof *file);
    file->number = (uint32_t)index + 1;
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    file->live = 1;
    char self[64];
    /* Opening through /proc gives a descriptor of its own for this very file, readable even when
       `fd` is write-only and right even if the name has since moved to another file. */
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    file->reader = real_open(self, O_RDONLY | O_CLOEXEC);
    Emit(PC_NAME, file->number, 0, 0, name, (uint32_t)strlen(name));
    /* A file found rather than made (made by a call not wrapped): its
     * bytes are recorded as unflushed writes. */
    Compare(file);
  }
  if (index >= 0) {
    fds[fd].file = index + 1;
    /* Each write through such a descriptor is then followed by a flush event for its range. */
    fds[fd].sync_writes = (flags & (O_DSYNC | O_SYNC)) != 0;
  }
  pthread_mutex_unlock(&lock);
}

static int Exists(int dirfd, const char* path) {
  struct stat st;
  /* Links are not followed: a dangling link still means that the name is taken. */
  return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static int OpenCommon(int dirfd, const char* path, int flags, mode_t mode) {
  /* Asked before the open, because O_CREAT makes the name and the answer would then be yes in both
     cases. Without O_CREAT a successful open proves that the file was there. */
  const int existed = (flags & O_CREAT) ? Exists(dirfd, path) : 1;
  const int fd = REAL(openat)(dirfd, path, flags, mode);
  if (fd >= 0 && watching) Opened(fd, dirfd, path, flags, existed);
  return fd;
}

static mode_t ModeOf(int flags, va_list args) {
  /* The mode is read only when the flags say the caller passed one; reading an argument that was
     not passed is undefined. */
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenCommon(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenCommon(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenCommon(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenCommon(dirfd, path, flags, mode);
}

/* What _FORTIFY_SOURCE builds call for an open without a mode. */
int __open_2(const char* path, int flags) { return OpenCommon(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return OpenCommon(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return OpenCommon(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) {
  return OpenCommon(dirfd, path, flags, 0);
}

int creat(const char* path, mode_t mode) {
  return OpenCommon(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int mkstemp(char* path) {
  const int fd = REAL(mkstemp)(path);
  /* Recorded after the call, when the template in `path` holds the final name. The file is sure to
     be new, as mkstemp makes it exclusively, so `existed` is 0. */
  if (fd >= 0 && watching) Opened(fd, AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL, 0);
  return fd;
}

int mkostemp(char* path, int flags) {
  const int fd = REAL(mkostemp)(path, flags);
  if (fd >= 0 && watching) Opened(fd, AT_FDCWD, path, flags | O_RDWR | O_CREAT | O_EXCL, 0);
  return fd;
}

int mkstemps(char* path, int suffix) {
  const int fd = REAL(mkstemps)(path, suffix);
  if (fd >= 0 && watching) Opened(fd, AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL, 0);
  return fd;
}

int mkostemps(char* path, int suffix, int flags) {
  const int fd = REAL(mkostemps)(path, suffix, flags);
  if (fd >= 0 && watching) Opened(fd, AT_FDCWD, path, flags | O_RDWR | O_CREAT | O_EXCL, 0);
  return fd;
}

int close(int fd) {
  if (watching && FileOf(fd) != NULL) {
    pthread_mutex_lock(&lock);
    /* Records the stores made through maps up to this close. */
    CompareAll();
    pthread_mutex_unlock(&lock);
  }
  const int result = REAL(close)(fd);
  /* Cleared whatever the result: on Linux the number is free again even when close is interrupted. */
  if (fd >= 0 && fd < MAX_FDS) fds[fd].file = 0;
  return result;
}

/* Records `total` bytes of `parts` written to `fd` at `offset`. */
static void WroteParts(int fd, uint64_t offset, const struct iovec* parts, int count,
                       ssize_t total) {
  if (total <= 0) return;
  pthread_mutex_lock(&lock);
  struct WatchedFile* file = FileOf(fd);
  if (file != NULL) {
    size_t left = (size_t)total;
    uint64_t at = offset;
    for (int i = 0; i < count && left > 0; ++i) {
      /* Only what the call really wrote is recorded: of two parts of 100 bytes and a total of 150,
         the first gives 100 and the second 50. */
      size_t length = parts[i].iov_len < left ? parts[i].iov_len : left;
      Wrote(file, at, parts[i].iov_base, length);
      at += length;
      left -= length;
    }
    /* Emitted after the writes, because a flush covers only the changes ahead of it in the trace. */
    if (fds[fd].sync_writes && !break_meta_flush)
      Emit(PC_SYNC_RANGE, file->number, offset, (uint64_t)total, NULL, 0);
  }
  pthread_mutex_unlock(&lock);
}

/* The offset a write without one starts at. */
static uint64_t CurrentOffset(int fd) {
  /* In append mode a write starts at the end of the file, wherever the descriptor's position is. */
  if ((fcntl(fd, F_GETFL) & O_APPEND) != 0) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
  }
  const off_t at = lseek(fd, 0, SEEK_CUR);
  return at < 0 ? 0 : (uint64_t)at;
}

ssize_t write(int fd, const void* bytes, size_t length) {
  /* Here the record comes before the real call: once the reader has the message, the trace already
     holds the mark and, ahead of it, every store made before it. */
  if (watching && fd == mark_fd && fd >= 0) {
    pthread_mutex_lock(&lock);
    CompareAll();
    Emit(PC_MARK, 0, 0, 0, bytes, (uint32_t)length);
    pthread_mutex_unlock(&lock);
    return REAL(write)(fd, bytes, length);
  }
  if (FileOf(fd) == NULL) return REAL(write)(fd, bytes, length);
  /* Taken before the write, which moves the position. */
  const uint64_t offset = CurrentOffset(fd);
  const ssize_t wrote = REAL(write)(fd, bytes, length);
  struct iovec part = {(void*)bytes, length};
  WroteParts(fd, offset, &part, 1, wrote);
  return wrote;
}

ssize_t pwrite(int fd, const void* bytes, size_t length, off_t offset) {
  const ssize_t wrote = REAL(pwrite)(fd, bytes, length, offset);
  struct iovec part = {(void*)bytes, length};
  /* Needs no test here: WroteParts looks the descriptor up under the lock and ignores a failed
     call or an unwatched file. */
  WroteParts(fd, (uint64_t)offset, &part, 1, wrote);
  return wrote;
}

ssize_t pwrite64(int fd, const void* bytes, size_t length, off_t offset) {
  const ssize_t wrote = REAL(pwrite64)(fd, bytes, length, offset);
  struct iovec part = {(void*)bytes, length};
  WroteParts(fd, (uint64_t)offset, &part, 1, wrote);
  return wrote;
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  if (FileOf(fd) == NULL) return REAL(writev)(fd, parts, count);
  const uint64_t offset = CurrentOffset(fd);
  const ssize_t wrote = REAL(writev)(fd, parts, count);
  WroteParts(fd, offset, parts, count, wrote);
  return wrote;
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  const ssize_t wrote = REAL(pwritev)(fd, parts, count, offset);
  WroteParts(fd, (uint64_t)offset, parts, count, wrote);
  return wrote;
}

ssize_t pwritev64(int fd, const struct iovec* parts, int count, off_t offset) {
  const ssize_t wrote = REAL(pwritev64)(fd, parts, count, offset);
  WroteParts(fd, (uint64_t)offset, parts, count, wrote);
  return wrote;
}

ssize_t pwritev2(int fd, const struct iovec* parts, int count, off_t offset, int flags) {
  /* An offset of -1 asks pwritev2 to use the current position, which has to be read before the
     call moves it. */
  const uint64_t at = offset == -1 && FileOf(fd) != NULL ? CurrentOffset(fd) : (uint64_t)offset;
  const ssize_t wrote = REAL(pwritev2)(fd, parts, count, offset, flags);
  WroteParts(fd, at, parts, count, wrote);
  /* These flags make this one write synchronous, whatever the descriptor was opened with, so the
     range is recorded as flushed here. */
  if (wrote > 0 && (flags & (RWF_DSYNC | RWF_SYNC)) != 0 && !break_meta_flush) {
    pthread_mutex_lock(&lock);
    struct WatchedFile* file = FileOf(fd);
    if (file != NULL) Emit(PC_SYNC_RANGE, file->number, at, (uint64_t)wrote, NULL, 0);
    pthread_mutex_unlock(&lock);
  }
  return wrote;
}

static void Resized(int fd, off_t length) {
  pthread_mutex_lock(&lock);
  struct WatchedFile* file = FileOf(fd);
  /* Records a size event even when the length is the one the file already had. */
  if (file != NULL) SetSize(file, (size_t)length);
  pthread_mutex_unlock(&lock);
}

int ftruncate(int fd, off_t length) {
  const int result = REAL(ftruncate)(fd, length);
  if (result == 0) Resized(fd, length);
  return result;
}

int ftruncate64(int fd, off_t length) {
  const int result = REAL(ftruncate64)(fd, length);
  if (result == 0) Resized(fd, length);
  return result;
}

static void Allocated(int fd, int mode) {
  if ((mode & FALLOC_FL_KEEP_SIZE) != 0) return; /* no byte a reader sees changed */
  pthread_mutex_lock(&lock);
  struct WatchedFile* file = FileOf(fd);
  /* The modes change size and bytes in different ways; comparing the file with its copy finds the
     outcome without working through each mode. */
  if (file != NULL) Compare(file);
  pthread_mutex_unlock(&lock);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  const int result = REAL(fallocate)(fd, mode, offset, length);
  if (result == 0) Allocated(fd, mode);
  return result;
}

int fallocate64(int fd, int mode, off_t offset, off_t length) {
  const int result = REAL(fallocate64)(fd, mode, offset, length);
  if (result == 0) Allocated(fd, mode);
  return result;
}

static void Flushed(int fd) {
  if (!watching || fd < 0 || fd >= MAX_FDS) return;
  pthread_mutex_lock(&lock);
  if (fds[fd].file == FD_FOLDER) {
    Emit(PC_SYNC_FOLDER, 0, 0, 0, NULL, 0);
  } else if (fds[fd].file > 0) {
    struct WatchedFile* file = &files[fds[fd].file - 1];
    /* Must come before PC_SYNC: stores into maps are known only once compared, and a store
       recorded after the flush would count as not flushed. */
    CompareAll();
    if (!break_data_flush) Emit(PC_SYNC, file->number, 0, 0, NULL, 0);
  }
  pthread_mutex_unlock(&lock);
}

int fsync(int fd) {
  const int result = REAL(fsync)(fd);
  if (result == 0) Flushed(fd);
  return result;
}

int fdatasync(int fd) {
  const int result = REAL(fdatasync)(fd);
  if (result == 0) Flushed(fd);
  return result;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  void* at = REAL(mmap)(address, length, protection, flags, fd, offset);
  /* Only a shared map that can be written carries stores to the file. An anonymous map has no
     watched descriptor and drops out in FileOf. */
  if (at != MAP_FAILED && (protection & PROT_WRITE) && (flags & MAP_SHARED) && FileOf(fd) != NULL) {
    pthread_mutex_lock(&lock);
    if (map_count < MAX_MAPS) {
      maps[map_count].start = (uintptr_t)at;
      maps[map_count].length = length;
      maps[map_count].file = fds[fd].file;
      maps[map_count].offset = offset;
      ++map_count;
    }
    pthread_mutex_unlock(&lock);
  }
  return at;
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

/* The watched map that [start, start + length) falls in, or -1. */
static int MapOf(uintptr_t start, size_t length) {
  for (int i = 0; i < map_count; ++i) {
    /* Tests for any overlap, with both ends exclusive: a map at 1000 of length 500 does not meet a
       range that starts at 1500. The first map that overlaps is taken. */
    if (start < maps[i].start + maps[i].length && maps[i].start < start + length) return i;
  }
  return -1;
}

int msync(void* address, size_t length, int flags) {
  const int result = REAL(msync)(address, length, flags);
  /* Only MS_SYNC waits for the disk; after MS_ASYNC nothing may be taken as flushed. */
  if (result != 0 || (flags & MS_SYNC) == 0 || !watching) return result;
  pthread_mutex_lock(&lock);
  const int i = MapOf((uintptr_t)address, length);
  if (i >= 0) {
    CompareAll();
    /* Clips the range to the map. For a map at 65536 of 8192 bytes, at file offset 4096, an msync
       of 8192 bytes at 69632 runs from 69632 to 73728, and so flushes 4096 bytes at file offset
       8192. */
    const uintptr_t from = (uintptr_t)address > maps[i].start ? (uintptr_t)address : maps[i].start;
    const uintptr_t map_end = maps[i].start + maps[i].length;
    const uintptr_t to =
        (uintptr_t)address + length < map_end ? (uintptr_t)address + length : map_end;
    const uint64_t offset = (uint64_t)maps[i].offset + (from - maps[i].start);
    if (!break_data_flush)
      Emit(PC_SYNC_RANGE, files[maps[i].file - 1].number, offset, to - from, NULL, 0);
  }
  pthread_mutex_unlock(&lock);
  return result;
}

int munmap(void* address, size_t length) {
  if (watching) {
    pthread_mutex_lock(&lock);
    int i = MapOf((uintptr_t)address, length);
    /* The order of the table does not matter, so the last entry fills the gap. */
    if (i >= 0) {
      CompareAll();
      /* LMDB unmaps its maps whole; a part unmapped ends the record of all
       * of it, and the comparisons go on catching its stores anyway. */
      maps[i] = maps[--map_count];
    }
    pthread_mutex_unlock(&lock);
  }
  /* Called after the entry is gone: once unmapped, the address may be given to another thread's
     map, which the old entry would then overlap. */
  return REAL(munmap)(address, length);
}

static void Renamed(int from_dir, const char* from, int to_dir, const char* to, int linked) {
  char old_name[PATH_MAX], new_name[PATH_MAX];
  pthread_mutex_lock(&lock);
  /* Names are compared as text, without asking the file system, so this works although the old
     name is already gone. */
  const int from_here = FolderName(from_dir, from, old_name) == 1;
  const int to_here = FolderName(to_dir, to, new_name) == 1;
  if (from_here && to_here) {
    char payload[2 * PATH_MAX];
    const size_t a = strlen(old_name), b = strlen(new_name);
    /* The first copy includes the NUL that parts the names, the second has none: "old.rec" and
       "new" give 7 + 1 + 3 = 11 bytes. */
    memcpy(payload, old_name, a + 1);
    memcpy(payload + a + 1, new_name, b);
    Emit(linked ? PC_LINK : PC_RENAME, 0, 0, 0, payload, (uint32_t)(a + 1 + b));
  } else if (from_here && !linked) {
    Emit(PC_UNLINK, 0, 0, 0, old_name, (uint32_t)strlen(old_name));
  }
  pthread_mutex_unlock(&lock);
}

int rename(const char* from, const char* to) {
  const int result = REAL(rename)(from, to);
  if (result == 0 && watching) Renamed(AT_FDCWD, from, AT_FDCWD, to, 0);
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const int result = REAL(renameat)(from_dir, from, to_dir, to);
  if (result == 0 && watching) Renamed(from_dir, from, to_dir, to, 0);
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  const int result = REAL(renameat2)(from_dir, from, to_dir, to, flags);
  if (result == 0 && watching && (flags & RENAME_EXCHANGE) == 0)
    Renamed(from_dir, from, to_dir, to, 0);
  return result;
}

int link(const char* from, const char* to) {
  const int result = REAL(link)(from, to);
  /* The 1 marks a link, for which the model keeps the old name beside the new one. */
  if (result == 0 && watching) Renamed(AT_FDCWD, from, AT_FDCWD, to, 1);
  return result;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  const int result = REAL(linkat)(from_dir, from, to_dir, to, flags);
  if (result == 0 && watching) Renamed(from_dir, from, to_dir, to, 1);
  return result;
}

static void Unlinked(int dir, const char* path) {
  char name[PATH_MAX];
  pthread_mutex_lock(&lock);
  if (FolderName(dir, path, name) == 1) Emit(PC_UNLINK, 0, 0, 0, name, (uint32_t)strlen(name));
  pthread_mutex_unlock(&lock);
}

int unlink(const char* path) {
  const int result = REAL(unlink)(path);
  if (result == 0 && watching) Unlinked(AT_FDCWD, path);
  return result;
}

int unlinkat(int dir, const char* path, int flags) {
  const int result = REAL(unlinkat)(dir, path, flags);
  /* With AT_REMOVEDIR the call removes a folder, and Opened records names of regular files only. */
  if (result == 0 && watching && (flags & AT_REMOVEDIR) == 0) Unlinked(dir, path);
  return result;
}

/* What the maps hold when the process ends is in the page cache, not yet
 * on the disk: recorded as unflushed writes. */
__attribute__((destructor)) static void Finish(void) {
  /* Runs at a normal end of the process; one that is killed or calls _exit does not get here, and
     its trace ends with the last event written. */
  if (!watching) return;
  pthread_mutex_lock(&lock);
  CompareAll();
  pthread_mutex_unlock(&lock);
}
