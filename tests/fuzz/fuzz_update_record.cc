// libFuzzer target: any bytes in "version.id" give a record of exactly three
// lines whose values hold no line feed, NUL or Ctrl-Z and at most 127
// characters each.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "updatelog/report_outcome.h"
#include "updatelog/update_log.h"

static void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "broken property: %s\n", what);
    abort();
  }
}

static void CheckValue(const std::string& value) {
  Check(value.size() <= kMaxValueLength, "value longer than 127 characters");
  Check(value.find('\n') == std::string::npos, "line feed in a value");
  Check(value.find('\0') == std::string::npos, "NUL in a value");
  Check(value.find('\x1a') == std::string::npos, "Ctrl-Z in a value");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fmemopen cannot open an empty buffer for reading on every libc.
  static const char kEmpty[1] = {0};
  FILE* file = size ? fmemopen((void*)data, size, "rb") : fmemopen((void*)kEmpty, 0, "rb");
  if (!file) return 0;
  std::string title = "stale", version = "stale";
  ReadUpdateDescription(file, &title, &version);
  fclose(file);
  CheckValue(title);
  CheckValue(version);

  std::string record = FormatUpdateRecord(title.c_str(), version.c_str(), -1073741819,
                                          "00:00:05", "03-04-2026");
  size_t line_feeds = 0;
  for (size_t i = 0; i < record.size(); ++i) {
    if (record[i] == '\n') {
      ++line_feeds;
      Check(i > 0 && record[i - 1] == '\r', "line feed without CR");
    }
  }
  Check(line_feeds == 3, "record is not three lines");
  Check(record.compare(0, title.size() + 3, "[" + title + "]\r") == 0, "title line");
  return 0;
}
