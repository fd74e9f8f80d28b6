// Runs of the update step, paired from the events that the program
// publishes: a start and the outcome of the same machine, boot and process
// ID. Fed one plain event at a time, in whatever order the source was read,
// whatever source they come from; the same event given twice (a sender that
// sends again what it is not sure arrived) counts once. Once every event is
// read, each machine's are put in the machine's own order and paired.
#ifndef DOVUVIDU_REPORT_RUNS_H
#define DOVUVIDU_REPORT_RUNS_H

#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// What an event says of a run.
enum {
  kStarted = 0,        // the installer is about to start
  kRecorded = 1,       // the record is in the log
  kNotRecorded = 2,    // the log could not be opened or written
  kNoDescription = 3,  // version.id could not be read
};

// Whether the system vouches for an event: only the program, as the
// account the step runs as, through the system's own channel, and on a
// collector from the machine's own sender.
enum {
  kTrusted = 0,
  kForged = 1,   // another account or channel wrote it
  kForeign = 2,  // it came through another machine's sender
};

// One event, as a reader of a source gives it, with its place in the order
// it was kept in. The reader decides nothing of boots, order or states: the
// run book does, the same for every source.
struct ReportEvent {
  std::string machine;  // the machine's identity (machine ID, or computer name)
  std::string host;     // the name it is shown by
  std::string boot;     // the boot's name, where the system names each boot ("" none)
  // Where a boot has no name: when it began, as the program reckons it (now
  // less the time since boot, to the second, so that a clock set between
  // two events moves it). 0 when the event says neither.
  int64_t boot_usec = 0;
  long pid = 0;
  int64_t usec = 0;       // when, in microseconds since 1970, UTC, on the machine's clock
  int64_t mono_usec = 0;  // when, since the boot, on the machine's clock (0 unknown)
  // Where it was kept: a sequence of entries written one after the other
  // (a collector's file and the files archived from it; a machine's own
  // log), and its number in it, which grows with each entry.
  std::string stream;
  uint64_t seq = 0;
  int kind = 0;
  int trust = 0;
  std::string sender;  // the host the collector received it from ("" unknown)
  int source = 0;      // which of the reader's sources it came from
  std::string title, version, folder, status, note;
};

// A machine's newest entry of any program, as the reader finds it.
struct MachineTail {
  std::string boot;       // its boot's name, or
  int64_t boot_usec = 0;  // when its boot began, where boots have no name
  int64_t usec = 0;       // on the machine's clock
  int64_t mono_usec = 0;  // since its boot
  int64_t heard_usec = 0; // when the source last heard from it, on the reader's clock
};

// What became of a run.
enum RunState {
  kStateRecorded,
  kStateNotRecorded,
  kStateNoDescription,
  kStateRunning,    // no outcome, and the machine has logged less than the hours given since
  kStateHung,       // no outcome while the machine logged on for the hours given, or another start came
  kStateRestarted,  // no outcome, and the machine booted again after it
  kStateSilent,     // no outcome, and nothing heard from the machine for the hours given
};
const int kStateCount = 7;
const char* DescribeState(int state);

struct Run {
  std::string machine, host;
  std::vector<std::string> earlier_hosts;  // the names it went by before, oldest first
  long pid;
  int has_start, has_end;
  int64_t start_usec, end_usec;
  int64_t start_mono;
  // Where it comes in its machine's own order: the place of its first
  // event among the machine's, not the wall clock, which may have been set.
  int64_t order;
  std::string title, version;
  int has_folder;
  std::string folder;
  int state;
  int has_status;
  int64_t status;
  int has_note;
  std::string note;
};

// The verdict of an installer's status, as deployment tools class it by
// default: 0 and 1707 success, 3010 a soft reboot, 1641 a hard one, 1618 a
// retry, anything else a failure.
const char* DescribeVerdict(int64_t status);
// When a run began, for ordering: its start, or its end where it has none.
int64_t GetRunTime(const Run& run);
// Did run a come before run b in their machine's own order?
int IsEarlierRun(const Run& a, const Run& b);

// Every event taken, by machine, until all are read: only then is each
// machine's own order known, whatever order its events were read in (files
// listed, named or given in any order, a machine's entries split across
// them, sent again). A machine is its identity as its sender knows it: its
// machine ID within one sender's files (a machine renamed there is one
// machine, shown by its newest name), and elsewhere its machine ID and host
// name together, in any letter case (clones of one disk share a machine ID,
// and each is a machine of its own). Memory grows with the events taken,
// two a run: an event given again is kept once (at most twice for a while).
struct RunBook {
  // An event as kept: its text by number in `texts`.
  struct Entry {
    int64_t usec, mono_usec, boot_usec;
    uint64_t seq;
    long pid;
    uint32_t boot, stream, host, title, version, folder, status, note;
    int kind;
  };
  struct Machine {
    std::string id;
    std::string sender;  // its sender's name, where its files are named after it
    // Its events; one given again is let go when they are next gathered,
    // whenever they have grown to twice what they were after the last time.
    std::vector<Entry> entries;
    size_t gather_at = 4096;
    // Each named boot's first entry in each stream, every copy counted:
    // by (boot, stream).
    std::unordered_map<uint64_t, uint64_t> first_seq;
    uint64_t last_where = UINT64_MAX, last_seq = 0;  // the boot and stream of the event before, and its number
    uint32_t last_host = UINT32_MAX, last_boot = UINT32_MAX;  // the texts of its last event
    std::string last_host_text, last_boot_text;
    std::vector<int> sources;  // the sources its events came from
  };
  std::unordered_map<std::string, Machine> machines;
  // Machines lately seen, and what named them, by a few bytes of their
  // identity.
  struct Seen {
    Machine* machine = NULL;
    std::string sender, host;
  };
  std::vector<Seen> seen = std::vector<Seen>(4096);
  std::vector<std::string> texts;
  std::unordered_map<std::string, uint32_t> text_ids;
  // Each field's last two texts and their numbers: a machine's events
  // mostly say what one of the two before said.
  std::string last_text[16];
  uint32_t last_id[16] = {};
  int has_last[16] = {};
  // What the finish found: machine IDs used by hosts taking turns (clones),
  // each with its hosts; and the machines whose boots' order nothing told,
  // taken by their clocks.
  std::vector<std::pair<std::string, std::vector<std::string>>> shared;
  std::vector<std::string> unordered;

  RunBook() = default;
  RunBook(const RunBook&) = delete;
  RunBook& operator=(const RunBook&) = delete;
};

// Keeps the next event vouched for.
void AddReportEvent(RunBook* book, const ReportEvent& event);
// Puts each machine's events in the machine's own order and pairs them into
// runs, handed to `take` machine by machine (each machine's events let go
// once its runs are). Boots are ordered by where
// their entries were kept (a boot whose first entry comes before another's
// in one stream began before it), and within a named boot by the time since
// it; boots without names are told apart in the stream's order by the time
// each event reckons for its boot. Runs still open are closed by what
// `find_tail` tells of the machine's newest entry (else its newest event):
// restarted when it is of a later boot; hung when the machine logged on in
// the run's boot for running_usec past its start; silent when nothing has
// been heard from the machine for running_usec before now_usec; running
// otherwise.
void FinishRunBook(RunBook* book, int64_t now_usec, int64_t running_usec,
                   const std::function<int(const std::string& machine, const std::string& host,
                                           const std::string& sender, const std::vector<int>& sources,
                                           MachineTail* tail)>& find_tail,
                   const std::function<void(const Run&)>& take);
// The machine IDs that hosts of other names used by turns, each with them
// (once the book is finished).
std::vector<std::pair<std::string, std::vector<std::string>>> FindSharedIdentities(const RunBook& book);

#endif  // DOVUVIDU_REPORT_RUNS_H
