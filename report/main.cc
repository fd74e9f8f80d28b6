// doVuvidu-report: one report of every machine's update step, from the
// events the program publishes, read from the system's log (the journal on
// Linux, the event log on Windows): this machine's, a collector's, or files.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runs.h"
#include "source.h"
#include "summary.h"
#include "write.h"

// Only the first line of options comes from the source, through kSourceUsage; the others are those
// ParseOption takes itself.
static void WriteUsage() {
  fprintf(stderr,
          "usage: doVuvidu-report %s\n"
          "                       [--since WHEN] [--hours N] [--machines FILE]\n"
          "                       [--format table|json|csv] [--check] [--all]\n",
          kSourceUsage);
}

// The defaults hold for each option not given: a since_usec of 0 starts at 1970, so no event is
// too old. hours serves twice in main, as the span handed to FinishRunBook and as the silence
// after which the source counts as stale. The struct does not own source; main's unique_ptr closes
// it.
struct Options {
  EventSource* source = NULL;
  int64_t since_usec = 0;
  int64_t hours = 6;
  std::string machines;
  std::string format = "table";
  int check = 0;
  int all = 0;
  std::string refused;  // the option, or the option and value, not taken
};

static int64_t NowUsec() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// For measuring how long something took: unlike NowUsec, this clock does not jump when the
// system's time is set, but its values mean nothing as dates.
static int64_t NowMonotonicUsec() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
static int64_t CountDays(int64_t year, int month, int day) {
  // January and February are counted as the last months of the year before, which puts a leap day
  // at the very end of a year, where it shifts no other month.
  year -= month <= 2;
  // Division truncates towards zero, so a negative year is moved down by 399 first to round
  // downwards: year -1 belongs to era -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March, 31
  // for April, 61 for May.
  const int64_t of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
  // 400 years have 146097 days, and 719468 lie between 0000-03-01 and 1970-01-01. For 2026-12-01:
  // era 5, of_era 26, of_year 275, of_cycle 9771, so 730485 + 9771 - 719468 = 20788.
  return era * 146097 + of_cycle - 719468;
}

// The month must be 1 to 12, as it indexes the table unchecked; ParseSince tests it first.
static int CountMonthDays(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month - 1] + (month == 2 && leap);
}

// A whole number of at most 9 digits; 1 when the text is not one.
static int ParseCount(const char* text, int64_t* value) {
  size_t length = strlen(text);
  // Testing for digits alone refuses the signs and leading spaces strtoll would accept. The limit
  // of nine digits also keeps later products in range: 999999999 hours are about 3.6e18
  // microseconds, which an int64_t still holds.
  if (length == 0 || length > 9 || strspn(text, "0123456789") != length) return 1;
  *value = strtoll(text, NULL, 10);
  return 0;
}

// WHEN: a UTC date (2026-12-01), date and time (2026-12-01T08:00, with
// seconds and a Z or not), or a time before now (-30d, -12h).
// A time not yet come, a day that does not exist and a count that would
// reach before 1970 are refused.
static int ParseSince(const char* text, int64_t* usec) {
  size_t length = strlen(text);
  const int64_t now = NowUsec();
  // Three characters are the least that can hold the sign, one digit and the unit. For -30d the
  // count is the "30" between them.
  if (length >= 3 && text[0] == '-' && (text[length - 1] == 'd' || text[length - 1] == 'h')) {
    std::string count(text + 1, length - 2);
    int64_t n;
    if (ParseCount(count.c_str(), &n) != 0) return 1;
    int64_t unit = text[length - 1] == 'd' ? 86400 : 3600;
    // Compared by dividing now rather than multiplying n, since nine digits of days in
    // microseconds would overflow. Past this test the product is at most now, so the result is
    // never below 0.
    if (n > now / 1000000 / unit) return 1;
    *usec = now - n * unit * (int64_t)1000000;
    return 0;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
  // sscanf is content with shorter fields, so the length consumed is checked too: 2026-1-1 ends
  // after 8 characters and is refused. It also guarantees that text + 10 is where the date ended.
  if (sscanf(text, "%4d-%2d-%2d%n", &year, &month, &day, &consumed) != 3 || consumed != 10) return 1;
  const char* rest = text + 10;
  if (*rest == 'T' || *rest == ' ') {
    int more = 0;
    // The same check on length: 08:00 takes 5 characters, and with the T or space before it that
    // makes the 6 skipped below.
    if (sscanf(rest + 1, "%2d:%2d%n", &hour, &minute, &more) != 2 || more != 5) return 1;
    rest += 6;
    if (*rest == ':') {
      if (sscanf(rest + 1, "%2d%n", &second, &more) != 1 || more != 2) return 1;
      rest += 3;
    }
    // The time is taken as UTC with or without the Z. It is looked for only after a time, so a
    // date followed directly by Z fails the test for the end of the text.
    if (*rest == 'Z') rest += 1;
  }
  // The order matters: the month's range is settled before CountMonthDays uses it. Second 60 is
  // let through for a leap second and counts as the first second of the next minute.
  if (*rest != '\0' || month < 1 || month > 12 || day < 1 || day > CountMonthDays(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return 1;
  }
  *usec = ((CountDays(year, month, day) * 86400 + hour * 3600 + minute * 60 + second)) * (int64_t)1000000;
  // *usec has been written even when a future time is refused, so a caller must go by the result
  // alone.
  return *usec > now ? 1 : 0;
}

// Takes one option, 0 when accepted. *used tells ParseOptions whether the value belongs to it,
// which decides both how far to step and whether a refusal quotes the value.
static int ParseOption(const std::string& option, const char* value, Options* options, int* used) {
  *used = 0;
  if (option == "--check") {
    options->check = 1;
    return 0;
  }
  if (option == "--all") {
    options->all = 1;
    return 0;
  }
  // Every option from here on needs a value. One that stands last is refused with *used still 0,
  // so nothing tries to quote the missing value.
  if (!value) return 1;
  *used = 1;
  if (option == "--since") return ParseSince(value, &options->since_usec);
  if (option == "--hours") return ParseCount(value, &options->hours);
  if (option == "--machines") {
    options->machines = value;
    return 0;
  }
  if (option == "--format") {
    options->format = value;
    return strcmp(value, "table") == 0 || strcmp(value, "json") == 0 || strcmp(value, "csv") == 0 ? 0 : 1;
  }
  int taken = ParseSourceOption(options->source, option, value);
  // On a 1 from the source the refusal names the option alone; any other failure names its value
  // as well.
  if (taken == 1) *used = 0;
  return taken == 0 ? 0 : 1;
}

static int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : NULL;
    int used = 0;
    if (ParseOption(option, value, options, &used) != 0) {
      options->refused = used ? option + " '" + value + "'" : option;
      return 1;
    }
    // Steps over a value that was used, so that in "--hours 12" the 12 is not parsed as an option.
    i += used;
  }
  return 0;
}

// Appends the file's lines, trimmed, without blank ones and those starting with '#'. On failure
// the result is not 0 and errno says why, which main prints; lines read before a read error stay
// in *lines.
int ReadTextLines(const std::string& path, std::vector<std::string>* lines) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return 1;
  std::string line;
  char chunk[4096];
  int first = 1;
  auto take = [&]() {
    // A UTF-8 byte order mark is no white space: left in place, it would become part of the first
    // name or hide a '#'. It has to go before the line's start is looked for.
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = 0;
    size_t start = line.find_first_not_of(" \t\r\n");
    if (start != std::string::npos && line[start] != '#') {
      lines->push_back(line.substr(start, line.find_last_not_of(" \t\r\n") - start + 1));
    }
    line.clear();
  };
  while (fgets(chunk, sizeof chunk, file)) {
    line += chunk;
    // fgets hands over at most 4095 characters at a time, so a longer line is gathered over
    // several rounds and taken only once its newline has come.
    if (!line.empty() && line.back() == '\n') take();
  }
  // The last line may end without a newline.
  if (!line.empty()) take();
  int failed = ferror(file);
  fclose(file);
  // fclose may have changed errno since the read failed, so a definite reason is set for the
  // caller.
  if (failed) errno = EIO;
  return failed;
}

// The read's progress on a terminal: the events read and their rate, once
// it has taken a second, at most a few times a second.
struct Progress {
  int shown = 0;
  int64_t started = NowMonotonicUsec(), last = 0;
  long events = 0;
};

static void ShowProgress(Progress* progress) {
  progress->events += 1;
  // The clock is read only once in 1024 events, to keep this cheap on a long read; a shorter read
  // shows nothing.
  if ((progress->events & 1023) != 0) return;
  int64_t now = NowMonotonicUsec();
  if (now - progress->started < 1000000 || now - progress->last < 250000) return;
  progress->last = now;
  // The test above has made sure at least a second has passed, so the divisor is never 0.
  double rate = progress->events / ((now - progress->started) / 1e6);
  // The carriage return makes each update overwrite the one before. No newline is written, so main
  // clears the line when shown is set.
  fprintf(stderr, "\rdoVuvidu-report: %ld events read (%.0f a second)", progress->events, rate);
  progress->shown = 1;
}

// The lines that say what the report could not vouch for, each a sentence.
static std::vector<std::string> DescribeDoubts(const FleetSummary& summary, const RunBook& book) {
  std::vector<std::string> doubts;
  if (summary.forged + summary.foreign > 0) {
    std::string hosts;
    for (const auto& host : summary.untrusted_hosts) hosts += (hosts.empty() ? "" : ", ") + EscapeText(host.first);
    doubts.push_back(std::to_string(summary.forged + summary.foreign) +
                     " events carry the program's marks but the system does not vouch for them (" +
                     std::to_string(summary.forged) + " from another account or channel, " +
                     std::to_string(summary.foreign) + " through another machine's sender); named: " + hosts +
                     ". They are no runs.");
  }
  for (const auto& shared : FindSharedIdentities(book)) {
    std::string hosts;
    for (const std::string& host : shared.second) hosts += (hosts.empty() ? "" : ", ") + EscapeText(host);
    doubts.push_back("The machine ID " + EscapeText(shared.first) + " is shared by " + hosts +
                     " (clones): each host's runs are reported apart.");
  }
  for (const std::string& host : book.unordered) {
    doubts.push_back("Nothing tells in which order " + EscapeText(host) +
                     " booted (its boots' entries are in files that share no sequence): they are taken in "
                     "the order of its clock, which may have been set.");
  }
  return doubts;
}

int main(int argc, char** argv) {
  Options options;
  options.source = CreateEventSource();
  // Closes the source on every return from main, the usage error's included.
  std::unique_ptr<EventSource, void (*)(EventSource*)> closing(options.source, CloseEventSource);
  // A usage error is UNKNOWN to a monitoring check, wherever --check is.
  for (int i = 1; i < argc; ++i) {
    // Looked for ahead of the real parsing, because ParseOptions stops at the first option it
    // refuses and would miss a --check that follows it.
    if (strcmp(argv[i], "--check") == 0) options.check = 1;
  }
  if (ParseOptions(argc, argv, &options) != 0) {
    if (options.check) puts("DOVUVIDU UNKNOWN - usage error: see doVuvidu-report(1)");
    fprintf(stderr, "doVuvidu-report: cannot take %s\n", EscapeText(options.refused).c_str());
    WriteUsage();
    // 3 is UNKNOWN by the convention of monitoring plugins, where 2 would mean CRITICAL.
    return options.check ? 3 : 2;
  }
  std::vector<std::string> inventory;
  std::vector<std::string> unread;
  if (!options.machines.empty() && ReadTextLines(options.machines, &inventory) != 0) {
    // An inventory that cannot be read does not stop the report, but it counts as unread: the
    // check then gives 3, and the other formats exit with 1.
    unread.push_back(options.machines + ": cannot be read: " + strerror(errno));
  }
  PrepareReportOutput();
  // A run a line, many of them: written in large blocks.
  static char buffer[1 << 20];
  // setvbuf has to come before anything is written to the stream, the CSV header included. The
  // buffer is static because stdout still uses it when the program exits.
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const int json = options.format == "json", csv = options.format == "csv";
  const int table = !json && !csv && !options.check;
  if (csv && !options.check) WriteCsvHeader(stdout);

  RunBook book;
  FleetSummary summary;
  std::vector<Run> listed;
  Progress progress;
  const int terminal = IsErrorTerminal();
  // Receives the runs from FinishRunBook. JSON and CSV rows go out at once and are not kept; the
  // table of every run has to be collected, as it is sorted by time first.
  auto settle = [&](const Run& run) {
    AddRunToSummary(&summary, run);
    if (options.check) return;
    if (json) WriteRunJson(stdout, run);
    if (csv) WriteRunCsv(stdout, run);
    if (table && options.all) listed.push_back(run);
  };
  OpenEventSource(options.source, &unread);
  ReadSourceEvents(options.source, options.since_usec,
                   [&](const ReportEvent& event) {
                     if (event.trust != kTrusted) {
                       // Untrusted events are only counted in the summary; they never reach the
                       // book, so they can neither start a run nor change one.
                       AddUntrustedEvent(&summary, event);
                     } else {
                       AddReportEvent(&book, event);
                     }
                     if (terminal) ShowProgress(&progress);
                   },
                   &unread);
  if (progress.shown) fputs("\r\033[K", stderr);
  // Must follow the whole read and needs the source still open, as the book may ask it for a
  // machine's newest entry.
  FinishRunBook(&book, NowUsec(), options.hours * 3600 * (int64_t)1000000,
                [&](const std::string& machine, const std::string& host, const std::string& sender,
                    const std::vector<int>& sources, MachineTail* tail) {
                  return FindSourceTail(options.source, machine, host, sender, sources, tail);
                },
                settle);
  // Quiet is no answer: a window with no run and no inventory to miss, or
  // a collector that heard from no machine within the hours given, may be
  // a collector that stopped receiving.
  const int quiet = summary.updates.empty() && summary.untrusted.empty() && inventory.empty();
  const int64_t hour = 3600 * (int64_t)1000000;
  int64_t newest = 0;
  const int has_newest = FindSourceNewest(options.source, &newest) == 0;
  const int64_t silence = has_newest ? NowUsec() - newest : 0;
  // Without a newest time there is no silence to measure, and the source is not called stale.
  const int stale = has_newest && silence >= options.hours * hour;
  // At least 1, so that a stale source never shows 0 hours: with --hours 0, a silence of 20
  // minutes would round down to that. With the default of 6, seven and a half hours give 7.
  const int64_t stale_hours = stale ? std::max((int64_t)1, silence / hour) : 0;
  std::vector<std::string> missing = FindMissingHosts(summary, inventory);
  std::vector<std::string> doubts = DescribeDoubts(summary, book);
  DescribeSourceDoubts(options.source, &doubts);
  auto say_all = [&]() {
    for (const std::string& what : unread) fprintf(stderr, "doVuvidu-report: cannot read %s\n", what.c_str());
    for (const std::string& doubt : doubts) fprintf(stderr, "doVuvidu-report: %s\n", doubt.c_str());
  };

  if (options.check) {
    size_t shared = FindSharedIdentities(book).size();
    // Anything unread makes the answer UNKNOWN whatever the runs say, since what is missing could
    // change it.
    int level = unread.empty() ? ClassifyFleet(summary, missing.size(), shared) : 3;
    // Doubts turn only an OK into a warning; a worse level stays as it is.
    if (level == 0 && (quiet || stale || !book.unordered.empty())) level = 1;
    std::vector<std::string> details;
    for (const std::string& what : unread) details.push_back("cannot read " + what);
    if (stale) {
      details.push_back("The collector heard from no machine since " + FormatIsoTime(newest) + ", " +
                        std::to_string(stale_hours) + " h ago: it may have stopped receiving.");
    }
    if (quiet) {
      details.push_back("No run of the update step in the window, and no inventory to miss: nothing to vouch "
                        "for (a collector that stopped receiving looks the same; give --machines).");
    }
    details.insert(details.end(), doubts.begin(), doubts.end());
    for (const std::string& host : missing) details.push_back("missing: " + host);
    WriteCheckLine(stdout, level, summary, missing.size(), quiet, stale_hours, details);
    // Flushed before say_all writes to stderr, so that the check's line comes first where both
    // streams end in the same place.
    fflush(stdout);
    say_all();
    return level;
  }
  auto untrusted_of = [&](const std::pair<std::string, std::string>& update) {
    // Uses find rather than [], which would add an empty entry for each update asked about.
    auto found = summary.untrusted.find(update);
    return found == summary.untrusted.end() ? 0L : found->second;
  };
  // An update known only from events that are no runs is still shown.
  for (const auto& update : summary.untrusted) summary.updates[update.first];
  if (json) {
    for (const auto& update : summary.updates) {
      WriteUpdateJson(stdout, update.first.first, update.first.second, update.second, untrusted_of(update.first));
    }
    for (const std::string& host : missing) WriteMissingJson(stdout, host);
    // Quiet or stale only said of a source read whole.
    if (unread.empty()) WriteSourceJson(stdout, quiet, stale, has_newest, newest);
  }
  if (table) {
    if (summary.updates.empty()) fputs("no runs\n", stdout);
    for (const auto& update : summary.updates) {
      WriteUpdateTable(stdout, update.first.first, update.first.second, update.second, untrusted_of(update.first));
    }
    // Without --all settle has collected nothing, so the list is filled here from the runs the
    // summary holds for each update and machine.
    if (!options.all) {
      for (const auto& update : summary.updates) {
        for (const auto& machine : update.second) {
          if (NeedsSomeone(machine.second)) listed.push_back(machine.second);
        }
      }
    }
    // Stable, so runs with the same time keep the order they were added in.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Run& a, const Run& b) { return GetRunTime(a) < GetRunTime(b); });
    WriteRunTable(stdout, listed, options.all ? "every run, oldest first"
                                              : "runs that need someone, oldest first");
    WriteMissingTable(stdout, missing);
  }
  fflush(stdout);
  say_all();
  // Asked after the flush, because with so large a buffer a full disk or a closed pipe may not
  // show until then.
  if (ferror(stdout)) return 1;
  return unread.empty() ? 0 : 1;
}
