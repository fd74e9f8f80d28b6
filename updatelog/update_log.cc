#include "update_log.h"

#include <stdio.h>

int OpenUpdateLog(LogFile* log, std::string* drive, int* created_folder,
                  int* created_file) {
  GetSystemDrive(drive);
  std::string folder = *drive + kPathSeparator + "DORUZ";
  if (OpenLogFile(folder.c_str(), "QZ.log", log, created_folder, created_file) != 0) {
    ShowMessage("Log File Creation Failed!");
    return 1;
  }
  return 0;
}

void ShowMessage(const char* text) {
  // stdio rather than iostreams: setting up iostreams' locales costs more at
  // start-up than all the rest of a run's own work.
  puts(text);
  fflush(stdout);
}

std::string FormatUpdateRecord(const char* title, const char* version, int status,
                               const char* time_text, const char* date_text) {
  // Lines end in CR LF on disk, as a text-mode stream would write them.
  std::string record;
  record += "[";
  record += title;
  record += "]\r\n";
  record += "Update to ";
  record += version;
  record += " at ";
  record += time_text;
  record += " - ";
  record += date_text;
  record += " returns= ";
  record += std::to_string(status);
  record += " \r\n\r\n";
  return record;
}

// Appends the record under the lock and makes it durable; on any failure puts
// the log back as it was, so the next record never follows half of this one.
static int AppendUpdateRecord(LogFile log, const std::string& record,
                              const std::string& drive, int created_folder,
                              int created_file) {
  if (LockLogFile(log) != 0) return 1;
  int64_t size;
  if (GetLogFileSize(log, &size) != 0) return 1;
  // A text-mode append drops a Ctrl-Z that ends the file; do it here, under
  // the lock, so two runs cannot both see and drop the same byte.
  unsigned char last = 0;
  int dropped_ctrl_z = 0;
  if (size > 0) {
    if (ReadLogFileByte(log, size - 1, &last) != 0) return 1;
    if (last == 0x1A) {
      if (TruncateLogFile(log, size - 1) != 0) return 1;
      dropped_ctrl_z = 1;
      size -= 1;
    }
  }
  // A new file's name lives in the folder, a new folder's in the drive.
  if (AppendLogFile(log, record.data(), record.size()) == 0 &&
      SyncLogFile(log) == 0 && (!created_file || SyncLogFolder(log) == 0) &&
      (!created_folder || SyncFolder(drive.c_str()) == 0)) {
    return 0;
  }
  TruncateLogFile(log, size);
  if (dropped_ctrl_z) AppendLogFile(log, "\x1a", 1);
  SyncLogFile(log);
  return 1;
}

int WriteUpdateRecord(const char* title, const char* version, int status,
                      const char* time_text, const char* date_text) {
  LogFile log;
  std::string drive;
  int created_folder, created_file;
  if (OpenUpdateLog(&log, &drive, &created_folder, &created_file) != 0) return 1;
  std::string record = FormatUpdateRecord(title, version, status, time_text, date_text);
  // Exit 1 means the log is as it was, exit 0 that the record is in it whole
  // and durable: once synced, nothing a failing close reports can change it.
  int failed = AppendUpdateRecord(log, record, drive, created_folder, created_file);
  CloseLogFile(log);
  if (failed) {
    ShowMessage("Log File Write Failed!");
    return 1;
  }
  return 0;
}
