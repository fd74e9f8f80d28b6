#include "runs.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <utility>

const char* DescribeState(int state) {
  switch (state) {
    case kStateRecorded: return "recorded";
    case kStateNotRecorded: return "not recorded";
    case kStateNoDescription: return "no description";
    case kStateRunning: return "running";
    case kStateHung: return "hung";
    case kStateRestarted: return "restarted";
    default: return "silent";
  }
}

const char* DescribeVerdict(int64_t status) {
  if (status == 0 || status == 1707) return "success";
  if (status == 3010) return "soft reboot";
  if (status == 1641) return "hard reboot";
  if (status == 1618) return "retry";
  return "failure";
}

int64_t GetRunTime(const Run& run) { return run.has_start ? run.start_usec : run.end_usec; }

int IsEarlierRun(const Run& a, const Run& b) {
  if (a.order_boot != b.order_boot) return a.order_boot < b.order_boot;
  return a.order_mono < b.order_mono;
}

// A status as the events write it: signed decimal, or nothing. 64 bits on
// every system (a long holds 32 on Windows).
static int ParseStatus(const std::string& text, int64_t* status) {
  if (text.empty() || text.size() > 11) return 1;
  char* end = NULL;
  int64_t value = strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return 1;
  *status = value;
  return 0;
}

static Run StartRun(const ReportEvent& event, int boot) {
  Run run;
  run.machine = event.machine;
  run.host = event.host;
  run.pid = event.pid;
  run.boot = event.boot;
  run.has_start = 1;
  run.start_usec = event.usec;
  run.start_mono = event.mono_usec;
  run.order_boot = boot;
  run.order_mono = event.mono_usec;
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
  machine->newest_mono.push_back(-1);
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

// Notes which host used the machine ID, and when: whatever the order the
// events are read in (a collector's files are read one after the other).
static void NoteIdentity(RunBook* book, RunBook::Machine* machine, const ReportEvent& event) {
  if (!machine->identity) {
    RunBook::Identity& found = book->identities[event.machine];
    machine->identity = &found;
    machine->identity_host = found.hosts.size();
    found.hosts.push_back(event.host);
    found.spans.emplace_back(event.usec, event.usec);
  }
  RunBook::Identity& identity = *machine->identity;
  size_t i = machine->identity_host;
  identity.spans[i].first = std::min(identity.spans[i].first, event.usec);
  identity.spans[i].second = std::max(identity.spans[i].second, event.usec);
}

// Two hosts of a machine ID whose events' spans overlap took turns: a
// machine renamed once has one span after the other.
static int IsShared(const RunBook::Identity& identity) {
  for (size_t i = 0; i < identity.spans.size(); ++i) {
    for (size_t j = i + 1; j < identity.spans.size(); ++j) {
      if (identity.spans[i].first < identity.spans[j].second &&
          identity.spans[j].first < identity.spans[i].second) {
        return 1;
      }
    }
  }
  return 0;
}

// Was the event taken already? Its boot, time since boot, kind and process
// ID say which it is.
static int IsSeenEvent(RunBook::Machine* machine, int boot, const ReportEvent& event) {
  const int later = event.mono_usec > machine->newest_mono[boot];
  machine->newest_mono[boot] = std::max(machine->newest_mono[boot], event.mono_usec);
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](const void* data, size_t length) {
    for (size_t i = 0; i < length; ++i) hash = (hash ^ ((const unsigned char*)data)[i]) * 1099511628211ull;
  };
  mix(event.boot.data(), event.boot.size());
  mix(&event.mono_usec, sizeof event.mono_usec);
  if (event.mono_usec == 0) mix(&event.usec, sizeof event.usec);
  mix(&event.kind, sizeof event.kind);
  mix(&event.pid, sizeof event.pid);
  const int is_new = machine->taken.insert(hash).second;
  return later || is_new ? 0 : 1;
}

void AddReportEvent(RunBook* book, const ReportEvent& event, std::vector<Run>* closed) {
  static std::string key;
  key.assign(event.machine).append(1, '\n').append(event.host);
  RunBook::Machine& machine = book->machines[key];
  if (machine.id.empty()) {
    machine.id = event.machine;
    machine.host = event.host;
  }
  int boot = FindBoot(&machine, event.boot);
  if (IsSeenEvent(&machine, boot, event)) return;
  if (std::find(machine.sources.begin(), machine.sources.end(), event.source) == machine.sources.end()) {
    machine.sources.push_back(event.source);
  }
  NoteIdentity(book, &machine, event);
  if (!machine.open.empty()) CloseEarlierBoots(&machine, boot, closed);
  auto open = machine.open.find(event.pid);
  if (event.kind == kStarted) {
    if (open != machine.open.end()) {
      // Another start of the same process ID in the same boot: the open
      // run ended without an outcome.
      open->second.run.state = kStateHung;
      closed->push_back(std::move(open->second.run));
      machine.open.erase(open);
    }
    RunBook::OpenRun started;
    started.boot = boot;
    started.run = StartRun(event, boot);
    machine.open[event.pid] = std::move(started);
    return;
  }
  if (open == machine.open.end()) {
    // An outcome whose start is not among the events read.
    Run run = StartRun(event, boot);
    run.has_start = 0;
    run.start_usec = 0;
    run.start_mono = 0;
    run.has_folder = 0;
    run.folder.clear();
    EndRun(&run, event);
    closed->push_back(std::move(run));
    return;
  }
  EndRun(&open->second.run, event);
  closed->push_back(std::move(open->second.run));
  machine.open.erase(open);
}

void FinishRunBook(RunBook* book, int64_t now_usec, int64_t running_usec,
                   const std::function<int(const std::string& machine, const std::string& host,
                                           const std::vector<int>& sources, MachineTail* tail)>& find_tail,
                   std::vector<Run>* closed) {
  // In the order of machines and process IDs, so that a report reads the
  // same each time.
  std::vector<Run> left;
  for (auto& entry : book->machines) {
    RunBook::Machine& machine = entry.second;
    if (machine.open.empty()) continue;
    MachineTail tail;
    int has_tail = find_tail(machine.id, machine.host, machine.sources, &tail) == 0;
    // The tail's boot among the machine's: one the program never sent from
    // came after them all.
    int tail_boot = (int)machine.boots.size();
    for (size_t i = 0; has_tail && i < machine.boots.size(); ++i) {
      if (machine.boots[i] == tail.boot) tail_boot = (int)i;
    }
    for (auto& open : machine.open) {
      Run run = open.second.run;
      // A tail of an earlier boot than the run's came out of order: it
      // tells nothing of the run.
      int found = has_tail && tail_boot >= open.second.boot;
      int64_t heard = found ? tail.heard_usec : run.start_usec;
      if (found && tail.boot != run.boot) {
        run.state = kStateRestarted;
      } else if (found && tail.mono_usec - run.start_mono >= running_usec) {
        run.state = kStateHung;
      } else if (now_usec - heard >= running_usec) {
        run.state = kStateSilent;
      } else {
        run.state = kStateRunning;
      }
      left.push_back(run);
    }
    machine.open.clear();
  }
  std::sort(left.begin(), left.end(), [](const Run& a, const Run& b) {
    if (a.machine != b.machine) return a.machine < b.machine;
    if (a.host != b.host) return a.host < b.host;
    return a.pid < b.pid;
  });
  closed->insert(closed->end(), left.begin(), left.end());
}

std::vector<std::pair<std::string, std::vector<std::string>>> FindSharedIdentities(const RunBook& book) {
  std::vector<std::pair<std::string, std::vector<std::string>>> shared;
  for (const auto& entry : book.identities) {
    if (!IsShared(entry.second)) continue;
    std::vector<std::string> hosts = entry.second.hosts;
    std::sort(hosts.begin(), hosts.end());
    shared.emplace_back(entry.first, hosts);
  }
  std::sort(shared.begin(), shared.end());
  return shared;
}
