#include "report_outcome.h"

#include <stdio.h>

#include "../platform/platform.h"
#include "update_log.h"

// The update description, in the current folder.
static const char kDescriptionName[] = "version.id";

// What an outcome event adds when there is more to say of it, a sentence
// for each.
static std::string DescribeMore(int more) {
  std::string text;
  if (more & kRecordPartRemains) text += " Part of the record may remain in the log.";
  if (more & kRecordFolderForeign) {
    text += " The log folder belongs to another user, who could rewrite the log; it was not used.";
  }
  if (more & kRecordOpenToOthers) {
    text += " Other users can write to the log or its folder, and could rewrite the log.";
  }
  return text;
}

// Tells the system's own log what became of the run, so that a fleet learns
// each outcome with the tools that already collect that log, even when the
// update log could not take the record.
static void PublishOutcome(int kind, const std::string& title, const std::string& version,
                           int installer_status, const std::string& time_text,
                           const std::string& date_text, int more) {
  std::string status = std::to_string(installer_status);
  std::string when = time_text + " - " + date_text;
  std::string log_path = GetUpdateLogPath();
  std::string note = DescribeMore(more);
  std::string message;
  if (kind == kEventRecorded) {
    message = "Update [" + title + "] to " + version + " recorded in " + log_path +
              ": the installer returned " + status + " at " + when + "." + note;
  } else if (kind == kEventNotRecorded) {
    message = "Update [" + title + "] to " + version + " NOT recorded in " + log_path +
              ", which could not be opened or written: the installer returned " +
              status + " at " + when + "." + note;
  } else {
    message = "Update NOT recorded: version.id could not be read. The installer returned " +
              status + " at " + when + "; log " + log_path + ".";
  }
  SystemEvent event;
  event.kind = kind;
  // Never a judgement of the installer: many non-zero codes mean success.
  event.is_error = kind != kEventRecorded;
  event.message = message.c_str();
  event.title = title.c_str();
  event.version = version.c_str();
  event.status = status.c_str();
  event.time_text = when.c_str();
  event.log_path = log_path.c_str();
  event.note = note.c_str();
  event.command_line = "";
  event.folder = "";
  PublishSystemEvent(event);
}

void ReportStart(const char* command_line) {
  LocalTime now;
  ReadLocalTime(&now);
  std::string when = FormatTriplet(now.hour, now.minute, now.second, 0) + " - " +
                     FormatTriplet(now.month, now.day, now.year, 1);
  // Not waited for: a held description must not hold up the installer. The
  // record still takes its values from the reading after the installer.
  std::string title, version;
  FILE* description = OpenDescriptionFile(kDescriptionName, 0);
  if (description) {
    ReadUpdateDescription(description, &title, &version);
    fclose(description);
  }
  std::string folder;
  GetCurrentFolder(&folder);
  std::string log_path = GetUpdateLogPath();
  std::string message = "Update started at " + when + ": " + command_line + " in " + folder +
                        ", to be recorded in " + log_path + " (update [" + title + "] to " +
                        version + ").";
  SystemEvent event;
  event.kind = kEventStarted;
  event.is_error = 0;
  event.message = message.c_str();
  event.title = title.c_str();
  event.version = version.c_str();
  event.status = "";
  event.time_text = when.c_str();
  event.log_path = log_path.c_str();
  event.note = "";
  event.command_line = command_line;
  event.folder = folder.c_str();
  PublishSystemEvent(event);
}

int ReportOutcome(int installer_status) {
  // First, so that the record holds the moment the installer ended.
  LocalTime now;
  ReadLocalTime(&now);
  std::string time_text = FormatTriplet(now.hour, now.minute, now.second, 0);
  std::string date_text = FormatTriplet(now.month, now.day, now.year, 1);

  FILE* description = OpenDescriptionFile(kDescriptionName, 1);
  if (!description) {
    ShowMessage("doVuvidu: Cannot Read Version.id file");
    PublishOutcome(kEventNoDescription, "", "", installer_status, time_text, date_text,
                   kRecordNoMore);
    return 1;
  }
  std::string title, version;
  ReadUpdateDescription(description, &title, &version);
  fclose(description);

  int more = kRecordNoMore;
  int result = WriteUpdateRecord(title.c_str(), version.c_str(), installer_status,
                                 time_text.c_str(), date_text.c_str(), &more);
  PublishOutcome(result == 0 ? kEventRecorded : kEventNotRecorded, title, version,
                 installer_status, time_text, date_text, more);
  return result;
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
