// The report's events from the Windows event log: the program's own log
// (doVuvidu), ForwardedEvents on a collector, or exported .evtx files. Read
// with the Event Log API: a structured query on the program's provider and
// event IDs, events taken in batches, and only the values the report needs
// rendered (no XML, no message formatted).
#include <windows.h>
#include <winevt.h>
#include <sddl.h>
// The report's own ReportEvent, not the classic event log's call.
#undef ReportEvent

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "source.h"

const char kSourceUsage[] = "[--log NAME | --file FILE.evtx...] [--trust-user ACCOUNT]";

// The log the program writes to, which only SYSTEM and Administrators may
// write; an event from any other channel is not the program's word.
static const char kProgramLog[] = "doVuvidu";
static const wchar_t kProgramLogW[] = L"doVuvidu";
// The values of the program's events: nine before they carried the boot
// time, ten since.
static const DWORD kOldValueCount = 9, kValueCount = 10;
// SYSTEM, as deployment tools run the step; the built-in Administrator is
// trusted too (below), and any account --trust-user names.
static const char kSystemSid[] = "S-1-5-18";

struct EventSource {
  std::string log;
  std::vector<std::string> files;
  std::vector<std::vector<BYTE>> trusted;  // the accounts whose events count
  // The newest event vouched for, on its machine's clock.
  int has_newest = 0;
  int64_t newest_usec = 0;
  std::string local_host;  // this computer's name, its first label
  std::string local_full;  // and its full name, with its domain
};

EventSource* CreateEventSource() { return new EventSource; }

void CloseEventSource(EventSource* source) { delete source; }

static std::wstring Widen(const std::string& text) {
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0);
  std::wstring wide(length, L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &wide[0], length);
  return wide;
}

// UTF-16 as UTF-8, into *narrow (whose room is kept from one event to the
// next); ASCII as it is.
static void NarrowInto(const wchar_t* text, size_t length, std::string* narrow) {
  size_t ascii = 0;
  while (ascii < length && text[ascii] < 0x80) ++ascii;
  if (ascii == length) {
    narrow->assign(text, text + length);
    return;
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, text, (int)length, NULL, 0, NULL, NULL);
  narrow->resize(size > 0 ? size : 0);
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, (int)length, &(*narrow)[0], size, NULL, NULL);
}

// An account as a SID's text: S-1-5-18 as it is, a name as the system
// looks it up.
static int FindAccountSid(const char* account, std::vector<BYTE>* found) {
  PSID sid = NULL;
  if (ConvertStringSidToSidA(account, &sid)) {
    found->assign((const BYTE*)sid, (const BYTE*)sid + GetLengthSid(sid));
    LocalFree(sid);
    return 0;
  }
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  char domain[256];
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(NULL, account, buffer, &size, domain, &domain_size, &use)) return 1;
  found->assign(buffer, buffer + GetLengthSid((PSID)buffer));
  return 0;
}

int ParseSourceOption(EventSource* source, const std::string& option, const char* value) {
  if (option == "--log") {
    if (!source->log.empty() || !source->files.empty() || *value == '\0') return 2;
    source->log = value;
  } else if (option == "--file") {
    if (!source->log.empty() || *value == '\0') return 2;
    source->files.push_back(value);
  } else if (option == "--trust-user") {
    // An empty name is no account (LookupAccountName would take it for the
    // computer's domain).
    std::vector<BYTE> sid;
    if (*value == '\0' || FindAccountSid(value, &sid) != 0) return 2;
    source->trusted.push_back(sid);
  } else {
    return 1;
  }
  return 0;
}

int OpenEventSource(EventSource* source, std::vector<std::string>* unread) {
  (void)unread;
  if (source->log.empty() && source->files.empty()) source->log = kProgramLog;
  std::vector<BYTE> system;
  if (FindAccountSid(kSystemSid, &system) == 0) source->trusted.push_back(system);
  char name[256];
  DWORD size = sizeof name;
  if (GetComputerNameExA(ComputerNameDnsHostname, name, &size)) source->local_host = name;
  size = sizeof name;
  if (GetComputerNameExA(ComputerNameDnsFullyQualified, name, &size)) source->local_full = name;
  return 0;
}

// Why a call failed, as the system says it, else its number.
static std::string DescribeError(DWORD error) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0,
                                text, sizeof text, NULL);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ' ||
                        text[length - 1] == '.')) {
    --length;
  }
  if (length == 0) return "error " + std::to_string((unsigned long)error);
  return std::string(text, length) + " (error " + std::to_string((unsigned long)error) + ")";
}

// 100-nanosecond intervals since 1601 to microseconds since 1970.
static int64_t ConvertFileTime(uint64_t file_time) {
  return ((int64_t)file_time - 116444736000000000LL) / 10;
}

static int64_t NowUsec() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return ConvertFileTime(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
}

// A boot time as the program writes it, 2026-12-13T06:00:00Z. 0 when read.
static int ParseBootTime(const std::string& text, int64_t* usec) {
  SYSTEMTIME when;
  memset(&when, 0, sizeof when);
  unsigned year, month, day, hour, minute, second;
  char zone = 0;
  int consumed = 0;
  if (text.size() != 20 ||
      sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c%n", &year, &month, &day, &hour, &minute, &second, &zone,
             &consumed) != 7 ||
      consumed != 20 || zone != 'Z') {
    return 1;
  }
  when.wYear = (WORD)year;
  when.wMonth = (WORD)month;
  when.wDay = (WORD)day;
  when.wHour = (WORD)hour;
  when.wMinute = (WORD)minute;
  when.wSecond = (WORD)second;
  FILETIME file_time;
  if (!SystemTimeToFileTime(&when, &file_time)) return 1;
  *usec = ConvertFileTime(((uint64_t)file_time.dwHighDateTime << 32) | file_time.dwLowDateTime);
  return 0;
}

static int IsSameHostName(const std::string& a, const std::string& b) {
  std::string x = a.substr(0, a.find('.')), y = b.substr(0, b.find('.'));
  return CompareStringOrdinal(Widen(x).c_str(), -1, Widen(y).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Is the account a machine's or a domain's built-in Administrator
// (S-1-5-21-X-Y-Z-500)? Its SID says so on any machine, a collector
// included; another administrator's says nothing of its groups there.
static int IsBuiltInAdministrator(PSID sid) {
  static const SID_IDENTIFIER_AUTHORITY kNtAuthority = {SECURITY_NT_AUTHORITY};
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  return memcmp(authority, &kNtAuthority, sizeof kNtAuthority) == 0 && *GetSidSubAuthorityCount(sid) == 5 &&
         *GetSidSubAuthority(sid, 0) == SECURITY_NT_NON_UNIQUE && *GetSidSubAuthority(sid, 4) == DOMAIN_USER_RID_ADMIN;
}

// The values the report takes of an event's System part, in this order.
static const wchar_t* const kSystemPaths[] = {
    L"Event/System/Provider/@Name", L"Event/System/EventID",    L"Event/System/TimeCreated/@SystemTime",
    L"Event/System/EventRecordID",  L"Event/System/Channel",    L"Event/System/Computer",
    L"Event/System/Security/@UserID",
};
enum { kProvider, kEventId, kTime, kRecordId, kChannel, kComputer, kUser, kSystemCount };

static const wchar_t* GetString(const EVT_VARIANT& value) {
  return value.Type == EvtVarTypeString && value.StringVal ? value.StringVal : L"";
}

// Renders one event's values into *buffer, grown as it needs. 0 when done.
static DWORD RenderValues(EVT_HANDLE context, EVT_HANDLE event, std::vector<BYTE>* buffer, DWORD* count) {
  DWORD used = 0;
  *count = 0;
  if (EvtRender(context, event, EvtRenderEventValues, (DWORD)buffer->size(), buffer->data(), &used, count)) return 0;
  DWORD error = GetLastError();
  if (error != ERROR_INSUFFICIENT_BUFFER) return error;
  buffer->resize(used + 64);
  if (EvtRender(context, event, EvtRenderEventValues, (DWORD)buffer->size(), buffer->data(), &used, count)) return 0;
  return GetLastError();
}

struct Renderer {
  EVT_HANDLE system = NULL, user = NULL;
  std::vector<BYTE> system_values = std::vector<BYTE>(4096), user_values = std::vector<BYTE>(4096);
  ReportEvent event;  // each event's, its room kept from one to the next
  std::wstring upper;     // the computer's name in capitals
  std::string boot_text;  // the boot time last read, and what it was
  int64_t boot_usec = 0;
  int boot_read = 1;
};

// Makes a ReportEvent of one event. 0 when it is one of the program's
// events, 1 when it is not (skipped), and otherwise why it cannot be read.
static int TakeEvent(EventSource* source, Renderer* renderer, EVT_HANDLE handle, int index, int64_t since_usec,
                     ReportEvent* event, std::string* why) {
  DWORD count = 0;
  DWORD error = RenderValues(renderer->system, handle, &renderer->system_values, &count);
  if (error != 0 || count < kSystemCount) {
    *why = "its system values could not be rendered: " + DescribeError(error ? error : ERROR_INVALID_DATA);
    return 2;
  }
  const EVT_VARIANT* system = (const EVT_VARIANT*)renderer->system_values.data();
  if (wcscmp(GetString(system[kProvider]), L"doVuvidu") != 0 || system[kEventId].Type != EvtVarTypeUInt16 ||
      system[kTime].Type != EvtVarTypeFileTime) {
    return 1;
  }
  static const struct {
    unsigned id;
    int kind;
  } kIds[] = {{1003, kStarted}, {1000, kRecorded}, {1001, kNotRecorded}, {1002, kNoDescription}};
  int kind = -1;
  for (const auto& id : kIds) {
    if (system[kEventId].UInt16Val == id.id) kind = id.kind;
  }
  if (kind < 0) return 1;
  event->usec = ConvertFileTime(system[kTime].FileTimeVal);
  if (event->usec < since_usec) return 1;
  auto record = [&]() -> std::string {
    return system[kRecordId].Type == EvtVarTypeUInt64 ? " record " + std::to_string(system[kRecordId].UInt64Val) : "";
  };
  error = RenderValues(renderer->user, handle, &renderer->user_values, &count);
  if (error != 0) {
    *why = "event" + record() + " could not be read: " + DescribeError(error);
    return 2;
  }
  if (count == 0) {
    *why = "event" + record() + " could not be read: it holds no event data";
    return 2;
  }
  const EVT_VARIANT* data = (const EVT_VARIANT*)renderer->user_values.data();
  static std::string values[10];
  for (DWORD i = 0; i < 10; ++i) {
    const wchar_t* text = i < count ? GetString(data[i]) : L"";
    NarrowInto(text, wcslen(text), &values[i]);
  }
  // The values the program's events carry: nine, or ten since they carry
  // the boot time.
  const int old_count = count == kOldValueCount;
  const int counted = old_count || count == kValueCount;
  const std::string& pid = values[6];
  const int pid_read = !pid.empty() && pid.size() <= 9 && pid.find_first_not_of("0123456789") == std::string::npos;
  event->pid = pid_read ? strtol(pid.c_str(), NULL, 10) : 0;
  event->kind = kind;
  event->title = values[0];
  event->version = values[1];
  event->status = values[2];
  event->note.assign(values[5], std::min(values[5].size(), values[5].find_first_not_of(' ')), std::string::npos);
  event->folder = values[8];
  event->sender.clear();
  event->source = index;
  // Only the program's own log vouches for an event, and only one written
  // as an account that runs the step.
  int trusted_user = 0;
  if (system[kUser].Type == EvtVarTypeSid && system[kUser].SidVal && IsValidSid(system[kUser].SidVal)) {
    PSID user = system[kUser].SidVal;
    const DWORD length = GetLengthSid(user);
    for (const auto& sid : source->trusted) {
      trusted_user |= sid.size() == length && memcmp(sid.data(), user, length) == 0;
    }
    trusted_user |= IsBuiltInAdministrator(user);
  }
  const wchar_t* channel = GetString(system[kChannel]);
  const int own_log = wcscmp(channel, kProgramLogW) == 0 ||
                      CompareStringOrdinal(channel, -1, kProgramLogW, -1, TRUE) == CSTR_EQUAL;
  event->trust = own_log && trusted_user ? kTrusted : kForged;
  // The process ID ties a start to its outcome: an event vouched for
  // without one cannot be placed, and is named; a forged one is counted.
  if (!pid_read && event->trust == kTrusted) {
    *why = "event" + record() + " could not be read: its process ID (%7) is not a number";
    return 2;
  }
  if (!counted && event->trust == kTrusted) {
    *why = "event" + record() + " could not be read: it holds " + std::to_string(count) + " values, not " +
           std::to_string(kOldValueCount) + " or " + std::to_string(kValueCount);
    return 2;
  }
  // The machine by its computer name, the boot by the time the event
  // reckons for it, and the event's place by its record ID in the log it
  // was written to (kept when it is forwarded): the run book decides the
  // rest.
  const wchar_t* computer = GetString(system[kComputer]);
  NarrowInto(computer, wcslen(computer), &event->host);
  // Windows compares computer names without letter case: the identity is
  // the name in capitals, the name shown as the events spell it.
  renderer->upper.assign(computer);
  if (!renderer->upper.empty()) {
    LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, computer, (int)renderer->upper.size(), &renderer->upper[0],
                 (int)renderer->upper.size());
  }
  NarrowInto(renderer->upper.data(), renderer->upper.size(), &event->machine);
  event->boot.clear();
  event->stream.clear();
  event->seq = system[kRecordId].Type == EvtVarTypeUInt64 ? system[kRecordId].UInt64Val : 0;
  event->boot_usec = 0;
  if (event->trust == kTrusted) {
    // A machine's events mostly carry the boot time of the one before.
    if (values[9] != renderer->boot_text) {
      renderer->boot_text = values[9];
      renderer->boot_read = ParseBootTime(values[9], &renderer->boot_usec);
    }
    if (renderer->boot_read == 0) {
      event->boot_usec = renderer->boot_usec;
    } else if (!old_count) {
      // An event of nine values has no boot time; one of ten must.
      *why = "event" + record() + " could not be read: its boot time (%10) is not a time";
      return 2;
    }
    source->newest_usec = source->has_newest ? std::max(source->newest_usec, event->usec) : event->usec;
    source->has_newest = 1;
  }
  // The time since boot, as the program reckoned it for this event.
  event->mono_usec = event->boot_usec ? event->usec - event->boot_usec : 0;
  return 0;
}

// The XPath query of the program's events since a time.
static std::wstring MakeQuery(int64_t since_usec) {
  std::string query =
      "*[System[Provider[@Name='doVuvidu'] and (EventID=1000 or EventID=1001 or EventID=1002 or EventID=1003)";
  if (since_usec > 0) {
    uint64_t file_time = (uint64_t)since_usec * 10 + 116444736000000000ULL;
    FILETIME when;
    when.dwLowDateTime = (DWORD)file_time;
    when.dwHighDateTime = (DWORD)(file_time >> 32);
    SYSTEMTIME utc;
    FileTimeToSystemTime(&when, &utc);
    char text[64];
    snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.000Z", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
             utc.wMinute, utc.wSecond);
    query += std::string(" and TimeCreated[@SystemTime>='") + text + "']";
  }
  return Widen(query + "]]");
}

// Reads one log or file to its end. "" when read whole; otherwise why not.
static std::string ReadLog(EventSource* source, Renderer* renderer, const std::string& path, int is_file,
                           int index, int64_t since_usec, const std::function<void(const ReportEvent&)>& take,
                           std::vector<std::string>* unread) {
  std::wstring query = MakeQuery(since_usec);
  EVT_HANDLE results = EvtQuery(NULL, Widen(path).c_str(), query.c_str(),
                                (is_file ? EvtQueryFilePath : EvtQueryChannelPath) | EvtQueryForwardDirection);
  if (!results) return "cannot be queried: " + DescribeError(GetLastError());
  const DWORD kBatch = 256;
  EVT_HANDLE events[kBatch];
  ReportEvent& event = renderer->event;
  std::string why;
  for (;;) {
    DWORD returned = 0;
    if (!EvtNext(results, kBatch, events, INFINITE, 0, &returned)) {
      DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_ITEMS) why = "could not be read to its end: " + DescribeError(error);
      break;
    }
    for (DWORD i = 0; i < returned; ++i) {
      std::string bad;
      if (TakeEvent(source, renderer, events[i], index, since_usec, &event, &bad) == 0) {
        take(event);
      } else if (!bad.empty()) {
        unread->push_back(path + ": " + bad);
      }
      EvtClose(events[i]);
    }
  }
  EvtClose(results);
  return why;
}

int ReadSourceEvents(EventSource* source, int64_t since_usec,
                     const std::function<void(const ReportEvent&)>& take, std::vector<std::string>* unread) {
  size_t errors = unread->size();
  Renderer renderer;
  renderer.system = EvtCreateRenderContext(kSystemCount, (LPCWSTR*)kSystemPaths, EvtRenderContextValues);
  renderer.user = EvtCreateRenderContext(0, NULL, EvtRenderContextUser);
  if (!renderer.system || !renderer.user) {
    unread->push_back("the event log: cannot be rendered: " + DescribeError(GetLastError()));
  } else {
    std::vector<std::string> paths = source->files;
    if (paths.empty()) paths.push_back(source->log);
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string why = ReadLog(source, &renderer, paths[i], !source->files.empty(), (int)i, since_usec, take,
                                unread);
      if (!why.empty()) unread->push_back(paths[i] + ": " + why);
    }
  }
  if (renderer.system) EvtClose(renderer.system);
  if (renderer.user) EvtClose(renderer.user);
  return unread->size() == errors ? 0 : 1;
}

// Is a computer's name this computer's: its full name where the event
// gives one (a computer of the same first label in another domain is
// another), else its first label.
static int IsLocalHost(const EventSource* source, const std::string& host) {
  if (host.find('.') != std::string::npos && !source->local_full.empty()) {
    return CompareStringOrdinal(Widen(host).c_str(), -1, Widen(source->local_full).c_str(), -1, TRUE) == CSTR_EQUAL;
  }
  return !source->local_host.empty() && IsSameHostName(host, source->local_host);
}

int FindSourceTail(EventSource* source, const std::string& machine, const std::string& host,
                   const std::string& sender, const std::vector<int>& sources, MachineTail* tail) {
  (void)machine, (void)sender, (void)sources;
  // Only this computer's own log knows more than the machine's newest
  // event: the machine is heard from now, in the boot it is in now.
  if (!source->files.empty() || !IsLocalHost(source, host)) return 1;
  const int64_t now = NowUsec();
  const int64_t booted = now - (int64_t)GetTickCount64() * 1000;
  tail->boot.clear();
  tail->boot_usec = booted / 1000000 * 1000000;
  tail->usec = now;
  tail->mono_usec = now - tail->boot_usec;
  tail->heard_usec = now;
  return 0;
}

int FindSourceNewest(EventSource* source, int64_t* heard_usec) {
  // This computer's own log is no collector's.
  if (source->files.empty() && source->log == kProgramLog) return 1;
  if (!source->has_newest) return 1;
  *heard_usec = source->newest_usec;
  return 0;
}

void DescribeSourceDoubts(EventSource* source, std::vector<std::string>* doubts) { (void)source, (void)doubts; }

void PrepareReportOutput() {
  // The same bytes as on Linux: no CR added before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

int IsErrorTerminal() { return _isatty(_fileno(stderr)); }
