// A stand-in installer for the end-to-end tests. It writes down what it was
// given to "setup-report.txt" in its current folder, then does what the
// environment asks:
//   FAKE_SETUP_ENV=NAME    report the value of the entry NAME
//   FAKE_SETUP_SLEEP=MS    sleep that long before ending
//   FAKE_SETUP_HOLD=PATH   before ending, wait until PATH exists (the test
//                          lets us go; at most 300 s, so that nothing hangs)
//   FAKE_SETUP_EXIT=CODE   end with that exit code (any 32-bit value)
//   FAKE_SETUP_MODE=signal        end by SIGKILL (POSIX)
//   FAKE_SETUP_MODE=orphan        leave a child behind, holding standard
//                                 output, that writes "orphan-done" once
//                                 "orphan-release" exists in its folder
//                                 (at most 300 s) (POSIX)
//   FAKE_SETUP_MODE=close-stdout  close standard output before ending
//   FAKE_SETUP_MODE=streams       read a line from standard input and report
//                                 it ("stdin="), and write a line of its own
//                                 to standard output and to standard error
//   FAKE_SETUP_MODE=catch-interrupt  catch Ctrl-C (SIGINT, and the quit key,
//                                 SIGQUIT), then end as asked
//   FAKE_SETUP_MODE=await-interrupt  wait, leaving Ctrl-C to end us
//                                 (both create "interruptible" once ready and
//                                 give up after 30 s)
//   FAKE_SETUP_MODE=break         (Windows) catch Ctrl-Break, then press
//                                 it: deliver it to ourselves and to the
//                                 process that started us as the console
//                                 does, on a thread at CtrlRoutine; end as
//                                 asked once it came ("break=caught")
// On Windows, when FAULT_INJECT_HANDLE names a handle that the fault
// injector made inheritable for doVuvidu, the report says whether it
// reached us ("inherited=open" or "inherited=closed").
// The report names the program that ran ("self="), the process that started
// it ("parent=", its process ID) and, on POSIX, what
// SIGINT and SIGQUIT were set to do when it started ("sigint=", "sigquit=":
// default, ignored or caught). Its last line, "local=YYYYMMDDHHMMSS", is the
// local time at the end.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

static void SleepMilliseconds(unsigned long ms) {
#ifdef _WIN32
  Sleep(ms);
#else
  struct timespec wait = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0) {}
#endif
}

// Waits until the file at path exists, for at most 300 s.
static void AwaitFile(const char* path) {
  for (int i = 0; i < 30000; ++i) {
    FILE* file = fopen(path, "rb");
    if (file) {
      fclose(file);
      return;
    }
    SleepMilliseconds(10);
  }
}

static volatile int interrupted = 0;

#ifdef _WIN32
static BOOL WINAPI CatchInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interrupted = 1;
  return TRUE;
}
#else
static void CatchInterrupt(int) { interrupted = 1; }
#endif

// Waits up to 30 s for Ctrl-C, which the mode catches or leaves to end us.
static void AwaitInterrupt(int catch_it) {
  if (catch_it) {
#ifdef _WIN32
    SetConsoleCtrlHandler(CatchInterrupt, TRUE);
#else
    signal(SIGINT, CatchInterrupt);
    signal(SIGQUIT, CatchInterrupt);
#endif
  }
  FILE* ready = fopen("interruptible", "wb");
  if (ready) fclose(ready);
  for (int i = 0; i < 3000 && !interrupted; ++i) SleepMilliseconds(10);
}

static void WriteLocalTime(FILE* out) {
#ifdef _WIN32
  SYSTEMTIME now;
  GetLocalTime(&now);
  fprintf(out, "local=%04u%02u%02u%02u%02u%02u\n", now.wYear, now.wMonth, now.wDay,
          now.wHour, now.wMinute, now.wSecond);
#else
  time_t seconds = time(NULL);
  struct tm local;
  localtime_r(&seconds, &local);
  fprintf(out, "local=%04d%02d%02d%02d%02d%02d\n", local.tm_year + 1900,
          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
#endif
}

int main(int argc, char** argv) {
  const char* mode = getenv("FAKE_SETUP_MODE");
  if (!mode) mode = "";
  FILE* out = fopen("setup-report.txt", "wb");
  if (!out) return 99;
  fprintf(out, "argc=%d\n", argc);
  for (int i = 1; i < argc; ++i) fprintf(out, "arg%d=%s\n", i, argv[i]);
  char cwd[4096] = "";
#ifdef _WIN32
  GetCurrentDirectoryA(sizeof cwd, cwd);
#else
  if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "?");
#endif
  fprintf(out, "cwd=%s\n", cwd);
  char self[4096] = "";
#ifdef _WIN32
  GetModuleFileNameA(NULL, self, sizeof self);
#else
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  self[length > 0 ? length : 0] = '\0';
  const int kSignals[] = {SIGINT, SIGQUIT};
  const char* kNames[] = {"sigint", "sigquit"};
  for (int i = 0; i < 2; ++i) {
    struct sigaction action;
    sigaction(kSignals[i], NULL, &action);
    fprintf(out, "%s=%s\n", kNames[i],
            action.sa_handler == SIG_DFL   ? "default"
            : action.sa_handler == SIG_IGN ? "ignored"
                                           : "caught");
  }
#endif
  fprintf(out, "self=%s\n", self);
  unsigned long parent = 0;
#ifdef _WIN32
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
#else
  parent = (unsigned long)getppid();
#endif
  fprintf(out, "parent=%lu\n", parent);
  const char* name = getenv("FAKE_SETUP_ENV");
  if (name) {
    const char* value = getenv(name);
    fprintf(out, "env=%s\n", value ? value : "(unset)");
  }
#ifndef _WIN32
  // The descriptors that reached us, the standard three among them, with
  // what they name, one "fd:N=TARGET" line each.
  DIR* fds = opendir("/proc/self/fd");
  if (fds) {
    struct dirent* entry;
    while ((entry = readdir(fds)) != NULL) {
      int fd = atoi(entry->d_name);
      if (entry->d_name[0] == '.' || fd == dirfd(fds) || fd == fileno(out))
        continue;
      char link[64], target[4096];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t n = readlink(link, target, sizeof target - 1);
      target[n > 0 ? n : 0] = '\0';
      fprintf(out, "fd:%d=%s\n", fd, target);
    }
    closedir(fds);
  }
#endif
  if (strcmp(mode, "streams") == 0) {
    char line[256] = "";
    if (!fgets(line, sizeof line, stdin)) strcpy(line, "(nothing)");
    line[strcspn(line, "\r\n")] = '\0';
    fprintf(out, "stdin=%s\n", line);
    fputs("the installer's standard output\n", stdout);
    fflush(stdout);
    fputs("the installer's standard error\n", stderr);
    fflush(stderr);
  }
#ifdef _WIN32
  const char* inherited = getenv("FAULT_INJECT_HANDLE");
  if (inherited) {
    HANDLE handle = (HANDLE)(ULONG_PTR)_strtoui64(inherited, NULL, 0);
    char name[MAX_PATH] = "";
    DWORD flags = 0;
    DWORD length = GetHandleInformation(handle, &flags)
                       ? GetFinalPathNameByHandleA(handle, name, sizeof name, 0)
                       : 0;
    int open = length > 0 && length < sizeof name && strstr(name, "inherited.txt") != NULL;
    fprintf(out, "inherited=%s\n", open ? "open" : "closed");
  }
  if (strcmp(mode, "break") == 0) {
    SetConsoleCtrlHandler(CatchInterrupt, TRUE);
    LPTHREAD_START_ROUTINE ctrl_routine =
        (LPTHREAD_START_ROUTINE)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "CtrlRoutine");
    HANDLE starter = OpenProcess(PROCESS_ALL_ACCESS, FALSE, parent);
    if (ctrl_routine && starter) {
      HANDLE there = CreateRemoteThread(starter, NULL, 0, ctrl_routine,
                                        (LPVOID)(ULONG_PTR)CTRL_BREAK_EVENT, 0, NULL);
      if (there) {
        WaitForSingleObject(there, 5000);
        CloseHandle(there);
      }
      HANDLE here = CreateThread(NULL, 0, ctrl_routine, (LPVOID)(ULONG_PTR)CTRL_BREAK_EVENT, 0, NULL);
      if (here) CloseHandle(here);
    }
    if (starter) CloseHandle(starter);
    for (int i = 0; i < 500 && !interrupted; ++i) SleepMilliseconds(10);
    fprintf(out, "break=%s\n", interrupted ? "caught" : "not seen");
  }
#endif
  fflush(out);

  if (strcmp(mode, "catch-interrupt") == 0) AwaitInterrupt(1);
  if (strcmp(mode, "await-interrupt") == 0) AwaitInterrupt(0);

  const char* sleep_ms = getenv("FAKE_SETUP_SLEEP");
  if (sleep_ms) SleepMilliseconds(strtoul(sleep_ms, NULL, 10));
  const char* hold = getenv("FAKE_SETUP_HOLD");
  if (hold) AwaitFile(hold);

#ifndef _WIN32
  if (strcmp(mode, "orphan") == 0 && fork() == 0) {
    fclose(out);
    AwaitFile("orphan-release");
    FILE* done = fopen("orphan-done", "wb");
    if (done) fclose(done);
    _exit(0);
  }
#endif
  if (strcmp(mode, "close-stdout") == 0) {
    fflush(stdout);
#ifdef _WIN32
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
#else
    close(1);
#endif
  }
  WriteLocalTime(out);
  fclose(out);
#ifndef _WIN32
  if (strcmp(mode, "signal") == 0) kill(getpid(), SIGKILL);
#endif

  const char* code = getenv("FAKE_SETUP_EXIT");
  unsigned long exit_code = code ? strtoul(code, NULL, 10) : 0;
#ifdef _WIN32
  ExitProcess((UINT)exit_code);
#endif
  return (int)exit_code;
}
