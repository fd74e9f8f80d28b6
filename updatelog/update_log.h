// The update log: where it lives, how a record is appended, and its text.
#ifndef DOVUVIDU_UPDATELOG_UPDATE_LOG_H
#define DOVUVIDU_UPDATELOG_UPDATE_LOG_H

#include <string>

#include "../platform/platform.h"

// Makes the log folder ready and opens the log for appending. Returns
// kLogOpened with the open log, the system drive it is on and whether the
// folder and the file were made by this call; otherwise why not.
int OpenUpdateLog(LogFile* log, std::string* drive, int* created_folder,
                  int* created_file);

// The log's full path, as shown to people.
std::string GetUpdateLogPath();

// What more there is to say of a record, landed or not: none, or any of
// these together.
enum {
  kRecordNoMore = 0,
  kRecordPartRemains = 1,   // the log could not be put back as it was
  kRecordFolderForeign = 2, // the log folder belongs to another user
  kRecordOpenToOthers = 4,  // others may write in the log folder or to the log
};

// Appends one update record to the log and makes it durable. Returns 0 when
// the record is in the log; otherwise shows why and returns 1, leaving the
// log as it was unless *more is kRecordPartRemains.
int WriteUpdateRecord(const char* title, const char* version, int status,
                      const char* time_text, const char* date_text, int* more);

// Shows a console message on standard output, as a line of its own, at once.
void ShowMessage(const char* text);

// The three lines of a record as they go on disk, each ended by CR LF.
std::string FormatUpdateRecord(const char* title, const char* version, int status,
                               const char* time_text, const char* date_text);

#endif  // DOVUVIDU_UPDATELOG_UPDATE_LOG_H
