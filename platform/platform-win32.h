// What the Windows platform file decides on its own and the tests check
// directly; nothing above platform/ uses it.
#ifndef DOVUVIDU_PLATFORM_PLATFORM_WIN32_H
#define DOVUVIDU_PLATFORM_PLATFORM_WIN32_H

#include <windows.h>
#include <winternl.h>

#include <string>

// Does a file with these attributes and reparse tag lead somewhere else?
// Junctions, symbolic links and mount points do: their tags are name
// surrogates. Deduplicated, WOF-compressed and cloud placeholder files and
// folders carry reparse points that do not, and are used as they are.
int IsRedirection(DWORD attributes, DWORD reparse_tag);

// What to do about an open or a truncation that another program is in the
// way of, `elapsed` milliseconds after the first try: it worked, try again
// after a pause, or give up. Files held without sharing, under an oplock
// being broken, still being deleted, or (for a truncation) mapped by
// another program are waited for, for up to three seconds; any other
// failure is final at once.
enum { kHeldOpened = 0, kHeldRetry = 1, kHeldGiveUp = 2 };
int DecideHeldOpen(NTSTATUS status, DWORD elapsed);
int DecideHeldTruncate(DWORD error, DWORD elapsed);

// The DACL of a log folder that a run makes, for the maker's SID (as
// "S-1-5-..."), in SDDL: protected from what the drive's root would pass
// on; full control for SYSTEM, Administrators and the maker; read and
// traverse for everyone else; inherited by the log.
std::string FormatLogFolderSddl(const char* maker_sid);
// That descriptor for the user this process runs as, to give
// CreateDirectoryA (LocalFree it); NULL when it cannot be made.
PSECURITY_DESCRIPTOR MakeLogFolderSecurity();

// Runs work(data) on a thread of its own and waits for it for at most
// bound_milliseconds. 0 when it ended within the bound; 1 when it did not,
// or could not be started. A thread still running is left to the process's
// exit; data must outlive it.
int RunWithinBound(LPTHREAD_START_ROUTINE work, void* data, DWORD bound_milliseconds);

#endif  // DOVUVIDU_PLATFORM_PLATFORM_WIN32_H
