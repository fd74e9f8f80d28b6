// What a fleet's runs add up to: for each update (title and version), each
// machine's latest run of it, counted by verdict and by state; the
// inventory's machines that ran nothing; and the monitoring plugins' verdict
// on it all.
#ifndef DOVUVIDU_REPORT_SUMMARY_H
#define DOVUVIDU_REPORT_SUMMARY_H

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runs.h"

struct FleetSummary {
  // (title, version) -> machine (its ID and host name) -> its latest run
  // of that update, in the machine's own order.
  std::map<std::pair<std::string, std::string>, std::unordered_map<std::string, Run>> updates;
  std::unordered_set<std::string> hosts;  // every host name seen
  // Events that carry the program's marks but that the system does not
  // vouch for: by update, and the hosts they name.
  std::map<std::pair<std::string, std::string>, long> untrusted;
  std::map<std::string, long> untrusted_hosts;
  long forged = 0, foreign = 0;
  // The update the last run was of.
  std::unordered_map<std::string, Run>* last_update = NULL;
  std::string last_title, last_version;

  // It points into its updates: a copy would point into this.
  FleetSummary() = default;
  FleetSummary(const FleetSummary&) = delete;
  FleetSummary& operator=(const FleetSummary&) = delete;
};

void AddRunToSummary(FleetSummary* summary, const Run& run);
// Counts an event that is no run's: it is not the program's own.
void AddUntrustedEvent(FleetSummary* summary, const ReportEvent& event);

// The verdicts and states in the order they are shown, "unknown" being the
// verdict of a run with no status.
extern const char* const kVerdicts[];
extern const int kVerdictCount;
const char* DescribeRunVerdict(const Run& run);

// Does the run need someone: it failed, is to be retried, was not
// recorded, had no description, ended with no status that can be read,
// hung, went silent or was cut by a restart?
int NeedsSomeone(const Run& run);

// The inventory's host names (one a line, blank lines and #-comments
// skipped) that no run came from, in the inventory's order.
std::vector<std::string> FindMissingHosts(const FleetSummary& summary,
                                          const std::vector<std::string>& inventory);

// The monitoring plugins' status: 0 OK, 1 WARNING, 2 CRITICAL, from each
// machine's latest run of each update, the missing machines, the events
// not vouched for (CRITICAL) and the machine IDs shared by clones
// (WARNING at least).
int ClassifyFleet(const FleetSummary& summary, size_t missing, size_t shared);

#endif  // DOVUVIDU_REPORT_SUMMARY_H
