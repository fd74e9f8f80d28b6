// POSIX stand-ins for the Win32 services the program uses, and the log file
// calls. They behave as Win32 does where the program can tell the difference:
// how the installer is found, what status a failed start gives, and that no
// descriptor of ours reaches the child.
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

static DWORD last_error = 0;

DWORD GetLastError(void) { return last_error; }

void SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }

// The Win32 error code GetLastError would give for the same cause.
static DWORD TranslateErrno(int error) {
  switch (error) {
    case 0: return 0;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: case EROFS: return ERROR_ACCESS_DENIED;
    case ENOEXEC: case ELIBBAD: return ERROR_BAD_EXE_FORMAT;
    case ENOMEM: case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
    case E2BIG: return ERROR_BAD_ENVIRONMENT;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EIO: return ERROR_IO_DEVICE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
  }
}

// ---- Processes ----------------------------------------------------------

// What a HANDLE points at: a process we started, or its (only) thread.
struct PosixHandle {
  int is_process;
  pid_t pid;
  int waited;
  int wait_status;
};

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

BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                    LPSTARTUPINFOA, LPPROCESS_INFORMATION lpProcessInformation) {
  // Only what the program asks for is supported: the command line names the
  // program, nothing is inherited, and the environment and folder are ours.
  if (lpApplicationName || bInheritHandles || dwCreationFlags || lpEnvironment ||
      lpCurrentDirectory || !lpCommandLine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> args;
  SplitCommandLine(lpCommandLine, &args);
  std::string program;
  if (args.empty() || FindProgram(args[0], &program)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::vector<char*> argv;
  for (size_t i = 0; i < args.size(); ++i) argv.push_back(&args[i][0]);
  argv.push_back(NULL);

  // Our own descriptors are close-on-exec, but one inherited from whoever
  // started us must not reach the installer either: Windows passes none.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  int error = posix_spawn(&pid, program.c_str(), &actions, NULL, &argv[0], environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error) {
    SetLastError(TranslateErrno(error));
    return FALSE;
  }
  PosixHandle* process = (PosixHandle*)calloc(1, sizeof(PosixHandle));
  PosixHandle* thread = (PosixHandle*)calloc(1, sizeof(PosixHandle));
  if (!process || !thread) {
    // The child runs already: wait for it rather than leave it unwatched.
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {}
    free(process);
    free(thread);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  process->is_process = 1;
  process->pid = pid;
  thread->pid = pid;
  lpProcessInformation->hProcess = process;
  lpProcessInformation->hThread = thread;
  lpProcessInformation->dwProcessId = (DWORD)pid;
  lpProcessInformation->dwThreadId = (DWORD)pid;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  PosixHandle* process = (PosixHandle*)hHandle;
  if (!process || !process->is_process || dwMilliseconds != INFINITE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  while (!process->waited) {
    if (waitpid(process->pid, &process->wait_status, 0) == process->pid) {
      process->waited = 1;
    } else if (errno != EINTR) {
      SetLastError(TranslateErrno(errno));
      return WAIT_FAILED;
    }
  }
  return WAIT_OBJECT_0;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  PosixHandle* process = (PosixHandle*)hProcess;
  if (!process || !process->is_process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!process->waited) {
    *lpExitCode = STILL_ACTIVE;
  } else if (WIFSIGNALED(process->wait_status)) {
    *lpExitCode = 128 + WTERMSIG(process->wait_status);
  } else {
    *lpExitCode = WEXITSTATUS(process->wait_status);
  }
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  if (!hObject) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  free(hObject);
  return TRUE;
}

// ---- Clock and folders --------------------------------------------------

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t seconds = now.tv_sec;
  struct tm local;
  tzset();  // localtime_r need not read TZ itself
  memset(&local, 0, sizeof local);
  localtime_r(&seconds, &local);
  lpSystemTime->wYear = (WORD)(local.tm_year + 1900);
  lpSystemTime->wMonth = (WORD)(local.tm_mon + 1);
  lpSystemTime->wDayOfWeek = (WORD)local.tm_wday;
  lpSystemTime->wDay = (WORD)local.tm_mday;
  lpSystemTime->wHour = (WORD)local.tm_hour;
  lpSystemTime->wMinute = (WORD)local.tm_min;
  lpSystemTime->wSecond = (WORD)local.tm_sec;
  lpSystemTime->wMilliseconds = (WORD)(now.tv_nsec / 1000000);
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  if (mkdir(lpPathName, 0777) == 0) return TRUE;
  SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : TranslateErrno(errno));
  return FALSE;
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

FILE* OpenDescriptionFile(const char* name) {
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

int OpenLogFile(const char* path, LogFile* file, int* created) {
  int fd;
  *created = 0;
  for (;;) {
    fd = open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) break;
    fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              0666);
    if (fd >= 0) {
      *created = 1;
      break;
    }
    if (errno != EEXIST) break;  // else another run made it first: open that
  }
  if (fd < 0) return 1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    return 1;
  }
  *file = fd;
  return 0;
}

int LockLogFile(LogFile file) {
  while (flock(file, LOCK_EX) != 0) {
    if (errno != EINTR) return 1;
  }
  return 0;
}

int GetLogFileSize(LogFile file, int64_t* size) {
  struct stat st;
  if (fstat(file, &st) != 0) return 1;
  *size = st.st_size;
  return 0;
}

int ReadLogFileByte(LogFile file, int64_t offset, unsigned char* byte) {
  ssize_t n;
  do {
    n = pread(file, byte, 1, (off_t)offset);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? 0 : 1;
}

int TruncateLogFile(LogFile file, int64_t size) {
  int result;
  do {
    result = ftruncate(file, (off_t)size);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : 1;
}

int AppendLogFile(LogFile file, const char* text, size_t size) {
  // One write normally takes it all; a short one is followed by the rest,
  // which O_APPEND and our lock keep right behind it.
  while (size > 0) {
    ssize_t n = write(file, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (n == 0) return 1;
    text += n;
    size -= (size_t)n;
  }
  return 0;
}

int SyncLogFile(LogFile file) {
  int result;
  do {
    result = fsync(file);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : 1;
}

int CloseLogFile(LogFile file) {
  // Linux releases the descriptor even when close reports EINTR.
  return close(file) == 0 || errno == EINTR ? 0 : 1;
}

int SyncFolder(const char* path) {
  int fd = open(*path ? path : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  // Some file systems cannot sync a folder at all; that is no failure of ours.
  int failed = result != 0 && errno != EINVAL && errno != EROFS;
  close(fd);
  return failed ? 1 : 0;
}
