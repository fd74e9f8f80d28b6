/*
 * Folds runs into the latest one for each update and machine, tallies the events not vouched for,
 * and derives the missing hosts and a status level. AddRunToSummary and AddUntrustedEvent build
 * the FleetSummary; FindMissingHosts and ClassifyFleet only read it, so they belong after the last
 * event. The number of missing hosts reaches ClassifyFleet through the caller.
 */
#include "summary.h"

#include <ctype.h>

const char* const kVerdicts[] = {"success", "soft reboot", "hard reboot", "retry", "failure", "unknown"};
const int kVerdictCount = 6;

static std::string LowerCase(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = (char)tolower((unsigned char)c);
  return lower;
}

void AddRunToSummary(FleetSummary* summary, const Run& run) {
  // Runs come mostly of the update before: its machines are kept at hand.
  auto* machines = summary->last_update;
  // The kept pointer stays good while updates are added, since a std::map does not move its
  // elements on insertion.
  if (!machines || run.title != summary->last_title || run.version != summary->last_version) {
    machines = &summary->updates[std::make_pair(run.title, run.version)];
    summary->last_update = machines;
    summary->last_title = run.title;
    summary->last_version = run.version;
  }
  // Static so that its buffer is reused from run to run; calls must therefore not overlap in
  // several threads. The newline keeps machine ID and host name apart in the key.
  static std::string key;
  key.assign(run.machine).append(1, '\n').append(run.host);
  auto found = machines->find(key);
  if (found == machines->end()) {
    summary->hosts.insert(run.host);
    // A run that is not earlier replaces the kept one, so of two that tie the last added stays.
    machines->emplace(key, run);
  } else if (!IsEarlierRun(run, found->second)) {
    found->second = run;
  }
}

void AddUntrustedEvent(FleetSummary* summary, const ReportEvent& event) {
  summary->untrusted[std::make_pair(event.title, event.version)] += 1;
  // Without a sender the event's own host name is all there is to count by.
  summary->untrusted_hosts[event.sender.empty() ? event.host : event.sender] += 1;
  if (event.trust == kForeign) {
    summary->foreign += 1;
  } else {
    summary->forged += 1;
  }
}

const char* DescribeRunVerdict(const Run& run) {
  return run.has_status ? DescribeVerdict(run.status) : "unknown";
}

int NeedsSomeone(const Run& run) {
  // A std::string, so that == compares the text and not the pointers.
  const std::string verdict = DescribeRunVerdict(run);
  return verdict == "failure" || verdict == "retry" || (run.has_end && !run.has_status) ||
         run.state == kStateNotRecorded || run.state == kStateNoDescription ||
         run.state == kStateHung || run.state == kStateRestarted || run.state == kStateSilent;
}

std::vector<std::string> FindMissingHosts(const FleetSummary& summary,
                                          const std::vector<std::string>& inventory) {
  std::unordered_set<std::string> seen, listed;
  for (const std::string& host : summary.hosts) seen.insert(LowerCase(host));
  std::vector<std::string> missing;
  for (const std::string& host : inventory) {
    std::string key = LowerCase(host);
    // Inserting into listed fails for a name already reported: "Web1" and "web1" give one entry,
    // in the first spelling.
    if (seen.count(key) == 0 && listed.insert(key).second) missing.push_back(host);
  }
  return missing;
}

int ClassifyFleet(const FleetSummary& summary, size_t missing, size_t shared) {
  // Missing hosts or untrusted events make it critical before any run is looked at; shared IDs
  // alone start it at warning.
  int level = missing > 0 || !summary.untrusted.empty() ? 2 : shared > 0 ? 1 : 0;
  for (const auto& update : summary.updates) {
    for (const auto& machine : update.second) {
      const Run& run = machine.second;
      const std::string verdict = DescribeRunVerdict(run);
      if (verdict == "failure" || run.state == kStateHung || run.state == kStateNotRecorded ||
          run.state == kStateNoDescription) {
        // Nothing lowers the level again: the other branch only acts while it is below 1.
        level = 2;
      } else if (level < 1 && (verdict == "soft reboot" || verdict == "hard reboot" ||
                               verdict == "retry" || run.state == kStateRestarted ||
                               run.state == kStateSilent || (run.has_end && !run.has_status))) {
        level = 1;
      }
    }
  }
  return level;
}
