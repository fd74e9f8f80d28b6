// What the Windows platform files share, and what the unit tests check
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

// The NT name of a path, as NtCreateFile takes it: "\??\C:\DORUZ" for
// "C:\DORUZ", "\??\UNC\server\share\..." for "\\server\share\...", and
// "\??\..." for "\\?\..." and "\\.\...". A relative path is taken from the
// current folder. 0, or 1 when the path has no full name.
int MakeNtPath(const char* path, std::wstring* nt);

// The descriptor of a log folder that a run makes, to give CreateDirectoryA
// (LocalFree it); NULL when it cannot be made. Protected from what the
// drive's root would pass on; full control for SYSTEM, Administrators and
// the maker (the owner that this process's token gives what it makes), read
// and traverse for everyone else; all of it inherited by the log.
PSECURITY_DESCRIPTOR MakeLogFolderSecurity();

// The user this process runs as, and the owner its token gives what it
// makes: for an elevated administrator the Administrators group, so that
// the same user's programs that are not elevated cannot change it.
struct RunningUser {
  union {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } user;
  union {
    TOKEN_OWNER owner;
    BYTE bytes[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
  } owner;
};
int ReadRunningUser(RunningUser* running);

// Who may own the log folder and the log: the system, its administrators,
// the installer service, and the user we run as (its token's user or
// owner). Anyone else could rewrite its access list and the log in it.
int IsTrustedOwner(PSID owner, RunningUser* running);

// Does the access list of the log folder (is_folder) or of the log let
// anyone but those who may own them write to the log, or in the folder? Every
// kind of allow entry counts, conditional and object ones too, and an entry
// of a kind not known here counts as open; deny entries are not weighed,
// as this is said, never acted on. Entries that only pass on to subfolders,
// and CREATOR OWNER's and OWNER RIGHTS', are not others'. No access list
// lets everyone in.
int IsOpenToOthers(PACL dacl, int is_folder, RunningUser* running);

// Runs work(data) on a thread of its own and waits for it for at most
// bound_milliseconds. 0 when it ended within the bound; 1 when it did not,
// or could not be started. A thread still running is left to the process's
// exit, and HasLeftThreads() tells so from then on; data must outlive it.
int RunWithinBound(LPTHREAD_START_ROUTINE work, void* data, DWORD bound_milliseconds);
int HasLeftThreads();

#endif  // DOVUVIDU_PLATFORM_PLATFORM_WIN32_H
