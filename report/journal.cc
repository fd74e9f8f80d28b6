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

// The sentences an outcome's message adds after its own ("" when none): the
// message as the program makes it from the event's values, then the note.
static std::string FindNote(int kind, const ReportEvent& event, const std::string& message,
                            const std::string& log, const std::string& when) {
  if (kind == kNoDescription) return "";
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

// The files opened as one journal with the matches on the program's events,
// placed at the cursor given, or else at since_usec. NULL when it cannot.
static sd_journal* OpenEvents(const std::vector<std::string>& files, int64_t since_usec,
                              const std::string& cursor) {
  int error;
  sd_journal* journal = OpenJournalFiles(files, &error);
  if (!journal) return NULL;
  sd_journal_set_data_threshold(journal, 0);
  int result = 0;
  for (const auto& id : kMessageIds) {
    std::string match = std::string("MESSAGE_ID=") + id.id;
    if (result >= 0) result = sd_journal_add_match(journal, match.c_str(), 0);
  }
  if (result >= 0) {
    result = !cursor.empty()   ? sd_journal_seek_cursor(journal, cursor.c_str())
             : since_usec > 0 ? sd_journal_seek_realtime_usec(journal, (uint64_t)since_usec)
                              : sd_journal_seek_head(journal);
  }
  if (result < 0) {
    sd_journal_close(journal);
    return NULL;
  }
  return journal;
}

// How many entries are read between openings of the files: the library
// keeps what it mapped of them until they are closed, so that a long read
// would hold most of a collector's files in memory.
static const long kEntriesAMapping = 25000;

static int ReadEntries(const std::vector<std::string>& files, int64_t since_usec,
                       const std::function<void(const ReportEvent&)>& take) {
  sd_journal* journal = OpenEvents(files, since_usec, "");
  if (!journal) return 1;
  long read_here = 0;
  int result;
  ReportEvent event;
  std::string identifier, message_id, pid, message, log, when;
  // The fields taken, and where each goes.
  const struct {
    std::string name;
    std::string* to;
  } fields[] = {
      {"SYSLOG_IDENTIFIER", &identifier}, {"MESSAGE_ID", &message_id},
      {"MESSAGE", &message},              {"_PID", &pid},
      {"_MACHINE_ID", &event.machine},    {"_HOSTNAME", &event.host},
      {"_BOOT_ID", &event.boot},          {"DOVUVIDU_TITLE", &event.title},
      {"DOVUVIDU_VERSION", &event.version}, {"DOVUVIDU_FOLDER", &event.folder},
      {"DOVUVIDU_STATUS", &event.status}, {"DOVUVIDU_LOG", &log},
      {"DOVUVIDU_TIME", &when},
  };
  while ((result = sd_journal_next(journal)) > 0) {
    if (++read_here > kEntriesAMapping) {
      // Opened again where it was: what was mapped goes.
      char* cursor = NULL;
      if (sd_journal_get_cursor(journal, &cursor) < 0) {
        sd_journal_close(journal);
        return 1;
      }
      std::string at = cursor;
      free(cursor);
      sd_journal_close(journal);
      journal = OpenEvents(files, since_usec, at);
      if (!journal) return 1;
      // Back on the entry that is next to take.
      if (sd_journal_next(journal) <= 0 || sd_journal_test_cursor(journal, at.c_str()) <= 0) {
        sd_journal_close(journal);
        return 1;
      }
      read_here = 1;
    }
    // Every field of the entry in one pass: asking for each by name would
    // search the entry once a field.
    for (const auto& field : fields) field.to->clear();
    const void* data;
    size_t length;
    sd_journal_restart_data(journal);
    while (sd_journal_enumerate_data(journal, &data, &length) > 0) {
      const char* text = (const char*)data;
      const char* equals = (const char*)memchr(text, '=', length);
      if (!equals) continue;
      size_t name = equals - text;
      for (const auto& field : fields) {
        if (field.name.size() == name && memcmp(text, field.name.data(), name) == 0) {
          field.to->assign(equals + 1, length - name - 1);
          break;
        }
      }
    }
    if (identifier != "doVuvidu") continue;
    int kind = -1;
    for (const auto& id : kMessageIds) {
      if (message_id == id.id) kind = id.kind;
    }
    uint64_t usec;
    if (kind < 0 || sd_journal_get_realtime_usec(journal, &usec) < 0) continue;
    if ((int64_t)usec < since_usec) continue;
    event.kind = kind;
    event.usec = (int64_t)usec;
    event.pid = strtol(pid.c_str(), NULL, 10);
    event.note = kind == kStarted ? "" : FindNote(kind, event, message, log, when);
    take(event);
  }
  sd_journal_close(journal);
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
  if (ReadEntries(readable, since_usec, take) != 0) {
    unread->push_back("the journal files could not be read to their end");
    failed = 1;
  }
  return failed;
}
