/* A full disk for the tools a test starts, without a file system of its own:
 * preloaded into a tool (LD_PRELOAD), it lets each regular file below the
 * folder BROLVEK_FULL_DISK_DIR hold at most BROLVEK_FULL_DISK_BYTES bytes.
 * A write that reaches past that stores what fits, and the next one fails
 * with ENOSPC, as a disk that has run out of room does. Every other file is
 * written as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);

/* The room left at `offset` of the file behind `fd`: -1 when the file is not
 * one the full disk holds. */
static long long room_at(int fd, long long offset) {
  const char* dir = getenv("BROLVEK_FULL_DISK_DIR");
  const char* bytes = getenv("BROLVEK_FULL_DISK_BYTES");
  if (!dir || !*dir || !bytes) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return -1;
  path[n] = '\0';
  size_t dir_len = strlen(dir);
  if (strncmp(path, dir, dir_len) != 0 || (path[dir_len] != '/' && path[dir_len] != '\0')) return -1;
  long long limit = atoll(bytes);
  return offset >= limit ? 0 : limit - offset;
}

static long long current_offset(int fd) {
  if (fcntl(fd, F_GETFL) & O_APPEND) {
    struct stat info;
    return fstat(fd, &info) == 0 ? (long long)info.st_size : 0;
  }
  return (long long)lseek(fd, 0, SEEK_CUR);
}

/* How many of `count` bytes may be written; -1 with ENOSPC when none. */
static ssize_t allowed(int fd, long long offset, size_t count) {
  long long room = room_at(fd, offset);
  if (room < 0 || (long long)count <= room) return (ssize_t)count;
  if (room == 0 && count > 0) {
    errno = ENOSPC;
    return -1;
  }
  return (ssize_t)room;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  static write_fn real;
  if (!real) real = (write_fn)dlsym(RTLD_NEXT, "write");
  ssize_t n = allowed(fd, current_offset(fd), count);
  return n < 0 ? -1 : real(fd, buffer, (size_t)n);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static pwrite_fn real;
  if (!real) real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
  ssize_t n = allowed(fd, (long long)offset, count);
  return n < 0 ? -1 : real(fd, buffer, (size_t)n, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) { return pwrite(fd, buffer, count, offset); }

ssize_t writev(int fd, const struct iovec* parts, int count) {
  static writev_fn real;
  if (!real) real = (writev_fn)dlsym(RTLD_NEXT, "writev");
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  ssize_t n = allowed(fd, current_offset(fd), total);
  if (n < 0) return -1;
  if ((size_t)n == total) return real(fd, parts, count);
  /* Only the part that fits: the first bytes, in order. */
  ssize_t written = 0;
  for (int i = 0; i < count && written < n; ++i) {
    size_t take = parts[i].iov_len;
    if ((ssize_t)take > n - written) take = (size_t)(n - written);
    static write_fn real_write;
    if (!real_write) real_write = (write_fn)dlsym(RTLD_NEXT, "write");
    ssize_t done = real_write(fd, parts[i].iov_base, take);
    if (done < 0) return written > 0 ? written : -1;
    written += done;
  }
  return written;
}
