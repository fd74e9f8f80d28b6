// Where the report's events come from, one reader a system behind these few
// calls: the journal on Linux (report/source-journal.cc), the event log on
// Windows (report/source-eventlog-win32.cc). What the report makes of the
// events stays above them, the same on both.
#ifndef DOVUVIDU_REPORT_SOURCE_H
#define DOVUVIDU_REPORT_SOURCE_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "runs.h"

struct EventSource;

// The reader's own options, as the usage lines say them.
extern const char kSourceUsage[];

EventSource* CreateEventSource();
void CloseEventSource(EventSource* source);
// Takes one of the reader's options and its value: 0 taken, 1 not one of
// the reader's, 2 a value it cannot take.
int ParseSourceOption(EventSource* source, const std::string& option, const char* value);
// Finds what is to be read (files, a log); whatever cannot be is named in
// *unread, with why. 0 when nothing was.
int OpenEventSource(EventSource* source, std::vector<std::string>* unread);
// Hands every doVuvidu event at or after since_usec to `take`, in any
// order, each with its place in the order it was kept and whether the
// system vouches for it. Every event or file that cannot be read is named
// in *unread. 0 when everything was read.
int ReadSourceEvents(EventSource* source, int64_t since_usec,
                     const std::function<void(const ReportEvent&)>& take, std::vector<std::string>* unread);
// A machine's newest entry, as the source knows it: the machine by its
// identity, its newest name and the sender its events came through ("" none),
// and the sources they came from. 0 when found.
int FindSourceTail(EventSource* source, const std::string& machine, const std::string& host,
                   const std::string& sender, const std::vector<int>& sources, MachineTail* tail);
// When a collector's source last heard from any machine, on the reader's
// clock (the files of a collector's folder; forwarded events, by their
// newest time). 1 where the source is no collector's, or holds nothing.
int FindSourceNewest(EventSource* source, int64_t* heard_usec);
// What the source itself cannot vouch for, each a sentence.
void DescribeSourceDoubts(EventSource* source, std::vector<std::string>* doubts);

// The system's side of the report's own output: standard output taken as
// bytes (the same bytes on every system), and whether standard error is a
// terminal.
void PrepareReportOutput();
int IsErrorTerminal();

// A text file's lines, as an inventory is read: blank lines and #-comments
// skipped, surrounding blanks, a CR and a UTF-8 byte order mark (as Windows
// tools save text) trimmed. 0 when read; otherwise errno says why.
int ReadTextLines(const std::string& path, std::vector<std::string>* lines);

#endif  // DOVUVIDU_REPORT_SOURCE_H
