#include "journal.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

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

static int EndsWith(const std::string& text, const char* end) {
  size_t n = strlen(end);
  return text.size() > n && text.compare(text.size() - n, n, end) == 0;
}

static int IsJournalFile(const std::string& name) {
  return EndsWith(name, ".journal") || EndsWith(name, ".journal~");
}

// The host a collector's file is named after: systemd-journal-remote's
// --split-mode=host writes remote-NAME.journal, and archives it as
// remote-NAME@....journal. "" for any other name. A name that is an
// address names the host it stands for in `hosts_by_address`, and where
// none is given, no host; an address that is not there names a sender no
// host name can match.
static std::string GetSender(const std::string& path,
                             const std::map<std::string, std::string>& hosts_by_address) {
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.compare(0, 7, "remote-") != 0) return "";
  size_t end = name.find('@');
  if (end == std::string::npos) end = name.size() - (EndsWith(name, "~") ? 9 : 8);
  std::string host = name.substr(7, end - 7);
  unsigned char address[16];
  if (host.empty()) return "";
  if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1) {
    if (hosts_by_address.empty()) return "";
    auto known = hosts_by_address.find(host);
    return known != hosts_by_address.end() ? known->second : "[" + host + "]";
  }
  return host;
}

// The journal files in a folder and, `depth` levels down, in its folders.
static void ListFolder(const std::string& folder, int depth, int required,
                       std::vector<std::string>* found, std::vector<std::string>* unread) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    if (errno != ENOENT || required) unread->push_back(folder + ": cannot be listed: " + strerror(errno));
    return;
  }
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      // Listed, but not searched: nothing in it can be read. A journal
      // file gone since it was listed is named where it is opened.
      if (errno != ENOENT) {
        unread->push_back(path + ": cannot be looked at: " + strerror(errno));
      } else if (IsJournalFile(name)) {
        found->push_back(path);
      }
      continue;
    }
    if (S_ISDIR(info.st_mode) && depth > 0) {
      ListFolder(path, depth - 1, 0, found, unread);
    } else if (S_ISREG(info.st_mode) && IsJournalFile(name)) {
      found->push_back(path);
    }
    errno = 0;
  }
  if (errno != 0) unread->push_back(folder + ": cannot be listed to its end: " + strerror(errno));
  closedir(dir);
}

// Where a file comes in its sender's group: archived files, named with
// '@', by name (their head's sequence number and time, as the writer
// archived them), then the one being written.
static std::string GetOrderKey(const std::string& path, const std::string& sender) {
  std::string name = path.substr(path.rfind('/') + 1);
  std::string folder = path.substr(0, path.rfind('/'));
  size_t at = name.find('@');
  std::string group = sender.empty() ? folder + "/" + name.substr(0, at == std::string::npos ? name.find('.') : at)
                                     : "remote-" + sender;
  return group + (at == std::string::npos ? "\x02" : "\x01" + name.substr(at));
}

// Opens a file as it is listed and adds it, unless it is one held already
// (given twice, or listed again). 1 when added.
static int OpenJournalFile(const std::string& path, const std::string& sender, JournalFiles* files,
                           std::vector<std::string>* unread) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    int error = errno;
    if (fd >= 0) close(fd);
    unread->push_back(path + (error == ENOENT ? ": was gone before it could be read (moved or removed since it "
                                                "was listed)"
                                              : std::string(": cannot be opened: ") + strerror(error)));
    return 0;
  }
  std::pair<uint64_t, uint64_t> id((uint64_t)info.st_dev, (uint64_t)info.st_ino);
  if (std::find(files->ids.begin(), files->ids.end(), id) != files->ids.end()) {
    close(fd);
    return 0;
  }
  files->paths.push_back(path);
  files->senders.push_back(sender);
  files->fds.push_back(fd);
  files->ids.push_back(id);
  return 1;
}

// The journal files of the sources' folders, or the files given.
static void FindJournalFiles(const JournalSources& sources, int local, std::vector<std::string>* found,
                             std::vector<std::string>* unread) {
  if (!sources.directory.empty()) {
    ListFolder(sources.directory, 0, 1, found, unread);
  } else if (local) {
    ListFolder("/var/log/journal", 1, 0, found, unread);
    ListFolder("/run/log/journal", 1, 0, found, unread);
  }
}

int ListJournalFiles(const JournalSources& sources, JournalFiles* files,
                     std::vector<std::string>* unread) {
  size_t errors = unread->size();
  // A collector keeps a file for each machine, each held open: room for
  // every one.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  files->local = sources.directory.empty() && sources.files.empty();
  files->earlier_names = sources.earlier_names;
  std::vector<std::string> found = sources.files;
  FindJournalFiles(sources, files->local, &found, unread);
  if (!sources.directory.empty() && found.empty() && unread->size() == errors) {
    unread->push_back(sources.directory + ": holds no journal file");
  }
  // (order key, path, sender)
  std::vector<std::tuple<std::string, std::string, std::string>> ordered;
  files->by_sender = !found.empty() && !files->local;
  for (const std::string& path : found) {
    std::string sender = GetSender(path, sources.hosts_by_address);
    if (sender.empty()) files->by_sender = 0;
    ordered.emplace_back(GetOrderKey(path, sender), path, sender);
  }
  std::sort(ordered.begin(), ordered.end());
  for (const auto& entry : ordered) {
    OpenJournalFile(std::get<1>(entry), files->by_sender ? std::get<2>(entry) : "", files, unread);
  }
  return unread->size() == errors ? 0 : 1;
}

size_t ListNewJournalFiles(const JournalSources& sources, JournalFiles* files,
                           std::vector<std::string>* unread) {
  if (sources.directory.empty() && !files->local) return 0;
  std::vector<std::string> found, ignored;
  FindJournalFiles(sources, files->local, &found, &ignored);
  std::sort(found.begin(), found.end());
  size_t added = 0;
  for (const std::string& path : found) {
    struct stat info;
    // Gone again, or one held already: nothing new.
    if (stat(path.c_str(), &info) != 0) continue;
    std::pair<uint64_t, uint64_t> id((uint64_t)info.st_dev, (uint64_t)info.st_ino);
    if (std::find(files->ids.begin(), files->ids.end(), id) != files->ids.end()) continue;
    std::string sender = files->by_sender ? GetSender(path, sources.hosts_by_address) : "";
    if (files->by_sender && sender.empty()) {
      unread->push_back(path + ": came while the folder was read, named after no sender as the others are");
      continue;
    }
    added += OpenJournalFile(path, sender, files, unread);
  }
  return added;
}

void CloseJournalFiles(JournalFiles* files) {
  for (int fd : files->fds) close(fd);
  files->fds.clear();
}

// The sentences an outcome's message adds after its own ("" when none): the
// message as the program makes it from the event's values, then the note.
static std::string FindNote(int kind, const ReportEvent& event, const std::string& message,
                            const std::string& log, const std::string& when) {
  if (kind == kNoDescription) return "";
  static const char kUpdate[] = "Update [", kTo[] = "] to ", kAt[] = " at ", kEnd[] = ".";
  static const char kRecordedIn[] = " recorded in ", kRecordedReturned[] = ": the installer returned ";
  static const char kNotRecordedIn[] = " NOT recorded in ",
                    kNotRecordedReturned[] = ", which could not be opened or written: the installer returned ";
  const char* in = kind == kRecorded ? kRecordedIn : kNotRecordedIn;
  const char* returned = kind == kRecorded ? kRecordedReturned : kNotRecordedReturned;
  // No sentence beyond the program's own: known by its length, without
  // making the text.
  const size_t own = strlen(kUpdate) + event.title.size() + strlen(kTo) + event.version.size() + strlen(in) +
                     log.size() + strlen(returned) + event.status.size() + strlen(kAt) + when.size() + strlen(kEnd);
  if (message.size() <= own) return "";
  std::string base = kUpdate + event.title + kTo + event.version + in + log + returned + event.status + kAt +
                     when + kEnd;
  if (message.compare(0, base.size(), base) != 0) return "";
  std::string note = message.substr(base.size());
  return note[0] == ' ' ? note.substr(1) : note;
}

// Does a host name match the one a file is named after? As host names
// compare: without letter case, a fully qualified name by its first label.
static int IsSameHost(const std::string& host, const std::string& sender) {
  std::string a = host.substr(0, host.find('.')), b = sender.substr(0, sender.find('.'));
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Is the host the file's sender, by its name or one it went by before?
static int IsSendersName(const JournalFiles& files, const std::string& host, const std::string& sender) {
  if (IsSameHost(host, sender)) return 1;
  auto earlier = files.earlier_names.find(sender);
  if (earlier == files.earlier_names.end()) return 0;
  for (const std::string& name : earlier->second) {
    if (IsSameHost(host, name)) return 1;
  }
  return 0;
}

// The entry's sequence and its number in it, from its cursor
// (s=SEQNUM_ID;i=SEQNUM;...). 0 when read.
static int ReadSequence(sd_journal* journal, std::string* stream, uint64_t* seq) {
  char* cursor = NULL;
  if (sd_journal_get_cursor(journal, &cursor) < 0) return 1;
  const char* id = strstr(cursor, "s=");
  const char* number = strstr(cursor, ";i=");
  int read = 1;
  if (id == cursor && number) {
    stream->assign(id + 2, number - id - 2);
    *seq = strtoull(number + 3, NULL, 16);
    read = 0;
  }
  free(cursor);
  return read;
}

// Is the journal still reading the file? The library drops a file it finds
// corrupt midway, and then ends as if it had reached the end: a file that
// held an entry and holds none any more was dropped.
static int HoldsAnEntry(sd_journal* journal) {
  sd_journal_flush_matches(journal);
  return sd_journal_seek_tail(journal) >= 0 && sd_journal_previous(journal) > 0;
}

static int AddEventMatches(sd_journal* journal) {
  int result = 0;
  for (const auto& id : kMessageIds) {
    std::string match = std::string("MESSAGE_ID=") + id.id;
    if (result >= 0) result = sd_journal_add_match(journal, match.c_str(), 0);
  }
  if (result >= 0) result = sd_journal_seek_head(journal);
  return result;
}

// Opens held files with the journal's library, through copies of their
// descriptors: some versions of the library close the descriptors they are
// given, some do not. <0 as the library says why.
static int OpenHeldFiles(const std::vector<int>& fds, sd_journal** journal, std::vector<int>* copies) {
  copies->clear();
  for (int fd : fds) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
      int error = errno;
      for (int made : *copies) close(made);
      copies->clear();
      return -error;
    }
    copies->push_back(copy);
  }
  int error = sd_journal_open_files_fd(journal, copies->data(), (unsigned)copies->size(), 0);
  if (error < 0) {
    for (int copy : *copies) close(copy);
    copies->clear();
  }
  return error;
}

static void CloseHeldFiles(sd_journal* journal, std::vector<int>* copies) {
  sd_journal_close(journal);
  for (int copy : *copies) {
    if (fcntl(copy, F_GETFD) >= 0) close(copy);
  }
  copies->clear();
}

// Reads one file's events. 0 when read to its end; otherwise why not.
static std::string ReadFileEvents(const JournalFiles& files, size_t index, int64_t since_usec, long trusted_uid,
                                  const std::function<void(const ReportEvent&)>& take) {
  const std::string& sender = files.senders[index];
  sd_journal* journal = NULL;
  std::vector<int> copies;
  int error = OpenHeldFiles({files.fds[index]}, &journal, &copies);
  if (error < 0) return strerror(-error);
  sd_journal_set_data_threshold(journal, 0);
  int held = HoldsAnEntry(journal);
  if ((error = AddEventMatches(journal)) < 0) {
    CloseHeldFiles(journal, &copies);
    return strerror(-error);
  }
  ReportEvent event;
  std::string identifier, message_id, pid, message, log, when, uid, transport;
  // The fields taken, and where each goes.
  const struct {
    std::string name;
    std::string* to;
  } fields[] = {
      {"SYSLOG_IDENTIFIER", &identifier}, {"MESSAGE_ID", &message_id},
      {"MESSAGE", &message},              {"_PID", &pid},
      {"_UID", &uid},                     {"_TRANSPORT", &transport},
      {"_MACHINE_ID", &event.machine},    {"_HOSTNAME", &event.host},
      {"_BOOT_ID", &event.boot},          {"DOVUVIDU_TITLE", &event.title},
      {"DOVUVIDU_VERSION", &event.version}, {"DOVUVIDU_FOLDER", &event.folder},
      {"DOVUVIDU_STATUS", &event.status}, {"DOVUVIDU_LOG", &log},
      {"DOVUVIDU_TIME", &when},
  };
  // The fields by the length of their names, so that each of the entry's
  // is held against one or two.
  const size_t kLongestName = 18;
  std::vector<int> by_length[kLongestName];
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) by_length[fields[i].name.size()].push_back((int)i);
  const std::string trusted = std::to_string(trusted_uid);
  int result;
  int sequence_read = 0;
  uint64_t head = 0, entries = 0;
  event.stream.clear();
  for (; (result = sd_journal_next(journal)) > 0; ++entries) {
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
      if (name >= kLongestName) continue;
      for (int i : by_length[name]) {
        if (text[name - 1] == fields[i].name[name - 1] && memcmp(text, fields[i].name.data(), name) == 0) {
          fields[i].to->assign(equals + 1, length - name - 1);
          break;
        }
      }
    }
    if (identifier != "doVuvidu") continue;
    int kind = -1;
    if (message_id.size() == 32) {
      for (const auto& id : kMessageIds) {
        if (memcmp(message_id.data(), id.id, 32) == 0) {
          kind = id.kind;
          break;
        }
      }
    }
    uint64_t usec, mono;
    sd_id128_t boot;
    if (kind < 0 || sd_journal_get_realtime_usec(journal, &usec) < 0) continue;
    if ((int64_t)usec < since_usec) continue;
    event.mono_usec = sd_journal_get_monotonic_usec(journal, &mono, &boot) >= 0 ? (int64_t)mono : 0;
    // The file's sequence and the number of its first entry read, from its
    // cursor; each entry after it, that number and how many entries came
    // between. That keeps every entry's order against any other of the
    // sequence, in this file or another (an entry's real number is no
    // smaller, and no file's entries overlap another's), without a cursor
    // an entry.
    if (!sequence_read) {
      sequence_read = 1;
      if (ReadSequence(journal, &event.stream, &head) != 0) {
        event.stream.clear();
        head = 0;
      }
      head -= entries;
    }
    event.seq = head + entries;
    event.kind = kind;
    event.usec = (int64_t)usec;
    event.pid = strtol(pid.c_str(), NULL, 10);
    event.note = kind == kStarted ? "" : FindNote(kind, event, message, log, when);
    event.sender = sender;
    event.source = (int)index;
    event.trust = transport != "journal" || (uid != "0" && uid != trusted) ? kForged
                  : !sender.empty() && !IsSendersName(files, event.host, sender) ? kForeign
                                                                                 : kTrusted;
    take(event);
  }
  std::string why;
  if (result < 0) {
    why = std::string("could not be read to its end: ") + strerror(-result);
  } else if (held && !HoldsAnEntry(journal)) {
    why = "could not be read to its end: the journal's library found it corrupt";
  }
  CloseHeldFiles(journal, &copies);
  return why;
}

int ReadJournalEvents(const JournalFiles& files, size_t first, int64_t since_usec, long trusted_uid,
                      const std::function<void(const ReportEvent&)>& take,
                      std::vector<std::string>* unread) {
  int failed = 0;
  for (size_t i = first; i < files.paths.size(); ++i) {
    std::string why = ReadFileEvents(files, i, since_usec, trusted_uid, take);
    if (!why.empty()) {
      unread->push_back(files.paths[i] + ": " + why);
      failed = 1;
    }
  }
  return failed;
}

// When a file was last written, on this machine's clock. 0 when known.
static int FindChangeTime(int fd, int64_t* usec) {
  struct stat info;
  if (fstat(fd, &info) != 0) return 1;
  *usec = (int64_t)info.st_mtim.tv_sec * 1000000 + info.st_mtim.tv_nsec / 1000;
  return 0;
}

int FindNewestWrite(const JournalFiles& files, int64_t* usec) {
  int found = 0;
  for (int fd : files.fds) {
    int64_t changed;
    if (FindChangeTime(fd, &changed) != 0) continue;
    *usec = found ? std::max(*usec, changed) : changed;
    found = 1;
  }
  return found ? 0 : 1;
}

int FindMachineTail(const JournalFiles& files, const std::string& machine, const std::string& host,
                    const std::string& sender, const std::vector<int>& sources, MachineTail* tail) {
  std::vector<int> fds;
  int64_t changed = 0;
  const int by_sender = files.by_sender && !sender.empty();
  for (size_t i = 0; i < files.paths.size(); ++i) {
    if (by_sender ? files.senders[i] != sender
                  : std::find(sources.begin(), sources.end(), (int)i) == sources.end()) {
      continue;
    }
    fds.push_back(files.fds[i]);
    int64_t written;
    if (FindChangeTime(files.fds[i], &written) == 0) changed = std::max(changed, written);
  }
  if (fds.empty()) return 1;
  sd_journal* journal = NULL;
  std::vector<int> copies;
  if (OpenHeldFiles(fds, &journal, &copies) < 0) return 1;
  // In a sender's files the machine is its machine ID, whatever it was
  // named; elsewhere its host name too.
  std::string match = "_MACHINE_ID=" + machine, named = "_HOSTNAME=" + host;
  uint64_t usec, mono;
  sd_id128_t boot;
  int found = sd_journal_add_match(journal, match.c_str(), 0) >= 0 &&
              (by_sender || sd_journal_add_match(journal, named.c_str(), 0) >= 0) &&
              sd_journal_seek_tail(journal) >= 0 && sd_journal_previous(journal) > 0 &&
              sd_journal_get_realtime_usec(journal, &usec) >= 0 &&
              sd_journal_get_monotonic_usec(journal, &mono, &boot) >= 0;
  CloseHeldFiles(journal, &copies);
  if (!found) return 1;
  char text[33];
  tail->boot = sd_id128_to_string(boot, text);
  tail->usec = (int64_t)usec;
  tail->mono_usec = (int64_t)mono;
  // Only a collector's files, each a sender's, tell when it last heard
  // from the machine on the reader's clock; elsewhere the entry's own time
  // says it.
  tail->heard_usec = by_sender ? changed : (int64_t)usec;
  return 0;
}
