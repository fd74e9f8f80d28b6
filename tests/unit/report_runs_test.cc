// The report's runs, paired from tables of plain events, as a reader of any
// source hands them over, oldest first.
#include "report/runs.h"
#include "report/summary.h"
#include "report/write.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const int64_t kHour = 3600LL * 1000000;
const int64_t kNow = 1000 * kHour;

// One event: machine, boot, process ID, hours before now, kind, status.
struct Step {
  const char* machine;
  const char* boot;
  long pid;
  double hours_ago;
  int kind;
  const char* status;
  const char* title = "Fleet step";
};

// What became of a run: machine, process ID, state, and its status or -1.
struct Want {
  const char* machine;
  long pid;
  int state;
  long status;
};

std::vector<::Run> Pair(const std::vector<Step>& steps) {
  RunBook book;
  std::vector<::Run> runs;
  for (const Step& step : steps) {
    ReportEvent event;
    event.machine = step.machine;
    event.host = std::string("host-") + step.machine;
    event.boot = step.boot;
    event.pid = step.pid;
    event.usec = kNow - (int64_t)(step.hours_ago * kHour);
    event.kind = step.kind;
    event.title = step.title;
    event.version = "3";
    event.folder = step.kind == kStarted ? "/srv/update" : "";
    event.status = step.status;
    AddReportEvent(&book, event, &runs);
  }
  FinishRunBook(&book, kNow, 6 * kHour, &runs);
  return runs;
}

std::string Describe(const std::vector<::Run>& runs) {
  std::string text;
  for (const ::Run& run : runs) {
    text += run.machine + "/" + std::to_string(run.pid) + " " + DescribeState(run.state) + " " +
            (run.has_status ? std::to_string(run.status) : "-") + "; ";
  }
  return text;
}

std::string Describe(const std::vector<Want>& wants) {
  std::string text;
  for (const Want& want : wants) {
    text += std::string(want.machine) + "/" + std::to_string(want.pid) + " " +
            DescribeState(want.state) + " " + (want.status >= 0 ? std::to_string(want.status) : "-") + "; ";
  }
  return text;
}

}  // namespace

TEST(ReportRuns, EachSequenceGivesItsRunsTheirStates) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<Want> runs;  // in the order they close
  };
  const Row rows[] = {
      {"recorded", {{"m1", "A", 100, 30, kStarted, ""}, {"m1", "A", 100, 29, kRecorded, "0"}},
       {{"m1", 100, kStateRecorded, 0}}},
      {"not recorded", {{"m1", "A", 100, 30, kStarted, ""}, {"m1", "A", 100, 29, kNotRecorded, "1603"}},
       {{"m1", 100, kStateNotRecorded, 1603}}},
      {"no description", {{"m1", "A", 100, 30, kStarted, ""}, {"m1", "A", 100, 29, kNoDescription, "2"}},
       {{"m1", 100, kStateNoDescription, 2}}},
      {"running", {{"m1", "A", 100, 1, kStarted, ""}}, {{"m1", 100, kStateRunning, -1}}},
      {"hung, older than the hours", {{"m1", "A", 100, 7, kStarted, ""}}, {{"m1", 100, kStateHung, -1}}},
      // Whatever its age: another start of its process ID in the same boot.
      {"hung, its process ID started again",
       {{"m1", "A", 100, 2, kStarted, ""}, {"m1", "A", 100, 1, kStarted, ""}, {"m1", "A", 100, 0.5, kRecorded, "0"}},
       {{"m1", 100, kStateHung, -1}, {"m1", 100, kStateRecorded, 0}}},
      // A later boot of the machine, whatever its age and process ID.
      {"restarted",
       {{"m1", "A", 100, 2, kStarted, ""}, {"m1", "B", 200, 1, kStarted, ""}, {"m1", "B", 200, 0.9, kRecorded, "3010"}},
       {{"m1", 100, kStateRestarted, -1}, {"m1", 200, kStateRecorded, 3010}}},
      {"restarted, the process ID used again in the new boot",
       {{"m1", "A", 100, 2, kStarted, ""}, {"m1", "B", 100, 1, kStarted, ""}, {"m1", "B", 100, 0.9, kRecorded, "0"}},
       {{"m1", 100, kStateRestarted, -1}, {"m1", 100, kStateRecorded, 0}}},
      // Another machine's boot cuts nothing.
      {"two machines, one boots again",
       {{"m1", "A", 100, 2, kStarted, ""}, {"m2", "C", 100, 1.5, kStarted, ""}, {"m2", "D", 7, 1, kStarted, ""}},
       {{"m2", 100, kStateRestarted, -1}, {"m1", 100, kStateRunning, -1}, {"m2", 7, kStateRunning, -1}}},
      // Clones of one host name are told apart by their machine IDs.
      {"one process ID on two machines",
       {{"m1", "A", 100, 2, kStarted, ""}, {"m2", "C", 100, 1.9, kStarted, ""}, {"m1", "A", 100, 1.8, kRecorded, "0"},
        {"m2", "C", 100, 1.7, kRecorded, "1"}},
       {{"m1", 100, kStateRecorded, 0}, {"m2", 100, kStateRecorded, 1}}},
      {"an outcome whose start is gone", {{"m1", "A", 100, 1, kRecorded, "1641"}},
       {{"m1", 100, kStateRecorded, 1641}}},
      {"an outcome of the old boot after the new one's start",
       {{"m1", "A", 100, 2, kStarted, ""}, {"m1", "B", 300, 1, kStarted, ""}, {"m1", "A", 100, 0.9, kRecorded, "0"}},
       {{"m1", 100, kStateRestarted, -1}, {"m1", 100, kStateRecorded, 0}, {"m1", 300, kStateRunning, -1}}},
  };
  for (const Row& row : rows) {
    std::vector<::Run> runs = Pair(row.steps);
    EXPECT_EQ(Describe(row.runs), Describe(runs)) << row.name;
    for (const ::Run& run : runs) EXPECT_EQ("host-" + run.machine, run.host) << row.name;
  }
}

TEST(ReportRuns, AnOutcomeWithoutItsStartHasNoStartNorFolder) {
  std::vector<::Run> runs = Pair({{"m1", "A", 100, 1, kRecorded, "0"}});
  ASSERT_EQ(1u, runs.size());
  EXPECT_FALSE(runs[0].has_start);
  EXPECT_FALSE(runs[0].has_folder);
  EXPECT_TRUE(runs[0].has_end);
  runs = Pair({{"m1", "A", 100, 2, kStarted, ""}, {"m1", "A", 100, 1, kRecorded, "0"}});
  ASSERT_EQ(1u, runs.size());
  EXPECT_TRUE(runs[0].has_start && runs[0].has_folder && runs[0].has_end);
  EXPECT_EQ("/srv/update", runs[0].folder);
  EXPECT_EQ(kHour, runs[0].end_usec - runs[0].start_usec);
}

TEST(ReportRuns, VerdictsAsDeploymentToolsClassStatuses) {
  const struct {
    long status;
    const char* verdict;
  } rows[] = {{0, "success"}, {1707, "success"}, {3010, "soft reboot"}, {1641, "hard reboot"},
              {1618, "retry"}, {1, "failure"}, {1603, "failure"}, {-1073741819, "failure"}, {194, "failure"}};
  for (const auto& row : rows) EXPECT_STREQ(row.verdict, DescribeVerdict(row.status)) << row.status;
}

// Each machine's latest run of each update counts; the check's level
// follows the worst of them and the missing machines.
TEST(ReportSummary, TheLatestRunOfEachMachineDecidesTheCheck) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    size_t missing;
    int level;
  } rows[] = {
      {"success", {{"m1", "A", 1, 2, kStarted, ""}, {"m1", "A", 1, 1.9, kRecorded, "0"}}, 0, 0},
      {"running", {{"m1", "A", 1, 1, kStarted, ""}}, 0, 0},
      {"a failure, then a success", {{"m1", "A", 1, 3, kRecorded, "1603"}, {"m1", "A", 2, 2, kRecorded, "0"}}, 0, 0},
      {"a success, then a failure", {{"m1", "A", 1, 3, kRecorded, "0"}, {"m1", "A", 2, 2, kRecorded, "1603"}}, 0, 2},
      {"soft reboot", {{"m1", "A", 1, 1, kRecorded, "3010"}}, 0, 1},
      {"hard reboot", {{"m1", "A", 1, 1, kRecorded, "1641"}}, 0, 1},
      {"retry", {{"m1", "A", 1, 1, kRecorded, "1618"}}, 0, 1},
      // The later boot's run is another update's.
      {"restarted", {{"m1", "A", 1, 2, kStarted, ""}, {"m1", "B", 2, 1, kRecorded, "0", "Other"}}, 0, 1},
      {"restarted, then run again", {{"m1", "A", 1, 2, kStarted, ""}, {"m1", "B", 2, 1, kRecorded, "0"}}, 0, 0},
      {"hung", {{"m1", "A", 1, 9, kStarted, ""}}, 0, 2},
      {"not recorded, the installer's 0", {{"m1", "A", 1, 1, kNotRecorded, "0"}}, 0, 2},
      {"no description", {{"m1", "A", 1, 1, kNoDescription, "0"}}, 0, 2},
      {"a machine missing", {{"m1", "A", 1, 1, kRecorded, "0"}}, 1, 2},
      {"a warning and a failure", {{"m1", "A", 1, 1, kRecorded, "3010"}, {"m2", "C", 1, 1, kRecorded, "5"}}, 0, 2},
  };
  for (const auto& row : rows) {
    FleetSummary summary;
    for (const ::Run& run : Pair(row.steps)) AddRunToSummary(&summary, run);
    EXPECT_EQ(row.level, ClassifyFleet(summary, row.missing)) << row.name;
  }
}

TEST(ReportSummary, InventoryMachinesWithNoRunInAnyLetterCase) {
  FleetSummary summary;
  for (const ::Run& run : Pair({{"m1", "A", 1, 1, kRecorded, "0"}})) AddRunToSummary(&summary, run);
  std::vector<std::string> missing = FindMissingHosts(summary, {"HOST-m1", "host-m2", "Host-M2"});
  EXPECT_EQ(std::vector<std::string>({"host-m2"}), missing);
}

TEST(ReportWrite, TextAsTheProgramWritesItToSyslog) {
  EXPECT_EQ("Mise \xc3\xa0 jour", EscapeText("Mise \xc3\xa0 jour"));
  EXPECT_EQ("Caf\\xE9 \\x01a\\x5Cb", EscapeText("Caf\xe9 \x01" "a\\b"));
  // A sequence cut short at the end of the text is not UTF-8.
  EXPECT_EQ("a\\xE2\\x82", EscapeText("a\xe2\x82"));
  EXPECT_EQ(std::string("a\\x00b"), EscapeText(std::string("a\0b", 3)));
}

TEST(ReportWrite, TimesInIsoUtc) {
  EXPECT_EQ("1970-01-01T00:00:00Z", FormatIsoTime(0));
  EXPECT_EQ("2026-12-13T09:05:07Z", FormatIsoTime(1797152707LL * 1000000 + 999999));
  EXPECT_EQ("2024-02-29T23:59:59Z", FormatIsoTime(1709251199LL * 1000000));
}
