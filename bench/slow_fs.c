// A slow disk for the benchmark: a read-only view of a folder through FUSE in which every read
// waits, as on a spinning disk's seek, a USB stick or a share over the network. The kernel keeps
// what was read in its page cache (kernel_cache) and keeps names and attributes for a long time,
// so only reading a file's bytes from "the disk" waits; libfuse serves about ten requests at once
// on its own threads, so reads in flight overlap as on a disk with a queue.
//
//   slow_fs SOURCE MOUNTPOINT [FUSE OPTIONS...]     mounts; fusermount3 -u MOUNTPOINT unmounts
//   SLOW_FS_DELAY_US   the wait of each read in microseconds (default 4000)
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char source[PATH_MAX];
static useconds_t delay_us = 4000;

// The path in the source folder of a path below the mount point.
static void real_path(char* out, const char* path) { snprintf(out, PATH_MAX, "%s%s", source, path); }

static void* slow_init(struct fuse_conn_info* conn, struct fuse_config* config) {
  (void)conn;
  config->kernel_cache = 1;
  config->entry_timeout = 3600;
  config->attr_timeout = 3600;
  config->negative_timeout = 3600;
  config->use_ino = 1;
  return NULL;
}

static int slow_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  char real[PATH_MAX];
  real_path(real, path);
  return lstat(real, st) == 0 ? 0 : -errno;
}

static int slow_readlink(const char* path, char* buffer, size_t size) {
  char real[PATH_MAX];
  real_path(real, path);
  const ssize_t n = readlink(real, buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

static int slow_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  char real[PATH_MAX];
  real_path(real, path);
  DIR* dir = opendir(real);
  if (!dir) return -errno;
  for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
    struct stat st = {0};
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)DTTOIF(entry->d_type);
    if (fill(buffer, entry->d_name, &st, 0, 0)) break;
  }
  closedir(dir);
  return 0;
}

static int slow_open(const char* path, struct fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  char real[PATH_MAX];
  real_path(real, path);
  const int fd = open(real, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  fi->keep_cache = 1;
  return 0;
}

static int slow_read(const char* path, char* buffer, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
  (void)path;
  usleep(delay_us);
  const ssize_t n = pread((int)fi->fh, buffer, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int slow_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static const struct fuse_operations operations = {
    .init = slow_init,
    .getattr = slow_getattr,
    .readlink = slow_readlink,
    .readdir = slow_readdir,
    .open = slow_open,
    .read = slow_read,
    .release = slow_release,
};

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: slow_fs SOURCE MOUNTPOINT [FUSE OPTIONS...]\n");
    return 2;
  }
  if (!realpath(argv[1], source)) {
    perror(argv[1]);
    return 2;
  }
  const char* delay = getenv("SLOW_FS_DELAY_US");
  if (delay) delay_us = (useconds_t)strtoul(delay, NULL, 10);
  // FUSE takes the mount point and its options; the source is ours.
  argv[1] = argv[0];
  return fuse_main(argc - 1, argv + 1, &operations, NULL);
}
