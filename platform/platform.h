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
// no other open file. The console's interrupt (Ctrl-C, Ctrl-Break) is the
// installer's to act on: it does not end this program while the installer
// runs (on Windows, where the event may reach us late, until we exit).
// Returns the installer status: the exit code bit for bit (codes with the top
// bit set read as negative), or, when the program could not be started or
// waited for, the Windows error code of the cause (2 for no such file, 5 for
// access denied, 193 for not a program). The buffer is writable because
// Windows may change it.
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

// The current folder, as a path.
void GetCurrentFolder(std::string* folder);

// Opens the update description for reading in binary; NULL when it cannot be
// read (missing, unreadable, or a folder). On Windows, when `wait` is set, a
// file that another program holds open without sharing it, or under an
// oplock being broken, is waited for, for up to three seconds; without it,
// such a file is not read. No other failure is retried.
FILE* OpenDescriptionFile(const char* name, int wait);

// The update log: its folder and the file in it, each a descriptor on POSIX
// and a handle on Windows. Every call that returns an int returns 0 on
// success and 1 on failure.
struct LogFile {
  intptr_t folder;
  intptr_t file;
  // Whether users other than the trusted owners below could rewrite the
  // log: by writing to it, by owning it, or by writing in the folder. The
  // log is still used, and the outcome says so.
  int open_to_others;
};

// OpenLogFile makes the log folder when it is missing, opens it and opens the
// named log in it for appending and reading, creating the file when it is
// missing (*created_folder and *created_file tell). A link or junction at the
// folder's name or the file's is refused, and so is anything but a folder
// there and anything but a regular file with exactly one link here. So is a
// folder that belongs to anyone but the system, its administrators or the
// user this program runs as: its owner could rewrite the log. A log owned by
// anyone else, and a folder or log whose access list (on POSIX, whose mode)
// lets anyone else write, are used, and log->open_to_others tells. A folder
// or log that it makes lets only its maker write (on POSIX 0755 and 0644,
// less what the umask takes away). The folder
// cannot be replaced while the log is open; others may still read, write
// and delete the file. Held files are waited for as above. Returns one of:
enum {
  kLogOpened = 0,
  kLogNotOpened = 1,
  kLogFolderForeign = 2,  // the folder belongs to another user
};
int OpenLogFile(const char* folder, const char* name, LogFile* log,
                int* created_folder, int* created_file);
// LockLogFile takes the lock that serialises appends between instances of
// this program, waiting for it for up to wait_milliseconds. It restricts no
// one else and goes with the process; anyone who can read the log can hold
// it, hence the bound.
int LockLogFile(LogFile log, int wait_milliseconds);
// CountLogFileNames tells how many names the open log has: 0 once it has
// been deleted, though it is still open here.
int CountLogFileNames(LogFile log, int* names);
int GetLogFileSize(LogFile log, int64_t* size);
int ReadLogFileByte(LogFile log, int64_t offset, unsigned char* byte);
// TruncateLogFile cuts the file back to the size. On Windows a file that
// another program has mapped cannot shrink; that is waited for, as a held
// file is.
int TruncateLogFile(LogFile log, int64_t size);
// AppendLogFile writes all of the text at the end of the file, each write
// at whatever the end is at that moment (never where it was a moment
// before), or fails; *written tells how much of it went in either way.
int AppendLogFile(LogFile log, const char* text, size_t size, size_t* written);
// SyncLogFile pushes the file's data to stable storage; SyncLogFolder the
// names in its folder, where the platform allows.
int SyncLogFile(LogFile log);
int SyncLogFolder(LogFile log);
// Lets go of the lock, then closes the file and its folder. Nothing that a
// sync has made durable can be lost by it, so it has no result to act on.
void CloseLogFile(LogFile log);
// SyncFolder makes the names in a folder durable, where the platform allows.
int SyncFolder(const char* path);

// A run's start and its outcome, as the system's own log gets them.
enum {
  kEventRecorded = 0,       // the record is in the log
  kEventNotRecorded = 1,    // the log could not be opened or written
  kEventNoDescription = 2,  // version.id could not be read
  kEventStarted = 3,        // the installer is about to start
};
struct SystemEvent {
  int kind;             // one of the above
  int is_error;         // an error, or else information
  const char* message;  // one readable line holding what the event says
  const char* title;
  const char* version;
  const char* status;     // in signed decimal, as the record has it; "" at the start
  const char* time_text;  // "HH:MM:SS - MM-DD-YYYY"
  const char* log_path;
  const char* note;  // "" or a sentence more, such as what remains in the log
  const char* command_line;  // the installer's, at the start; "" otherwise
  const char* folder;        // the current folder, at the start; "" otherwise
};
// Publishes the event to the system's own log: on Windows the program's own
// log, doVuvidu (where the source is registered; the Application log where
// it is not), source "doVuvidu", with the account it runs as, event ID 1000 plus the kind, its sentence from the
// program's message table, with the process ID among its values so that a
// run's events pair up; on POSIX the journal (which records the sender's
// process ID itself), or syslog where there is no journal. It never holds
// up the run (on Windows for at most two seconds) and has no result: a
// missing, stopped, slow or full service is passed over.
void PublishSystemEvent(const SystemEvent& event);

// Ends the program with the status: returns it for main to return, or, on
// Windows when an event was left unfinished past its bound, ends the
// process at once with it, output flushed, as the usual exit could wait for
// ever on a lock that the left thread holds.
int EndProgram(int status);

#endif  // DOVUVIDU_PLATFORM_PLATFORM_H
