// Runs of the update step, paired from the events that the program
// publishes: a start and the outcome of the same machine and process ID.
// Fed one plain event at a time, oldest first, whatever source they come
// from; it hands back each run once nothing more can change it, so that
// memory grows with the machines and the open runs, not with the events.
#ifndef DOVUVIDU_REPORT_RUNS_H
#define DOVUVIDU_REPORT_RUNS_H

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

// What an event says of a run.
enum {
  kStarted = 0,        // the installer is about to start
  kRecorded = 1,       // the record is in the log
  kNotRecorded = 2,    // the log could not be opened or written
  kNoDescription = 3,  // version.id could not be read
};

// One event, as a reader of a source gives it.
struct ReportEvent {
  std::string machine;  // the machine's identity (machine ID, or computer name)
  std::string host;     // the name it is shown by
  std::string boot;     // the boot it was sent in
  long pid;
  int64_t usec;  // when, in microseconds since 1970, UTC
  int kind;
  std::string title, version, folder, status, note;
};

// What became of a run.
enum RunState {
  kStateRecorded,
  kStateNotRecorded,
  kStateNoDescription,
  kStateRunning,    // no outcome, started less than the hours given ago
  kStateHung,       // no outcome and no later boot, or another start came
  kStateRestarted,  // no outcome, and the machine booted again after it
};
const char* DescribeState(int state);

struct Run {
  std::string machine, host;
  long pid;
  int has_start, has_end;
  int64_t start_usec, end_usec;
  std::string title, version;
  int has_folder;
  std::string folder;
  int state;
  int has_status;
  long status;
  int has_note;
  std::string note;
};

// The verdict of an installer's status, as deployment tools class it by
// default: 0 and 1707 success, 3010 a soft reboot, 1641 a hard one, 1618 a
// retry, anything else a failure.
const char* DescribeVerdict(long status);
// When a run began, for ordering: its start, or its end where it has none.
int64_t GetRunTime(const Run& run);

// The runs in progress, and what is known of each machine's boots.
struct RunBook {
  struct OpenRun {
    int boot;  // index into the machine's boots
    Run run;
  };
  struct Machine {
    std::vector<std::string> boots;  // in the order first seen
    std::unordered_map<long, OpenRun> open;  // by process ID
  };
  std::unordered_map<std::string, Machine> machines;
};

// Takes the next event; every run it closes is appended to *closed.
void AddReportEvent(RunBook* book, const ReportEvent& event, std::vector<Run>* closed);
// Closes the runs still open once every event is read: running when their
// start is younger than running_usec before now_usec, hung otherwise.
void FinishRunBook(RunBook* book, int64_t now_usec, int64_t running_usec,
                   std::vector<Run>* closed);

#endif  // DOVUVIDU_REPORT_RUNS_H
