// A library preloaded into the program under test (LD_PRELOAD) that fails one chosen file-system
// call, or every one from it on, as a failing disk would. It stands in front of the C library's
// calls, which the program and SQLite both make through the dynamic linker, and calls the real
// ones through dlsym(RTLD_NEXT, ...). Calls the C library makes inside itself (opendir's open,
// fchmod) are not seen; mkostemp is counted as an open of its own. The calls of every thread are
// counted: the reading pipeline's threads read the files the run imports. Their calls interleave
// with each other at times no test can fix, so a test that wants the same numbering every time
// runs the program without them (PELTA2VELUNE_READERS=0), fails a path for good, counts each
// file on its own (PELTA_FAULT_EACH_FILE) or fails reads by where they reach in the file
// (PELTA_FAULT_FROM_BYTE): those are the same whichever thread makes the calls, as long as each
// file is read in the same pieces.
//
// Set through the environment:
//   PELTA_FAULT_CALLS     which calls are counted: a comma-separated list of the classes open,
//                         read, write, fsync, ftruncate, unlink, rename (renameat2 too), stat,
//                         opendir, readdir, close, or "all" (the default)
//   PELTA_FAULT_PATHS     a call is counted only when its path contains one of these texts,
//                         separated by '|'; unset: every path. Calls on a descriptor or a
//                         listing take the path it was opened with.
//   PELTA_FAULT_NTH       the counted call to fail, from 1; unset or 0: none fails. More calls
//                         to fail may follow, separated by commas ("3,7")
//   PELTA_FAULT_ERRNO     the error it fails with, as a number (default EIO)
//   PELTA_FAULT_FOR_GOOD  "1": every counted call after the Nth fails too
//   PELTA_FAULT_EACH_FILE "1": each open file has a count of its own, from its open to its close,
//                         so that the Nth counted call on every file fails (the 2nd read of a
//                         file fails part-way through it when the first read did not reach its
//                         end); calls that name a path instead count for that path. The log
//                         numbers the calls of each file
//   PELTA_FAULT_FROM_BYTE a counted read that would deliver a byte at this offset of its file or
//                         beyond fails, as on a disk whose sector there cannot be read and a
//                         file system that passes each read on whole (FUSE with direct I/O);
//                         reads that end before it go ahead
//   PELTA_FAULT_LOG       a file that gets one line per counted call: its number, its class, its
//                         path, and " FAILED" when it was failed
//   PELTA_FAULT_NO_KINDS  "1": listings report every entry's kind as unknown, as some file
//                         systems do, so that the kind has to be asked for with lstat
//   PELTA_FAULT_KILL      "1": the call to fail kills the process (SIGKILL) instead, as a
//                         player closing the window or a power cut stops it at that moment
//   PELTA_FAULT_TELL      a fifo (or file) that gets one line per counted call, "class path",
//   PELTA_FAULT_WAIT      and a fifo from which the call then reads one byte before it goes
//                         ahead: the test learns of each call before it is made and decides when
//                         it is made, one call at a time whichever thread makes it, so that
//                         whatever the test does between two calls (another program writing the
//                         file) happens at a point of the program's own progress
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum {
  kOpen = 1 << 0,
  kRead = 1 << 1,
  kWrite = 1 << 2,
  kFsync = 1 << 3,
  kFtruncate = 1 << 4,
  kUnlink = 1 << 5,
  kRename = 1 << 6,
  kStat = 1 << 7,
  kOpendir = 1 << 8,
  kReaddir = 1 << 9,
  kClose = 1 << 10,
};

static const struct {
  const char* name;
  int bit;
} kClasses[] = {
    {"open", kOpen},       {"read", kRead},       {"write", kWrite},     {"fsync", kFsync},
    {"ftruncate", kFtruncate}, {"unlink", kUnlink}, {"rename", kRename}, {"stat", kStat},
    {"opendir", kOpendir}, {"readdir", kReaddir}, {"close", kClose},
};

static int initialised;
static int counted_classes = -1;
static char* patterns;  // '|'-separated, owned
static long fail_nth;
enum { kMaxAlso = 8 };
static long fail_also[kMaxAlso];  // further calls that fail, after fail_nth's comma
static int fail_errno = EIO;
static int for_good;
static int each_file;
static long long from_byte = -1;
static int no_kinds;
static int kill_instead;
static int log_fd = -1;
static int tell_fd = -1;
static int wait_fd = -1;
static pthread_mutex_t tell_lock = PTHREAD_MUTEX_INITIALIZER;
static long calls;

// The paths descriptors and listings were opened with.
enum { kMaxFds = 4096, kMaxDirs = 64 };
static char* fd_paths[kMaxFds];
static struct {
  DIR* dir;
  char* path;
} dir_paths[kMaxDirs];

#define DECLARE_REAL(ret, name, ...)                                          \
  static ret (*real_##name)(__VA_ARGS__);                                     \
  static ret (*get_##name(void))(__VA_ARGS__) {                               \
    if (!real_##name) *(void**)&real_##name = dlsym(RTLD_NEXT, #name);        \
    return real_##name;                                                       \
  }

DECLARE_REAL(int, open, const char*, int, ...)
DECLARE_REAL(int, open64, const char*, int, ...)
DECLARE_REAL(int, openat, int, const char*, int, ...)
DECLARE_REAL(int, openat64, int, const char*, int, ...)
DECLARE_REAL(int, mkostemp, char*, int)
DECLARE_REAL(ssize_t, read, int, void*, size_t)
DECLARE_REAL(ssize_t, pread, int, void*, size_t, off_t)
DECLARE_REAL(ssize_t, pread64, int, void*, size_t, off64_t)
DECLARE_REAL(ssize_t, write, int, const void*, size_t)
DECLARE_REAL(ssize_t, pwrite, int, const void*, size_t, off_t)
DECLARE_REAL(ssize_t, pwrite64, int, const void*, size_t, off64_t)
DECLARE_REAL(int, fsync, int)
DECLARE_REAL(int, fdatasync, int)
DECLARE_REAL(int, ftruncate, int, off_t)
DECLARE_REAL(int, ftruncate64, int, off64_t)
DECLARE_REAL(int, unlink, const char*)
DECLARE_REAL(int, rename, const char*, const char*)
DECLARE_REAL(int, renameat2, int, const char*, int, const char*, unsigned)
DECLARE_REAL(int, stat, const char*, struct stat*)
DECLARE_REAL(int, stat64, const char*, struct stat64*)
DECLARE_REAL(int, lstat, const char*, struct stat*)
DECLARE_REAL(int, lstat64, const char*, struct stat64*)
DECLARE_REAL(int, fstat, int, struct stat*)
DECLARE_REAL(int, fstat64, int, struct stat64*)
DECLARE_REAL(DIR*, opendir, const char*)
DECLARE_REAL(struct dirent*, readdir, DIR*)
DECLARE_REAL(struct dirent64*, readdir64, DIR*)
DECLARE_REAL(int, closedir, DIR*)
DECLARE_REAL(int, close, int)

static void initialise(void) {
  if (initialised) return;
  initialised = 1;
  const char* classes = getenv("PELTA_FAULT_CALLS");
  if (classes && *classes && strcmp(classes, "all") != 0) {
    counted_classes = 0;
    for (size_t i = 0; i < sizeof kClasses / sizeof kClasses[0]; ++i) {
      const char* at = classes;
      const size_t n = strlen(kClasses[i].name);
      while ((at = strstr(at, kClasses[i].name)) != NULL) {
        const int starts = at == classes || at[-1] == ',';
        const int ends = at[n] == '\0' || at[n] == ',';
        if (starts && ends) counted_classes |= kClasses[i].bit;
        at += n;
      }
    }
  }
  const char* paths = getenv("PELTA_FAULT_PATHS");
  if (paths && *paths) patterns = strdup(paths);
  const char* nth = getenv("PELTA_FAULT_NTH");
  if (nth) {
    char* end = NULL;
    fail_nth = strtol(nth, &end, 10);
    for (int i = 0; i < kMaxAlso && end && *end == ','; ++i) fail_also[i] = strtol(end + 1, &end, 10);
  }
  const char* code = getenv("PELTA_FAULT_ERRNO");
  if (code) fail_errno = (int)strtol(code, NULL, 10);
  const char* good = getenv("PELTA_FAULT_FOR_GOOD");
  for_good = good && strcmp(good, "1") == 0;
  const char* each = getenv("PELTA_FAULT_EACH_FILE");
  each_file = each && strcmp(each, "1") == 0;
  const char* from = getenv("PELTA_FAULT_FROM_BYTE");
  if (from && *from) from_byte = strtoll(from, NULL, 10);
  const char* kinds = getenv("PELTA_FAULT_NO_KINDS");
  no_kinds = kinds && strcmp(kinds, "1") == 0;
  const char* kill_it = getenv("PELTA_FAULT_KILL");
  kill_instead = kill_it && strcmp(kill_it, "1") == 0;
  const char* log = getenv("PELTA_FAULT_LOG");
  if (log && *log)
    log_fd = get_open()(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char* tell = getenv("PELTA_FAULT_TELL");
  const char* wait = getenv("PELTA_FAULT_WAIT");
  if (tell && *tell && wait && *wait) {
    tell_fd = get_open()(tell, O_WRONLY | O_APPEND | O_CLOEXEC);
    wait_fd = get_open()(wait, O_RDONLY | O_CLOEXEC);
  }
}

static const char* class_name(int bit);

// Tells the test of a counted call and waits for its word that the call may go ahead.
static void tell_and_wait(int bit, const char* path) {
  if (tell_fd < 0 || wait_fd < 0) return;
  char line[4200];
  const int n = snprintf(line, sizeof line, "%s %s\n", class_name(bit), path ? path : "");
  if (n <= 0) return;
  pthread_mutex_lock(&tell_lock);
  const size_t length = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
  for (size_t written = 0; written < length;) {
    const ssize_t put = get_write()(tell_fd, line + written, length - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    written += (size_t)put;
  }
  char go;
  while (get_read()(wait_fd, &go, 1) < 0 && errno == EINTR) {
  }
  pthread_mutex_unlock(&tell_lock);
}

static int path_matches(const char* path) {
  if (!patterns) return 1;
  if (!path) return 0;
  const char* from = patterns;
  for (;;) {
    const char* bar = strchr(from, '|');
    const size_t n = bar ? (size_t)(bar - from) : strlen(from);
    if (n > 0) {
      char pattern[1024];
      if (n < sizeof pattern) {
        memcpy(pattern, from, n);
        pattern[n] = '\0';
        if (strstr(path, pattern)) return 1;
      }
    }
    if (!bar) return 0;
    from = bar + 1;
  }
}

static const char* class_name(int bit) {
  for (size_t i = 0; i < sizeof kClasses / sizeof kClasses[0]; ++i)
    if (kClasses[i].bit == bit) return kClasses[i].name;
  return "?";
}

// The counts of each open file and of each path, for PELTA_FAULT_EACH_FILE: per descriptor from
// its open, and an open-addressing table of the paths met.
static long fd_counts[kMaxFds];
enum { kMaxPaths = 1 << 16 };
static struct {
  char* path;
  long calls;
} path_counts[kMaxPaths];
static pthread_mutex_t path_counts_lock = PTHREAD_MUTEX_INITIALIZER;

static long count_for_path(const char* path) {
  if (!path) path = "";
  unsigned long hash = 5381;
  for (const char* c = path; *c; ++c) hash = hash * 33 + (unsigned char)*c;
  long number = 0;
  pthread_mutex_lock(&path_counts_lock);
  for (unsigned long i = 0; i < kMaxPaths; ++i) {
    const unsigned long at = (hash + i) % kMaxPaths;
    if (!path_counts[at].path) path_counts[at].path = strdup(path);
    if (path_counts[at].path && strcmp(path_counts[at].path, path) == 0) {
      number = ++path_counts[at].calls;
      break;
    }
  }
  pthread_mutex_unlock(&path_counts_lock);
  return number;
}

static long count_for_file(int fd, const char* path) {
  if (fd >= 0 && fd < kMaxFds) return __atomic_add_fetch(&fd_counts[fd], 1, __ATOMIC_SEQ_CST);
  return count_for_path(path);
}

// Whether a read of size bytes from offset of fd would deliver a byte at from_byte or beyond: it
// reaches there, and the file holds bytes there.
static int reaches_failing_byte(int fd, long long offset, size_t size) {
  if (from_byte < 0 || size == 0) return 0;
  struct stat st;
  if (get_fstat()(fd, &st) != 0) return 0;
  long long end = offset + (long long)size;
  if (end > (long long)st.st_size) end = (long long)st.st_size;
  return end > from_byte;
}

// Counts the call when it is of a counted class on a matching path; true when it is to fail.
// A read names where it reads (fd, offset, size; fd -1 for every other call). errno is kept as it
// was, so that a call that goes ahead sees it unchanged.
static int should_fail_at(int bit, const char* path, int fd, long long offset, size_t size) {
  const int saved = errno;
  initialise();
  int fail = 0;
  if ((counted_classes & bit) && path_matches(path)) {
    const long number =
        each_file ? count_for_file(fd, path) : __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
    fail = fail_nth > 0 && (number == fail_nth || (for_good && number > fail_nth));
    if (bit == kRead && fd >= 0 && reaches_failing_byte(fd, offset, size)) fail = 1;
    for (int i = 0; i < kMaxAlso; ++i)
      if (fail_also[i] == number) fail = 1;
    if (log_fd >= 0) {
      char line[4200];
      const int n = snprintf(line, sizeof line, "%ld %s %s%s\n", number, class_name(bit),
                             path ? path : "", fail ? " FAILED" : "");
      if (n > 0) get_write()(log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    }
    if (fail && kill_instead) kill(getpid(), SIGKILL);
    tell_and_wait(bit, path);
  }
  errno = saved;
  return fail;
}

static int should_fail(int bit, const char* path) { return should_fail_at(bit, path, -1, 0, 0); }

static const char* fd_path(int fd) { return fd >= 0 && fd < kMaxFds ? fd_paths[fd] : NULL; }

static void remember_fd(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxFds) return;
  __atomic_store_n(&fd_counts[fd], 0, __ATOMIC_SEQ_CST);
  free(fd_paths[fd]);
  fd_paths[fd] = path ? strdup(path) : NULL;
}

static void forget_fd(int fd) { remember_fd(fd, NULL); }

static const char* dir_path(DIR* dir) {
  for (int i = 0; i < kMaxDirs; ++i)
    if (dir_paths[i].dir == dir) return dir_paths[i].path;
  return NULL;
}

static void remember_dir(DIR* dir, const char* path) {
  for (int i = 0; i < kMaxDirs; ++i) {
    if (dir_paths[i].dir == NULL) {
      dir_paths[i].dir = dir;
      dir_paths[i].path = strdup(path);
      return;
    }
  }
}

static void forget_dir(DIR* dir) {
  for (int i = 0; i < kMaxDirs; ++i) {
    if (dir_paths[i].dir == dir) {
      free(dir_paths[i].path);
      dir_paths[i].dir = NULL;
      dir_paths[i].path = NULL;
    }
  }
}

#define FAIL_WITH(value)    \
  do {                      \
    errno = fail_errno;     \
    return value;           \
  } while (0)

static mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (should_fail(kOpen, path)) FAIL_WITH(-1);
  const int fd = get_open()(path, flags, mode);
  if (fd >= 0) remember_fd(fd, path);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (should_fail(kOpen, path)) FAIL_WITH(-1);
  const int fd = get_open64()(path, flags, mode);
  if (fd >= 0) remember_fd(fd, path);
  return fd;
}

int openat(int at, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (should_fail(kOpen, path)) FAIL_WITH(-1);
  const int fd = get_openat()(at, path, flags, mode);
  if (fd >= 0) remember_fd(fd, path);
  return fd;
}

int openat64(int at, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (should_fail(kOpen, path)) FAIL_WITH(-1);
  const int fd = get_openat64()(at, path, flags, mode);
  if (fd >= 0) remember_fd(fd, path);
  return fd;
}

// A temporary file opens inside the C library, where open is not seen: it is counted here.
int mkostemp(char* path_template, int flags) {
  if (should_fail(kOpen, path_template)) FAIL_WITH(-1);
  const int fd = get_mkostemp()(path_template, flags);
  if (fd >= 0) remember_fd(fd, path_template);
  return fd;
}

// Where the next read of fd starts; -1 for a descriptor that has no position.
static long long position_of(int fd) {
  if (from_byte < 0) return 0;
  const int saved = errno;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  errno = saved;
  return (long long)at;
}

ssize_t read(int fd, void* buffer, size_t size) {
  if (should_fail_at(kRead, fd_path(fd), fd, position_of(fd), size)) FAIL_WITH(-1);
  return get_read()(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  if (should_fail_at(kRead, fd_path(fd), fd, offset, size)) FAIL_WITH(-1);
  return get_pread()(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  if (should_fail_at(kRead, fd_path(fd), fd, offset, size)) FAIL_WITH(-1);
  return get_pread64()(fd, buffer, size, offset);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  if (should_fail_at(kWrite, fd_path(fd), fd, 0, 0)) FAIL_WITH(-1);
  return get_write()(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  if (should_fail_at(kWrite, fd_path(fd), fd, 0, 0)) FAIL_WITH(-1);
  return get_pwrite()(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  if (should_fail_at(kWrite, fd_path(fd), fd, 0, 0)) FAIL_WITH(-1);
  return get_pwrite64()(fd, buffer, size, offset);
}

int fsync(int fd) {
  if (should_fail_at(kFsync, fd_path(fd), fd, 0, 0)) FAIL_WITH(-1);
  return get_fsync()(fd);
}

int fdatasync(int fd) {
  if (should_fail_at(kFsync, fd_path(fd), fd, 0, 0)) FAIL_WITH(-1);
  return get_fdatasync()(fd);
}

int ftruncate(int fd, off_t length) {
  if (should_fail_at(kFtruncate, fd_path(fd), fd, 0, 0)) FAIL_WITH(-1);
  return get_ftruncate()(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  if (should_fail_at(kFtruncate, fd_path(fd), fd, 0, 0)) FAIL_WITH(-1);
  return get_ftruncate64()(fd, length);
}

int unlink(const char* path) {
  if (should_fail(kUnlink, path)) FAIL_WITH(-1);
  return get_unlink()(path);
}

int rename(const char* from, const char* to) {
  if (should_fail(kRename, to)) FAIL_WITH(-1);
  return get_rename()(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (should_fail(kRename, to)) FAIL_WITH(-1);
  return get_renameat2()(from_dir, from, to_dir, to, flags);
}

int stat(const char* path, struct stat* st) {
  if (should_fail(kStat, path)) FAIL_WITH(-1);
  return get_stat()(path, st);
}

int stat64(const char* path, struct stat64* st) {
  if (should_fail(kStat, path)) FAIL_WITH(-1);
  return get_stat64()(path, st);
}

int lstat(const char* path, struct stat* st) {
  if (should_fail(kStat, path)) FAIL_WITH(-1);
  return get_lstat()(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  if (should_fail(kStat, path)) FAIL_WITH(-1);
  return get_lstat64()(path, st);
}

int fstat(int fd, struct stat* st) {
  if (should_fail_at(kStat, fd_path(fd), fd, 0, 0)) FAIL_WITH(-1);
  return get_fstat()(fd, st);
}

int fstat64(int fd, struct stat64* st) {
  if (should_fail_at(kStat, fd_path(fd), fd, 0, 0)) FAIL_WITH(-1);
  return get_fstat64()(fd, st);
}

DIR* opendir(const char* path) {
  if (should_fail(kOpendir, path)) FAIL_WITH(NULL);
  DIR* dir = get_opendir()(path);
  if (dir) remember_dir(dir, path);
  return dir;
}

struct dirent* readdir(DIR* dir) {
  if (should_fail(kReaddir, dir_path(dir))) FAIL_WITH(NULL);
  struct dirent* entry = get_readdir()(dir);
  if (entry && no_kinds) entry->d_type = DT_UNKNOWN;
  return entry;
}

struct dirent64* readdir64(DIR* dir) {
  if (should_fail(kReaddir, dir_path(dir))) FAIL_WITH(NULL);
  struct dirent64* entry = get_readdir64()(dir);
  if (entry && no_kinds) entry->d_type = DT_UNKNOWN;
  return entry;
}

// A close that fails has still released the descriptor, as on Linux.
int closedir(DIR* dir) {
  const int fail = should_fail(kClose, dir_path(dir));
  forget_dir(dir);
  const int closed = get_closedir()(dir);
  if (fail) FAIL_WITH(-1);
  return closed;
}

int close(int fd) {
  const int fail = should_fail_at(kClose, fd_path(fd), fd, 0, 0);
  forget_fd(fd);
  const int closed = get_close()(fd);
  if (fail) FAIL_WITH(-1);
  return closed;
}
