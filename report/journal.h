// The events, read from journal files with the journal's own library.
#ifndef DOVUVIDU_REPORT_JOURNAL_H
#define DOVUVIDU_REPORT_JOURNAL_H

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runs.h"

// Where the events are: the local journal (no folder, no files), a folder
// of journal files (a collector's), or the files given.
struct JournalSources {
  std::string directory;
  std::vector<std::string> files;
  // The fleet's machines by the address each sends from, where the
  // collector names its files after the senders' addresses: a file whose
  // address is not here was sent by no machine of the fleet.
  std::map<std::string, std::string> hosts_by_address;
  // The names a fleet's host went by before, by its name there: a machine
  // renamed sends its earlier entries under its earlier name.
  std::map<std::string, std::vector<std::string>> earlier_names;
};

// The journal files to read, each by itself, each held open from the
// moment it was listed: a file the collector archives (renames) meanwhile
// is read whole all the same.
struct JournalFiles {
  std::vector<std::string> paths;
  std::vector<std::string> senders;  // the host each file is named after ("" none)
  std::vector<int> fds;
  std::vector<std::pair<uint64_t, uint64_t>> ids;  // each file's device and inode
  int by_sender = 0;                 // every file is named after the host that sent it
  int local = 0;                     // this machine's own journal
  std::map<std::string, std::vector<std::string>> earlier_names;  // as the sources give them
};

// Lists the files of the sources and opens each. Every folder that cannot
// be listed or searched, every entry that cannot be looked at or opened
// (one gone between its listing and its opening too) and a folder that
// holds no journal file is named in *unread (with why). 0 when none was.
int ListJournalFiles(const JournalSources& sources, JournalFiles* files,
                     std::vector<std::string>* unread);
// Lists the folders again and opens the journal files that were not there
// before (a file the collector began meanwhile, under a name it had before
// or a new one). The number of files added.
size_t ListNewJournalFiles(const JournalSources& sources, JournalFiles* files,
                           std::vector<std::string>* unread);
void CloseJournalFiles(JournalFiles* files);

// Hands every doVuvidu event at or after since_usec of the files from the
// `first` on to `take`, each with its file's sequence (its seqnum ID) and
// its number in it, and whether the journal vouches for it (its
// _TRANSPORT, its _UID: root's or trusted_uid's, and on a collector whose
// files are named after their senders, its _HOSTNAME against the file's
// sender and the names it went by before). Every file is read by itself:
// one that cannot be read to its end (the library leaves a file it finds
// corrupt midway without a word) is named in *unread. 0 when every file
// was read whole.
int ReadJournalEvents(const JournalFiles& files, size_t first, int64_t since_usec, long trusted_uid,
                      const std::function<void(const ReportEvent&)>& take,
                      std::vector<std::string>* unread);

// When the collector last wrote any of the files, on the reader's clock.
// 0 when found.
int FindNewestWrite(const JournalFiles& files, int64_t* usec);

// A machine's newest entry, any program's, in the files that hold its
// entries (its sender's, on a collector whose files are named after their
// senders, by its machine ID; elsewhere those its events came from,
// `sources`, indices into files.paths, by its machine ID and host name):
// its boot, its times on the machine's clocks, and when the files last
// heard from the machine on the reader's clock (their change time on a
// collector; the entry's own time elsewhere). 0 when found.
int FindMachineTail(const JournalFiles& files, const std::string& machine, const std::string& host,
                    const std::string& sender, const std::vector<int>& sources, MachineTail* tail);

#endif  // DOVUVIDU_REPORT_JOURNAL_H
