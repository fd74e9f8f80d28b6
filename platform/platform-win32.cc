// The platform services on Windows, with Win32 itself.
#include "platform.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

const char kPathSeparator[] = "\\";

int RunCommandLine(char* command_line) {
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

int MakeFolder(const char* path, int* made) {
  *made = CreateDirectoryA(path, NULL) ? 1 : 0;
  return *made || GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 1;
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

FILE* OpenDescriptionFile(const char* name) { return fopen(name, "rb"); }

int OpenLogFile(const char* path, LogFile* file, int* created) {
  // Opening the reparse point itself, not what it points at, lets us refuse
  // a link or junction placed where the log should be.
  HANDLE handle = CreateFileA(
      path, GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (handle == INVALID_HANDLE_VALUE) return 1;
  *created = GetLastError() != ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      info.nNumberOfLinks != 1) {
    CloseHandle(handle);
    return 1;
  }
  *file = (LogFile)handle;
  return 0;
}

// One byte far beyond any real log. Windows byte-range locks are mandatory,
// so only a range no one reads or writes keeps other programs unhindered.
static void SetLockRange(OVERLAPPED* range) {
  memset(range, 0, sizeof *range);
  range->Offset = 0xFFFFFFFEu;
  range->OffsetHigh = 0x3FFFFFFFu;
}

int LockLogFile(LogFile log) {
  HANDLE file = (HANDLE)log;
  OVERLAPPED range;
  SetLockRange(&range);
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) ? 0 : 1;
}

int GetLogFileSize(LogFile log, int64_t* size) {
  HANDLE file = (HANDLE)log;
  LARGE_INTEGER value;
  if (!GetFileSizeEx(file, &value)) return 1;
  *size = value.QuadPart;
  return 0;
}

int ReadLogFileByte(LogFile log, int64_t offset, unsigned char* byte) {
  HANDLE file = (HANDLE)log;
  OVERLAPPED at;
  memset(&at, 0, sizeof at);
  at.Offset = (DWORD)(uint64_t)offset;
  at.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
  DWORD read = 0;
  return ReadFile(file, byte, 1, &read, &at) && read == 1 ? 0 : 1;
}

int TruncateLogFile(LogFile log, int64_t size) {
  HANDLE file = (HANDLE)log;
  LARGE_INTEGER at;
  at.QuadPart = size;
  return SetFilePointerEx(file, at, NULL, FILE_BEGIN) && SetEndOfFile(file) ? 0 : 1;
}

int AppendLogFile(LogFile log, const char* text, size_t size) {
  HANDLE file = (HANDLE)log;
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

int SyncLogFile(LogFile log) { return FlushFileBuffers((HANDLE)log) ? 0 : 1; }

int CloseLogFile(LogFile log) { return CloseHandle((HANDLE)log) ? 0 : 1; }

int SyncFolder(const char* path) {
  // NTFS journals the new name and commits the journal with the file's own
  // flush; flushing the folder as well is a courtesy that needs write access
  // to it, so a folder we may not open for that is no failure.
  // A bare drive such as "C:" names the drive's current folder; its root is
  // "C:\".
  std::string name = path;
  if (!name.empty() && name[name.size() - 1] == ':') name += "\\";
  HANDLE folder = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (folder == INVALID_HANDLE_VALUE) return 0;
  FlushFileBuffers(folder);
  CloseHandle(folder);
  return 0;
}
