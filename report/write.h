// The report's forms: JSON Lines, CSV (RFC 4180), a table for people, and
// the monitoring plugins' one line.
#ifndef DOVUVIDU_REPORT_WRITE_H
#define DOVUVIDU_REPORT_WRITE_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "runs.h"
#include "summary.h"

// Text as the program writes it to syslog: control bytes, bytes that are
// not UTF-8 and the backslash as \xHH; well-formed UTF-8 passes.
std::string EscapeText(const std::string& text);
// Text as JSON and CSV carry it: as it is, but for the bytes that are not
// UTF-8, each written as \xHH, so that every value is valid text.
std::string ShowText(const std::string& text);
// A time in ISO 8601, UTC, to the second: 2026-12-13T09:05:07Z.
std::string FormatIsoTime(int64_t usec);

void WriteRunJson(FILE* out, const Run& run);
void WriteUpdateJson(FILE* out, const std::string& title, const std::string& version,
                     const std::unordered_map<std::string, Run>& machines, long untrusted);
void WriteMissingJson(FILE* out, const std::string& host);

void WriteCsvHeader(FILE* out);
void WriteRunCsv(FILE* out, const Run& run);

void WriteUpdateTable(FILE* out, const std::string& title, const std::string& version,
                      const std::unordered_map<std::string, Run>& machines, long untrusted);
void WriteRunTable(FILE* out, const std::vector<Run>& runs, const char* heading);
void WriteMissingTable(FILE* out, const std::vector<std::string>& missing);

// The monitoring plugins' output for the level (0 to 3): "DOVUVIDU OK -
// ... | success=N ...", its text under 80 characters; then every count,
// and a line for each detail (what could not be read, the machines whose
// events are not vouched for, the shared machine IDs), text from outside
// never carrying a '|'.
// quiet: no run in the window, and no inventory to miss; stale_hours: the
// hours since a collector last heard from any machine, 0 when it heard
// within the window.
void WriteCheckLine(FILE* out, int level, const FleetSummary& summary, size_t missing, int quiet,
                    int64_t stale_hours, const std::vector<std::string>& details);
// What the report makes of its source as a whole, for JSON: whether it
// held no run and whether the collector went quiet, with when it last heard
// from any machine (has_newest 0: not known, or no collector).
void WriteSourceJson(FILE* out, int quiet, int stale, int has_newest, int64_t newest_usec);

#endif  // DOVUVIDU_REPORT_WRITE_H
