// The report's runs, paired from tables of plain events, as a reader of any
// source hands them over, each machine's in the order it logged them.
#include "report/runs.h"
#include "report/summary.h"
#include "report/write.h"

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const int64_t kHour = 3600LL * 1000000;
const int64_t kNow = 1000 * kHour;
// Another program's entry: no event of the report's, but the machine's
// newest entry when it comes last.
const int kLogged = 99;

// One event: machine, boot, process ID, hours before now, kind, status;
// its host name when not host-MACHINE; how many hours the machine's clock
// is behind.
struct Step {
  const char* machine;
  const char* boot;
  long pid;
  double hours_ago;
  int kind;
  const char* status;
  const char* title = "Fleet step";
  const char* host = nullptr;
  double behind = 0;
};

ReportEvent MakeEvent(const Step& step, uint64_t seq = 0) {
  ReportEvent event;
  event.stream = "s";
  event.seq = seq;
  event.machine = step.machine;
  event.host = step.host ? step.host : std::string("host-") + step.machine;
  event.boot = step.boot;
  event.pid = step.pid;
  event.usec = kNow - (int64_t)((step.hours_ago + step.behind) * kHour);
  // Every boot began 100 hours ago: only the order within one counts.
  event.mono_usec = (int64_t)((100 - step.hours_ago) * kHour);
  event.kind = step.kind;
  event.trust = kTrusted;
  event.source = 0;
  event.title = step.title;
  event.version = "3";
  event.folder = step.kind == kStarted ? "/srv/update" : "";
  event.status = step.status;
  return event;
}

int NoTail(const std::string&, const std::string&, const std::string&, const std::vector<int>&, MachineTail*) {
  return 1;
}

// What became of a run: machine, process ID, state, and its status or -1.
struct Want {
  const char* machine;
  long pid;
  int state;
  long status;
};

// The runs of the steps, and the book they were paired in. Each machine's
// newest entry is its last step, heard by the reader as it was logged.
std::vector<::Run> Pair(const std::vector<Step>& steps, RunBook* kept = nullptr) {
  RunBook local;
  RunBook& book = kept ? *kept : local;
  std::vector<::Run> runs;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind != kLogged) AddReportEvent(&book, MakeEvent(steps[i], i));
  }
  FinishRunBook(&book, kNow, 6 * kHour,
                [&](const std::string& machine, const std::string& host, const std::string&,
                    const std::vector<int>&, MachineTail* tail) {
                  for (size_t i = steps.size(); i-- > 0;) {
                    ReportEvent last = MakeEvent(steps[i]);
                    if (last.machine != machine || last.host != host) continue;
                    tail->boot = last.boot;
                    tail->usec = last.usec;
                    tail->mono_usec = last.mono_usec;
                    tail->heard_usec = kNow - (int64_t)(steps[i].hours_ago * kHour);
                    return 0;
                  }
                  return 1;
                },
                [&](const ::Run& run) { runs.push_back(run); });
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
    std::vector<Want> runs;  // machine by machine, in the order they close
  };
  const Row rows[] = {
      {"recorded", {{"m1", "A", 100, 30, kStarted, ""}, {"m1", "A", 100, 29, kRecorded, "0"}},
       {{"m1", 100, kStateRecorded, 0}}},
      {"not recorded", {{"m1", "A", 100, 30, kStarted, ""}, {"m1", "A", 100, 29, kNotRecorded, "1603"}},
       {{"m1", 100, kStateNotRecorded, 1603}}},
      {"no description", {{"m1", "A", 100, 30, kStarted, ""}, {"m1", "A", 100, 29, kNoDescription, "2"}},
       {{"m1", 100, kStateNoDescription, 2}}},
      {"running", {{"m1", "A", 100, 1, kStarted, ""}}, {{"m1", 100, kStateRunning, -1}}},
      // The machine logged on in the run's boot for longer than the hours.
      {"hung, older than the hours", {{"m1", "A", 100, 7, kStarted, ""}, {"m1", "A", 0, 0.5, kLogged, ""}},
       {{"m1", 100, kStateHung, -1}}},
      {"running, the machine logging on", {{"m1", "A", 100, 3, kStarted, ""}, {"m1", "A", 0, 0.1, kLogged, ""}},
       {{"m1", 100, kStateRunning, -1}}},
      // Nothing heard from the machine since, for longer than the hours.
      {"silent", {{"m1", "A", 100, 7, kStarted, ""}}, {{"m1", 100, kStateSilent, -1}}},
      // A clock seven hours behind makes a run of minutes no older.
      {"running, on a clock hours behind", {{"m1", "A", 100, 0.01, kStarted, "", "Fleet step", nullptr, 7}},
       {{"m1", 100, kStateRunning, -1}}},
      // Restarted: its entries of a later boot, not only the program's.
      {"restarted, the machine logging in a later boot",
       {{"m1", "A", 100, 9, kStarted, ""}, {"m1", "B", 0, 8, kLogged, ""}}, {{"m1", 100, kStateRestarted, -1}}},
      // The same start given twice (sent again after a power cut).
      {"a start given twice",
       {{"m1", "A", 100, 2, kStarted, ""}, {"m1", "A", 100, 2, kStarted, ""}, {"m1", "A", 100, 1.5, kRecorded, "0"}},
       {{"m1", 100, kStateRecorded, 0}}},
      {"an outcome given twice",
       {{"m1", "A", 100, 2, kStarted, ""}, {"m1", "A", 100, 1.5, kRecorded, "0"}, {"m1", "A", 100, 1.5, kRecorded, "0"}},
       {{"m1", 100, kStateRecorded, 0}}},
      // Clones: one machine ID, two host names, each a machine.
      {"clones",
       {{"m1", "A", 100, 3, kStarted, "", "Fleet step", "pc-a"}, {"m1", "C", 100, 2.9, kStarted, "", "Fleet step", "pc-b"},
        {"m1", "A", 100, 2.8, kRecorded, "0", "Fleet step", "pc-a"}, {"m1", "C", 100, 2.7, kRecorded, "1603", "Fleet step", "pc-b"}},
       {{"m1", 100, kStateRecorded, 0}, {"m1", 100, kStateRecorded, 1603}}},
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
       {{"m1", 100, kStateRunning, -1}, {"m2", 100, kStateRestarted, -1}, {"m2", 7, kStateRunning, -1}}},
      // Clones of one host name are told apart by their machine IDs.
      {"one process ID on two machines",
       {{"m1", "A", 100, 2, kStarted, ""}, {"m2", "C", 100, 1.9, kStarted, ""}, {"m1", "A", 100, 1.8, kRecorded, "0"},
        {"m2", "C", 100, 1.7, kRecorded, "1"}},
       {{"m1", 100, kStateRecorded, 0}, {"m2", 100, kStateRecorded, 1}}},
      {"an outcome whose start is gone", {{"m1", "A", 100, 1, kRecorded, "1641"}},
       {{"m1", 100, kStateRecorded, 1641}}},
      // Kept after the new boot's start, the old boot's outcome still came
      // before that boot in the machine's order.
      {"an outcome of the old boot after the new one's start",
       {{"m1", "A", 100, 2, kStarted, ""}, {"m1", "B", 300, 1, kStarted, ""}, {"m1", "A", 100, 0.9, kRecorded, "0"}},
       {{"m1", 100, kStateRecorded, 0}, {"m1", 300, kStateRunning, -1}}},
  };
  for (const Row& row : rows) {
    std::vector<::Run> runs = Pair(row.steps);
    EXPECT_EQ(Describe(row.runs), Describe(runs)) << row.name;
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

TEST(ReportRuns, AnEventGivenAgainIsKnownWhateverTheOrderOfBoots) {
  // A collector's file out of order: an outcome, an entry of a later boot,
  // an earlier entry of the first boot, then the outcome sent again. The
  // earlier entry is no reason to take the outcome as new.
  std::vector<::Run> runs = Pair({{"m1", "A", 100, 1.5, kRecorded, "0"},
                                  {"m1", "B", 200, 1, kStarted, ""},
                                  {"m1", "A", 300, 2, kStarted, ""},
                                  {"m1", "A", 100, 1.5, kRecorded, "0"}});
  int outcomes = 0;
  for (const ::Run& run : runs) outcomes += run.pid == 100;
  EXPECT_EQ(1, outcomes) << Describe(runs);
}

TEST(ReportRuns, EverythingSentAgainCountsOnceHoweverMuchItIs) {
  // 300 runs uploaded, the upload's place lost, and all of it sent again.
  std::vector<Step> steps;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      steps.push_back({"m1", "A", 1000 + i, 90 - i * 0.25, kStarted, ""});
      steps.push_back({"m1", "A", 1000 + i, 90 - i * 0.25 - 0.01, kRecorded, "0"});
    }
  }
  std::vector<::Run> runs = Pair(steps);
  EXPECT_EQ(300u, runs.size());
}

TEST(ReportRuns, EventsWithNoTimeSinceBootAreToldApartByTheirTime) {
  // Old events carry no boot and no time since one: two runs of process
  // ID 100 an hour apart are two runs, not one given again.
  RunBook book;
  std::vector<::Run> runs;
  const Step steps[] = {{"m1", "", 100, 3, kStarted, ""}, {"m1", "", 100, 2.9, kRecorded, "0"},
                        {"m1", "", 100, 2, kStarted, ""}, {"m1", "", 100, 1.9, kRecorded, "1603"}};
  for (const Step& step : steps) {
    ReportEvent event = MakeEvent(step);
    event.mono_usec = 0;
    AddReportEvent(&book, event);
  }
  FinishRunBook(&book, kNow, 6 * kHour, NoTail, [&](const ::Run& run) { runs.push_back(run); });
  ASSERT_EQ(2u, runs.size()) << Describe(runs);
  EXPECT_EQ(0, runs[0].status);
  EXPECT_EQ(1603, runs[1].status);
  // Two starts of process ID 100 an hour apart, one after the other: the
  // first hung, not taken for the second given again.
  RunBook again;
  runs.clear();
  const Step restarted[] = {{"m1", "", 100, 3, kStarted, ""}, {"m1", "", 100, 2, kStarted, ""},
                            {"m1", "", 100, 1.9, kRecorded, "0"}};
  for (const Step& step : restarted) {
    ReportEvent event = MakeEvent(step);
    event.mono_usec = 0;
    AddReportEvent(&again, event);
  }
  FinishRunBook(&again, kNow, 6 * kHour, NoTail, [&](const ::Run& run) { runs.push_back(run); });
  EXPECT_EQ("m1/100 hung -; m1/100 recorded 0; ", Describe(runs));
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
      {"hung", {{"m1", "A", 1, 9, kStarted, ""}, {"m1", "A", 0, 1, kLogged, ""}}, 0, 2},
      {"silent", {{"m1", "A", 1, 9, kStarted, ""}}, 0, 1},
      {"an outcome with no status", {{"m1", "A", 1, 1, kRecorded, ""}}, 0, 1},
      // The latest run is the last started, not the last to end.
      {"the last started failed, the first ended later",
       {{"m1", "A", 1, 3, kStarted, ""}, {"m1", "A", 2, 2, kStarted, ""}, {"m1", "A", 2, 1.5, kRecorded, "1603"},
        {"m1", "A", 1, 1, kRecorded, "0"}}, 0, 2},
      // The later boot's run is the latest, though the clock was set back.
      {"a clock set back after a restart",
       {{"m1", "A", 1, 5, kRecorded, "0"}, {"m1", "B", 2, 7, kRecorded, "1603"}}, 0, 2},
      // Clones: neither's failure hidden by the other's success.
      {"clones",
       {{"m1", "A", 1, 3, kRecorded, "1603", "Fleet step", "pc-a"}, {"m1", "C", 1, 2, kRecorded, "0", "Fleet step", "pc-b"}},
       0, 2},
      {"not recorded, the installer's 0", {{"m1", "A", 1, 1, kNotRecorded, "0"}}, 0, 2},
      {"no description", {{"m1", "A", 1, 1, kNoDescription, "0"}}, 0, 2},
      {"a machine missing", {{"m1", "A", 1, 1, kRecorded, "0"}}, 1, 2},
      {"a warning and a failure", {{"m1", "A", 1, 1, kRecorded, "3010"}, {"m2", "C", 1, 1, kRecorded, "5"}}, 0, 2},
  };
  for (const auto& row : rows) {
    FleetSummary summary;
    RunBook book;
    for (const ::Run& run : Pair(row.steps, &book)) AddRunToSummary(&summary, run);
    EXPECT_EQ(row.level, ClassifyFleet(summary, row.missing, FindSharedIdentities(book).size())) << row.name;
  }
}

TEST(ReportSummary, ClonesThatTakeTurnsAreSaidAndWarn) {
  RunBook book;
  FleetSummary summary;
  std::vector<Step> steps = {{"m1", "A", 1, 3, kRecorded, "0", "Fleet step", "pc-a"},
                             {"m1", "C", 1, 2, kRecorded, "0", "Fleet step", "pc-b"},
                             {"m1", "A", 2, 1, kRecorded, "0", "Fleet step", "pc-a"}};
  for (const ::Run& run : Pair(steps, &book)) AddRunToSummary(&summary, run);
  auto shared = FindSharedIdentities(book);
  ASSERT_EQ(1u, shared.size());
  EXPECT_EQ("m1", shared[0].first);
  EXPECT_EQ(std::vector<std::string>({"pc-a", "pc-b"}), shared[0].second);
  EXPECT_EQ(1, ClassifyFleet(summary, 0, shared.size()));
  // A machine renamed once is no clone.
  RunBook renamed;
  Pair({steps[0], steps[1]}, &renamed);
  EXPECT_TRUE(FindSharedIdentities(renamed).empty());
}

TEST(ReportSummary, EventsTheSystemDoesNotVouchForAreNoRunsAndCritical) {
  FleetSummary summary;
  for (const ::Run& run : Pair({{"m1", "A", 1, 2, kRecorded, "1603"}})) AddRunToSummary(&summary, run);
  ReportEvent forged = MakeEvent({"m1", "A", 1, 1, kRecorded, "0"});
  forged.trust = kForged;
  AddUntrustedEvent(&summary, forged);
  EXPECT_EQ(1, summary.forged);
  EXPECT_EQ(2, ClassifyFleet(summary, 0, 0));
  EXPECT_EQ(1u, summary.updates.begin()->second.size());
  EXPECT_EQ(1603, summary.updates.begin()->second.begin()->second.status);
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

TEST(ReportWrite, DelAndEncodedSurrogatesAreNoText) {
  EXPECT_EQ("a\\x7Fb", EscapeText("a\x7f" "b"));
  EXPECT_EQ("\\xED\\xA0\\x80\\xED\\xBF\\xBF", EscapeText("\xed\xa0\x80\xed\xbf\xbf"));
  EXPECT_EQ("\xed\x9f\xbf", EscapeText("\xed\x9f\xbf"));  // U+D7FF, the last before them
}

// What a writer puts out for one run whose title and note hold a quote, a
// comma and a control byte.
std::string WriteOne(void (*write)(FILE*, const ::Run&), const ::Run& run) {
  FILE* out = tmpfile();
  if (!out) return "(no temporary file)";
  write(out, run);
  rewind(out);
  std::string written;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, out)) > 0) written.append(chunk, got);
  fclose(out);
  return written;
}

void WriteTable(FILE* out, const ::Run& run) { WriteRunTable(out, {run}, "runs"); }

TEST(ReportWrite, EachFormQuotesAsItsReadersExpect) {
  // A quote, a comma, a control byte, a Windows path, a byte that is not
  // UTF-8 and one that is: JSON and CSV carry the same text (a path stays
  // a path), the table its escapes.
  ::Run run = Pair({{"m1", "A", 7, 2, kStarted, ""},
                    {"m1", "A", 7, 1, kRecorded, "1603", "Say \"hi\", \x01now C:\\upd\\ \xe9 \xc3\xa9\x7f"}})[0];
  std::string json = WriteOne(WriteRunJson, run);
  EXPECT_NE(std::string::npos,
            json.find("\"title\": \"Say \\\"hi\\\", \\u0001now C:\\\\upd\\\\ \\\\xE9 \xc3\xa9\\u007F\"")) << json;
  std::string csv = WriteOne(WriteRunCsv, run);
  EXPECT_NE(std::string::npos, csv.find(",\"Say \"\"hi\"\", \x01now C:\\upd\\ \\xE9 \xc3\xa9\x7f\",")) << csv;
  std::string table = WriteOne(WriteTable, run);
  EXPECT_NE(std::string::npos, table.find("[Say \"hi\", \\x01now C:\\x5Cupd\\x5C \\xE9 \xc3\xa9\\x7F] 3")) << table;
  EXPECT_EQ(std::string::npos, table.find('\x01')) << table;
}

TEST(ReportWrite, TimesInIsoUtc) {
  EXPECT_EQ("1970-01-01T00:00:00Z", FormatIsoTime(0));
  EXPECT_EQ("2026-12-13T09:05:07Z", FormatIsoTime(1797152707LL * 1000000 + 999999));
  EXPECT_EQ("2024-02-29T23:59:59Z", FormatIsoTime(1709251199LL * 1000000));
}
