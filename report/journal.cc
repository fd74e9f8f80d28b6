#include "journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <systemd/sd-journal.h>

// The MESSAGE_ID of each kind of event, as the program sends them.
static const struct {
  const char* id;
  int kind;
} kMessageIds[] = {
    {"f5bff0b45f9a4ed5ab40e276c7427dec", kStarted},
    {"4c5d7652843849b2946b5710746e7416", kRecorded},
    {"e67ab5de23d949d4974a4296caaede28", kNotRecorded},
    {"df956c95629b4867852f4d151a68a3b1", kNoDescription},
};

static int IsJournalFile(const std::string& name) {
  size_t n = name.size();
  return (n > 8 && name.compare(n - 8, 8, ".journal") == 0) ||
         (n > 9 && name.compare(n - 9, 9, ".journal~") == 0);
}

// The journal files in a folder and, `depth` levels down, in its folders.
static void ListJournalFiles(const std::string& folder, int depth, std::vector<std::string>* files,
                             std::vector<std::string>* unread) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    if (errno != ENOENT || depth == 0) unread->push_back(folder + ": " + strerror(errno));
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode) && depth > 0) {
      ListJournalFiles(path, depth - 1, files, unread);
    } else if (S_ISREG(info.st_mode) && IsJournalFile(name)) {
      files->push_back(path);
    }
  }
  closedir(dir);
  std::sort(files->begin(), files->end());
}

// Opens the files as one journal: NULL, with the error, when it cannot.
static sd_journal* OpenJournalFiles(const std::vector<std::string>& files, int* error) {
  std::vector<const char*> paths;
  for (const std::string& file : files) paths.push_back(file.c_str());
  paths.push_back(NULL);
  sd_journal* journal = NULL;
  *error = sd_journal_open_files(&journal, paths.data(), 0);
  return *error < 0 ? NULL : journal;
}

// The value of a field of the current entry, or "".
static std::string GetField(sd_journal* journal, const char* name) {
  const void* data;
  size_t length;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return "";
  size_t skip = strlen(name) + 1;
  return length < skip ? "" : std::string((const char*)data + skip, length - skip);
}

// The sentences an outcome's message adds after its own ("" when none): the
// message as the program makes it from the event's values, then the note.
static std::string FindNote(sd_journal* journal, int kind, const ReportEvent& event) {
  if (kind == kNoDescription) return "";
  std::string message = GetField(journal, "MESSAGE");
  std::string log = GetField(journal, "DOVUVIDU_LOG");
  std::string when = GetField(journal, "DOVUVIDU_TIME");
  std::string base = "Update [" + event.title + "] to " + event.version +
                     (kind == kRecorded ? " recorded in " + log + ": the installer returned "
                                        : " NOT recorded in " + log +
                                              ", which could not be opened or written: the "
                                              "installer returned ") +
                     event.status + " at " + when + ".";
  if (message.compare(0, base.size(), base) != 0 || message.size() == base.size()) return "";
  std::string note = message.substr(base.size());
  return note[0] == ' ' ? note.substr(1) : note;
}

static int ReadEntries(sd_journal* journal, int64_t since_usec,
                       const std::function<void(const ReportEvent&)>& take) {
  sd_journal_set_data_threshold(journal, 0);
  for (const auto& id : kMessageIds) {
    std::string match = std::string("MESSAGE_ID=") + id.id;
    if (sd_journal_add_match(journal, match.c_str(), 0) < 0) return 1;
  }
  int result = since_usec > 0 ? sd_journal_seek_realtime_usec(journal, (uint64_t)since_usec)
                              : sd_journal_seek_head(journal);
  if (result < 0) return 1;
  ReportEvent event;
  while ((result = sd_journal_next(journal)) > 0) {
    if (GetField(journal, "SYSLOG_IDENTIFIER") != "doVuvidu") continue;
    std::string message_id = GetField(journal, "MESSAGE_ID");
    int kind = -1;
    for (const auto& id : kMessageIds) {
      if (message_id == id.id) kind = id.kind;
    }
    uint64_t usec;
    if (kind < 0 || sd_journal_get_realtime_usec(journal, &usec) < 0) continue;
    if ((int64_t)usec < since_usec) continue;
    event.kind = kind;
    event.usec = (int64_t)usec;
    event.machine = GetField(journal, "_MACHINE_ID");
    event.host = GetField(journal, "_HOSTNAME");
    event.boot = GetField(journal, "_BOOT_ID");
    event.pid = strtol(GetField(journal, "_PID").c_str(), NULL, 10);
    event.title = GetField(journal, "DOVUVIDU_TITLE");
    event.version = GetField(journal, "DOVUVIDU_VERSION");
    event.folder = GetField(journal, "DOVUVIDU_FOLDER");
    event.status = GetField(journal, "DOVUVIDU_STATUS");
    event.note = kind == kStarted ? "" : FindNote(journal, kind, event);
    take(event);
  }
  return result < 0 ? 1 : 0;
}

int ReadJournalEvents(const JournalSources& sources, int64_t since_usec,
                      const std::function<void(const ReportEvent&)>& take,
                      std::vector<std::string>* unread) {
  // A collector keeps a file for each machine: room for every one.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<std::string> files = sources.files;
  if (!sources.directory.empty()) {
    ListJournalFiles(sources.directory, 0, &files, unread);
  } else if (sources.files.empty()) {
    ListJournalFiles("/var/log/journal", 1, &files, unread);
    ListJournalFiles("/run/log/journal", 1, &files, unread);
  }
  // Each file alone first: one that cannot be opened is named, not passed
  // over.
  std::vector<std::string> readable;
  for (const std::string& file : files) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      unread->push_back(file + ": " + strerror(errno));
      continue;
    }
    close(fd);
    int error;
    sd_journal* alone = OpenJournalFiles(std::vector<std::string>(1, file), &error);
    if (!alone) {
      unread->push_back(file + ": " + strerror(-error));
      continue;
    }
    sd_journal_close(alone);
    readable.push_back(file);
  }
  int failed = !unread->empty();
  if (readable.empty()) return failed;
  int error;
  sd_journal* journal = OpenJournalFiles(readable, &error);
  if (!journal) {
    unread->push_back("the journal files together: " + std::string(strerror(-error)));
    return 1;
  }
  if (ReadEntries(journal, since_usec, take) != 0) {
    unread->push_back("the journal could not be read to its end");
    failed = 1;
  }
  sd_journal_close(journal);
  return failed;
}
