// The platform services on POSIX: posix_spawn and waitpid for the installer,
// the C library's clock, and the log file calls on plain descriptors.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

extern char** environ;

const char kPathSeparator[] = "/";

// ---- Running the installer ----------------------------------------------

// The installer status of a failed start is the Windows error code for the
// same cause, so that a log reads the same whichever build wrote it.
static int TranslateErrno(int error) {
  switch (error) {
    case ENOENT: return 2;                     // file not found
    case ENOTDIR: return 3;                    // path not found
    case EACCES: case EPERM: case EISDIR: case EROFS: return 5;  // access denied
    case ENOEXEC: case ELIBBAD: return 193;    // not a valid program
    case ENOMEM: case EAGAIN: return 8;        // not enough memory
    case E2BIG: return 10;                     // bad environment
    case EMFILE: case ENFILE: return 4;        // too many open files
    case ETXTBSY: return 32;                   // sharing violation
    case ENAMETOOLONG: return 206;             // name too long
    case ELOOP: return 1921;                   // cannot resolve the name
    case EIO: return 1117;                     // device I/O error
    case EINVAL: return 87;                    // invalid parameter
    default: return 31;                        // general failure
  }
}

// Splits a command line as Windows does for the simple cases: tokens are
// separated by spaces or tabs, and double quotes group a token.
static void SplitCommandLine(const char* line, std::vector<std::string>* args) {
  std::string token;
  int in_token = 0, quoted = 0;
  for (const char* p = line; *p; ++p) {
    if (*p == '"') {
      quoted = !quoted;
      in_token = 1;
    } else if ((*p == ' ' || *p == '\t') && !quoted) {
      if (in_token) args->push_back(token);
      token.clear();
      in_token = 0;
    } else {
      token += *p;
      in_token = 1;
    }
  }
  if (in_token) args->push_back(token);
}

static std::string GetOwnFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  if (!slash) return std::string();
  return std::string(path, slash - path + 1);
}

// Finds the program as Windows does for a command line without an
// application name: our own folder, then the current folder, then PATH. The
// first name that exists is the one started, even when it cannot run.
static int FindProgram(const std::string& name, std::string* path) {
  if (name.find('/') != std::string::npos) {
    *path = name;
    return 0;
  }
  std::vector<std::string> folders;
  folders.push_back(GetOwnFolder());
  folders.push_back("./");
  const char* search = getenv("PATH");
  while (search && *search) {
    const char* end = strchr(search, ':');
    size_t length = end ? (size_t)(end - search) : strlen(search);
    if (length > 0) folders.push_back(std::string(search, length) + "/");
    search = end ? end + 1 : NULL;
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    if (folders[i].empty()) continue;
    struct stat st;
    std::string candidate = folders[i] + name;
    if (stat(candidate.c_str(), &st) == 0) {
      *path = candidate;
      return 0;
    }
  }
  return 1;
}

// Starts the program with the signals in `reset` back at their defaults; 0
// with its pid, or the installer status of the failure.
static int StartProgram(char* command_line, const sigset_t* reset, pid_t* pid) {
  std::vector<std::string> args;
  SplitCommandLine(command_line, &args);
  std::string program;
  if (args.empty() || FindProgram(args[0], &program)) return 2;
  std::vector<char*> argv;
  for (size_t i = 0; i < args.size(); ++i) argv.push_back(&args[i][0]);
  argv.push_back(NULL);

  // Our own descriptors are close-on-exec, but one inherited from whoever
  // started us must not reach the installer either: Windows passes none.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigdefault(&attributes, reset);
  int error = posix_spawn(pid, program.c_str(), &actions, &attributes, &argv[0],
                          environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error ? TranslateErrno(error) : 0;
}

static int WaitForProgram(pid_t pid) {
  int wait_status;
  while (waitpid(pid, &wait_status, 0) != pid) {
    if (errno != EINTR) return TranslateErrno(errno);
  }
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

// Sets what a signal does and keeps what it did in *old.
static void SetSignalAction(int signal, void (*handler)(int), struct sigaction* old) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, old);
}

int RunCommandLine(char* command_line) {
  // As a shell or system() does: while the installer runs, the terminal's
  // interrupt and quit keys are its to act on, and we wait on to record what
  // it returns. The installer gets the defaults back, unless whoever started
  // us had them ignored, which it then inherits as it would without us.
  struct sigaction old_interrupt, old_quit, old_child;
  SetSignalAction(SIGINT, SIG_IGN, &old_interrupt);
  SetSignalAction(SIGQUIT, SIG_IGN, &old_quit);
  // With SIGCHLD ignored, as whoever started us may have left it, the kernel
  // would reap the installer itself and its status would be lost to waitpid.
  SetSignalAction(SIGCHLD, SIG_DFL, &old_child);
  sigset_t reset;
  sigemptyset(&reset);
  if (old_interrupt.sa_handler != SIG_IGN) sigaddset(&reset, SIGINT);
  if (old_quit.sa_handler != SIG_IGN) sigaddset(&reset, SIGQUIT);

  pid_t pid;
  int status = StartProgram(command_line, &reset, &pid);
  if (status == 0) status = WaitForProgram(pid);
  sigaction(SIGINT, &old_interrupt, NULL);
  sigaction(SIGQUIT, &old_quit, NULL);
  sigaction(SIGCHLD, &old_child, NULL);
  return status;
}

// ---- Clock, drive and description file ---------------------------------

void ReadLocalTime(LocalTime* now) {
  struct timespec clock;
  clock_gettime(CLOCK_REALTIME, &clock);
  time_t seconds = clock.tv_sec;
  struct tm local;
  tzset();  // localtime_r need not read TZ itself
  memset(&local, 0, sizeof local);
  localtime_r(&seconds, &local);
  now->year = local.tm_year + 1900;
  now->month = local.tm_mon + 1;
  now->day = local.tm_mday;
  now->hour = local.tm_hour;
  now->minute = local.tm_min;
  now->second = local.tm_sec;
}

void GetSystemDrive(std::string* drive) {
  static const char kName[] = "systemdrive";
  const size_t length = sizeof kName - 1;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (strncasecmp(*entry, kName, length) == 0 && (*entry)[length] == '=') {
      *drive = *entry + length + 1;
      return;
    }
  }
  drive->clear();  // the root: "" + "/DORUZ"
}

void GetCurrentFolder(std::string* folder) {
  std::vector<char> path(PATH_MAX);
  while (!getcwd(&path[0], path.size())) {
    if (errno != ERANGE) {
      folder->clear();
      return;
    }
    path.resize(path.size() * 2);
  }
  *folder = &path[0];
}

// Nothing on POSIX holds a file from readers: there is never a wait.
FILE* OpenDescriptionFile(const char* name, int) {
  FILE* file = fopen(name, "rbe");
  if (!file) return NULL;
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || S_ISDIR(st.st_mode)) {
    fclose(file);
    return NULL;
  }
  return file;
}

// ---- The log file -------------------------------------------------------

static int SyncDescriptor(int fd) {
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Some file systems cannot sync a folder at all; that is no failure of ours.
static int SyncFolderDescriptor(int fd) {
  return SyncDescriptor(fd) != 0 && errno != EINVAL && errno != EROFS ? 1 : 0;
}

// Opens or creates the log in the open folder; -1 when it cannot.
static int OpenLogIn(int folder, const char* name, int* created) {
  *created = 0;
  for (;;) {
    int fd = openat(folder, name, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = openat(folder, name,
                O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      *created = 1;
      return fd;
    }
    if (errno != EEXIST) return -1;  // else another run made it first: open that
  }
}

// Is this the owner of a trusted file: root, or the user we run as?
static int IsTrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

int OpenLogFile(const char* folder_path, const char* name, LogFile* log,
                int* created_folder, int* created_file) {
  // Only its maker writes in a folder the run makes, and to a log it makes,
  // whatever the umask lets through: a umask of 002 or 000 would otherwise
  // make a log folder at the drive's root that others may write in. A
  // stricter umask still takes away more (027 gives 0750).
  *created_folder = mkdir(folder_path, 0755) == 0;
  *created_file = 0;
  // Whatever stands at the folder's name, this open decides: a real folder,
  // never a link to one. The log is then opened through this descriptor, so
  // swapping the name for a link afterwards changes nothing.
  int folder = open(folder_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return kLogNotOpened;
  // A folder that another user made (a system drive under a shared folder
  // may let anyone make it first) is that user's to rewrite, and the log in
  // it with it: only root's or our own is used.
  struct stat folder_st;
  if (fstat(folder, &folder_st) != 0) {
    close(folder);
    return kLogNotOpened;
  }
  if (!IsTrustedOwner(folder_st.st_uid)) {
    close(folder);
    return kLogFolderForeign;
  }
  struct stat st;
  int fd = OpenLogIn(folder, name, created_file);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    if (fd >= 0) close(fd);
    close(folder);
    return kLogNotOpened;
  }
  // Who else could rewrite the log: group or others who may write to it; its
  // owner, when that is anyone but root or us (given to a service account,
  // say: used, but said); and group or others who may write in the folder,
  // who could put a log of their own in its place, unless the folder is
  // sticky and the log ours or root's, which only its owner may then
  // replace.
  const mode_t kOthersWrite = S_IWGRP | S_IWOTH;
  int log_trusted = IsTrustedOwner(st.st_uid);
  int folder_open = (folder_st.st_mode & kOthersWrite) != 0 &&
                    !((folder_st.st_mode & S_ISVTX) && log_trusted);
  log->folder = folder;
  log->file = fd;
  log->open_to_others = folder_open || !log_trusted || (st.st_mode & kOthersWrite) != 0;
  return kLogOpened;
}

static int64_t ReadMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void PauseMilliseconds(int milliseconds) {
  struct timespec pause = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
}

int LockLogFile(LogFile log, int wait_milliseconds) {
  // Anyone who may read the log may lock it too, so a blocking flock would
  // leave us at the mercy of any reader. Poll instead, with short pauses: a
  // run holds the lock for a write and a sync, and a holder that lets go is
  // seen within a few milliseconds.
  const int64_t start = ReadMilliseconds();
  int pause = 1;
  for (;;) {
    if (flock((int)log.file, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return 1;
    if (ReadMilliseconds() - start >= wait_milliseconds) return 1;
    PauseMilliseconds(pause);
    if (pause < 20) pause *= 2;
  }
}

int GetLogFileSize(LogFile log, int64_t* size) {
  struct stat st;
  if (fstat((int)log.file, &st) != 0) return 1;
  *size = st.st_size;
  return 0;
}

int ReadLogFileByte(LogFile log, int64_t offset, unsigned char* byte) {
  ssize_t n;
  do {
    n = pread((int)log.file, byte, 1, (off_t)offset);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? 0 : 1;
}

int TruncateLogFile(LogFile log, int64_t size) {
  int result;
  do {
    result = ftruncate((int)log.file, (off_t)size);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : 1;
}

int AppendLogFile(LogFile log, const char* text, size_t size, size_t* written) {
  // One write normally takes it all; a short one is followed by the rest,
  // which O_APPEND and our lock keep right behind it.
  *written = 0;
  while (size > 0) {
    ssize_t n = write((int)log.file, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (n == 0) return 1;
    text += n;
    size -= (size_t)n;
    *written += (size_t)n;
  }
  return 0;
}

int CountLogFileNames(LogFile log, int* names) {
  // A deleted file's link count drops to 0 at once, while it is still open.
  struct stat st;
  if (fstat((int)log.file, &st) != 0) return 1;
  *names = (int)st.st_nlink;
  return 0;
}

int SyncLogFile(LogFile log) { return SyncDescriptor((int)log.file) == 0 ? 0 : 1; }

int SyncLogFolder(LogFile log) { return SyncFolderDescriptor((int)log.folder); }

void CloseLogFile(LogFile log) {
  close((int)log.file);  // the last descriptor lets go of the lock at once
  close((int)log.folder);
}

int SyncFolder(const char* path) {
  int fd = open(*path ? path : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  int failed = SyncFolderDescriptor(fd);
  close(fd);
  return failed;
}

int EndProgram(int status) { return status; }
