// The outcome report: the installer status becomes an update record.
#ifndef DOVUVIDU_UPDATELOG_REPORT_OUTCOME_H
#define DOVUVIDU_UPDATELOG_REPORT_OUTCOME_H

#include <stdio.h>

#include <string>

// The longest title or version kept, in characters.
const size_t kMaxValueLength = 127;

// Tells the system's own log that the installer is about to start: the
// command line, the current folder, the log, the local time, and the title
// and version when "version.id" can be read at once.
void ReportStart(const char* command_line);

// Takes the local time, reads "version.id" and appends the update record.
// Returns the exit status: 0 when the record is in the log, 1 otherwise (the
// reason has been shown on standard output).
int ReportOutcome(int installer_status);

// Three numbers, each reduced to 16 bits and given at least two digits,
// joined by "-" when is_date is set and by ":" otherwise.
std::string FormatTriplet(int first, int second, int third, int is_date);

// Reads the title (line 1) and the version (line 2) of an update description
// opened in binary, as a text-mode read would see them: CR LF is a line end
// and Ctrl-Z ends the text. Each value keeps the first 127 characters of its
// line, up to a NUL; the rest of the line is skipped. A missing line gives an
// empty value.
void ReadUpdateDescription(FILE* file, std::string* title, std::string* version);

#endif  // DOVUVIDU_UPDATELOG_REPORT_OUTCOME_H
