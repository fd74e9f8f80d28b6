/* Test only, loaded with LD_PRELOAD: the first write to the update log takes
 * half of what it is given, as a file system may, so that the program has to
 * write the rest itself. It says so in the file that SHORT_WRITE_REPORT
 * names, so that a test knows the short write happened. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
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
      ssize_t written = real_write(fd, data, size / 2);
      const char* report = getenv("SHORT_WRITE_REPORT");
      int out = report ? open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
      if (out >= 0) {
        char text[128];
        int length = snprintf(text, sizeof text, "shortened a write of %zu bytes to %zd\n",
                              size, written);
        real_write(out, text, (size_t)length);
        close(out);
      }
      return written;
    }
  }
  return real_write(fd, data, size);
}
