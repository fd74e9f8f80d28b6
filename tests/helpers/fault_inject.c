/* fault_inject: test only. Runs a Windows program under the Win32 debug API
 * and acts on the calls it makes through its own import table: the answers
 * that only a busy or hostile Windows gives, given to the real program.
 *
 *   fault_inject [-o TRACE] [-i] [-a RULE]... -- PROGRAM [ARGUMENTS...]
 *
 * Once the program reaches its entry point (its imports are bound by then),
 * each watched function's slot in its import address table is pointed at a
 * breakpoint of ours, so a call from anywhere else (a DLL's own calls) is
 * never seen. A call whose return address is not in the program's image is
 * passed on untouched.
 *
 * RULE is FUNCTION:WHEN:ACTION[,ACTION...][@TEXT]
 *   WHEN    N (the Nth such call), N+ (it and every one after) or * (every)
 *   @TEXT   counts only the calls whose traced arguments hold TEXT (the
 *           rest of the rule, colons and commas and all)
 *   ACTION  skip           the call is not made; ret= is what it returns
 *           ret=V          what the call returns, made or not
 *           err=V          the thread's last error (the TEB's LastErrorValue)
 *           argN=V         argument N (from 1) before the call
 *           outN=V         after the call, the DWORD that argument N points at
 *           pokeN=OFF:SIZE:V  after the call, SIZE (1, 4 or 8) bytes at OFF in
 *                          the buffer that argument N points at (up to four)
 *           strN=TEXT      after the call, TEXT and its NUL into the buffer
 *                          that argument N points at
 *           sidN=SID       after the call, the pointer that argument N points
 *                          at leads to a copy of SID ("S-1-5-...")
 *           daclN=SDDL     after the call, the pointer that argument N points
 *                          at leads to a copy of the access list of SDDL
 *                          ("D:P(A;OICI;FA;;;SY)..."), or is NULL for
 *                          "D:NO_ACCESS_CONTROL"
 *           hang           the call never returns (its thread is suspended)
 *           oplock         (NtCreateFile) an oplock is held on the file: an
 *                          open without FILE_COMPLETE_IF_OPLOCKED waits on it
 *                          for ever; one with it is made and answers
 *                          STATUS_OPLOCK_BREAK_IN_PROGRESS
 *   V is a number, decimal or 0x hexadecimal, negative allowed.
 * -O  prints the offsets of the fields that the tests poke, and ends.
 * -i  the program inherits one inheritable handle, on "inherited.txt" in the
 *     current folder; its value is in the entry FAULT_INJECT_HANDLE.
 * -o  the trace: each watched call from the program, in order, one line each:
 *       FUNCTION #N (ARGUMENTS) = RESULT [error E] [INJECTED]
 *     with handles shown by the names they were opened with, <like\this>.
 * Exits with the program's exit code, or 255 when it cannot run it.
 */
#include <windows.h>
#include <winternl.h>
#include <sddl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The offsets that tests/e2e/test_windows.py pokes into what
 * GetFileInformationByHandleEx returns; the test takes them from -O, which
 * prints these, so that the two cannot drift. */
static void PrintOffsets(void) {
  printf("NumberOfLinks %u\n", (unsigned)offsetof(FILE_STANDARD_INFO, NumberOfLinks));
  printf("DeletePending %u\n", (unsigned)offsetof(FILE_STANDARD_INFO, DeletePending));
  printf("FileId %u %u\n", (unsigned)offsetof(FILE_ID_INFO, FileId),
         (unsigned)sizeof(((FILE_ID_INFO*)0)->FileId));
  printf("FileAttributes %u\n", (unsigned)offsetof(FILE_ATTRIBUTE_TAG_INFO, FileAttributes));
  printf("ReparseTag %u\n", (unsigned)offsetof(FILE_ATTRIBUTE_TAG_INFO, ReparseTag));
}
_Static_assert(offsetof(FILE_STANDARD_INFO, NumberOfLinks) == 16, "NumberOfLinks at 16");
_Static_assert(offsetof(FILE_STANDARD_INFO, DeletePending) == 20, "DeletePending at 20");
_Static_assert(offsetof(FILE_ID_INFO, FileId) == 8, "FileId at 8");
_Static_assert(sizeof(((FILE_ID_INFO*)0)->FileId) == 16, "a 16-byte FileId");
_Static_assert(offsetof(FILE_ATTRIBUTE_TAG_INFO, FileAttributes) == 0, "FileAttributes at 0");
_Static_assert(offsetof(FILE_ATTRIBUTE_TAG_INFO, ReparseTag) == 4, "ReparseTag at 4");

#define MAX_ARGS 11
#define MAX_RULES 16
#define MAX_PENDING 64
#define MAX_HANDLES 256

/* Argument kinds, one letter each: h handle, a ANSI string, o
 * OBJECT_ATTRIBUTES, x hexadecimal, d decimal, p pointer, S an array of
 * ANSI strings as long as the argument before the one before says, A
 * SECURITY_ATTRIBUTES (its descriptor's access list, in SDDL). Results: b BOOL,
 * h handle (INVALID_HANDLE_VALUE fails), n handle (NULL fails), s NTSTATUS,
 * u a count, e a Win32 error code, p a pointer. */
typedef struct {
  const char* name;
  const char* args;
  char result;
  int cdecl_call; /* the caller pops the arguments */
} Watched;

static const Watched kWatched[] = {
    {"NtCreateFile", "pxoppxxxxpd", 's', 0},
    {"CreateFileA", "axxpxxh", 'h', 0},
    {"ReOpenFile", "hxxx", 'h', 0},
    {"CloseHandle", "h", 'b', 0},
    {"CreateDirectoryA", "aA", 'b', 0},
    {"GetFileInformationByHandleEx", "hdpd", 'b', 0},
    {"GetFileInformationByHandle", "hp", 'b', 0},
    {"SetFileInformationByHandle", "hdpd", 'b', 0},
    {"GetFileSizeEx", "hp", 'b', 0},
    {"GetFileType", "h", 'u', 0},
    {"LockFileEx", "hxxxxp", 'b', 0},
    {"UnlockFileEx", "hxxxp", 'b', 0},
    {"ReadFile", "hpdpp", 'b', 0},
    {"WriteFile", "hpdpp", 'b', 0},
    {"FlushFileBuffers", "h", 'b', 0},
    {"GetSecurityInfo", "hddppppp", 'e', 0},
    {"OpenProcessToken", "hxp", 'b', 0},
    {"GetTokenInformation", "hdpdp", 'b', 0},
    {"ConvertStringSecurityDescriptorToSecurityDescriptorA", "adpp", 'b', 0},
    {"GetSystemWindowsDirectoryA", "pd", 'u', 0},
    {"GetWindowsDirectoryA", "pd", 'u', 0},
    {"getenv", "a", 'p', 1},
    {"RegisterEventSourceA", "aa", 'n', 0},
    {"ReportEventA", "hxxxpddSp", 'b', 0},
    {"DeregisterEventSource", "h", 'b', 0},
    {"CreateProcessA", "aappdxpapp", 'b', 0},
    {"TerminateProcess", "hx", 'b', 0},
};
#define WATCHED (sizeof kWatched / sizeof kWatched[0])

typedef struct {
  int function;
  char text[128];
  int first, every_after, every; /* WHEN */
  int seen;                      /* matching calls so far */
  int skip, hang, oplock;
  int has_ret, has_err;
  ULONG_PTR ret;
  DWORD err;
  int arg_index;
  ULONG_PTR arg_value;
  int out_index;
  DWORD out_value;
  int pokes;
  struct {
    int index, size;
    ULONG_PTR offset;
    ULONGLONG value;
  } poke[4];
  int str_index;
  char str[MAX_PATH];
  int sid_index;
  char sid[184];
  int dacl_index;
  char dacl[512];
} Rule;

typedef struct {
  DWORD thread_id;
  int function;
  ULONG_PTR return_address;
  ULONG_PTR args[MAX_ARGS];
  Rule* rule;
  int number;
  char text[2048];
} Pending;

typedef struct {
  DWORD id;
  HANDLE handle;
} Thread;

static Rule rules[MAX_RULES];
static int rule_count;
static Pending pending[MAX_PENDING];
static int pending_count;
static Thread threads[64];
static int thread_count;
static struct {
  ULONG_PTR value;
  char name[MAX_PATH * 2];
} handles[MAX_HANDLES];
static int calls[WATCHED];
static ULONG_PTR real_function[WATCHED];
static HANDLE process;
static ULONG_PTR image_base, image_end, stubs;
static FILE* trace;

#define RETURN_STUB (stubs + WATCHED)

static void Fail(const char* what) {
  fprintf(stderr, "fault_inject: %s (error %lu)\n", what, GetLastError());
  exit(255);
}

static int ReadTarget(ULONG_PTR address, void* buffer, SIZE_T size) {
  SIZE_T done = 0;
  return ReadProcessMemory(process, (LPCVOID)address, buffer, size, &done) && done == size;
}

static int WriteTarget(ULONG_PTR address, const void* buffer, SIZE_T size) {
  SIZE_T done = 0;
  DWORD old;
  VirtualProtectEx(process, (LPVOID)address, size, PAGE_EXECUTE_READWRITE, &old);
  int ok = WriteProcessMemory(process, (LPVOID)address, buffer, size, &done) && done == size;
  VirtualProtectEx(process, (LPVOID)address, size, old, &old);
  FlushInstructionCache(process, (LPCVOID)address, size);
  return ok;
}

static HANDLE FindThread(DWORD id) {
  for (int i = 0; i < thread_count; ++i) {
    if (threads[i].id == id) return threads[i].handle;
  }
  return NULL;
}

/* ---- Registers, as the calling conventions have them ---------------------- */

#ifdef _WIN64
#define IP(c) (c)->Rip
#define SP(c) (c)->Rsp
#define AX(c) (c)->Rax
#define LAST_ERROR_OFFSET 0x68
#else
#define IP(c) (c)->Eip
#define SP(c) (c)->Esp
#define AX(c) (c)->Eax
#define LAST_ERROR_OFFSET 0x34
#endif

static void ReadArgs(const CONTEXT* c, int count, ULONG_PTR* args) {
  memset(args, 0, sizeof(ULONG_PTR) * MAX_ARGS);
#ifdef _WIN64
  ULONG_PTR in_registers[4] = {c->Rcx, c->Rdx, c->R8, c->R9};
  for (int i = 0; i < count && i < 4; ++i) args[i] = in_registers[i];
  if (count > 4) ReadTarget(SP(c) + 0x28, args + 4, sizeof(ULONG_PTR) * (count - 4));
#else
  ReadTarget(SP(c) + 4, args, sizeof(ULONG_PTR) * count);
#endif
}

static void WriteArg(CONTEXT* c, int index, ULONG_PTR value) {
#ifdef _WIN64
  ULONG_PTR* in_registers[4] = {&c->Rcx, &c->Rdx, &c->R8, &c->R9};
  if (index < 4) {
    *in_registers[index] = value;
    return;
  }
  WriteTarget(SP(c) + 0x28 + sizeof(ULONG_PTR) * (index - 4), &value, sizeof value);
#else
  WriteTarget(SP(c) + 4 + sizeof(ULONG_PTR) * index, &value, sizeof value);
#endif
}

static ULONG_PTR FindTeb(HANDLE thread) {
  struct {  /* THREAD_BASIC_INFORMATION, which winternl.h does not give */
    NTSTATUS ExitStatus;
    PVOID TebBaseAddress;
    ULONG_PTR ClientId[2];
    ULONG_PTR AffinityMask;
    LONG Priority, BasePriority;
  } info;
  memset(&info, 0, sizeof info);
  NtQueryInformationThread(thread, (THREADINFOCLASS)0, &info, sizeof info, NULL);
  return (ULONG_PTR)info.TebBaseAddress;
}

static DWORD ReadLastError(HANDLE thread) {
  DWORD error = 0;
  ReadTarget(FindTeb(thread) + LAST_ERROR_OFFSET, &error, sizeof error);
  return error;
}

static void WriteLastError(HANDLE thread, DWORD error) {
  WriteTarget(FindTeb(thread) + LAST_ERROR_OFFSET, &error, sizeof error);
}

/* ---- What a call is about, as text ---------------------------------------- */

static const char* NameOf(ULONG_PTR handle) {
  for (int i = 0; i < MAX_HANDLES; ++i) {
    if (handles[i].value == handle && handles[i].name[0]) return handles[i].name;
  }
  return NULL;
}

static void NameHandle(ULONG_PTR handle, const char* name) {
  int free_slot = -1;
  for (int i = 0; i < MAX_HANDLES; ++i) {
    if (handles[i].value == handle && handles[i].name[0]) free_slot = i;
    if (free_slot < 0 && !handles[i].name[0]) free_slot = i;
  }
  if (free_slot < 0) return;
  handles[free_slot].value = handle;
  snprintf(handles[free_slot].name, sizeof handles[free_slot].name, "%s", name);
}

static void ForgetHandle(ULONG_PTR handle) {
  for (int i = 0; i < MAX_HANDLES; ++i) {
    if (handles[i].value == handle) handles[i].name[0] = '\0';
  }
}

static void ReadString(ULONG_PTR address, char* out, size_t size) {
  out[0] = '\0';
  if (!address) return;
  size_t i = 0;
  for (; i + 1 < size; ++i) {
    if (!ReadTarget(address + i, out + i, 1) || out[i] == '\0') break;
  }
  out[i] = '\0';
}

/* The name an NtCreateFile call opens: the root handle's name, then the
 * object name (empty for a re-open of the root itself). */
static void ReadObjectName(ULONG_PTR address, char* out, size_t size) {
  OBJECT_ATTRIBUTES attributes;
  UNICODE_STRING name;
  WCHAR wide[1024];
  out[0] = '\0';
  if (!ReadTarget(address, &attributes, sizeof attributes)) return;
  const char* root = attributes.RootDirectory ? NameOf((ULONG_PTR)attributes.RootDirectory) : NULL;
  char text[2048] = "";
  if (attributes.ObjectName && ReadTarget((ULONG_PTR)attributes.ObjectName, &name, sizeof name)) {
    USHORT length = name.Length < sizeof wide - 2 ? name.Length : sizeof wide - 2;
    if (ReadTarget((ULONG_PTR)name.Buffer, wide, length)) {
      wide[length / 2] = 0;
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text, NULL, NULL);
    }
  }
  if (attributes.RootDirectory) {
    snprintf(out, size, "%s%s%s", root ? root : "?", text[0] ? "\\" : "", text);
  } else {
    snprintf(out, size, "%s", text);
  }
}

static void DescribeCall(const Pending* call, char* out, size_t size) {
  const Watched* w = &kWatched[call->function];
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; w->args[i]; ++i) {
    char value[1200];
    ULONG_PTR arg = call->args[i];
    const char* name;
    switch (w->args[i]) {
      case 'h':
        name = NameOf(arg);
        if (name) {
          snprintf(value, sizeof value, "<%s>", name);
        } else {
          snprintf(value, sizeof value, "0x%llx", (unsigned long long)arg);
        }
        break;
      case 'a': {
        char text[1024];
        ReadString(arg, text, sizeof text);
        snprintf(value, sizeof value, arg ? "\"%s\"" : "NULL", text);
        break;
      }
      case 'S': {
        size_t at = 0;
        value[at++] = '[';
        for (DWORD k = 0; k < (WORD)call->args[i - 2] && at < sizeof value - 8; ++k) {
          ULONG_PTR string = 0;
          char text[256];
          ReadTarget(arg + k * sizeof(ULONG_PTR), &string, sizeof string);
          ReadString(string, text, sizeof text);
          at += snprintf(value + at, sizeof value - at, "%s\"%s\"", k ? ", " : "", text);
        }
        snprintf(value + (at < sizeof value - 2 ? at : sizeof value - 2), 2, "]");
        break;
      }
      case 'A': {
        SECURITY_ATTRIBUTES security;
        static BYTE descriptor[4096];
        char* sddl = NULL;
        snprintf(value, sizeof value, "0x%llx", (unsigned long long)arg);
        if (!arg || !ReadTarget(arg, &security, sizeof security) || !security.lpSecurityDescriptor) break;
        /* As much of the self-relative descriptor as can be read. */
        SIZE_T size = sizeof descriptor;
        while (size >= 64 && !ReadTarget((ULONG_PTR)security.lpSecurityDescriptor, descriptor, size)) {
          size /= 2;
        }
        if (size >= 64 && IsValidSecurityDescriptor(descriptor) &&
            ConvertSecurityDescriptorToStringSecurityDescriptorA(
                descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, NULL)) {
          snprintf(value, sizeof value, "%s", sddl);
          LocalFree(sddl);
        }
        break;
      }
      case 'o': {
        char text[1100];
        ReadObjectName(arg, text, sizeof text);
        snprintf(value, sizeof value, "\"%s\"", text);
        break;
      }
      case 'd': /* a DWORD or ULONG, whatever the rest of its slot holds */
        snprintf(value, sizeof value, "%ld", (long)(LONG)(DWORD)arg);
        break;
      case 'x':
        snprintf(value, sizeof value, "0x%lx", (unsigned long)(DWORD)arg);
        break;
      default:
        snprintf(value, sizeof value, "0x%llx", (unsigned long long)arg);
    }
    used += snprintf(out + used, used < size ? size - used : 0, "%s%s", i ? ", " : "", value);
    if (used >= size) break;
  }
}

/* ---- Rules ------------------------------------------------------------------ */

static ULONG_PTR ParseValue(const char* text) {
  return (ULONG_PTR)_strtoi64(text, NULL, 0);
}

static void ParseRule(const char* text) {
  if (rule_count == MAX_RULES) Fail("too many rules");
  Rule* rule = &rules[rule_count++];
  memset(rule, 0, sizeof *rule);
  char copy[512];
  snprintf(copy, sizeof copy, "%s", text);
  char* at = strchr(copy, '@');
  if (at) {
    *at = '\0';
    snprintf(rule->text, sizeof rule->text, "%s", at + 1);
  }
  char* when = strchr(copy, ':');
  char* actions = when ? strchr(when + 1, ':') : NULL;
  if (!actions) Fail("a rule is FUNCTION:WHEN:ACTION[@TEXT]");
  *when++ = '\0';
  *actions++ = '\0';
  rule->function = -1;
  for (size_t i = 0; i < WATCHED; ++i) {
    if (strcmp(kWatched[i].name, copy) == 0) rule->function = (int)i;
  }
  if (rule->function < 0) Fail("not a watched function");
  if (strcmp(when, "*") == 0) {
    rule->every = 1;
  } else {
    rule->first = atoi(when);
    rule->every_after = when[strlen(when) - 1] == '+';
  }
  for (char* action = strtok(actions, ","); action; action = strtok(NULL, ",")) {
    int index = 0;
    if (strcmp(action, "skip") == 0) {
      rule->skip = 1;
    } else if (strcmp(action, "hang") == 0) {
      rule->hang = 1;
    } else if (strcmp(action, "oplock") == 0) {
      rule->oplock = 1;
    } else if (strncmp(action, "ret=", 4) == 0) {
      rule->has_ret = 1;
      rule->ret = ParseValue(action + 4);
    } else if (strncmp(action, "err=", 4) == 0) {
      rule->has_err = 1;
      rule->err = (DWORD)ParseValue(action + 4);
    } else if (sscanf(action, "arg%d=", &index) == 1 && index > 0) {
      rule->arg_index = index;
      rule->arg_value = ParseValue(strchr(action, '=') + 1);
    } else if (sscanf(action, "out%d=", &index) == 1 && index > 0) {
      rule->out_index = index;
      rule->out_value = (DWORD)ParseValue(strchr(action, '=') + 1);
    } else if (sscanf(action, "poke%d=", &index) == 1 && index > 0) {
      char* field = strchr(action, '=') + 1;
      char* size = strchr(field, ':');
      char* value = size ? strchr(size + 1, ':') : NULL;
      if (!value || rule->pokes == 4) Fail("poke is pokeN=OFFSET:SIZE:VALUE, up to four");
      rule->poke[rule->pokes].index = index;
      rule->poke[rule->pokes].offset = ParseValue(field);
      rule->poke[rule->pokes].size = atoi(size + 1);
      rule->poke[rule->pokes++].value = (ULONGLONG)_strtoi64(value + 1, NULL, 0);
    } else if (sscanf(action, "str%d=", &index) == 1 && index > 0) {
      rule->str_index = index;
      snprintf(rule->str, sizeof rule->str, "%s", strchr(action, '=') + 1);
    } else if (sscanf(action, "sid%d=", &index) == 1 && index > 0) {
      rule->sid_index = index;
      snprintf(rule->sid, sizeof rule->sid, "%s", strchr(action, '=') + 1);
    } else if (sscanf(action, "dacl%d=", &index) == 1 && index > 0) {
      rule->dacl_index = index;
      snprintf(rule->dacl, sizeof rule->dacl, "%s", strchr(action, '=') + 1);
    } else {
      Fail("unknown action");
    }
  }
}

/* The rule that acts on this call, if any; counts the call for each rule
 * whose text it holds. */
static Rule* MatchRule(const Pending* call) {
  Rule* chosen = NULL;
  for (int i = 0; i < rule_count; ++i) {
    Rule* rule = &rules[i];
    if (rule->function != call->function) continue;
    if (rule->text[0] && !strstr(call->text, rule->text)) continue;
    int n = ++rule->seen;
    if (!chosen && (rule->every || n == rule->first || (rule->every_after && n >= rule->first))) {
      chosen = rule;
    }
  }
  return chosen;
}

/* ---- Calls ------------------------------------------------------------------ */

static void WriteTrace(const Pending* call, const char* result) {
  if (!trace) return;
  fprintf(trace, "%s #%d (%s) = %s%s\n", kWatched[call->function].name, call->number, call->text,
          result, call->rule ? " INJECTED" : "");
  fflush(trace);
}

static void FormatResult(const Pending* call, ULONG_PTR value, HANDLE thread, char* out, size_t size) {
  char result = kWatched[call->function].result;
  int failed = (result == 'b' && (DWORD)value == 0) || (result == 'u' && (DWORD)value == 0) ||
               (result == 'h' && value == (ULONG_PTR)INVALID_HANDLE_VALUE) ||
               (result == 'n' && value == 0);
  if (result == 's' || result == 'e') {
    snprintf(out, size, "0x%08lx", (unsigned long)(DWORD)value);
  } else if (failed) {
    snprintf(out, size, "%lld error %lu", (long long)(LONG_PTR)value, ReadLastError(thread));
  } else if (result == 'p' || result == 'h' || result == 'n') {
    snprintf(out, size, "0x%llx", (unsigned long long)value);
  } else {
    snprintf(out, size, "%lld", (long long)(LONG_PTR)value);
  }
}

/* What a call that was made leaves behind: the names of the handles it
 * opened or closed. */
static void NoteHandles(const Pending* call, ULONG_PTR value) {
  const char* name = kWatched[call->function].name;
  if (strcmp(name, "NtCreateFile") == 0 && (NTSTATUS)value >= 0) {
    ULONG_PTR handle = 0;
    char opened[1100];
    ReadObjectName(call->args[2], opened, sizeof opened);
    if (ReadTarget(call->args[0], &handle, sizeof handle)) NameHandle(handle, opened);
  } else if (strcmp(name, "CreateFileA") == 0 && value != (ULONG_PTR)INVALID_HANDLE_VALUE) {
    char opened[1024];
    ReadString(call->args[0], opened, sizeof opened);
    NameHandle(value, opened);
  } else if (strcmp(name, "ReOpenFile") == 0 && value != (ULONG_PTR)INVALID_HANDLE_VALUE) {
    const char* of = NameOf(call->args[0]);
    if (of) NameHandle(value, of);
  } else if ((strcmp(name, "CloseHandle") == 0 || strcmp(name, "DeregisterEventSource") == 0) &&
             value) {
    ForgetHandle(call->args[0]);
  } else if (strcmp(name, "OpenProcessToken") == 0 && value) {
    ULONG_PTR handle = 0;
    if (ReadTarget(call->args[2], &handle, sizeof handle)) NameHandle(handle, "token");
  } else if (strcmp(name, "RegisterEventSourceA") == 0 && value) {
    char source[256];
    ReadString(call->args[1], source, sizeof source);
    char event_source[300];
    snprintf(event_source, sizeof event_source, "event source %s", source);
    NameHandle(value, event_source);
  }
}

/* What a rule does once the call has returned (or instead of it). */
static void ApplyAfter(const Rule* rule, const ULONG_PTR* args, CONTEXT* c, HANDLE thread) {
  if (rule->has_ret) AX(c) = rule->ret;
  if (rule->has_err) WriteLastError(thread, rule->err);
  if (rule->out_index) WriteTarget(args[rule->out_index - 1], &rule->out_value, sizeof(DWORD));
  for (int i = 0; i < rule->pokes; ++i) {
    WriteTarget(args[rule->poke[i].index - 1] + rule->poke[i].offset, &rule->poke[i].value,
                rule->poke[i].size);
  }
  if (rule->str_index) {
    WriteTarget(args[rule->str_index - 1], rule->str, strlen(rule->str) + 1);
  }
  if (rule->sid_index) {
    PSID sid = NULL;
    if (!ConvertStringSidToSidA(rule->sid, &sid)) Fail("not a SID");
    DWORD length = GetLengthSid(sid);
    LPVOID copy = VirtualAllocEx(process, NULL, length, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    WriteTarget((ULONG_PTR)copy, sid, length);
    WriteTarget(args[rule->sid_index - 1], &copy, sizeof copy);
    LocalFree(sid);
  }
  if (rule->dacl_index) {
    PSECURITY_DESCRIPTOR descriptor = NULL;
    PACL dacl = NULL;
    BOOL present = FALSE, defaulted = FALSE;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(rule->dacl, SDDL_REVISION_1,
                                                              &descriptor, NULL) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
      Fail("not an access list in SDDL");
    }
    LPVOID copy = NULL;
    /* Wine's conversion makes an empty list of NO_ACCESS_CONTROL, where
     * Windows gives none at all. */
    if (present && dacl && strcmp(rule->dacl, "D:NO_ACCESS_CONTROL") != 0) {
      copy = VirtualAllocEx(process, NULL, dacl->AclSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
      WriteTarget((ULONG_PTR)copy, dacl, dacl->AclSize);
    }
    WriteTarget(args[rule->dacl_index - 1], &copy, sizeof copy);
    LocalFree(descriptor);
  }
}

/* A thread stopped at a watched function's breakpoint: act on the call. */
static void EnterCall(int function, HANDLE thread, DWORD thread_id, CONTEXT* c) {
  const Watched* w = &kWatched[function];
  ULONG_PTR return_address = 0;
  ReadTarget(SP(c), &return_address, sizeof return_address);
  if (return_address < image_base || return_address >= image_end || pending_count == MAX_PENDING) {
    IP(c) = real_function[function]; /* not the program's own call */
    return;
  }
  Pending* call = &pending[pending_count];
  memset(call, 0, sizeof *call);
  call->thread_id = thread_id;
  call->function = function;
  call->return_address = return_address;
  call->number = ++calls[function];
  ReadArgs(c, (int)strlen(w->args), call->args);
  DescribeCall(call, call->text, sizeof call->text);
  call->rule = MatchRule(call);
  Rule* rule = call->rule;
  int hang = rule && rule->hang;
  if (rule && rule->oplock && !(call->args[8] & 0x00000100)) hang = 1; /* FILE_COMPLETE_IF_OPLOCKED */
  if (hang) {
    WriteTrace(call, "(never returns)");
    SuspendThread(thread);
    return;
  }
  if (rule && rule->skip) {
    SP(c) += sizeof(ULONG_PTR);
#ifndef _WIN64
    if (!w->cdecl_call) SP(c) += sizeof(ULONG_PTR) * strlen(w->args);
#endif
    IP(c) = return_address;
    AX(c) = 0;
    ApplyAfter(rule, call->args, c, thread);
    char result[64];
    FormatResult(call, AX(c), thread, result, sizeof result);
    WriteTrace(call, result);
    return;
  }
  if (rule && rule->arg_index) {
    WriteArg(c, rule->arg_index - 1, rule->arg_value);
    call->args[rule->arg_index - 1] = rule->arg_value;
  }
  ULONG_PTR stub = RETURN_STUB;
  WriteTarget(SP(c), &stub, sizeof stub);
  IP(c) = real_function[function];
  ++pending_count;
}

/* A thread came back from a call it made through us. */
static void LeaveCall(HANDLE thread, DWORD thread_id, CONTEXT* c) {
  int i = pending_count - 1;
  while (i >= 0 && pending[i].thread_id != thread_id) --i;
  if (i < 0) Fail("a return that no call made");
  Pending call = pending[i];
  memmove(&pending[i], &pending[i + 1], sizeof(Pending) * (pending_count - i - 1));
  --pending_count;
  NoteHandles(&call, AX(c));
  if (call.rule && call.rule->oplock) AX(c) = 0x00000108; /* STATUS_OPLOCK_BREAK_IN_PROGRESS */
  if (call.rule) ApplyAfter(call.rule, call.args, c, thread);
  char result[64];
  FormatResult(&call, AX(c), thread, result, sizeof result);
  WriteTrace(&call, result);
  IP(c) = call.return_address;
}

/* ---- The program's import table ---------------------------------------------- */

static void PatchImports(void) {
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS nt;
  if (!ReadTarget(image_base, &dos, sizeof dos) ||
      !ReadTarget(image_base + dos.e_lfanew, &nt, sizeof nt)) {
    Fail("cannot read the program's headers");
  }
  image_end = image_base + nt.OptionalHeader.SizeOfImage;
  IMAGE_DATA_DIRECTORY directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (ULONG_PTR at = image_base + directory.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR descriptor;
    if (!ReadTarget(at, &descriptor, sizeof descriptor) || descriptor.Name == 0) break;
    ULONG_PTR names = image_base + (descriptor.OriginalFirstThunk ? descriptor.OriginalFirstThunk
                                                                  : descriptor.FirstThunk);
    ULONG_PTR slots = image_base + descriptor.FirstThunk;
    for (int i = 0;; ++i) {
      IMAGE_THUNK_DATA thunk;
      if (!ReadTarget(names + i * sizeof thunk, &thunk, sizeof thunk) || !thunk.u1.AddressOfData) break;
      if (IMAGE_SNAP_BY_ORDINAL(thunk.u1.Ordinal)) continue;
      char name[128];
      ReadString(image_base + thunk.u1.AddressOfData + 2, name, sizeof name);
      for (size_t f = 0; f < WATCHED; ++f) {
        if (strcmp(kWatched[f].name, name) != 0) continue;
        ULONG_PTR slot = slots + i * sizeof(ULONG_PTR);
        ReadTarget(slot, &real_function[f], sizeof(ULONG_PTR));
        ULONG_PTR stub = stubs + f;
        if (!WriteTarget(slot, &stub, sizeof stub)) Fail("cannot patch the import table");
      }
    }
  }
}

/* ---- The debug loop ------------------------------------------------------------ */

static int Run(char* command_line, int inherit) {
  STARTUPINFOA startup;
  PROCESS_INFORMATION info;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (inherit) {
    SECURITY_ATTRIBUTES security = {sizeof security, NULL, TRUE};
    HANDLE file = CreateFileA("inherited.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &security, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) Fail("cannot make the handle to inherit");
    char value[32];
    snprintf(value, sizeof value, "0x%llx", (unsigned long long)(ULONG_PTR)file);
    SetEnvironmentVariableA("FAULT_INJECT_HANDLE", value);
  }
  if (!CreateProcessA(NULL, command_line, NULL, NULL, inherit, DEBUG_ONLY_THIS_PROCESS, NULL, NULL,
                      &startup, &info)) {
    Fail("cannot start the program");
  }
  process = info.hProcess;
  ULONG_PTR entry = 0;
  BYTE entry_byte = 0;
  ULONG_PTR breakpoint_skew = 0;
  for (;;) {
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, INFINITE)) Fail("WaitForDebugEvent");
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT: {
        image_base = (ULONG_PTR)event.u.CreateProcessInfo.lpBaseOfImage;
        image_end = image_base + 1;
        threads[thread_count].id = event.dwThreadId;
        threads[thread_count++].handle = event.u.CreateProcessInfo.hThread;
        if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
        stubs = (ULONG_PTR)VirtualAllocEx(process, NULL, 4096, MEM_COMMIT | MEM_RESERVE,
                                          PAGE_EXECUTE_READWRITE);
        BYTE breakpoints[WATCHED + 1];
        memset(breakpoints, 0xCC, sizeof breakpoints);
        if (!stubs || !WriteTarget(stubs, breakpoints, sizeof breakpoints)) Fail("no room for stubs");
        entry = (ULONG_PTR)event.u.CreateProcessInfo.lpStartAddress;
        BYTE breakpoint = 0xCC;
        if (!ReadTarget(entry, &entry_byte, 1) || !WriteTarget(entry, &breakpoint, 1)) {
          Fail("cannot break at the entry point");
        }
        break;
      }
      case CREATE_THREAD_DEBUG_EVENT:
        if (thread_count < 64) {
          threads[thread_count].id = event.dwThreadId;
          threads[thread_count++].handle = event.u.CreateThread.hThread;
        }
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        /* Calls that the end of the process came in, TerminateProcess's own
         * among them. */
        for (int i = 0; i < pending_count; ++i) WriteTrace(&pending[i], "(ended the process)");
        if (trace) fprintf(trace, "exit %lu\n", event.u.ExitProcess.dwExitCode);
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        return (int)event.u.ExitProcess.dwExitCode;
      case EXCEPTION_DEBUG_EVENT: {
        EXCEPTION_RECORD* record = &event.u.Exception.ExceptionRecord;
        ULONG_PTR at = (ULONG_PTR)record->ExceptionAddress;
        /* Windows reports a breakpoint at its int3. Wine under qemu's
         * user-mode emulator reports it one byte on, where the processor
         * left off: the entry point's, the first of ours, tells which. */
        if (record->ExceptionCode == EXCEPTION_BREAKPOINT && entry && at == entry + 1) {
          breakpoint_skew = 1;
        }
        at -= breakpoint_skew;
        int ours = record->ExceptionCode == EXCEPTION_BREAKPOINT &&
                   ((at >= stubs && at <= RETURN_STUB) || (entry && at == entry));
        if (!ours) {
          /* The loader's own breakpoint is passed over; anything else is the
           * program's to handle. */
          if (record->ExceptionCode != EXCEPTION_BREAKPOINT) status = DBG_EXCEPTION_NOT_HANDLED;
          break;
        }
        HANDLE thread = FindThread(event.dwThreadId);
        CONTEXT c;
        memset(&c, 0, sizeof c);
        c.ContextFlags = CONTEXT_FULL;
        if (!GetThreadContext(thread, &c)) Fail("GetThreadContext");
        if (at == entry) {
          WriteTarget(entry, &entry_byte, 1);
          IP(&c) = entry;
          entry = 0;
          PatchImports();
        } else if (at == RETURN_STUB) {
          LeaveCall(thread, event.dwThreadId, &c);
        } else {
          EnterCall((int)(at - stubs), thread, event.dwThreadId, &c);
        }
        if (!SetThreadContext(thread, &c)) Fail("SetThreadContext");
        break;
      }
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
}

int main(int argc, char** argv) {
  int inherit = 0;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      trace = fopen(argv[++i], "w");
      if (!trace) Fail("cannot write the trace");
    } else if (strcmp(argv[i], "-a") == 0 && i + 1 < argc) {
      ParseRule(argv[++i]);
    } else if (strcmp(argv[i], "-i") == 0) {
      inherit = 1;
    } else if (strcmp(argv[i], "-O") == 0) {
      PrintOffsets();
      return 0;
    } else {
      fprintf(stderr, "usage: fault_inject [-o TRACE] [-i] [-a RULE]... -- PROGRAM [ARGUMENTS...]\n");
      return 255;
    }
  }
  if (i + 1 >= argc) Fail("no program to run");
  /* The program's command line, each argument quoted. */
  static char command_line[32768];
  size_t used = 0;
  for (++i; i < argc; ++i) {
    used += snprintf(command_line + used, sizeof command_line - used, "%s\"%s\"", used ? " " : "",
                     argv[i]);
  }
  return Run(command_line, inherit);
}
