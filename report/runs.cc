#include "runs.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <queue>
#include <tuple>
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

int IsEarlierRun(const Run& a, const Run& b) { return a.order < b.order; }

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

static uint32_t KeepText(RunBook* book, int field, const std::string& text) {
  // The field's last two texts: a start's and an outcome's take turns.
  if (book->has_last[field] && book->last_text[field] == text) return book->last_id[field];
  if (book->has_last[field + 8] && book->last_text[field + 8] == text) {
    std::swap(book->last_text[field], book->last_text[field + 8]);
    std::swap(book->last_id[field], book->last_id[field + 8]);
    return book->last_id[field];
  }
  if (book->has_last[field]) {
    book->last_text[field + 8].swap(book->last_text[field]);
    book->last_id[field + 8] = book->last_id[field];
    book->has_last[field + 8] = 1;
  }
  auto found = book->text_ids.find(text);
  uint32_t id;
  if (found != book->text_ids.end()) {
    id = found->second;
  } else {
    id = (uint32_t)book->texts.size();
    book->texts.push_back(text);
    book->text_ids.emplace(text, id);
  }
  book->has_last[field] = 1;
  book->last_text[field] = text;
  book->last_id[field] = id;
  return id;
}

enum { kTextBoot, kTextStream, kTextHost, kTextTitle, kTextVersion, kTextFolder, kTextStatus, kTextNote };

// Host names compare without letter case: a name's letters in small.
static void AppendFolded(std::string* to, const std::string& text) {
  size_t from = to->size();
  to->append(text);
  for (size_t i = from; i < to->size(); ++i) {
    if ((*to)[i] >= 'A' && (*to)[i] <= 'Z') (*to)[i] = (char)((*to)[i] - 'A' + 'a');
  }
}

static std::string FoldCase(const std::string& text) {
  std::string folded;
  AppendFolded(&folded, text);
  return folded;
}

// What says which event it is: its boot, its time since boot (and where it
// has none, its time), its kind and process ID. An event given again has
// them all the same.
static bool IsSameEvent(const RunBook::Entry& a, const RunBook::Entry& b) {
  return a.boot == b.boot && a.boot_usec == b.boot_usec && a.mono_usec == b.mono_usec &&
         (a.mono_usec != 0 || a.usec == b.usec) && a.kind == b.kind && a.pid == b.pid;
}

// Keeps one of each event given more than once: the copy first in the
// order its streams were kept, whatever order they were read in.
static void GatherEntries(const RunBook* book, RunBook::Machine* machine) {
  std::vector<RunBook::Entry>& entries = machine->entries;
  std::sort(entries.begin(), entries.end(), [&](const RunBook::Entry& a, const RunBook::Entry& b) {
    if (a.boot != b.boot) return a.boot < b.boot;
    if (a.boot_usec != b.boot_usec) return a.boot_usec < b.boot_usec;
    if (a.mono_usec != b.mono_usec) return a.mono_usec < b.mono_usec;
    if (a.mono_usec == 0 && a.usec != b.usec) return a.usec < b.usec;
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.pid != b.pid) return a.pid < b.pid;
    int streams = book->texts[a.stream].compare(book->texts[b.stream]);
    if (streams != 0) return streams < 0;
    return a.seq < b.seq;
  });
  entries.erase(std::unique(entries.begin(), entries.end(), IsSameEvent), entries.end());
  machine->gather_at = std::max((size_t)4096, entries.size() * 2);
}

static void AddMachineEvent(RunBook* book, RunBook::Machine* machine, const ReportEvent& event);

void AddReportEvent(RunBook* book, const ReportEvent& event) {
  // The machines last seen, by a few bytes of their identity: a sender's
  // events come mostly one after the other, a collector's few machines'
  // by turns.
  const std::string& id = event.machine;
  size_t slot = 0;
  for (size_t i = id.size() > 8 ? id.size() - 8 : 0; i < id.size(); ++i) slot = slot * 31 + (unsigned char)id[i];
  RunBook::Seen& seen = book->seen[slot % book->seen.size()];
  if (seen.machine && id == seen.machine->id && event.sender == seen.sender &&
      (!event.sender.empty() || event.host == seen.host)) {
    AddMachineEvent(book, seen.machine, event);
    return;
  }
  static std::string key;
  // A sender's files: its machine ID there. Elsewhere, its machine ID and
  // its host name in any letter case.
  key.assign(event.machine).append(1, '\n');
  if (event.sender.empty()) {
    AppendFolded(&key, event.host);
    key.append("\nh");
  } else {
    key.append(event.sender).append("\ns");
  }
  RunBook::Machine& machine = book->machines[key];
  if (machine.id.empty()) {
    machine.id = event.machine;
    machine.sender = event.sender;
  }
  seen.machine = &machine;
  seen.sender = event.sender;
  seen.host = event.host;
  AddMachineEvent(book, &machine, event);
}

static void AddMachineEvent(RunBook* book, RunBook::Machine* kept, const ReportEvent& event) {
  RunBook::Machine& machine = *kept;
  if (std::find(machine.sources.begin(), machine.sources.end(), event.source) == machine.sources.end()) {
    machine.sources.push_back(event.source);
  }
  if (machine.last_boot == UINT32_MAX || machine.last_boot_text != event.boot) {
    machine.last_boot = KeepText(book, kTextBoot, event.boot);
    machine.last_boot_text = event.boot;
  }
  const uint32_t boot = machine.last_boot;
  const uint32_t stream = KeepText(book, kTextStream, event.stream);
  // Every copy tells where its boot came in its stream; one after the
  // event before it, of its boot and stream, tells nothing new.
  if (!event.boot.empty()) {
    uint64_t where = ((uint64_t)boot << 32) | stream;
    if (where != machine.last_where || event.seq < machine.last_seq) {
      auto first = machine.first_seq.emplace(where, event.seq);
      if (!first.second) first.first->second = std::min(first.first->second, event.seq);
    }
    machine.last_where = where;
    machine.last_seq = event.seq;
  }
  RunBook::Entry entry;
  entry.usec = event.usec;
  entry.mono_usec = event.mono_usec;
  entry.boot_usec = event.boot_usec;
  entry.seq = event.seq;
  entry.pid = event.pid;
  entry.boot = boot;
  entry.stream = stream;
  if (machine.last_host == UINT32_MAX || machine.last_host_text != event.host) {
    machine.last_host = KeepText(book, kTextHost, event.host);
    machine.last_host_text = event.host;
  }
  entry.host = machine.last_host;
  entry.title = KeepText(book, kTextTitle, event.title);
  entry.version = KeepText(book, kTextVersion, event.version);
  entry.folder = KeepText(book, kTextFolder, event.folder);
  entry.status = KeepText(book, kTextStatus, event.status);
  entry.note = KeepText(book, kTextNote, event.note);
  entry.kind = event.kind;
  machine.entries.push_back(entry);
  if (machine.entries.size() >= machine.gather_at) GatherEntries(book, &machine);
}

namespace {

// One of a machine's boots, as the finish finds them.
struct Boot {
  uint32_t name;           // its name's text ("" for a boot known by its time)
  int reckoned;            // known by its time alone
  int64_t boot_usec;       // the time its events last reckoned for it
  int64_t first_usec;      // its earliest event, on the machine's clock
  int place;               // in the machine's order
};

// Two reckonings of a boot's time one second apart are one boot.
const int64_t kReckoning = 1000000;

int64_t Distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

struct Finish {
  RunBook* book;
  RunBook::Machine* machine;
  std::vector<Boot> boots;
  std::vector<int> boot_of;  // by entry
  int unordered = 0;
};

const std::string& TextOf(const Finish& finish, uint32_t id) { return finish.book->texts[id]; }

// Entries of one stream in the order it kept them.
bool IsEarlierKept(const Finish& finish, const RunBook::Entry& a, const RunBook::Entry& b) {
  int streams = TextOf(finish, a.stream).compare(TextOf(finish, b.stream));
  if (streams != 0) return streams < 0;
  if (a.seq != b.seq) return a.seq < b.seq;
  return a.usec < b.usec;
}

// The machine's boots: by name where they have one; else, in the order the
// events were kept, a new boot wherever an event reckons its boot's time
// more than a second from the boot before, but for the outcome of a run
// open in that boot whose time since boot went on (a clock set while the
// installer ran).
void FindBoots(Finish* finish) {
  const std::vector<RunBook::Entry>& entries = finish->machine->entries;
  finish->boot_of.assign(entries.size(), -1);
  const uint32_t unnamed = KeepText(finish->book, kTextBoot, "");
  int reckoned = 0;
  for (const RunBook::Entry& entry : entries) reckoned |= entry.boot == unnamed && entry.boot_usec != 0;
  std::unordered_map<uint32_t, int> named;
  std::vector<size_t> walk;
  for (size_t i = 0; i < entries.size(); ++i) {
    const RunBook::Entry& entry = entries[i];
    if (reckoned && entry.boot == unnamed) {
      walk.push_back(i);
      continue;
    }
    auto found = named.emplace(entry.boot, (int)finish->boots.size());
    if (found.second) finish->boots.push_back({entry.boot, 0, 0, entry.usec, 0});
    Boot& boot = finish->boots[found.first->second];
    boot.first_usec = std::min(boot.first_usec, entry.usec);
    finish->boot_of[i] = found.first->second;
  }
  std::sort(walk.begin(), walk.end(),
            [&](size_t a, size_t b) { return IsEarlierKept(*finish, entries[a], entries[b]); });
  int current = -1;
  std::unordered_map<long, int64_t> open;  // the current boot's starts, by process ID
  for (size_t i : walk) {
    const RunBook::Entry& entry = entries[i];
    int same = current >= 0;
    if (same && entry.boot_usec != 0 && Distance(entry.boot_usec, finish->boots[current].boot_usec) > kReckoning) {
      auto start = open.find(entry.pid);
      same = entry.kind != kStarted && start != open.end() && entry.mono_usec >= start->second;
    }
    if (!same) {
      current = (int)finish->boots.size();
      finish->boots.push_back({unnamed, 1, entry.boot_usec, entry.usec, 0});
      open.clear();
    }
    Boot& boot = finish->boots[current];
    if (entry.boot_usec != 0) boot.boot_usec = entry.boot_usec;
    boot.first_usec = std::min(boot.first_usec, entry.usec);
    if (entry.kind == kStarted) {
      open[entry.pid] = entry.mono_usec;
    } else {
      open.erase(entry.pid);
    }
    finish->boot_of[i] = current;
  }
}

// Puts the boots in the machine's order: one before another where its first
// entry was kept before the other's in some stream (and boots known by
// their time, in the order found). Where nothing tells two boots apart,
// their clocks do, and the machine is said to be unordered.
void OrderBoots(Finish* finish) {
  std::vector<Boot>& boots = finish->boots;
  const size_t count = boots.size();
  std::vector<std::vector<int>> after(count);
  std::vector<int> before(count, 0);
  auto add_edge = [&](int a, int b) {
    if (a == b) return;
    after[a].push_back(b);
    before[b] += 1;
  };
  std::unordered_map<uint32_t, int> by_name;
  int last_reckoned = -1;
  for (size_t i = 0; i < count; ++i) {
    if (boots[i].reckoned) {
      if (last_reckoned >= 0) add_edge(last_reckoned, (int)i);
      last_reckoned = (int)i;
    } else {
      by_name[boots[i].name] = (int)i;
    }
  }
  // Each stream's named boots by their first entry in it.
  std::map<std::string, std::vector<std::pair<uint64_t, int>>> streams;
  for (const auto& first : finish->machine->first_seq) {
    auto boot = by_name.find((uint32_t)(first.first >> 32));
    if (boot == by_name.end()) continue;
    streams[TextOf(*finish, (uint32_t)first.first)].emplace_back(first.second, boot->second);
  }
  for (auto& stream : streams) {
    std::sort(stream.second.begin(), stream.second.end());
    for (size_t i = 1; i < stream.second.size(); ++i) add_edge(stream.second[i - 1].second, stream.second[i].second);
  }
  // Ties go to the clock, then to the name.
  auto later = [&](int a, int b) {
    if (boots[a].first_usec != boots[b].first_usec) return boots[a].first_usec > boots[b].first_usec;
    return TextOf(*finish, boots[a].name) > TextOf(*finish, boots[b].name);
  };
  std::priority_queue<int, std::vector<int>, decltype(later)> ready(later);
  for (size_t i = 0; i < count; ++i) {
    if (before[i] == 0) ready.push((int)i);
  }
  std::vector<int> placed(count, 0);
  int place = 0;
  while (place < (int)count) {
    if (ready.empty()) {
      // Streams that disagree: the earliest by its clock of those left.
      finish->unordered = 1;
      int next = -1;
      for (size_t i = 0; i < count; ++i) {
        if (!placed[i] && (next < 0 || later(next, (int)i))) next = (int)i;
      }
      before[next] = 0;
      ready.push(next);
    }
    if (ready.size() > 1) finish->unordered = 1;
    int next = ready.top();
    ready.pop();
    if (placed[next]) continue;
    placed[next] = 1;
    boots[next].place = place++;
    for (int b : after[next]) {
      if (--before[b] == 0 && !placed[b]) ready.push(b);
    }
  }
}

Run StartRun(const Finish& finish, const RunBook::Entry& entry, int64_t order) {
  Run run;
  run.machine = finish.machine->id;
  run.pid = entry.pid;
  run.has_start = 1;
  run.start_usec = entry.usec;
  run.start_mono = entry.mono_usec;
  run.order = order;
  run.has_end = 0;
  run.end_usec = 0;
  run.title = TextOf(finish, entry.title);
  run.version = TextOf(finish, entry.version);
  run.has_folder = 1;
  run.folder = TextOf(finish, entry.folder);
  run.state = kStateRunning;
  run.has_status = 0;
  run.status = 0;
  run.has_note = 0;
  return run;
}

void EndRun(const Finish& finish, Run* run, const RunBook::Entry& entry) {
  run->has_end = 1;
  run->end_usec = entry.usec;
  // The outcome reads version.id after the installer: its title and version
  // are the record's.
  if (entry.kind != kNoDescription || !run->has_start) {
    run->title = TextOf(finish, entry.title);
    run->version = TextOf(finish, entry.version);
  }
  run->state = entry.kind == kRecorded      ? kStateRecorded
               : entry.kind == kNotRecorded ? kStateNotRecorded
                                            : kStateNoDescription;
  run->has_status = ParseStatus(TextOf(finish, entry.status), &run->status) == 0;
  const std::string& note = TextOf(finish, entry.note);
  run->has_note = !note.empty();
  run->note = note;
}

struct OpenRun {
  int place;  // its boot's
  Run run;
};

// Closes the open runs of boots before `place`, in the order of their
// process IDs: the restart cut them.
void CloseEarlierBoots(std::map<long, OpenRun>* open, int place, std::vector<Run>* closed) {
  for (auto it = open->begin(); it != open->end();) {
    if (it->second.place < place) {
      it->second.run.state = kStateRestarted;
      closed->push_back(std::move(it->second.run));
      it = open->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// One machine's runs: its events in its own order, paired, the runs left
// open closed by its newest entry, each shown by its newest name.
static void FinishMachine(RunBook* book, RunBook::Machine* machine, int64_t now_usec, int64_t running_usec,
                          const std::function<int(const std::string&, const std::string&, const std::string&,
                                                  const std::vector<int>&, MachineTail*)>& find_tail,
                          std::vector<Run>* closed) {
  closed->clear();
  Finish finish;
  finish.book = book;
  finish.machine = machine;
  FindBoots(&finish);
  OrderBoots(&finish);
  const std::vector<RunBook::Entry>& entries = machine->entries;
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Boot& x = finish.boots[finish.boot_of[a]];
    const Boot& y = finish.boots[finish.boot_of[b]];
    if (x.place != y.place) return x.place < y.place;
    // A named boot's time since it is the machine's own; a reckoned one's
    // is to the second, and the order its events were kept in tells more.
    if (!x.reckoned) {
      if (entries[a].mono_usec != entries[b].mono_usec) return entries[a].mono_usec < entries[b].mono_usec;
      if (entries[a].usec != entries[b].usec) return entries[a].usec < entries[b].usec;
      // The copies of one event side by side, the first kept first.
      if (entries[a].kind != entries[b].kind) return entries[a].kind < entries[b].kind;
      if (entries[a].pid != entries[b].pid) return entries[a].pid < entries[b].pid;
    }
    return IsEarlierKept(finish, entries[a], entries[b]);
  });
  // An event given again is taken once. (Copies of an event of a boot known
  // by its time alone are one record ID, side by side too.)
  order.erase(std::unique(order.begin(), order.end(),
                          [&](size_t a, size_t b) { return IsSameEvent(entries[a], entries[b]); }),
              order.end());
  // The names it went by, newest last.
  std::vector<std::string> names, folded;
  for (size_t i : order) {
    const std::string& host = book->texts[entries[i].host];
    std::string key = FoldCase(host);
    auto seen = std::find(folded.begin(), folded.end(), key);
    if (seen != folded.end()) {
      names.erase(names.begin() + (seen - folded.begin()));
      folded.erase(seen);
    }
    names.push_back(host);
    folded.push_back(key);
  }
  const std::string host = names.empty() ? "" : names.back();
  if (!names.empty()) names.pop_back();
  if (finish.unordered) book->unordered.push_back(host);
  std::map<long, OpenRun> open;
  int64_t place = 0;
  for (size_t i : order) {
    const RunBook::Entry& entry = entries[i];
    const int boot = finish.boots[finish.boot_of[i]].place;
    place += 1;
    if (!open.empty()) CloseEarlierBoots(&open, boot, closed);
    auto found = open.find(entry.pid);
    if (entry.kind == kStarted) {
      if (found != open.end()) {
        // Another start of the same process ID in the same boot: the open
        // run ended without an outcome.
        found->second.run.state = kStateHung;
        closed->push_back(std::move(found->second.run));
        open.erase(found);
      }
      open[entry.pid] = {boot, StartRun(finish, entry, place)};
      continue;
    }
    if (found == open.end()) {
      // An outcome whose start is not among the events read.
      Run run = StartRun(finish, entry, place);
      run.has_start = 0;
      run.start_usec = 0;
      run.start_mono = 0;
      run.has_folder = 0;
      run.folder.clear();
      EndRun(finish, &run, entry);
      closed->push_back(std::move(run));
      continue;
    }
    EndRun(finish, &found->second.run, entry);
    closed->push_back(std::move(found->second.run));
    open.erase(found);
  }
  if (!open.empty()) {
    // The machine's newest entry, as the source knows it; else its newest
    // event.
    MachineTail tail;
    std::vector<int> sources = machine->sources;
    std::sort(sources.begin(), sources.end());
    int tail_place;
    if (find_tail(machine->id, host, machine->sender, sources, &tail) == 0) {
      // Its boot among the machine's: one the program never sent from came
      // after them all.
      tail_place = (int)finish.boots.size();
      for (const Boot& boot : finish.boots) {
        if (tail.boot.empty() ? boot.reckoned && boot.place == (int)finish.boots.size() - 1 &&
                                    Distance(tail.boot_usec, boot.boot_usec) <= kReckoning
                              : !boot.reckoned && book->texts[boot.name] == tail.boot) {
          tail_place = boot.place;
        }
      }
    } else {
      const RunBook::Entry& last = entries[order.back()];
      tail_place = finish.boots[finish.boot_of[order.back()]].place;
      tail.usec = last.usec;
      tail.mono_usec = last.mono_usec;
      tail.heard_usec = last.usec;
    }
    for (auto& entry : open) {
      Run& run = entry.second.run;
      // A tail of an earlier boot than the run's came out of order: it
      // tells nothing of the run.
      int found = tail_place >= entry.second.place;
      int64_t heard = found ? tail.heard_usec : run.start_usec;
      if (found && tail_place != entry.second.place) {
        run.state = kStateRestarted;
      } else if (found && tail.mono_usec - run.start_mono >= running_usec) {
        run.state = kStateHung;
      } else if (now_usec - heard >= running_usec) {
        run.state = kStateSilent;
      } else {
        run.state = kStateRunning;
      }
      closed->push_back(std::move(run));
    }
  }
  for (Run& run : *closed) {
    run.host = host;
    run.earlier_hosts = names;
  }
}

// Two hosts of one machine ID took turns, and are clones, where one's
// entries come between the other's in a sequence: every host between two
// stretches of one host's entries in a sequence. Hosts with no sequence in
// common took turns where their events' spans on the clock overlap. A
// machine renamed once has one after the other.
static void FindClones(RunBook* book, const std::vector<std::pair<std::string, RunBook::Machine*>>& machines,
                       const std::vector<std::string>& hosts) {
  std::map<std::string, std::vector<size_t>> by_id;
  for (size_t i = 0; i < machines.size(); ++i) by_id[machines[i].second->id].push_back(i);
  for (const auto& id : by_id) {
    const std::vector<size_t>& members = id.second;
    if (members.size() < 2) continue;
    std::vector<int> clone(members.size(), 0);
    // (stream, seq, member), and each member's streams and span.
    std::vector<std::tuple<uint32_t, uint64_t, int>> kept;
    std::vector<std::vector<uint32_t>> streams(members.size());
    std::vector<std::pair<int64_t, int64_t>> spans(members.size(), {INT64_MAX, INT64_MIN});
    for (size_t m = 0; m < members.size(); ++m) {
      for (const RunBook::Entry& entry : machines[members[m]].second->entries) {
        kept.emplace_back(entry.stream, entry.seq, (int)m);
        streams[m].push_back(entry.stream);
        spans[m].first = std::min(spans[m].first, entry.usec);
        spans[m].second = std::max(spans[m].second, entry.usec);
      }
      std::sort(streams[m].begin(), streams[m].end());
      streams[m].erase(std::unique(streams[m].begin(), streams[m].end()), streams[m].end());
    }
    std::sort(kept.begin(), kept.end());
    for (size_t begin = 0; begin < kept.size();) {
      size_t end = begin;
      while (end < kept.size() && std::get<0>(kept[end]) == std::get<0>(kept[begin])) ++end;
      // The stream's hosts, a stretch each.
      std::vector<int> stretches;
      for (size_t i = begin; i < end; ++i) {
        if (stretches.empty() || stretches.back() != std::get<2>(kept[i])) stretches.push_back(std::get<2>(kept[i]));
      }
      std::vector<size_t> first(members.size(), SIZE_MAX), last(members.size(), 0);
      for (size_t i = 0; i < stretches.size(); ++i) {
        first[stretches[i]] = std::min(first[stretches[i]], i);
        last[stretches[i]] = i;
      }
      for (size_t m = 0; m < members.size(); ++m) {
        if (first[m] == SIZE_MAX || first[m] == last[m]) continue;
        for (size_t i = first[m]; i <= last[m]; ++i) clone[stretches[i]] = 1;
      }
      begin = end;
    }
    for (size_t a = 0; a < members.size(); ++a) {
      for (size_t b = a + 1; b < members.size(); ++b) {
        std::vector<uint32_t> common;
        std::set_intersection(streams[a].begin(), streams[a].end(), streams[b].begin(), streams[b].end(),
                              std::back_inserter(common));
        if (common.empty() && spans[a].first < spans[b].second && spans[b].first < spans[a].second) {
          clone[a] = clone[b] = 1;
        }
      }
    }
    std::vector<std::string> named;
    for (size_t i = 0; i < members.size(); ++i) {
      if (clone[i]) named.push_back(hosts[members[i]]);
    }
    if (named.empty()) continue;
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    book->shared.emplace_back(id.first, named);
  }
}

void FinishRunBook(RunBook* book, int64_t now_usec, int64_t running_usec,
                   const std::function<int(const std::string& machine, const std::string& host,
                                           const std::string& sender, const std::vector<int>& sources,
                                           MachineTail* tail)>& find_tail,
                   const std::function<void(const Run&)>& take) {
  // In the order of machines, so that a report reads the same each time.
  std::vector<std::pair<std::string, RunBook::Machine*>> machines;
  for (auto& entry : book->machines) machines.emplace_back(entry.first, &entry.second);
  std::sort(machines.begin(), machines.end());
  // Clones are found from the entries of every machine of a machine ID:
  // those of IDs with one machine are let go as soon as their runs are.
  std::unordered_map<std::string, int> per_id;
  for (const auto& machine : machines) per_id[machine.second->id] += 1;
  std::vector<std::string> hosts;
  std::vector<Run> closed;
  for (auto& machine : machines) {
    FinishMachine(book, machine.second, now_usec, running_usec, find_tail, &closed);
    hosts.push_back(closed.empty() ? "" : closed.front().host);
    for (const Run& run : closed) take(run);
    if (per_id[machine.second->id] < 2) std::vector<RunBook::Entry>().swap(machine.second->entries);
  }
  FindClones(book, machines, hosts);
  std::sort(book->unordered.begin(), book->unordered.end());
}

std::vector<std::pair<std::string, std::vector<std::string>>> FindSharedIdentities(const RunBook& book) {
  return book.shared;
}
