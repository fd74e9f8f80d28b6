#include "runs.h"

#include <limits.h>
#include <stdlib.h>

const char* DescribeState(int state) {
  switch (state) {
    case kStateRecorded: return "recorded";
    case kStateNotRecorded: return "not recorded";
    case kStateNoDescription: return "no description";
    case kStateRunning: return "running";
    case kStateHung: return "hung";
    default: return "restarted";
  }
}

const char* DescribeVerdict(long status) {
  if (status == 0 || status == 1707) return "success";
  if (status == 3010) return "soft reboot";
  if (status == 1641) return "hard reboot";
  if (status == 1618) return "retry";
  return "failure";
}

int64_t GetRunTime(const Run& run) { return run.has_start ? run.start_usec : run.end_usec; }

// A status as the events write it: signed decimal, or nothing.
static int ParseStatus(const std::string& text, long* status) {
  if (text.empty() || text.size() > 11) return 1;
  char* end = NULL;
  long value = strtol(text.c_str(), &end, 10);
  if (*end != '\0' || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return 1;
  *status = value;
  return 0;
}

static Run StartRun(const ReportEvent& event) {
  Run run;
  run.machine = event.machine;
  run.host = event.host;
  run.pid = event.pid;
  run.has_start = 1;
  run.start_usec = event.usec;
  run.has_end = 0;
  run.end_usec = 0;
  run.title = event.title;
  run.version = event.version;
  run.has_folder = 1;
  run.folder = event.folder;
  run.state = kStateRunning;
  run.has_status = 0;
  run.status = 0;
  run.has_note = 0;
  return run;
}

static void EndRun(Run* run, const ReportEvent& event) {
  run->has_end = 1;
  run->end_usec = event.usec;
  run->host = event.host;
  // The outcome reads version.id after the installer: its title and version
  // are the record's.
  if (event.kind != kNoDescription || !run->has_start) {
    run->title = event.title;
    run->version = event.version;
  }
  run->state = event.kind == kRecorded      ? kStateRecorded
               : event.kind == kNotRecorded ? kStateNotRecorded
                                            : kStateNoDescription;
  run->has_status = ParseStatus(event.status, &run->status) == 0;
  run->has_note = !event.note.empty();
  run->note = event.note;
}

// The index of the event's boot among the machine's, in the order they
// were first seen: a boot seen after another is the later one.
static int FindBoot(RunBook::Machine* machine, const std::string& boot) {
  for (size_t i = 0; i < machine->boots.size(); ++i) {
    if (machine->boots[i] == boot) return (int)i;
  }
  machine->boots.push_back(boot);
  return (int)machine->boots.size() - 1;
}

// Closes the machine's open runs of boots before `boot`: the restart cut
// them.
static void CloseEarlierBoots(RunBook* book, const std::string& machine, int boot,
                              std::vector<Run>* closed) {
  auto it = book->open.lower_bound(std::make_pair(machine, LONG_MIN));
  while (it != book->open.end() && it->first.first == machine) {
    if (book->open_boot[it->first] < boot) {
      it->second.state = kStateRestarted;
      closed->push_back(it->second);
      book->open_boot.erase(it->first);
      it = book->open.erase(it);
    } else {
      ++it;
    }
  }
}

void AddReportEvent(RunBook* book, const ReportEvent& event, std::vector<Run>* closed) {
  int boot = FindBoot(&book->machines[event.machine], event.boot);
  CloseEarlierBoots(book, event.machine, boot, closed);
  auto key = std::make_pair(event.machine, event.pid);
  auto open = book->open.find(key);
  if (event.kind == kStarted) {
    if (open != book->open.end()) {
      // Another start of the same process ID in the same boot: the open
      // run ended without an outcome.
      open->second.state = kStateHung;
      closed->push_back(open->second);
      book->open.erase(open);
    }
    book->open[key] = StartRun(event);
    book->open_boot[key] = boot;
    return;
  }
  if (open == book->open.end()) {
    // An outcome whose start is not among the events read.
    Run run = StartRun(event);
    run.has_start = 0;
    run.start_usec = 0;
    run.has_folder = 0;
    run.folder.clear();
    EndRun(&run, event);
    closed->push_back(run);
    return;
  }
  EndRun(&open->second, event);
  closed->push_back(open->second);
  book->open_boot.erase(key);
  book->open.erase(open);
}

void FinishRunBook(RunBook* book, int64_t now_usec, int64_t running_usec,
                   std::vector<Run>* closed) {
  for (auto& entry : book->open) {
    Run run = entry.second;
    run.state = now_usec - run.start_usec < running_usec ? kStateRunning : kStateHung;
    closed->push_back(run);
  }
  book->open.clear();
  book->open_boot.clear();
}
