// The few services the program needs from the system, in one place.
//
// On Windows the process, clock and folder services are Win32 itself. On POSIX
// platform-posix.cc stands in for them with the same names, types and values,
// so that run/ and updatelog/ read the same on both builds. The log file goes
// through a narrow set of calls of our own, one implementation per platform,
// because locking, syncing and refusing links differ too much to fake Win32.
#ifndef DOVUVIDU_PLATFORM_PLATFORM_H
#define DOVUVIDU_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#ifdef _WIN32

#include <windows.h>

typedef HANDLE LogFile;

#else

typedef int BOOL;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef void* HANDLE;
typedef void* LPVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;

#define TRUE 1
#define FALSE 0
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u

#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_BAD_ENVIRONMENT 10u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BAD_EXE_FORMAT 193u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_IO_DEVICE 1117u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  unsigned char* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                    LPSTARTUPINFOA lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
BOOL CloseHandle(HANDLE hObject);
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
BOOL CreateDirectoryA(LPCSTR lpPathName,
                      LPSECURITY_ATTRIBUTES lpSecurityAttributes);

typedef int LogFile;

#endif

// What separates the parts of a path: "\" on Windows, "/" on POSIX.
extern const char kPathSeparator[];

// The system drive the log lives on: the first environment entry named
// "systemdrive" in any letter case or, when there is none, the platform's own
// system drive (the Windows directory's drive; the root on POSIX, given as "").
void GetSystemDrive(std::string* drive);

// Opens the update description for reading in binary; NULL when it cannot be
// read (missing, unreadable, or a folder).
FILE* OpenDescriptionFile(const char* name);

// The update log file. Every call returns 0 on success and 1 on failure.
//
// OpenLogFile opens the file for appending and reading, creating it when it is
// missing (*created tells). It never follows a link in the last component and
// refuses anything but a regular file with exactly one link. Others may still
// read, write and delete the file while it is open.
int OpenLogFile(const char* path, LogFile* file, int* created);
// LockLogFile waits for the lock that serialises appends between instances of
// this program. It restricts no one else and goes with the process.
int LockLogFile(LogFile file);
int GetLogFileSize(LogFile file, int64_t* size);
int ReadLogFileByte(LogFile file, int64_t offset, unsigned char* byte);
int TruncateLogFile(LogFile file, int64_t size);
// AppendLogFile writes all of the text at the end of the file, or fails.
int AppendLogFile(LogFile file, const char* text, size_t size);
// SyncLogFile pushes the file's data to stable storage.
int SyncLogFile(LogFile file);
int CloseLogFile(LogFile file);
// SyncFolder makes the names in a folder durable, where the platform allows.
int SyncFolder(const char* path);

#endif  // DOVUVIDU_PLATFORM_PLATFORM_H
