// The events, read from journal files with the journal's own library.
#ifndef DOVUVIDU_REPORT_JOURNAL_H
#define DOVUVIDU_REPORT_JOURNAL_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "runs.h"

// Where the events are: the local journal (no folder, no files), a folder
// of journal files (a collector's), or the files given.
struct JournalSources {
  std::string directory;
  std::vector<std::string> files;
};

// Hands every doVuvidu event at or after since_usec to `take`, oldest
// first. Every journal file of the sources is tried by itself first, as the
// library passes over one it cannot read without a word: each that cannot
// be read whole is named in *unread (with why). Returns 0 when every file
// was read, 1 otherwise.
int ReadJournalEvents(const JournalSources& sources, int64_t since_usec,
                      const std::function<void(const ReportEvent&)>& take,
                      std::vector<std::string>* unread);

#endif  // DOVUVIDU_REPORT_JOURNAL_H
