// Runs of the update step, paired from the events that the program
// publishes: a start and the outcome of the same machine, boot and process
// ID. Fed one plain event at a time, each machine's in the order it logged
// them, whatever source they come from; the same event given twice (a
// sender that sends again what it is not sure arrived) counts once. It
// hands back each run once nothing more can change it, so that memory
// grows with the machines and the open runs, not with the events.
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

// One event, as a reader of a source gives it.
struct ReportEvent {
  std::string machine;  // the machine's identity (machine ID, or computer name)
  std::string host;     // the name it is shown by
  std::string boot;     // the boot it was sent in
  long pid;
  int64_t usec;       // when, in microseconds since 1970, UTC, on the machine's clock
  int64_t mono_usec;  // when, since the boot, on the machine's clock
  int kind;
  int trust;
  std::string sender;  // the host the collector received it from ("" unknown)
  int source;          // which of the reader's sources it came from
  std::string title, version, folder, status, note;
};

// A machine's newest entry of any program, as the reader finds it.
struct MachineTail {
  std::string boot;
  int64_t usec;        // on the machine's clock
  int64_t mono_usec;   // since its boot
  int64_t heard_usec;  // when the source last heard from it, on the reader's clock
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
  long pid;
  std::string boot;
  int has_start, has_end;
  int64_t start_usec, end_usec;
  int64_t start_mono;
  // Where it comes in its machine's own order: its boot's place among the
  // machine's boots, then the time since that boot.
  int order_boot;
  int64_t order_mono;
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
// Did run a come before run b in their machine's own order (boot, then the
// time since it)? Not the wall clock, which may have been set back.
int IsEarlierRun(const Run& a, const Run& b);

// The runs in progress, and what is known of each machine's boots. A
// machine is its identity and its host name together: clones of one disk
// share a machine ID, and each is a machine of its own.
struct RunBook {
  struct Identity;
  struct OpenRun {
    int boot;  // index into the machine's boots
    Run run;
  };
  struct Machine {
    std::string id, host;
    std::vector<std::string> boots;  // in the order first seen
    std::unordered_map<long, OpenRun> open;  // by process ID
    // Every event taken, by a hash of what says which it is, to know one
    // given again however long ago it came: a run has a start and an
    // outcome, so this grows with the runs. An event later in its boot
    // than every one taken of that boot is new without looking.
    std::unordered_set<uint64_t> taken;
    std::vector<int64_t> newest_mono;  // by boot, beside boots
    std::vector<int> sources;       // the sources its events came from
    Identity* identity = NULL;      // its machine ID's, once known
    size_t identity_host = 0;       // its host's place there
  };
  std::unordered_map<std::string, Machine> machines;
  // Each machine ID's host names and the span of each one's events, on the
  // machine's clock: spans that overlap are hosts taking turns, clones.
  struct Identity {
    std::vector<std::string> hosts;
    std::vector<std::pair<int64_t, int64_t>> spans;
  };
  std::unordered_map<std::string, Identity> identities;

  // Its machines point into its identities: a copy would point into this.
  RunBook() = default;
  RunBook(const RunBook&) = delete;
  RunBook& operator=(const RunBook&) = delete;
};

// Takes the next event; every run it closes is appended to *closed.
void AddReportEvent(RunBook* book, const ReportEvent& event, std::vector<Run>* closed);
// Closes the runs still open once every event is read, by what `find_tail`
// tells of each machine's newest entry: restarted when it is of a later
// boot; hung when the machine logged on in the run's boot for running_usec
// past its start; silent when nothing has been heard from the machine for
// running_usec before now_usec; running otherwise. A machine whose tail
// cannot be found is judged by the run's start alone.
void FinishRunBook(RunBook* book, int64_t now_usec, int64_t running_usec,
                   const std::function<int(const std::string& machine, const std::string& host,
                                           const std::vector<int>& sources, MachineTail* tail)>& find_tail,
                   std::vector<Run>* closed);
// The machine IDs that hosts of other names used by turns, each with them.
std::vector<std::pair<std::string, std::vector<std::string>>> FindSharedIdentities(const RunBook& book);

#endif  // DOVUVIDU_REPORT_RUNS_H
