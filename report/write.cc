/*
 * Turns runs, per-update counts and the fleet's status into JSON Lines, CSV, tables or check
 * output, written to the FILE the caller gives. Text from outside passes one of two filters first:
 * ShowText for JSON and CSV, EscapeText for the tables and the check. Both walk the bytes with
 * WalkText and MeasureUtf8, and JSON escapes or CSV quotes are added to what they return.
 * CountRuns does the counting for the update writers and the check alike, so their figures agree.
 * Nothing is kept between calls, so the caller sets the order, such as the CSV header before its
 * rows.
 */
#include "write.h"

#include <string.h>

#include <algorithm>

// The length of the well-formed UTF-8 sequence of two to four bytes at p,
// or 0 when there is none (a stray, overlong or surrogate sequence).
static size_t MeasureUtf8(const unsigned char* p, const unsigned char* end) {
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // C0 and C1 could only begin overlong forms, and bytes from F5 up would pass U+10FFFF, so none
  // of them gets a length.
  if (*p >= 0xC2 && *p <= 0xDF) {
    length = 2;
  } else if (*p >= 0xE0 && *p <= 0xEF) {
    length = 3;
    // Only the second byte can reveal these cases: E0 80 80 is overlong, ED A0 80 a surrogate, F0
    // 80 80 80 overlong, and F4 90 80 80 lies beyond U+10FFFF.
    if (*p == 0xE0) low = 0xA0;
    if (*p == 0xED) high = 0x9F;
  } else if (*p >= 0xF0 && *p <= 0xF4) {
    length = 4;
    if (*p == 0xF0) low = 0x90;
    if (*p == 0xF4) high = 0x8F;
  }
  // The room left is tested before p[1] is read, so a sequence cut off by the end of the text
  // gives 0 and is not read past.
  if (length == 0 || (size_t)(end - p) < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Printable ASCII that passes as it is: all but the backslash, and the
// character given.
static int IsPlain(const std::string& text, char also_escaped) {
  for (char c : text) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7F).
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == also_escaped) return 0;
  }
  return 1;
}

// Walks text as the report shows it: each well-formed UTF-8 sequence, and
// each byte that is in none, given to `take` with its length and whether it
// is UTF-8 (ASCII is).
template <typename Take>
static void WalkText(const std::string& text, Take take) {
  const unsigned char* p = (const unsigned char*)text.data();
  const unsigned char* end = p + text.size();
  while (p < end) {
    size_t length = *p >= 0x80 ? MeasureUtf8(p, end) : 1;
    int is_utf8 = length > 0;
    // A byte in no sequence is taken alone, so the walk moves on and picks up again at the next
    // byte: FF 41 gives one bad byte, then "A".
    if (length == 0) length = 1;
    take(p, length, is_utf8);
    p += length;
  }
}

static void AppendHex(std::string* text, unsigned char byte) {
  // Four characters, as in \xFF, and the terminating NUL.
  char hex[5];
  snprintf(hex, sizeof hex, "\\x%02X", byte);
  *text += hex;
}

std::string EscapeText(const std::string& text) {
  // The backslash is refused by IsPlain anyway; passing it again means no further character is.
  // Most text is returned here without a walk.
  if (IsPlain(text, '\\')) return text;
  std::string escaped;
  WalkText(text, [&escaped](const unsigned char* p, size_t length, int is_utf8) {
    // A sequence longer than one byte is always well formed here, so the other branch has a single
    // byte to write. A tab and a backslash become \x09 and \x5C; escaping the backslash keeps text
    // that merely spells \x09 apart from a real tab.
    if (is_utf8 && (length > 1 || (*p >= 0x20 && *p != 0x7F && *p != '\\'))) {
      escaped.append((const char*)p, length);
    } else {
      AppendHex(&escaped, *p);
    }
  });
  return escaped;
}

std::string ShowText(const std::string& text) {
  // Pure ASCII needs no change, control bytes included: escaping those is left to AppendJson, and
  // quoting line breaks to QuoteCsv.
  size_t ascii = 0;
  while (ascii < text.size() && (unsigned char)text[ascii] < 0x80) ++ascii;
  if (ascii == text.size()) return text;
  std::string shown;
  WalkText(text, [&shown](const unsigned char* p, size_t length, int is_utf8) {
    if (is_utf8) {
      shown.append((const char*)p, length);
    } else {
      AppendHex(&shown, *p);
    }
  });
  return shown;
}

std::string FormatIsoTime(int64_t usec) {
  // Division in C++ rounds toward zero, so a negative remainder takes one off to round down. For
  // usec = -1 this gives second -1, day -1 and 86399 seconds of the day: 1969-12-31T23:59:59Z.
  int64_t seconds = usec / 1000000 - (usec % 1000000 < 0 ? 1 : 0);
  int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  int64_t of_day = seconds - days * 86400;
  // The civil date of a day count since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  // Years are counted from 1 March, which puts a leap day at the end of its year, in eras of 400
  // years or 146097 days. Day 0 gives z = 719468, era 4, day_of_era 135080, year_of_era 369 and
  // day_of_year 306.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t day_of_era = z - era * 146097;
  int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months are numbered from March = 0. Day_of_year 306 gives mp = 10, day 1 and month 1.
  int64_t mp = (5 * day_of_year + 2) / 153;
  int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1 =
  // 1970.
  int64_t year = year_of_era + era * 400 + (month <= 2);
  // The template has room for four digits of the year; a time outside 0000 to 9999 comes back as
  // this fixed text, of the same length as the others.
  if (year < 0 || year > 9999) return "0000-00-00T00:00:00Z";
  char text[21] = "0000-00-00T00:00:00Z";
  const int64_t parts[] = {month, day, of_day / 3600, of_day / 60 % 60, of_day % 60};
  // The year's digits are filled in from the last to the first.
  for (int i = 3, rest = (int)year; i >= 0; --i, rest /= 10) text[i] = (char)('0' + rest % 10);
  // Each part takes two digits, three places apart from offset 5; the separators between them stay
  // as the template has them.
  for (int i = 0; i < 5; ++i) {
    text[5 + 3 * i] = (char)('0' + parts[i] / 10);
    text[6 + 3 * i] = (char)('0' + parts[i] % 10);
  }
  return std::string(text, 20);
}

// A JSON string of the text as shown: the quote and the backslash by
// their escapes, control characters as \u00XX.
static void AppendJson(std::string* line, const std::string& text) {
  *line += '"';
  // Plain text here has no quote, backslash, control or non-ASCII byte, so it can go in unchanged.
  if (IsPlain(text, '"')) {
    *line += text;
  } else {
    // ShowText must come before the JSON escapes: a stray byte FF first becomes the text \xFF,
    // whose backslash is then doubled, so a JSON reader gets \xFF back. In the other order the
    // backslash would begin an invalid JSON escape.
    for (char c : ShowText(text)) {
      unsigned char byte = (unsigned char)c;
      if (c == '"' || c == '\\') {
        *line += '\\';
        *line += c;
      } else if (byte < 0x20 || byte == 0x7F) {
        char code[7];
        snprintf(code, sizeof code, "\\u%04X", byte);
        *line += code;
      } else {
        *line += c;
      }
    }
  }
  *line += '"';
}

static std::string QuoteJson(const std::string& text) {
  std::string quoted;
  AppendJson(&quoted, text);
  return quoted;
}

static void AppendJsonTime(std::string* line, int has, int64_t usec) {
  if (!has) {
    *line += "null";
    return;
  }
  *line += '"';
  *line += FormatIsoTime(usec);
  *line += '"';
}

void WriteRunJson(FILE* out, const Run& run) {
  std::string line;
  line.reserve(512);
  line += "{\"kind\": \"run\", \"host\": ";
  AppendJson(&line, run.host);
  // A machine renamed: the names it went by before, said only then.
  if (!run.earlier_hosts.empty()) {
    line += ", \"earlier_hosts\": [";
    for (size_t i = 0; i < run.earlier_hosts.size(); ++i) {
      if (i) line += ", ";
      AppendJson(&line, run.earlier_hosts[i]);
    }
    line += ']';
  }
  line += ", \"machine\": ";
  AppendJson(&line, run.machine);
  line += ", \"pid\": ";
  line += std::to_string(run.pid);
  line += ", \"start\": ";
  AppendJsonTime(&line, run.has_start, run.start_usec);
  line += ", \"end\": ";
  AppendJsonTime(&line, run.has_end, run.end_usec);
  line += ", \"title\": ";
  AppendJson(&line, run.title);
  line += ", \"version\": ";
  AppendJson(&line, run.version);
  line += ", \"folder\": ";
  // A folder not known is null, which keeps it apart from one known to be empty; the note is
  // treated the same way.
  if (run.has_folder) AppendJson(&line, run.folder); else line += "null";
  line += ", \"state\": \"";
  line += DescribeState(run.state);
  line += "\", \"status\": ";
  line += run.has_status ? std::to_string(run.status) : "null";
  line += ", \"verdict\": ";
  // A run that has ended without a status still gets a verdict ("unknown"); null is left for a run
  // with neither an end nor a status.
  if (run.has_status || run.has_end) {
    line += '"';
    line += DescribeRunVerdict(run);
    line += '"';
  } else {
    line += "null";
  }
  line += ", \"note\": ";
  if (run.has_note) AppendJson(&line, run.note); else line += "null";
  line += "}\n";
  fwrite(line.data(), 1, line.size(), out);
}

// Each verdict's and each state's count among the machines' latest runs.
static void CountRuns(const std::unordered_map<std::string, Run>& machines, int verdicts[5],
                      int states[kStateCount]) {
  for (int i = 0; i < 5; ++i) verdicts[i] = 0;
  for (int i = 0; i < kStateCount; ++i) states[i] = 0;
  for (const auto& machine : machines) {
    const Run& run = machine.second;
    // The state indexes the array directly, so it must lie in 0 to kStateCount - 1.
    states[run.state] += 1;
    for (int i = 0; i < 5; ++i) {
      // A run with no status adds to its state but to no verdict, so the verdicts can add up to
      // less than the number of machines.
      if (run.has_status && strcmp(kVerdicts[i], DescribeVerdict(run.status)) == 0) verdicts[i] += 1;
    }
  }
}

void WriteUpdateJson(FILE* out, const std::string& title, const std::string& version,
                     const std::unordered_map<std::string, Run>& machines, long untrusted) {
  int verdicts[5], states[kStateCount];
  CountRuns(machines, verdicts, states);
  std::string line = "{\"kind\": \"update\", \"title\": " + QuoteJson(title) +
                     ", \"version\": " + QuoteJson(version) +
                     ", \"machines\": " + std::to_string(machines.size()) + ", \"verdicts\": {";
  for (int i = 0; i < 5; ++i) {
    line += std::string(i ? ", " : "") + "\"" + kVerdicts[i] + "\": " + std::to_string(verdicts[i]);
  }
  line += "}, \"states\": {";
  for (int i = 0; i < kStateCount; ++i) {
    line += std::string(i ? ", " : "") + "\"" + DescribeState(i) + "\": " + std::to_string(states[i]);
  }
  line += "}, \"untrusted\": " + std::to_string(untrusted) + "}\n";
  fwrite(line.data(), 1, line.size(), out);
}

void WriteMissingJson(FILE* out, const std::string& host) {
  std::string line = "{\"kind\": \"missing\", \"host\": " + QuoteJson(host) + "}\n";
  fwrite(line.data(), 1, line.size(), out);
}

// The names must stay in the order in which WriteRunCsv puts its fields; a column added to one
// must be added to the other.
static const char kCsvFields[] =
    "host,machine,pid,start,end,title,version,folder,state,status,verdict,note\r\n";

void WriteCsvHeader(FILE* out) { fputs(kCsvFields, out); }

// A field quoted as RFC 4180 has it, where it needs quoting.
static std::string QuoteCsv(const std::string& text) {
  // Quotes inside a quoted field are doubled: say "hi" becomes "say ""hi""". A line break stays in
  // the field as it is, so a record may span several lines.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

void WriteRunCsv(FILE* out, const Run& run) {
  // A missing time, status or verdict is an empty field, CSV having no null.
  std::string line = QuoteCsv(ShowText(run.host)) + "," + QuoteCsv(ShowText(run.machine)) + "," +
                     std::to_string(run.pid) + "," +
                     (run.has_start ? FormatIsoTime(run.start_usec) : "") + "," +
                     (run.has_end ? FormatIsoTime(run.end_usec) : "") + "," +
                     QuoteCsv(ShowText(run.title)) + "," + QuoteCsv(ShowText(run.version)) + "," +
                     QuoteCsv(ShowText(run.folder)) + "," + DescribeState(run.state) + "," +
                     (run.has_status ? std::to_string(run.status) : "") + "," +
                     (run.has_status || run.has_end ? DescribeRunVerdict(run) : "") + "," +
                     QuoteCsv(ShowText(run.note)) + "\r\n";
  fwrite(line.data(), 1, line.size(), out);
}

void WriteUpdateTable(FILE* out, const std::string& title, const std::string& version,
                      const std::unordered_map<std::string, Run>& machines, long untrusted) {
  int verdicts[5], states[kStateCount];
  CountRuns(machines, verdicts, states);
  // EscapeText rather than ShowText: a line break or terminal control sequence in a title must not
  // act on the table.
  fprintf(out, "[%s] %s: %zu machine%s\n", EscapeText(title).c_str(), EscapeText(version).c_str(),
          machines.size(), machines.size() == 1 ? "" : "s");
  fputs("  verdicts:", out);
  for (int i = 0; i < 5; ++i) fprintf(out, "%s %s %d", i ? "," : "", kVerdicts[i], verdicts[i]);
  fputs("\n  states:", out);
  for (int i = 0; i < kStateCount; ++i) fprintf(out, "%s %s %d", i ? "," : "", DescribeState(i), states[i]);
  fputs("\n", out);
  if (untrusted > 0) {
    fprintf(out, "  untrusted: %ld event%s with the program's marks that the system does not vouch for\n",
            untrusted, untrusted == 1 ? "" : "s");
  }
}

// The columns a character takes on a terminal: none for a combining mark
// or a zero-width one, two for a wide (East Asian, emoji) one.
static int MeasureColumns(uint32_t c) {
  // Characters in neither list of ranges take one column: U+0301 takes none, U+65E5 two, U+00E9
  // one.
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
      (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
      (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) || (c >= 0x20D0 && c <= 0x20FF) ||
      (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF) {
    return 0;
  }
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
      (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
      (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// The columns escaped text (ASCII and well-formed UTF-8) takes.
static size_t MeasureWidth(const std::string& text) {
  size_t width = 0;
  const unsigned char* p = (const unsigned char*)text.data();
  const unsigned char* end = p + text.size();
  while (p < end) {
    size_t length = *p >= 0x80 ? MeasureUtf8(p, end) : 1;
    // ASCII, or a byte in no sequence, counts as one column; stepping over it here also keeps a
    // length of 0 from stalling the loop.
    if (length <= 1) {
      width += 1;
      ++p;
      continue;
    }
    // The mask strips the length marker from the first byte, and each later byte adds six bits. E6
    // 97 A5: 6, then 0x197, then 0x65E5, two columns wide.
    uint32_t c = *p & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3F);
    width += MeasureColumns(c);
    p += length;
  }
  return width;
}

// Text padded with spaces to a number of columns.
static std::string PadText(const std::string& text, size_t columns) {
  size_t width = MeasureWidth(text);
  // Text already wide enough is returned whole. The test also keeps the unsigned subtraction from
  // wrapping round to a huge count.
  return width >= columns ? text : text + std::string(columns - width, ' ');
}

void WriteRunTable(FILE* out, const std::vector<Run>& runs, const char* heading) {
  if (runs.empty()) return;
  // The host column as wide as its widest name, on a terminal's columns.
  size_t hosts = 16;
  // The escaped name is measured because that is what gets printed: a control byte takes four
  // columns as \xHH.
  for (const Run& run : runs) hosts = std::max(hosts, MeasureWidth(EscapeText(run.host)));
  fprintf(out, "\n%s:\n", heading);
  // The widths here must match those of the row format below. The host is padded by PadText, since
  // printf's own widths count bytes and would misalign names outside ASCII.
  fprintf(out, "%-20s  %-20s  %s  %7s  %-14s  %-11s  %6s  %s\n", "START", "END", PadText("HOST", hosts).c_str(),
          "PID", "STATE", "VERDICT", "STATUS", "UPDATE");
  for (const Run& run : runs) {
    fprintf(out, "%-20s  %-20s  %s  %7ld  %-14s  %-11s  %6s  [%s] %s%s%s\n",
            run.has_start ? FormatIsoTime(run.start_usec).c_str() : "-",
            run.has_end ? FormatIsoTime(run.end_usec).c_str() : "-",
            PadText(EscapeText(run.host), hosts).c_str(), run.pid, DescribeState(run.state),
            run.has_status || run.has_end ? DescribeRunVerdict(run) : "-",
            run.has_status ? std::to_string(run.status).c_str() : "-", EscapeText(run.title).c_str(),
            EscapeText(run.version).c_str(), run.has_note ? " -" : "",
            run.has_note ? EscapeText(run.note).c_str() : "");
  }
}

void WriteMissingTable(FILE* out, const std::vector<std::string>& missing) {
  if (missing.empty()) return;
  fputs("\nmachines of the inventory with no run:\n", out);
  for (const std::string& host : missing) fprintf(out, "  %s\n", EscapeText(host).c_str());
}

// Text from outside for the check's output: escaped, and its '|', which
// would start the performance data, as \x7C.
static std::string EscapeCheckText(const std::string& text) {
  std::string escaped;
  // EscapeText has already turned backslashes into \x5C, so a \x7C in the result can only stand
  // for a real '|'.
  for (char c : EscapeText(text)) {
    if (c == '|') {
      escaped += "\\x7C";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void WriteSourceJson(FILE* out, int quiet, int stale, int has_newest, int64_t newest_usec) {
  std::string line = "{\"kind\": \"source\", \"quiet\": ";
  line += quiet ? "true" : "false";
  line += ", \"stale\": ";
  line += stale ? "true" : "false";
  line += ", \"newest\": ";
  AppendJsonTime(&line, has_newest, newest_usec);
  line += "}\n";
  fwrite(line.data(), 1, line.size(), out);
}

void WriteCheckLine(FILE* out, int level, const FleetSummary& summary, size_t missing, int quiet,
                    int64_t stale_hours, const std::vector<std::string>& details) {
  static const char* const kLevels[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  int verdicts[5] = {0, 0, 0, 0, 0}, states[kStateCount] = {0};
  size_t machines = 0, unknown = 0;
  for (const auto& update : summary.updates) {
    // The sums run over updates, so a machine that ran two of them counts twice; the output speaks
    // of latest runs for that reason.
    int v[5], s[kStateCount];
    CountRuns(update.second, v, s);
    for (int i = 0; i < 5; ++i) verdicts[i] += v[i];
    for (int i = 0; i < kStateCount; ++i) states[i] += s[i];
    machines += update.second.size();
    for (const auto& machine : update.second) {
      // CountRuns puts these runs under no verdict, so they are counted apart.
      if (machine.second.has_end && !machine.second.has_status) unknown += 1;
    }
  }
  long untrusted = summary.forged + summary.foreign;
  // The first line short: the counts that need someone, worst first, as
  // many as fit; every count is in the performance data and the lines after.
  const struct {
    long count;
    const char* what;
  } problems[] = {
      {untrusted, "untrusted"},
      {verdicts[4], "failure"},
      {states[kStateHung], "hung"},
      {states[kStateNotRecorded], "not recorded"},
      {states[kStateNoDescription], "no description"},
      {(long)missing, "missing"},
      {states[kStateSilent], "silent"},
      {states[kStateRestarted], "restarted"},
      {(long)unknown, "unknown"},
      {verdicts[3], "retry"},
      {verdicts[1] + verdicts[2], "restart pending"},
  };
  std::string line = std::string("DOVUVIDU ") + kLevels[level] + " - ";
  std::string counts = std::to_string(machines) + " latest run" + (machines == 1 ? "" : "s");
  std::string shown;
  if (stale_hours > 0) shown += ", nothing heard for " + std::to_string(stale_hours) + " h";
  if (quiet) shown += ", none in the window";
  for (const auto& problem : problems) {
    if (problem.count == 0) continue;
    std::string part = std::to_string(problem.count) + " " + problem.what;
    // The 4 covers the ", " before the part and two characters to spare. The first part that does
    // not fit ends the list, even if a later one is shorter, so nothing worse is skipped in favour
    // of something milder. "DOVUVIDU CRITICAL - " (20), "12 latest runs" (14) and "3 failure" (9)
    // make 47 with the 4, which fits.
    if (line.size() + counts.size() + shown.size() + part.size() + 4 > 78) break;
    shown += ", " + part;
  }
  // The successes are named only when there is nothing else to report.
  if (shown.empty()) shown = ", " + std::to_string(verdicts[0]) + " success";
  line += counts + shown;
  // When the report is not whole, the reason replaces the counts in the text; the performance data
  // and the line after it still carry them.
  if (level == 3) {
    // What could not be read, cut to fit (never inside a character).
    line = "DOVUVIDU UNKNOWN - ";
    std::string what = details.empty() ? "the report is not whole" : EscapeCheckText(details[0]);
    if (line.size() + what.size() > 78) {
      // The prefix is 19 bytes, so keep starts at 56, leaving 3 for the dots.
      size_t keep = 78 - line.size() - 3;
      while (keep > 0 && ((unsigned char)what[keep] & 0xC0) == 0x80) --keep;
      what = what.substr(0, keep) + "...";
    }
    line += what;
  }
  // The verdicts are taken by position: 0 success, 1 soft reboot, 2 hard reboot, 3 retry, 4
  // failure. Reordering kVerdicts would put the counts under the wrong labels. The text adds 1 and
  // 2 together as "restart pending".
  fprintf(out, "%s | success=%d failure=%d hung=%d soft_reboot=%d hard_reboot=%d retry=%d "
               "restarted=%d not_recorded=%d no_description=%d running=%d missing=%zu silent=%d "
               "untrusted=%ld\n",
          line.c_str(), verdicts[0], verdicts[4], states[kStateHung], verdicts[1], verdicts[2],
          verdicts[3], states[kStateRestarted], states[kStateNotRecorded],
          states[kStateNoDescription], states[kStateRunning], missing, states[kStateSilent],
          untrusted);
  fprintf(out, "%zu update%s, %zu latest run%s: %d success, %d failure, %d hung, %d restart pending, "
               "%d retry, %d restarted, %d silent, %d not recorded, %d no description, %zu unknown, "
               "%d running, %zu missing, %ld untrusted\n",
          summary.updates.size(), summary.updates.size() == 1 ? "" : "s", machines,
          machines == 1 ? "" : "s", verdicts[0], verdicts[4], states[kStateHung],
          verdicts[1] + verdicts[2], verdicts[3], states[kStateRestarted], states[kStateSilent],
          states[kStateNotRecorded], states[kStateNoDescription], unknown, states[kStateRunning],
          missing, untrusted);
  // The first detail is printed again at level 3, here in full. A line break within a detail has
  // become \x0A, so each keeps to one line.
  for (const std::string& detail : details) fprintf(out, "%s\n", EscapeCheckText(detail).c_str());
}
