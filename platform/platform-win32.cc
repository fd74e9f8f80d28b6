// The platform services on Windows, with Win32 itself.
#include "platform.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <winternl.h>

#include "platform-win32.h"

const char kPathSeparator[] = "\\";

// While the installer runs, Ctrl-C and Ctrl-Break are its to act on: the
// console sends them to both of us, and we go on to record what it returns.
// The console hands the event to each process on a thread of its own, so ours
// may come only after the installer has ended of it; the handler therefore
// stays until we exit, or that late event would end us before the record.
// Closing the console, log-off and shutdown go to the next handler, which
// ends us as usual. (Ignoring the keys with a NULL handler instead would be
// inherited by the installer, which then never saw them.)
static BOOL WINAPI LeaveInterruptToInstaller(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

int RunCommandLine(char* command_line) {
  SetConsoleCtrlHandler(LeaveInterruptToInstaller, TRUE);
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof process);

  if (!CreateProcessA(NULL, command_line, NULL, NULL, FALSE, 0, NULL, NULL,
                      &startup, &process)) {
    return (int)GetLastError();
  }
  DWORD exit_code = 0;
  int status;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
    status = (int)GetLastError();
  } else if (!GetExitCodeProcess(process.hProcess, &exit_code)) {
    status = (int)GetLastError();
  } else {
    status = (int)exit_code;  // codes with the top bit set read as negative
  }
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return status;
}

void ReadLocalTime(LocalTime* now) {
  SYSTEMTIME local;
  GetLocalTime(&local);
  now->year = local.wYear;
  now->month = local.wMonth;
  now->day = local.wDay;
  now->hour = local.wHour;
  now->minute = local.wMinute;
  now->second = local.wSecond;
}

void GetSystemDrive(std::string* drive) {
  // The runtime matches environment names without regard to case.
  const char* value = getenv("systemdrive");
  if (value) {
    *drive = value;
    return;
  }
  // No entry: the drive Windows itself lives on, as in "C:" of "C:\Windows".
  char folder[MAX_PATH + 1];
  UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  if (length == 0 || length > MAX_PATH) {
    *drive = "C:";
    return;
  }
  const char* separator = strchr(folder, '\\');
  drive->assign(folder, separator ? (size_t)(separator - folder) : length);
}

// Virus scanners, backup agents, log shippers and editors hold files open
// without sharing them for moments at a time. A sharing or lock violation is
// tried again with a growing pause, for up to this long; any other error is
// final at once.
static const DWORD kHeldFileWait = 3000;  // milliseconds

// Pauses before the next try at something that another holds, doubling the
// pause up to `longest`; 1 once `bound` milliseconds have passed since
// `start`, when it is time to give up.
static int PauseForHolder(DWORD start, DWORD bound, DWORD longest, DWORD* pause) {
  if (GetTickCount() - start >= bound) return 1;
  Sleep(*pause);
  if (*pause < longest) *pause *= 2;
  return 0;
}

static HANDLE OpenFileWaiting(const char* path, DWORD access, DWORD share,
                              DWORD disposition, DWORD flags) {
  DWORD start = GetTickCount();
  DWORD pause = 10;
  for (;;) {
    HANDLE file = CreateFileA(path, access, share, NULL, disposition, flags, NULL);
    if (file != INVALID_HANDLE_VALUE) return file;
    DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) ||
        PauseForHolder(start, kHeldFileWait, 250, &pause)) {
      return INVALID_HANDLE_VALUE;
    }
  }
}

FILE* OpenDescriptionFile(const char* name) {
  // The sharing that fopen asks for; a folder fails to open as a file.
  HANDLE handle = OpenFileWaiting(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) return NULL;
  int fd = _open_osfhandle((intptr_t)handle, _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return NULL;
  }
  FILE* file = _fdopen(fd, "rb");
  if (!file) _close(fd);
  return file;
}

int IsRedirection(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsReparseTagNameSurrogate(reparse_tag);
}

// Is the open handle a folder of its own, not a junction, link or mount point?
static int IsPlainFolder(HANDLE folder) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  return GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !IsRedirection(tag.FileAttributes, tag.ReparseTag);
}

// Is the open handle a regular file with one name, not a link?
static int IsPlainFile(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  FILE_STANDARD_INFO standard;
  return GetFileType(file) == FILE_TYPE_DISK &&
         GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
         !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !IsRedirection(tag.FileAttributes, tag.ReparseTag) &&
         GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
         standard.NumberOfLinks == 1;
}

// From here on, junctions and links that a non-administrator made are not
// followed, where Windows has the redirection trust policy (recent releases
// of Windows 10 and 11, Server 2022); older systems refuse the call or lack
// it, and go on as before. Not asked for earlier: the installer's and the
// update folder's own paths resolve as their owners set them up.
static void RefuseUntrustedRedirections() {
  typedef BOOL(WINAPI * SetPolicy)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
  SetPolicy set_policy = (SetPolicy)(void*)GetProcAddress(
      GetModuleHandleA("kernel32.dll"), "SetProcessMitigationPolicy");
  if (!set_policy) return;
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy;
  memset(&policy, 0, sizeof policy);
  policy.EnforceRedirectionTrust = 1;
  set_policy(ProcessRedirectionTrustPolicy, &policy, sizeof policy);
}

// Opens or creates the file in the open folder for reading and appending, as
// openat does: the name is looked up in that very folder, whatever its path
// leads to meanwhile, and a reparse point at the name is opened itself, not
// followed. INVALID_HANDLE_VALUE with *status when it cannot be opened;
// *created tells whether the file was made.
static HANDLE OpenInFolder(HANDLE folder, const char* name, int* created,
                           NTSTATUS* status) {
  WCHAR wide[MAX_PATH];
  int length = MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH);
  *status = (NTSTATUS)0xC0000033L;  // the name is not valid
  if (length <= 1) return INVALID_HANDLE_VALUE;
  UNICODE_STRING unicode_name;
  unicode_name.Buffer = wide;
  unicode_name.Length = (USHORT)((length - 1) * sizeof(WCHAR));
  unicode_name.MaximumLength = (USHORT)(length * sizeof(WCHAR));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode_name, OBJ_CASE_INSENSITIVE, folder,
                             NULL);
  HANDLE file = INVALID_HANDLE_VALUE;
  IO_STATUS_BLOCK io;
  memset(&io, 0, sizeof io);
  *status = NtCreateFile(
      &file, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &attributes, &io, NULL,
      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      FILE_OPEN_IF,
      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
      NULL, 0);
  if (*status < 0) return INVALID_HANDLE_VALUE;
  *created = io.Information == FILE_CREATED;
  return file;
}

// Opens or creates the log in the open folder. A name that a holder keeps
// from us, or one that is still being deleted, is waited for.
static HANDLE OpenLogIn(HANDLE folder, const char* name, int* created) {
  DWORD start = GetTickCount();
  DWORD pause = 10;
  for (;;) {
    NTSTATUS status;
    HANDLE file = OpenInFolder(folder, name, created, &status);
    if (file != INVALID_HANDLE_VALUE) return file;
    const NTSTATUS kSharingViolation = (NTSTATUS)0xC0000043L;
    const NTSTATUS kFileLockConflict = (NTSTATUS)0xC0000054L;
    const NTSTATUS kDeletePending = (NTSTATUS)0xC0000056L;
    if ((status != kSharingViolation && status != kFileLockConflict &&
         status != kDeletePending) ||
        PauseForHolder(start, kHeldFileWait, 250, &pause)) {
      return INVALID_HANDLE_VALUE;
    }
  }
}

int OpenLogFile(const char* folder_path, const char* name, LogFile* log,
                int* created_folder, int* created_file) {
  RefuseUntrustedRedirections();
  // When the folder cannot be made, mostly because it is there already, the
  // checks below decide.
  *created_folder = CreateDirectoryA(folder_path, NULL) ? 1 : 0;
  *created_file = 0;
  // The reparse point itself is opened, not what it points at, so a junction
  // or link placed at the folder's name is seen and refused. The folder is
  // held with list and traverse access, which take part in sharing checks,
  // shared for reading and writing but not for deleting: until the log is
  // closed nobody can rename, delete or replace it, and other runs can still
  // hold it beside us.
  HANDLE folder = OpenFileWaiting(
      folder_path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (folder == INVALID_HANDLE_VALUE) return 1;
  if (!IsPlainFolder(folder)) {
    CloseHandle(folder);
    return 1;
  }
  HANDLE file = OpenLogIn(folder, name, created_file);
  if (file == INVALID_HANDLE_VALUE) {
    CloseHandle(folder);
    return 1;
  }
  if (!IsPlainFile(file)) {
    CloseHandle(file);
    CloseHandle(folder);
    return 1;
  }
  log->folder = (intptr_t)folder;
  log->file = (intptr_t)file;
  return 0;
}

// One byte far beyond any real log. Windows byte-range locks are mandatory,
// so only a range no one reads or writes keeps other programs unhindered.
static void SetLockRange(OVERLAPPED* range) {
  memset(range, 0, sizeof *range);
  range->Offset = 0xFFFFFFFEu;
  range->OffsetHigh = 0x3FFFFFFFu;
}

int LockLogFile(LogFile log, int wait_milliseconds) {
  // Any handle that may read the log may lock this byte, so never block on
  // it: try, and pause between tries, up to the bound.
  HANDLE file = (HANDLE)log.file;
  OVERLAPPED range;
  DWORD start = GetTickCount();
  DWORD pause = 1;
  for (;;) {
    SetLockRange(&range);
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &range)) {
      return 0;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION ||
        PauseForHolder(start, (DWORD)wait_milliseconds, 16, &pause)) {
      return 1;
    }
  }
}

int CountLogFileNames(LogFile log, int* names) {
  // A deleted file keeps its name until its last handle closes, marked as
  // delete pending; since Windows 10 1903 the name goes at once.
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx((HANDLE)log.file, FileStandardInfo, &standard,
                                    sizeof standard)) {
    return 1;
  }
  *names = standard.DeletePending ? 0 : (int)standard.NumberOfLinks;
  return 0;
}

int GetLogFileSize(LogFile log, int64_t* size) {
  HANDLE file = (HANDLE)log.file;
  LARGE_INTEGER value;
  if (!GetFileSizeEx(file, &value)) return 1;
  *size = value.QuadPart;
  return 0;
}

int ReadLogFileByte(LogFile log, int64_t offset, unsigned char* byte) {
  HANDLE file = (HANDLE)log.file;
  OVERLAPPED at;
  memset(&at, 0, sizeof at);
  at.Offset = (DWORD)(uint64_t)offset;
  at.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
  DWORD read = 0;
  return ReadFile(file, byte, 1, &read, &at) && read == 1 ? 0 : 1;
}

int TruncateLogFile(LogFile log, int64_t size) {
  HANDLE file = (HANDLE)log.file;
  LARGE_INTEGER at;
  at.QuadPart = size;
  return SetFilePointerEx(file, at, NULL, FILE_BEGIN) && SetEndOfFile(file) ? 0 : 1;
}

int AppendLogFile(LogFile log, const char* text, size_t size) {
  HANDLE file = (HANDLE)log.file;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  if (!SetFilePointerEx(file, zero, NULL, FILE_END)) return 1;
  while (size > 0) {
    DWORD chunk = size > 0x40000000u ? 0x40000000u : (DWORD)size;
    DWORD written = 0;
    if (!WriteFile(file, text, chunk, &written, NULL) || written == 0) return 1;
    text += written;
    size -= written;
  }
  return 0;
}

int SyncLogFile(LogFile log) { return FlushFileBuffers((HANDLE)log.file) ? 0 : 1; }

void CloseLogFile(LogFile log) {
  CloseHandle((HANDLE)log.file);
  CloseHandle((HANDLE)log.folder);
}

// NTFS journals a new name and commits the journal with the file's own flush;
// flushing the folder as well is a courtesy that needs write access to it, so
// a folder we may not open for that is no failure.
static void FlushFolder(HANDLE folder) {
  if (folder == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(folder);
  CloseHandle(folder);
}

int SyncLogFolder(LogFile log) {
  FlushFolder(ReOpenFile((HANDLE)log.folder, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         FILE_FLAG_BACKUP_SEMANTICS));
  return 0;
}

int SyncFolder(const char* path) {
  // A bare drive such as "C:" names the drive's current folder; its root is
  // "C:\".
  std::string name = path;
  if (!name.empty() && name[name.size() - 1] == ':') name += "\\";
  FlushFolder(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL));
  return 0;
}
