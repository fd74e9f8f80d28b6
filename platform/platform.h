// The few services the program needs from the system, in its own words.
// platform-win32.cc provides them with Win32, platform-posix.cc with POSIX;
// run/ and updatelog/ call only what is declared here.
#ifndef DOVUVIDU_PLATFORM_PLATFORM_H
#define DOVUVIDU_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

// Starts the command line, which names the program in its first token, and
// waits for it without a time limit. The program is looked for as Windows
// looks for one named without a path: our own folder, the current folder,
// then PATH. It inherits our folder, environment and standard streams, and
// no other open file. Returns the installer status: the exit code bit for bit
// (codes with the top bit set read as negative), or, when the program could
// not be started or waited for, the Windows error code of the cause (2 for no
// such file, 5 for access denied, 193 for not a program). The buffer is
// writable because Windows may change it.
int RunCommandLine(char* command_line);

// A moment on the local clock.
struct LocalTime {
  int year, month, day;
  int hour, minute, second;
};
void ReadLocalTime(LocalTime* now);

// What separates the parts of a path: "\" on Windows, "/" on POSIX.
extern const char kPathSeparator[];

// The system drive the log lives on: the first environment entry named
// "systemdrive" in any letter case or, when there is none, the platform's own
// system drive (the Windows directory's drive; the root on POSIX, given as "").
void GetSystemDrive(std::string* drive);

// Makes a folder. Returns 0 when it was made (*made is 1) or when something
// of that name is there already (*made is 0); 1 when it cannot be made.
int MakeFolder(const char* path, int* made);

// Opens the update description for reading in binary; NULL when it cannot be
// read (missing, unreadable, or a folder).
FILE* OpenDescriptionFile(const char* name);

// The update log file: a descriptor on POSIX, a handle on Windows. Every call
// returns 0 on success and 1 on failure.
typedef intptr_t LogFile;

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
