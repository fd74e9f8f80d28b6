/* Test only, loaded with LD_PRELOAD: what a file system or another writer
 * may do to the update log, each when its entry is in the environment, and
 * each said in the file that entry names, so that a test knows it happened:
 *   SHIM_SHORT_WRITE=FILE     the first write to the log takes half of what
 *                             it is given, so that the program has to write
 *                             the rest itself
 *   SHIM_FOREIGN_APPEND=FILE  just before the first sync of the log, another
 *                             writer appends a line to it, and the sync
 *                             fails (EIO)
 *   SHIM_APPEND_BEFORE_WRITE=FILE  just before the first write to the log,
 *                             another writer appends a line to it, as if
 *                             between a seek to the end and the write
 *   SHIM_DELETE_AFTER_WRITE=FILE  after each write to the log, the log is
 *                             deleted, as another program may do
 *   SHIM_WRITE_THEN_FAIL=FILE the first write to the log puts all its bytes
 *                             in and then reports failure (EIO), as a
 *                             device may */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void*, size_t);

/* Is the descriptor the update log? Its path, in target, when it is. */
static int IsLog(int fd, char* target, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, size - 1);
  if (n <= 7) return 0;
  target[n] = '\0';
  return memcmp(target + n - 7, "/QZ.log", 7) == 0;
}

static const char kForeignLine[] = "another writer's line\r\n";

/* Appends a line to the file at path through a descriptor of its own. */
static int AppendForeignLine(const char* path) {
  int other = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (other < 0) return -1;
  ssize_t n = real_write(other, kForeignLine, sizeof kForeignLine - 1);
  close(other);
  return n == (ssize_t)(sizeof kForeignLine - 1) ? 0 : -1;
}

static void Report(const char* entry, const char* text) {
  const char* path = getenv(entry);
  int out = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (out < 0) return;
  real_write(out, text, strlen(text));
  close(out);
}

ssize_t write(int fd, const void* data, size_t size) {
  static int shortened, appended;
  char target[4096], text[128];
  if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (!shortened && size > 1 && getenv("SHIM_SHORT_WRITE") && IsLog(fd, target, sizeof target)) {
    shortened = 1;
    ssize_t written = real_write(fd, data, size / 2);
    snprintf(text, sizeof text, "shortened a write of %zu bytes to %zd\n", size, written);
    Report("SHIM_SHORT_WRITE", text);
    return written;
  }
  if (!appended && getenv("SHIM_APPEND_BEFORE_WRITE") && IsLog(fd, target, sizeof target)) {
    appended = 1;
    if (AppendForeignLine(target) == 0) Report("SHIM_APPEND_BEFORE_WRITE", "appended a line\n");
  }
  static int failed;
  if (!failed && getenv("SHIM_WRITE_THEN_FAIL") && IsLog(fd, target, sizeof target)) {
    failed = 1;
    ssize_t written = real_write(fd, data, size);
    snprintf(text, sizeof text, "wrote %zd bytes to the log, then reported failure\n", written);
    Report("SHIM_WRITE_THEN_FAIL", text);
    errno = EIO;
    return -1;
  }
  if (getenv("SHIM_DELETE_AFTER_WRITE") && IsLog(fd, target, sizeof target)) {
    static int deleted;
    ssize_t written = real_write(fd, data, size);
    if (unlink(target) == 0) {
      snprintf(text, sizeof text, "deleted the log after %d writes to it\n", ++deleted);
      Report("SHIM_DELETE_AFTER_WRITE", text);
    }
    return written;
  }
  return real_write(fd, data, size);
}

int fsync(int fd) {
  static int (*real_fsync)(int);
  static int appended;
  char target[4096];
  if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (!real_fsync) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (!appended && getenv("SHIM_FOREIGN_APPEND") && IsLog(fd, target, sizeof target)) {
    appended = 1;
    if (AppendForeignLine(target) == 0) {
      Report("SHIM_FOREIGN_APPEND", "appended a line, then failed the sync\n");
    }
    errno = EIO;
    return -1;
  }
  return real_fsync(fd);
}
