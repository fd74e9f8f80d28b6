// The report's events from the journal: this machine's, a collector's
// folder, or the files given.
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "journal.h"
#include "source.h"

// Gathers the reader's options, settles which journal files they mean, and passes those files to
// the journal calls that read events, tails and write times. ParseSourceOption fills the
// EventSource one option at a time; OpenEventSource then builds the address-to-host map and lists
// the files. The reading and finding calls work from that list, so they belong after the open. The
// caller owns the EventSource from CreateEventSource to CloseEventSource.
const char kSourceUsage[] = "[--directory DIR | --file FILE...] [--trust-user NAME] [--senders FILE]";

struct EventSource {
  JournalSources sources;
  // Path of the senders file, empty when there is none. It is only read at the open, so the
  // options may come in any order.
  std::string senders;
  long trusted_uid = 0;  // the account the step runs as: root
  JournalFiles files;
};

EventSource* CreateEventSource() { return new EventSource; }

void CloseEventSource(EventSource* source) {
  CloseJournalFiles(&source->files);
  delete source;
}

// The account whose events are the program's: a name, or a number.
static int ParseUser(const char* text, long* uid) {
  // The name is tried first: an account whose name is all digits wins over the user ID of that
  // number.
  struct passwd* user = getpwnam(text);
  if (user) {
    *uid = (long)user->pw_uid;
    return 0;
  }
  size_t length = strlen(text);
  // Nine digits at most (999999999) fit a 32-bit long, so strtol cannot overflow; a sign or a
  // blank fails the digit test.
  if (length == 0 || length > 9 || strspn(text, "0123456789") != length) return 1;
  *uid = strtol(text, NULL, 10);
  return 0;
}

int ParseSourceOption(EventSource* source, const std::string& option, const char* value) {
  if (option == "--directory") {
    // One folder excludes both a second folder and single files, whichever comes first; --file may
    // be repeated.
    if (!source->sources.directory.empty() || !source->sources.files.empty()) return 2;
    source->sources.directory = value;
  } else if (option == "--file") {
    if (!source->sources.directory.empty()) return 2;
    source->sources.files.push_back(value);
  } else if (option == "--trust-user") {
    if (ParseUser(value, &source->trusted_uid) != 0) return 2;
  } else if (option == "--senders") {
    source->senders = value;
  } else {
    return 1;
  }
  return 0;
}

int OpenEventSource(EventSource* source, std::vector<std::string>* unread) {
  size_t errors = unread->size();
  std::vector<std::string> senders;
  if (!source->senders.empty() && ReadTextLines(source->senders, &senders) != 0) {
    unread->push_back(source->senders + ": cannot be read: " + strerror(errno));
  }
  // ADDRESS HOST [EARLIER-NAME...]: the host that sends from the address,
  // and the names it went by before.
  for (const std::string& line : senders) {
    std::vector<std::string> words;
    for (size_t at = line.find_first_not_of(" \t"); at != std::string::npos;
         at = line.find_first_not_of(" \t", at)) {
      size_t end = line.find_first_of(" \t", at);
      words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end;
    }
    if (words.size() < 2) {
      unread->push_back(source->senders + ": \"" + line + "\" is not an address and a host name");
      continue;
    }
    source->sources.hosts_by_address[words[0]] = words[1];
    std::vector<std::string>& earlier = source->sources.earlier_names[words[1]];
    earlier.insert(earlier.end(), words.begin() + 2, words.end());
  }
  ListJournalFiles(source->sources, &source->files, unread);
  return unread->size() == errors ? 0 : 1;
}

int ReadSourceEvents(EventSource* source, int64_t since_usec,
                     const std::function<void(const ReportEvent&)>& take, std::vector<std::string>* unread) {
  // Read, then list again: a file begun while the others were read (the
  // one being written, archived and begun anew) is read too, its entries
  // sent again counting once.
  int failed = ReadJournalEvents(source->files, 0, since_usec, source->trusted_uid, take, unread);
  for (int round = 0; round < 8; ++round) {
    size_t first = source->files.paths.size();
    if (ListNewJournalFiles(source->sources, &source->files, unread) == 0) break;
    failed |= ReadJournalEvents(source->files, first, since_usec, source->trusted_uid, take, unread);
  }
  return failed;
}

int FindSourceTail(EventSource* source, const std::string& machine, const std::string& host,
                   const std::string& sender, const std::vector<int>& sources, MachineTail* tail) {
  return FindMachineTail(source->files, machine, host, sender, sources, tail);
}

int FindSourceNewest(EventSource* source, int64_t* heard_usec) {
  if (source->sources.directory.empty()) return 1;
  return FindNewestWrite(source->files, heard_usec);
}

void DescribeSourceDoubts(EventSource* source, std::vector<std::string>* doubts) {
  if (!source->sources.directory.empty() && !source->files.by_sender && !source->files.paths.empty()) {
    doubts->push_back("The journal files are not named after their senders (one file, or senders named by "
                      "address): a machine cannot be told from another that writes in its name.");
  }
  // Files named after addresses are only as sure as the network: anything
  // on a machine that reaches the collector writes that machine's file.
  if (source->files.by_sender && !source->sources.hosts_by_address.empty()) {
    doubts->push_back("The collector names its files after the senders' addresses: an entry is its machine's "
                      "only while nothing but the machine's upload service reaches the collector's port (the "
                      "guard of the admin guide, \"Only the uploader reaches the collector\").");
  }
}

// POSIX streams do not tell text from bytes, so there is nothing to switch.
void PrepareReportOutput() {}

int IsErrorTerminal() { return isatty(STDERR_FILENO); }
