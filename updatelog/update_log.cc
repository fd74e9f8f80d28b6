#include "update_log.h"

#include <stdio.h>

static const char kLogFolderName[] = "DORUZ";
static const char kLogName[] = "QZ.log";

static std::string GetLogFolderPath(const std::string& drive) {
  return drive + kPathSeparator + kLogFolderName;
}

int OpenUpdateLog(LogFile* log, std::string* drive, int* created_folder,
                  int* created_file) {
  GetSystemDrive(drive);
  return OpenLogFile(GetLogFolderPath(*drive).c_str(), kLogName, log, created_folder,
                     created_file);
}

std::string GetUpdateLogPath() {
  std::string drive;
  GetSystemDrive(&drive);
  return GetLogFolderPath(drive) + kPathSeparator + kLogName;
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

// How long a run waits for another to let go of the log's lock. A run holds
// it for one write and a sync, so only a stuck or hostile holder (anyone who
// can read the log can take it) keeps it this long.
static const int kLockWait = 5000;  // milliseconds

// What became of one attempt to append the record.
enum {
  kLanded = 0,        // in the log, whole and durable
  kNotOpened = 1,     // the log could not be opened; nothing was written
  kNotWritten = 2,    // the log is as it was
  kNameless = 3,      // written whole, but into a log deleted meanwhile
  kPartlyWritten = 4, // not whole, and what went in could not be taken out
  kForeignFolder = 5, // the log folder belongs to another user; not opened
};

// Puts the log back as it was before this run: cuts what this run wrote
// and gives back a Ctrl-Z that it dropped, then syncs. Only when the log is
// exactly as long as what was there plus what this run wrote: anything past
// that is another writer's, and not ours to cut. The size is looked at even
// when no write reported a byte, as a failed write may still have put its
// bytes in. 0 when the log is as it was.
static int PutBackUpdateLog(LogFile log, int64_t size, size_t written, int dropped_ctrl_z) {
  int64_t now;
  if (GetLogFileSize(log, &now) != 0 || now != size + (int64_t)written) return 1;
  if (written == 0 && !dropped_ctrl_z) return 0;
  if (written > 0 && TruncateLogFile(log, size) != 0) return 1;
  size_t restored = 0;
  if (dropped_ctrl_z && AppendLogFile(log, "\x1a", 1, &restored) != 0) return 1;
  return SyncLogFile(log);
}

// Appends the record under the lock and makes it durable; on any failure puts
// the log back as it was, so the next record never follows half of this one.
static int AppendUpdateRecord(LogFile log, const std::string& record,
                              const std::string& drive, int created_folder,
                              int created_file) {
  if (LockLogFile(log, kLockWait) != 0) return kNotWritten;
  int64_t size;
  if (GetLogFileSize(log, &size) != 0) return kNotWritten;
  // A text-mode append drops a Ctrl-Z that ends the file; do it here, under
  // the lock, so two runs cannot both see and drop the same byte.
  unsigned char last = 0;
  int dropped_ctrl_z = 0;
  if (size > 0) {
    if (ReadLogFileByte(log, size - 1, &last) != 0) return kNotWritten;
    if (last == 0x1A) {
      if (TruncateLogFile(log, size - 1) != 0) return kNotWritten;
      dropped_ctrl_z = 1;
      size -= 1;
    }
  }
  // A new file's name lives in the folder, a new folder's in the drive.
  int names = 0;
  size_t written = 0;
  if (AppendLogFile(log, record.data(), record.size(), &written) == 0 &&
      SyncLogFile(log) == 0 && (!created_file || SyncLogFolder(log) == 0) &&
      (!created_folder || SyncFolder(drive.c_str()) == 0) &&
      CountLogFileNames(log, &names) == 0) {
    return names > 0 ? kLanded : kNameless;
  }
  return PutBackUpdateLog(log, size, written, dropped_ctrl_z) == 0 ? kNotWritten
                                                                   : kPartlyWritten;
}

// Opens the log at its name and appends the record to it. Tells whether
// others may write to it.
static int AppendToUpdateLog(const std::string& record, int* open_to_others) {
  LogFile log;
  std::string drive;
  int created_folder, created_file;
  int opened = OpenUpdateLog(&log, &drive, &created_folder, &created_file);
  if (opened != kLogOpened) return opened == kLogFolderForeign ? kForeignFolder : kNotOpened;
  *open_to_others = log.open_to_others;
  int result = AppendUpdateRecord(log, record, drive, created_folder, created_file);
  // Once synced, nothing a failing close reports can change the outcome.
  CloseLogFile(log);
  return result;
}

int WriteUpdateRecord(const char* title, const char* version, int status,
                      const char* time_text, const char* date_text, int* more) {
  std::string record = FormatUpdateRecord(title, version, status, time_text, date_text);
  int open_to_others = 0;
  int result = AppendToUpdateLog(record, &open_to_others);
  // A log deleted while we had it open took the record with it. Append it
  // once more, to the log that now stands at the name (made afresh when
  // there is none); a second loss is a failure, never a landed record.
  if (result == kNameless) {
    result = AppendToUpdateLog(record, &open_to_others);
    if (result != kLanded && result != kPartlyWritten) result = kNotWritten;
  }
  // Exit 0 means the record is in the log whole and durable; exit 1 that the
  // log is as it was, unless the message says that part of the record may
  // remain.
  *more = result == kPartlyWritten   ? kRecordPartRemains
          : result == kForeignFolder ? kRecordFolderForeign
                                     : kRecordNoMore;
  if (open_to_others) *more |= kRecordOpenToOthers;
  if (result == kNotOpened || result == kForeignFolder) ShowMessage("Log File Creation Failed!");
  if (result == kNotWritten) ShowMessage("Log File Write Failed!");
  if (result == kPartlyWritten) {
    ShowMessage("Log File Write Failed! Part of the record may remain in the log.");
  }
  return result == kLanded ? 0 : 1;
}
