// The system's own log on Windows, through the event log service: the log
// the source "doVuvidu" is registered in, the program's own doVuvidu log,
// which only SYSTEM and Administrators may write (an unregistered source's
// events go to the Application log). The sentence of each event ID lives in the program's message
// table (run/events.mc), which Event Viewer reads once the source is
// registered; the values go as insertion strings.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "events.h"
#include "platform-win32.h"
#include "platform.h"

// RegisterEventSourceA and ReportEventA are synchronous calls to the Event
// Log service: a stopped service fails them at once, but a hung one would
// hold them, and us, without limit. They run on a thread of their own,
// waited for this long at most.
static const DWORD kEventWait = 2000;  // milliseconds

// The event as the thread gets it: its own copy of every string, since a
// thread left running may outlive the caller's.
struct PendingEvent {
  WORD type;
  DWORD id;
  std::string strings[10];
  std::vector<BYTE> user_sid;  // empty when it could not be had
};

// The account the program runs as, which the event carries as its user: a
// reader trusts an event by it (SYSTEM, as deployment tools run the step).
static std::vector<BYTE> FindUserSid() {
  std::vector<BYTE> sid;
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, NULL, 0, &size);
  std::vector<BYTE> user(size > sizeof(TOKEN_USER) ? size : sizeof(TOKEN_USER));
  if (GetTokenInformation(token, TokenUser, user.data(), (DWORD)user.size(), &size)) {
    PSID found = ((TOKEN_USER*)user.data())->User.Sid;
    if (IsValidSid(found)) {
      const BYTE* bytes = (const BYTE*)found;
      sid.assign(bytes, bytes + GetLengthSid(found));
    }
  }
  CloseHandle(token);
  return sid;
}

static DWORD WINAPI ReportPendingEvent(void* data) {
  const PendingEvent* event = (const PendingEvent*)data;
  HANDLE source = RegisterEventSourceA(NULL, "doVuvidu");
  if (!source) return 1;
  const char* strings[10];
  for (int i = 0; i < 10; ++i) strings[i] = event->strings[i].c_str();
  PSID user = event->user_sid.empty() ? NULL : (PSID)event->user_sid.data();
  ReportEventA(source, event->type, 0, event->id, user, 10, 0, strings, NULL);
  DeregisterEventSource(source);
  return 0;
}

static int left_threads = 0;

int RunWithinBound(LPTHREAD_START_ROUTINE work, void* data, DWORD bound_milliseconds) {
  HANDLE thread = CreateThread(NULL, 0, work, data, 0, NULL);
  if (!thread) return 1;
  DWORD waited = WaitForSingleObject(thread, bound_milliseconds);
  CloseHandle(thread);
  if (waited == WAIT_OBJECT_0) return 0;
  left_threads = 1;
  return 1;
}

int HasLeftThreads() { return left_threads; }

// When the machine booted, in UTC, to the second: now less the time since
// the boot (GetTickCount64, which counts sleep too). A report tells a run
// that a restart cut by a later event of its machine that booted after the
// run started.
static std::string FormatBootTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks;
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  ticks.QuadPart -= GetTickCount64() * 10000ULL;
  FILETIME boot;
  boot.dwLowDateTime = ticks.LowPart;
  boot.dwHighDateTime = ticks.HighPart;
  SYSTEMTIME utc;
  if (!FileTimeToSystemTime(&boot, &utc)) return "";
  char text[32];
  snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", utc.wYear, utc.wMonth, utc.wDay,
           utc.wHour, utc.wMinute, utc.wSecond);
  return text;
}

void PublishSystemEvent(const SystemEvent& event) {
  static const DWORD kIds[] = {DOVUVIDU_RECORDED, DOVUVIDU_NOT_RECORDED,
                               DOVUVIDU_NO_DESCRIPTION, DOVUVIDU_STARTED};
  PendingEvent* pending = new PendingEvent;
  pending->type = event.is_error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
  pending->id = kIds[event.kind];
  // Every event has the same insertion strings, in the same places, so that
  // a query reads each value from one place whatever the event: the process
  // ID pairs a run's start with its outcome. The boot time came last, after
  // the others, so that no earlier one's place moved.
  std::string process_id = std::to_string((unsigned long)GetCurrentProcessId());
  std::string boot_time = FormatBootTime();
  const char* strings[10] = {event.title,     event.version,       event.status,
                             event.time_text, event.log_path,      event.note,
                             process_id.c_str(), event.command_line, event.folder,
                             boot_time.c_str()};
  for (int i = 0; i < 10; ++i) pending->strings[i] = strings[i];
  pending->user_sid = FindUserSid();
  // Past the bound the thread is left to the process's exit, and with it
  // the event's copy.
  if (RunWithinBound(ReportPendingEvent, pending, kEventWait) == 0) delete pending;
}
