#include "runs.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>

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

// Closes the machine's open runs of boots before `boot`, in the order of
// their process IDs: the restart cut them.
static void CloseEarlierBoots(RunBook::Machine* machine, int boot, std::vector<Run>* closed) {
  std::vector<long> cut;
  for (const auto& entry : machine->open) {
    if (entry.second.boot < boot) cut.push_back(entry.first);
  }
  std::sort(cut.begin(), cut.end());
  for (long pid : cut) {
    auto it = machine->open.find(pid);
    it->second.run.state = kStateRestarted;
    closed->push_back(it->second.run);
    machine->open.erase(it);
  }
}

void AddReportEvent(RunBook* book, const ReportEvent& event, std::vector<Run>* closed) {
  RunBook::Machine& machine = book->machines[event.machine];
  int boot = FindBoot(&machine, event.boot);
  if (!machine.open.empty()) CloseEarlierBoots(&machine, boot, closed);
  auto open = machine.open.find(event.pid);
  if (event.kind == kStarted) {
    if (open != machine.open.end()) {
      // Another start of the same process ID in the same boot: the open
      // run ended without an outcome.
      open->second.run.state = kStateHung;
      closed->push_back(open->second.run);
      machine.open.erase(open);
    }
    RunBook::OpenRun started;
    started.boot = boot;
    started.run = StartRun(event);
    machine.open[event.pid] = started;
    return;
  }
  if (open == machine.open.end()) {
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
  EndRun(&open->second.run, event);
  closed->push_back(open->second.run);
  machine.open.erase(open);
}

void FinishRunBook(RunBook* book, int64_t now_usec, int64_t running_usec,
                   std::vector<Run>* closed) {
  // In the order of machines and process IDs, so that a report reads the
  // same each time.
  std::vector<Run> left;
  for (auto& machine : book->machines) {
    for (auto& entry : machine.second.open) {
      Run run = entry.second.run;
      run.state = now_usec - run.start_usec < running_usec ? kStateRunning : kStateHung;
      left.push_back(run);
    }
    machine.second.open.clear();
  }
  std::sort(left.begin(), left.end(), [](const Run& a, const Run& b) {
    return a.machine != b.machine ? a.machine < b.machine : a.pid < b.pid;
  });
  closed->insert(closed->end(), left.begin(), left.end());
}
