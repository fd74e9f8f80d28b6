#include "report_outcome.h"

#include <stdio.h>

#include "../platform/platform.h"
#include "update_log.h"

int ReportOutcome(int installer_status) {
  // First, so that the record holds the moment the installer ended.
  LocalTime now;
  ReadLocalTime(&now);

  FILE* description = OpenDescriptionFile("version.id");
  if (!description) {
    ShowMessage("doVuvidu: Cannot Read Version.id file");
    return 1;
  }
  std::string title, version;
  ReadUpdateDescription(description, &title, &version);
  fclose(description);

  std::string time_text = FormatTriplet(now.hour, now.minute, now.second, 0);
  std::string date_text = FormatTriplet(now.month, now.day, now.year, 1);
  return WriteUpdateRecord(title.c_str(), version.c_str(), installer_status,
                           time_text.c_str(), date_text.c_str());
}

std::string FormatTriplet(int first, int second, int third, int is_date) {
  const char separator = is_date ? '-' : ':';
  char text[32];
  snprintf(text, sizeof text, "%02d%c%02d%c%02d", first & 0xFFFF, separator,
           second & 0xFFFF, separator, third & 0xFFFF);
  return text;
}

void ReadUpdateDescription(FILE* file, std::string* title, std::string* version) {
  std::string* values[2] = {title, version};
  title->clear();
  version->clear();
  size_t line = 0;
  int value_ended = 0;  // a NUL or the length limit closed the value
  int pending_cr = 0;   // a CR that is dropped if a LF follows it
  char chunk[16384];
  size_t length;
  while (line < 2 && (length = fread(chunk, 1, sizeof chunk, file)) > 0) {
    for (size_t i = 0; i < length && line < 2; ++i) {
      char c = chunk[i];
      if (pending_cr) {
        pending_cr = 0;
        if (c == '\n') {
          ++line;
          value_ended = 0;
          continue;
        }
        if (!value_ended && values[line]->size() < kMaxValueLength)
          *values[line] += '\r';
      }
      if (c == '\x1a') {
        line = 2;  // Ctrl-Z ends the text
      } else if (c == '\r') {
        pending_cr = 1;
      } else if (c == '\n') {
        ++line;
        value_ended = 0;
      } else if (c == '\0') {
        value_ended = 1;
      } else if (!value_ended) {
        if (values[line]->size() < kMaxValueLength) {
          *values[line] += c;
        } else {
          value_ended = 1;
        }
      }
    }
  }
  // A CR at the very end of the text is kept, as in text mode.
  if (pending_cr && line < 2 && !value_ended &&
      values[line]->size() < kMaxValueLength)
    *values[line] += '\r';
}
