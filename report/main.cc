// doVuvidu-report: one report of every machine's update step, from the
// events the program publishes, read from the journal (the local one, a
// collector's folder, or files).
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "journal.h"
#include "runs.h"
#include "summary.h"
#include "write.h"

static const char kUsage[] =
    "usage: doVuvidu-report [--directory DIR | --file FILE...] [--since WHEN] [--hours N]\n"
    "                       [--machines FILE] [--format table|json|csv] [--check] [--all]\n"
    "                       [--trust-user NAME] [--senders FILE]\n";

struct Options {
  JournalSources sources;
  int64_t since_usec = 0;
  int64_t hours = 6;
  std::string machines;
  std::string senders;
  std::string format = "table";
  int check = 0;
  int all = 0;
  long trusted_uid = 0;  // the account the step runs as: root
};

static int64_t NowUsec() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static int64_t NowMonotonicUsec() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

// A whole number of at most 9 digits; 1 when the text is not one.
static int ParseCount(const char* text, int64_t* value) {
  size_t length = strlen(text);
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
  if (length >= 3 && text[0] == '-' && (text[length - 1] == 'd' || text[length - 1] == 'h')) {
    std::string count(text + 1, length - 2);
    int64_t n;
    if (ParseCount(count.c_str(), &n) != 0) return 1;
    int64_t unit = text[length - 1] == 'd' ? 86400 : 3600;
    if (n > now / 1000000 / unit) return 1;
    *usec = now - n * unit * (int64_t)1000000;
    return 0;
  }
  struct tm when;
  memset(&when, 0, sizeof when);
  int consumed = 0;
  if (sscanf(text, "%4d-%2d-%2d%n", &when.tm_year, &when.tm_mon, &when.tm_mday, &consumed) != 3 ||
      consumed != 10) {
    return 1;
  }
  const char* rest = text + 10;
  if (*rest == 'T' || *rest == ' ') {
    int more = 0;
    if (sscanf(rest + 1, "%2d:%2d%n", &when.tm_hour, &when.tm_min, &more) != 2 || more != 5) return 1;
    rest += 6;
    if (*rest == ':') {
      if (sscanf(rest + 1, "%2d%n", &when.tm_sec, &more) != 1 || more != 2) return 1;
      rest += 3;
    }
    if (*rest == 'Z') rest += 1;
  }
  if (*rest != '\0' || when.tm_mon < 1 || when.tm_mon > 12 || when.tm_mday < 1 ||
      when.tm_mday > 31 || when.tm_hour > 23 || when.tm_min > 59 || when.tm_sec > 60) {
    return 1;
  }
  when.tm_year -= 1900;
  when.tm_mon -= 1;
  struct tm given = when;
  time_t seconds = timegm(&when);
  // timegm carries a day past the month's end into the next month.
  if (when.tm_mday != given.tm_mday || when.tm_mon != given.tm_mon || when.tm_year != given.tm_year) {
    return 1;
  }
  *usec = (int64_t)seconds * 1000000;
  return *usec > now ? 1 : 0;
}

// The account whose events are the program's: a name, or a number.
static int ParseUser(const char* text, long* uid) {
  struct passwd* user = getpwnam(text);
  if (user) {
    *uid = (long)user->pw_uid;
    return 0;
  }
  int64_t number;
  if (ParseCount(text, &number) != 0) return 1;
  *uid = (long)number;
  return 0;
}

static int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : NULL;
    if (option == "--check") {
      options->check = 1;
    } else if (option == "--all") {
      options->all = 1;
    } else if (!value) {
      return 1;
    } else if (option == "--directory" && options->sources.directory.empty() &&
               options->sources.files.empty()) {
      options->sources.directory = value;
      ++i;
    } else if (option == "--file" && options->sources.directory.empty()) {
      options->sources.files.push_back(value);
      ++i;
    } else if (option == "--since") {
      if (ParseSince(value, &options->since_usec) != 0) return 1;
      ++i;
    } else if (option == "--hours") {
      if (ParseCount(value, &options->hours) != 0) return 1;
      ++i;
    } else if (option == "--trust-user") {
      if (ParseUser(value, &options->trusted_uid) != 0) return 1;
      ++i;
    } else if (option == "--senders") {
      options->senders = value;
      ++i;
    } else if (option == "--machines") {
      options->machines = value;
      ++i;
    } else if (option == "--format" &&
               (strcmp(value, "table") == 0 || strcmp(value, "json") == 0 || strcmp(value, "csv") == 0)) {
      options->format = value;
      ++i;
    } else {
      return 1;
    }
  }
  return 0;
}

// The inventory's host names: one a line, of any length, blank lines and
// #-comments skipped, surrounding blanks, a CR and a UTF-8 byte order mark
// (as Windows tools save text) trimmed.
static int ReadInventory(const std::string& path, std::vector<std::string>* hosts) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return 1;
  char* line = NULL;
  size_t room = 0;
  ssize_t got;
  int first = 1;
  while ((got = getline(&line, &room, file)) >= 0) {
    std::string host(line, (size_t)got);
    if (first && host.compare(0, 3, "\xEF\xBB\xBF") == 0) host.erase(0, 3);
    first = 0;
    size_t start = host.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || host[start] == '#') continue;
    host = host.substr(start, host.find_last_not_of(" \t\r\n") - start + 1);
    hosts->push_back(host);
  }
  free(line);
  int failed = ferror(file);
  fclose(file);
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
  if ((progress->events & 1023) != 0) return;
  int64_t now = NowMonotonicUsec();
  if (now - progress->started < 1000000 || now - progress->last < 250000) return;
  progress->last = now;
  double rate = progress->events / ((now - progress->started) / 1e6);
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
  return doubts;
}

int main(int argc, char** argv) {
  Options options;
  // A usage error is UNKNOWN to a monitoring check, wherever --check is.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--check") == 0) options.check = 1;
  }
  if (ParseOptions(argc, argv, &options) != 0) {
    if (options.check) puts("DOVUVIDU UNKNOWN - usage error: see doVuvidu-report(1)");
    fputs(kUsage, stderr);
    return options.check ? 3 : 2;
  }
  std::vector<std::string> inventory;
  std::vector<std::string> unread;
  if (!options.machines.empty() && ReadInventory(options.machines, &inventory) != 0) {
    unread.push_back(options.machines + ": cannot be read: " + strerror(errno));
  }
  std::vector<std::string> senders;
  if (!options.senders.empty() && ReadInventory(options.senders, &senders) != 0) {
    unread.push_back(options.senders + ": cannot be read: " + strerror(errno));
  }
  for (const std::string& line : senders) {
    size_t gap = line.find_first_of(" \t"), host = line.find_first_not_of(" \t", gap);
    if (host == std::string::npos || line.find_first_of(" \t", host) != std::string::npos) {
      unread.push_back(options.senders + ": \"" + line + "\" is not an address and a host name");
      continue;
    }
    options.sources.hosts_by_address[line.substr(0, gap)] = line.substr(host);
  }
  // A run a line, many of them: written in large blocks.
  static char buffer[1 << 20];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const int json = options.format == "json", csv = options.format == "csv";
  const int table = !json && !csv && !options.check;
  if (csv && !options.check) WriteCsvHeader(stdout);

  RunBook book;
  FleetSummary summary;
  std::vector<Run> closed, listed;
  Progress progress;
  const int terminal = isatty(STDERR_FILENO);
  auto settle = [&]() {
    for (const Run& run : closed) {
      AddRunToSummary(&summary, run);
      if (options.check) continue;
      if (json) WriteRunJson(stdout, run);
      if (csv) WriteRunCsv(stdout, run);
      if (table && options.all) listed.push_back(run);
    }
    closed.clear();
  };
  JournalFiles files;
  ListJournalFiles(options.sources, &files, &unread);
  ReadJournalEvents(files, options.since_usec, options.trusted_uid,
                    [&](const ReportEvent& event) {
                      if (event.trust != kTrusted) {
                        AddUntrustedEvent(&summary, event);
                      } else {
                        AddReportEvent(&book, event, &closed);
                        settle();
                      }
                      if (terminal) ShowProgress(&progress);
                    },
                    &unread);
  if (progress.shown) fputs("\r\033[K", stderr);
  FinishRunBook(&book, NowUsec(), options.hours * 3600 * (int64_t)1000000,
                [&](const std::string& machine, const std::string& host, const std::vector<int>& sources,
                    MachineTail* tail) { return FindMachineTail(files, machine, host, sources, tail); },
                &closed);
  settle();
  std::vector<std::string> missing = FindMissingHosts(summary, inventory);
  std::vector<std::string> doubts = DescribeDoubts(summary, book);
  if (!options.sources.directory.empty() && !files.by_sender && !files.paths.empty()) {
    doubts.push_back("The journal files are not named after their senders (one file, or senders named by "
                     "address): a machine cannot be told from another that writes in its name.");
  }
  auto say_all = [&]() {
    for (const std::string& what : unread) fprintf(stderr, "doVuvidu-report: cannot read %s\n", what.c_str());
    for (const std::string& doubt : doubts) fprintf(stderr, "doVuvidu-report: %s\n", doubt.c_str());
  };

  if (options.check) {
    size_t shared = FindSharedIdentities(book).size();
    int level = unread.empty() ? ClassifyFleet(summary, missing.size(), shared) : 3;
    std::vector<std::string> details;
    for (const std::string& what : unread) details.push_back("cannot read " + what);
    details.insert(details.end(), doubts.begin(), doubts.end());
    for (const std::string& host : missing) details.push_back("missing: " + host);
    WriteCheckLine(stdout, level, summary, missing.size(), details);
    fflush(stdout);
    say_all();
    return level;
  }
  auto untrusted_of = [&](const std::pair<std::string, std::string>& update) {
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
  }
  if (table) {
    if (summary.updates.empty()) fputs("no runs\n", stdout);
    for (const auto& update : summary.updates) {
      WriteUpdateTable(stdout, update.first.first, update.first.second, update.second, untrusted_of(update.first));
    }
    if (!options.all) {
      for (const auto& update : summary.updates) {
        for (const auto& machine : update.second) {
          if (NeedsSomeone(machine.second)) listed.push_back(machine.second);
        }
      }
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Run& a, const Run& b) { return GetRunTime(a) < GetRunTime(b); });
    WriteRunTable(stdout, listed, options.all ? "every run, oldest first"
                                              : "runs that need someone, oldest first");
    WriteMissingTable(stdout, missing);
  }
  fflush(stdout);
  say_all();
  if (ferror(stdout)) return 1;
  return unread.empty() ? 0 : 1;
}
