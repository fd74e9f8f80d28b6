/* Test only, loaded with LD_PRELOAD: the first write to the update log takes
 * half of what it is given, as a file system may, so that the program has to
 * write the rest itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*real_write)(int, const void*, size_t);
  static int shortened;
  if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (!shortened && size > 1) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 7 && memcmp(target + n - 7, "/QZ.log", 7) == 0) {
      shortened = 1;
      return real_write(fd, data, size / 2);
    }
  }
  return real_write(fd, data, size);
}
