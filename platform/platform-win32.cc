// The platform services on Windows, with Win32 itself.
#include "platform.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>
#include <stddef.h>
#include <stdio.h>
#include <winternl.h>

#include <string>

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
  // The system's Windows folder, not GetWindowsDirectoryA's, which on a
  // Remote Desktop session host may be the user's own.
  char folder[MAX_PATH + 1];
  UINT length = GetSystemWindowsDirectoryA(folder, sizeof folder);
  if (length == 0 || length > MAX_PATH) {
    *drive = "C:";
    return;
  }
  const char* separator = strchr(folder, '\\');
  drive->assign(folder, separator ? (size_t)(separator - folder) : length);
}

// Virus scanners, backup agents, log shippers and editors hold files open
// without sharing them for moments at a time, or hold an opportunistic lock
// on them. Such an open is tried again with a growing pause, for up to this
// long; any other error is final at once.
static const DWORD kHeldFileWait = 3000;  // milliseconds

// NT statuses that winternl.h does not name.
static const NTSTATUS kStatusOplockBreakInProgress = (NTSTATUS)0x00000108L;
static const NTSTATUS kStatusSharingViolation = (NTSTATUS)0xC0000043L;
static const NTSTATUS kStatusFileLockConflict = (NTSTATUS)0xC0000054L;
static const NTSTATUS kStatusDeletePending = (NTSTATUS)0xC0000056L;
#ifndef FILE_COMPLETE_IF_OPLOCKED
#define FILE_COMPLETE_IF_OPLOCKED 0x00000100
#endif

// What to do about an open that another program is in the way of,
// `elapsed` milliseconds after the first try: it worked, try again after a
// pause, or give up.
enum { kHeldOpened = 0, kHeldRetry = 1, kHeldGiveUp = 2 };

static int DecideHeldOpen(NTSTATUS status, DWORD elapsed) {
  // Another's oplock is being broken: the open would have waited for the
  // holder to acknowledge, without limit ("Breaking oplocks" in Microsoft's
  // file system documentation); FILE_COMPLETE_IF_OPLOCKED returned at once
  // with a handle instead. A cooperating holder lets go on the break, so it
  // is tried again like a file held without sharing.
  if (status == kStatusOplockBreakInProgress || status == kStatusSharingViolation ||
      status == kStatusFileLockConflict || status == kStatusDeletePending) {
    return elapsed < kHeldFileWait ? kHeldRetry : kHeldGiveUp;
  }
  return status >= 0 ? kHeldOpened : kHeldGiveUp;
}

static int DecideHeldTruncate(DWORD error, DWORD elapsed) {
  // A file that another program has mapped (a viewer, an indexer, a
  // scanner) cannot shrink until it unmaps it.
  if (error == ERROR_SUCCESS) return kHeldOpened;
  if (error == ERROR_USER_MAPPED_FILE || error == ERROR_SHARING_VIOLATION ||
      error == ERROR_LOCK_VIOLATION) {
    return elapsed < kHeldFileWait ? kHeldRetry : kHeldGiveUp;
  }
  return kHeldGiveUp;
}

// Pauses before the next try at something that another holds, doubling the
// pause up to `longest`.
static void PauseForHolder(DWORD longest, DWORD* pause) {
  Sleep(*pause);
  if (*pause < longest) *pause *= 2;
}

int MakeNtPath(const char* path, std::wstring* nt) {
  int length = MultiByteToWideChar(CP_ACP, 0, path, -1, NULL, 0);
  if (length <= 1) return 1;
  std::wstring wide(length, L'\0');
  MultiByteToWideChar(CP_ACP, 0, path, -1, &wide[0], length);
  DWORD full_length = GetFullPathNameW(wide.c_str(), 0, NULL, NULL);
  if (full_length == 0) return 1;
  std::wstring full(full_length, L'\0');
  full_length = GetFullPathNameW(wide.c_str(), full_length, &full[0], NULL);
  if (full_length == 0 || full_length >= full.size()) return 1;
  full.resize(full_length);
  if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0) {
    *nt = L"\\??\\" + full.substr(4);
  } else if (full.compare(0, 2, L"\\\\") == 0) {
    *nt = L"\\??\\UNC\\" + full.substr(2);
  } else {
    *nt = L"\\??\\" + full;
  }
  return 0;
}

// Opens a file or folder with NtCreateFile: `name` in the folder `root`, or
// an NT path when root is NULL. A file held without sharing, or under an
// oplock being broken, is waited for (see DecideHeldOpen); every open
// completes at once if another holds an oplock on the file, where a plain
// open would wait for the holder without limit.
// INVALID_HANDLE_VALUE when it cannot be opened; *information tells whether
// it was made.
static HANDLE OpenWaiting(HANDLE root, const std::wstring& name, ACCESS_MASK access,
                          ULONG share, ULONG disposition, ULONG options,
                          ULONG_PTR* information, int wait = 1) {
  // An empty name opens the root itself, as ReOpenFile does, but with the
  // options given here.
  if ((name.empty() && !root) || name.size() * sizeof(WCHAR) > 0xFFF0) {
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING unicode_name;
  unicode_name.Buffer = (PWSTR)name.c_str();
  unicode_name.Length = (USHORT)(name.size() * sizeof(WCHAR));
  unicode_name.MaximumLength = unicode_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode_name, OBJ_CASE_INSENSITIVE, root, NULL);
  DWORD start = GetTickCount();
  DWORD pause = 10;
  for (;;) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    IO_STATUS_BLOCK io;
    memset(&io, 0, sizeof io);
    NTSTATUS status = NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, NULL,
                                   FILE_ATTRIBUTE_NORMAL, share, disposition,
                                   options | FILE_SYNCHRONOUS_IO_NONALERT |
                                       FILE_COMPLETE_IF_OPLOCKED,
                                   NULL, 0);
    // Without waiting, a held file is one past the bound at once.
    int decision = DecideHeldOpen(status, wait ? GetTickCount() - start : kHeldFileWait);
    if (decision == kHeldOpened) {
      if (information) *information = io.Information;
      return handle;
    }
    // An oplock break in progress came with a handle: not one to keep.
    if (status >= 0) CloseHandle(handle);
    if (decision == kHeldGiveUp) return INVALID_HANDLE_VALUE;
    PauseForHolder(250, &pause);
  }
}

void GetCurrentFolder(std::string* folder) {
  DWORD length = GetCurrentDirectoryA(0, NULL);
  std::string path(length, '\0');
  length = length ? GetCurrentDirectoryA(length, &path[0]) : 0;
  path.resize(length < path.size() ? length : 0);
  *folder = path;
}

FILE* OpenDescriptionFile(const char* name, int wait) {
  // The sharing that fopen asks for; a folder fails to open as a file.
  std::wstring nt;
  if (MakeNtPath(name, &nt) != 0) return NULL;
  HANDLE handle = OpenWaiting(NULL, nt, FILE_GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              FILE_OPEN, FILE_NON_DIRECTORY_FILE, NULL, wait);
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
// followed, where Windows has the redirection trust policy (Windows 11 22H2
// and later, as far as public documentation says); older systems refuse the
// call or lack it, and go on as before. Not asked for earlier: the
// installer's and the update folder's own paths resolve as their owners set
// them up.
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

// The DACL of a log folder that a run makes, for the maker's SID, in SDDL.
static std::string FormatLogFolderSddl(const char* maker_sid) {
  // FA: full control. 0x1200a9: FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, to
  // list and traverse the folder and read the log. OICI: inherited by the
  // files and folders made in it.
  return std::string("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + maker_sid +
         ")(A;OICI;0x1200a9;;;WD)";
}

int ReadRunningUser(RunningUser* running) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 1;
  DWORD length = 0;
  BOOL got = GetTokenInformation(token, TokenUser, &running->user, sizeof running->user,
                                 &length) &&
             GetTokenInformation(token, TokenOwner, &running->owner, sizeof running->owner,
                                 &length);
  CloseHandle(token);
  return got ? 0 : 1;
}

PSECURITY_DESCRIPTOR MakeLogFolderSecurity() {
  RunningUser running;
  char* sid_text = NULL;
  if (ReadRunningUser(&running) != 0 ||
      !ConvertSidToStringSidA(running.owner.owner.Owner, &sid_text)) {
    return NULL;
  }
  std::string sddl = FormatLogFolderSddl(sid_text);
  LocalFree(sid_text);
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, NULL)) {
    return NULL;
  }
  return descriptor;
}

// Is this the same file as that? The volume and the file's 128-bit ID on it
// (ReFS needs all of it); where Windows has no FileIdInfo (before Windows 8
// and Server 2012), the 64-bit index that NTFS gives.
static int IsSameFile(HANDLE one, HANDLE other) {
  FILE_ID_INFO a_id, b_id;
  if (GetFileInformationByHandleEx(one, FileIdInfo, &a_id, sizeof a_id)) {
    return GetFileInformationByHandleEx(other, FileIdInfo, &b_id, sizeof b_id) &&
           a_id.VolumeSerialNumber == b_id.VolumeSerialNumber &&
           memcmp(&a_id.FileId, &b_id.FileId, sizeof a_id.FileId) == 0;
  }
  if (GetLastError() != ERROR_INVALID_PARAMETER && GetLastError() != ERROR_NOT_SUPPORTED) {
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION a, b;
  return GetFileInformationByHandle(one, &a) && GetFileInformationByHandle(other, &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

int IsTrustedOwner(PSID owner, RunningUser* running) {
  static const char kTrustedInstaller[] =
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  if (IsWellKnownSid(owner, WinLocalSystemSid) ||
      IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
      EqualSid(owner, running->user.user.User.Sid) ||
      EqualSid(owner, running->owner.owner.Owner)) {
    return 1;
  }
  PSID trusted_installer = NULL;
  if (!ConvertStringSidToSidA(kTrustedInstaller, &trusted_installer)) return 0;
  int trusted = EqualSid(owner, trusted_installer) ? 1 : 0;
  LocalFree(trusted_installer);
  return trusted;
}

// Where an allow entry of a known kind keeps its SID, or NULL when it is of
// a kind not known here or does not hold a whole SID. Object entries leave
// out each GUID their Flags do not name; callback entries keep their
// condition after the SID.
static PSID FindAllowedSid(ACE_HEADER* header) {
  BYTE* ace = (BYTE*)header;
  size_t at;
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      at = offsetof(ACCESS_ALLOWED_ACE, SidStart);
      break;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      if (header->AceSize < offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType)) return NULL;
      DWORD flags = ((ACCESS_ALLOWED_OBJECT_ACE*)header)->Flags;
      at = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
      if (flags & ACE_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
      if (flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
      break;
    }
    default:
      return NULL;
  }
  // A SID is at least 8 bytes; its length follows from its second byte.
  if (at + 8 > header->AceSize) return NULL;
  PSID sid = (PSID)(ace + at);
  if (!IsValidSid(sid) || at + GetLengthSid(sid) > header->AceSize) return NULL;
  return sid;
}

static int IsDenyEntry(BYTE type) {
  return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
         type == ACCESS_DENIED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

int IsOpenToOthers(PACL dacl, int is_folder, RunningUser* running) {
  if (!dacl) return 1;
  const ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                             FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                             WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = NULL;
    if (!GetAce(dacl, i, (LPVOID*)&header)) return 1;
    if (IsDenyEntry(header->AceType)) continue;
    // A folder's inherit-only entries reach its files (the log) when they
    // are object-inherit, and only its subfolders otherwise; a file's reach
    // nothing.
    if ((header->AceFlags & INHERIT_ONLY_ACE) &&
        (!is_folder || !(header->AceFlags & OBJECT_INHERIT_ACE))) {
      continue;
    }
    PSID sid = FindAllowedSid(header);
    if (!sid) return 1;
    // Every kind of allow entry keeps its mask right after its header.
    ACCESS_MASK mask = ((ACCESS_ALLOWED_ACE*)header)->Mask;
    if (!(mask & kWrite)) continue;
    // CREATOR OWNER stands for whoever makes a file, OWNER RIGHTS for the
    // owner, who is checked on its own.
    if (IsWellKnownSid(sid, WinCreatorOwnerSid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) {
      continue;
    }
    if (!IsTrustedOwner(sid, running)) return 1;
  }
  return 0;
}

// The owner and the access list of an open folder or file: 0, with the
// descriptor that holds them to LocalFree, or 1 when they cannot be read.
static int ReadOwnerAndDacl(HANDLE handle, PSID* owner, PACL* dacl,
                            PSECURITY_DESCRIPTOR* descriptor) {
  *owner = NULL;
  *dacl = NULL;
  *descriptor = NULL;
  return GetSecurityInfo(handle, SE_FILE_OBJECT,
                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, owner, NULL,
                         dacl, NULL, descriptor) == ERROR_SUCCESS
             ? 0
             : 1;
}

// kLogOpened when the open folder's owner may own the log folder,
// kLogFolderForeign when not, kLogNotOpened when it cannot be told. Tells
// too whether its access list lets others write.
static int CheckFolderOwner(HANDLE folder, RunningUser* running, int* open_to_others) {
  PSID owner;
  PACL dacl;
  PSECURITY_DESCRIPTOR descriptor;
  if (ReadOwnerAndDacl(folder, &owner, &dacl, &descriptor) != 0) return kLogNotOpened;
  int result = owner && IsValidSid(owner) && IsTrustedOwner(owner, running) ? kLogOpened
                                                                            : kLogFolderForeign;
  *open_to_others = IsOpenToOthers(dacl, 1, running);
  LocalFree(descriptor);
  return result;
}

// Could anyone else rewrite the open log itself: its owner, when that is not
// one who may own the log folder (a log given to a service account, say), or
// those its access list lets write? A log made before its folder was locked
// keeps the entries it had then, as inherited entries reach only new files.
// Said, never refused; a log whose security cannot be read is said too.
static int IsLogOpenToOthers(HANDLE file, RunningUser* running) {
  PSID owner;
  PACL dacl;
  PSECURITY_DESCRIPTOR descriptor;
  if (ReadOwnerAndDacl(file, &owner, &dacl, &descriptor) != 0) return 1;
  int open = !owner || !IsValidSid(owner) || !IsTrustedOwner(owner, running) ||
             IsOpenToOthers(dacl, 0, running);
  LocalFree(descriptor);
  return open;
}

int OpenLogFile(const char* folder_path, const char* name, LogFile* log,
                int* created_folder, int* created_file) {
  RefuseUntrustedRedirections();
  // A folder that this run makes is its maker's: the maker, SYSTEM and
  // Administrators may change it, everyone else only read it, and the log
  // made in it inherits that. One that is there already is used as it is.
  // When the folder cannot be made, mostly because it is there already, the
  // checks below decide.
  // Without that descriptor no folder is made: one made without it would
  // get whatever the drive's root passes on, which may let anyone write.
  SECURITY_ATTRIBUTES security;
  memset(&security, 0, sizeof security);
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = MakeLogFolderSecurity();
  *created_folder = 0;
  if (security.lpSecurityDescriptor) {
    *created_folder = CreateDirectoryA(folder_path, &security) ? 1 : 0;
    LocalFree(security.lpSecurityDescriptor);
  }
  *created_file = 0;
  std::wstring folder_name;
  int length = MultiByteToWideChar(CP_ACP, 0, name, -1, NULL, 0);
  if (length <= 1 || MakeNtPath(folder_path, &folder_name) != 0) return kLogNotOpened;
  std::wstring file_name(length, L'\0');
  MultiByteToWideChar(CP_ACP, 0, name, -1, &file_name[0], length);
  file_name.resize(length - 1);
  // The reparse point itself is opened, not what it points at, so a junction
  // or link placed at the folder's name is seen and refused. The folder is
  // held with list and traverse access, which take part in sharing checks,
  // shared for reading and writing but not for deleting: until the log is
  // closed nobody can rename, delete or replace it, and other runs can still
  // hold it beside us.
  HANDLE folder = OpenWaiting(NULL, folder_name,
                              FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                  READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                              FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT |
                                  FILE_OPEN_FOR_BACKUP_INTENT,
                              NULL);
  if (folder == INVALID_HANDLE_VALUE) return kLogNotOpened;
  int open_to_others = 0;
  RunningUser running;
  int owner = !IsPlainFolder(folder) || ReadRunningUser(&running) != 0
                  ? kLogNotOpened
                  : CheckFolderOwner(folder, &running, &open_to_others);
  if (owner != kLogOpened) {
    CloseHandle(folder);
    return owner;
  }
  // The log, opened or made in that very folder, whatever its path leads to
  // meanwhile; a reparse point at its name is opened itself, not followed.
  const ACCESS_MASK kAccess = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  const ULONG kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  ULONG_PTR information = 0;
  HANDLE seen = OpenWaiting(folder, file_name, kAccess, kShare, FILE_OPEN_IF,
                            FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &information);
  if (seen == INVALID_HANDLE_VALUE) {
    CloseHandle(folder);
    return kLogNotOpened;
  }
  *created_file = information == FILE_CREATED;
  if (!IsPlainFile(seen)) {
    CloseHandle(seen);
    CloseHandle(folder);
    return kLogNotOpened;
  }
  // Reparse points that do not redirect (deduplication, WOF compression,
  // cloud placeholders) belong to a filter that must see the I/O, which a
  // handle opened on the reparse point itself may bypass: the log is opened
  // once more through the filter, and used only if it is the file checked.
  HANDLE file = OpenWaiting(folder, file_name, kAccess, kShare, FILE_OPEN,
                            FILE_NON_DIRECTORY_FILE, NULL);
  int same = file != INVALID_HANDLE_VALUE && IsSameFile(seen, file);
  CloseHandle(seen);
  if (!same) {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    CloseHandle(folder);
    return kLogNotOpened;
  }
  log->folder = (intptr_t)folder;
  log->file = (intptr_t)file;
  log->open_to_others = open_to_others || IsLogOpenToOthers(file, &running);
  return kLogOpened;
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
        GetTickCount() - start >= (DWORD)wait_milliseconds) {
      return 1;
    }
    PauseForHolder(16, &pause);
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
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = size;
  DWORD start = GetTickCount();
  DWORD pause = 10;
  for (;;) {
    DWORD error = SetFileInformationByHandle((HANDLE)log.file, FileEndOfFileInfo, &end,
                                             sizeof end)
                      ? ERROR_SUCCESS
                      : GetLastError();
    int decision = DecideHeldTruncate(error, GetTickCount() - start);
    if (decision == kHeldOpened) return 0;
    if (decision == kHeldGiveUp) return 1;
    PauseForHolder(250, &pause);
  }
}

int AppendLogFile(LogFile log, const char* text, size_t size, size_t* written) {
  // Each write goes to the end of the file as it is at that moment, in one
  // step, as with O_APPEND: an offset of all ones means "the end of file"
  // (WriteFile's documentation). Seeking first and writing after would
  // overwrite what another writer appended in between.
  HANDLE file = (HANDLE)log.file;
  *written = 0;
  while (size > 0) {
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = 0xFFFFFFFFu;
    at.OffsetHigh = 0xFFFFFFFFu;
    DWORD chunk = size > 0x40000000u ? 0x40000000u : (DWORD)size;
    DWORD done = 0;
    if (!WriteFile(file, text, chunk, &done, &at) || done == 0) return 1;
    text += done;
    size -= done;
    *written += done;
  }
  return 0;
}

int SyncLogFile(LogFile log) { return FlushFileBuffers((HANDLE)log.file) ? 0 : 1; }

void CloseLogFile(LogFile log) {
  // Windows frees a closed handle's locks only "as resources allow"
  // (LockFileEx's documentation); the next run should not wait for that.
  OVERLAPPED range;
  SetLockRange(&range);
  UnlockFileEx((HANDLE)log.file, 0, 1, 0, &range);
  CloseHandle((HANDLE)log.file);
  CloseHandle((HANDLE)log.folder);
}

// NTFS journals a new name and commits the journal with the file's own flush;
// flushing the folder as well is a courtesy that needs write access to it, so
// a folder we may not open for that, or that another holds, is no failure.
static void FlushFolder(HANDLE root, const std::wstring& name) {
  HANDLE folder = OpenWaiting(root, name, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                              FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, NULL, 0);
  if (folder == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(folder);
  CloseHandle(folder);
}

int SyncLogFolder(LogFile log) {
  FlushFolder((HANDLE)log.folder, std::wstring());
  return 0;
}

int SyncFolder(const char* path) {
  // A bare drive such as "C:" names the drive's current folder; its root is
  // "C:\".
  std::string name = path;
  if (!name.empty() && name[name.size() - 1] == ':') name += "\\";
  std::wstring nt;
  if (MakeNtPath(name.c_str(), &nt) == 0) FlushFolder(NULL, nt);
  return 0;
}

int EndProgram(int status) {
  if (!HasLeftThreads()) return status;
  fflush(NULL);
  TerminateProcess(GetCurrentProcess(), (UINT)status);
  return status;
}
