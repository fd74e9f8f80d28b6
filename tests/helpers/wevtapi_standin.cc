// A stand-in wevtapi.dll: the few Event Log API calls the report makes,
// answered from events' XML as Windows writes them (wevtutil qe /f:xml,
// or Get-WinEvent's ToXml()), where wine's own wevtapi is a stub. Loaded in
// place of wine's (WINEDLLOVERRIDES=wevtapi=n, the DLL beside the program).
//
// A channel NAME is the file NAME.xml in the folder DOVUVIDU_EVENT_LOGS
// names; a file path (EvtQueryFilePath) is read as such a file. The events
// are served in the file's order; the query's XPath is not applied, so the
// reader's own checks of provider, event ID and time are what stands.
// <StandInError Code='N'/> between events makes EvtNext fail there with N.
//
// What each call does follows Microsoft's documentation of it:
// - EvtQuery: a channel that does not exist fails with
//   ERROR_EVT_CHANNEL_NOT_FOUND, a file that does not exist with
//   ERROR_FILE_NOT_FOUND.
// - EvtNext: up to EventsSize handles; FALSE with ERROR_NO_MORE_ITEMS once
//   none are left.
// - EvtCreateRenderContext: EvtRenderContextValues with XPath value paths
//   (those of an event's System part below; any other renders as
//   EvtVarTypeNull), or EvtRenderContextUser (the event's EventData values,
//   in order).
// - EvtRender with EvtRenderEventValues: an array of EVT_VARIANT, one a
//   value, their strings and SIDs after it in the same buffer; a buffer too
//   small fails with ERROR_INSUFFICIENT_BUFFER and sets BufferUsed to the
//   size needed. EventID is EvtVarTypeUInt16, TimeCreated/@SystemTime
//   EvtVarTypeFileTime, EventRecordID EvtVarTypeUInt64, Security/@UserID
//   EvtVarTypeSid, the other values and EventData's EvtVarTypeString.
#include <windows.h>
#include <winevt.h>
#include <sddl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

enum HandleKind { kQuery = 1, kEvent, kContext };

struct Handle {
  int kind;
};

struct Query : Handle {
  std::string text;  // the whole file
  std::vector<std::pair<size_t, size_t>> events;  // each <Event> element
  std::vector<DWORD> errors;                      // beside events: 0, or fail here
  size_t next = 0;
};

struct Event : Handle {
  std::string xml;
};

struct Context : Handle {
  int user = 0;
  std::vector<std::wstring> paths;
};

std::wstring Widen(const std::string& text) {
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0);
  std::wstring wide(length, L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &wide[0], length);
  return wide;
}

// XML's character data: its five entities and character references.
std::string Unescape(const std::string& text) {
  if (text.find('&') == std::string::npos) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    size_t end = text.find(';', i);
    if (end == std::string::npos) return out + text.substr(i);
    std::string name = text.substr(i + 1, end - i - 1);
    unsigned long code = 0;
    if (name == "lt") code = '<';
    else if (name == "gt") code = '>';
    else if (name == "amp") code = '&';
    else if (name == "quot") code = '"';
    else if (name == "apos") code = '\'';
    else if (name.size() > 2 && name[0] == '#' && name[1] == 'x') code = strtoul(name.c_str() + 2, NULL, 16);
    else if (name.size() > 1 && name[0] == '#') code = strtoul(name.c_str() + 1, NULL, 10);
    if (code < 0x80) {
      out += (char)code;
    } else if (code < 0x800) {
      out += (char)(0xC0 | (code >> 6));
      out += (char)(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += (char)(0xE0 | (code >> 12));
      out += (char)(0x80 | ((code >> 6) & 0x3F));
      out += (char)(0x80 | (code & 0x3F));
    } else {
      out += (char)(0xF0 | (code >> 18));
      out += (char)(0x80 | ((code >> 12) & 0x3F));
      out += (char)(0x80 | ((code >> 6) & 0x3F));
      out += (char)(0x80 | (code & 0x3F));
    }
    i = end;
  }
  return out;
}

// The start tag of the first element named `name` at or after `from`;
// npos when there is none.
size_t FindTag(const std::string& xml, const std::string& name, size_t from = 0) {
  for (size_t at = xml.find("<" + name, from); at != std::string::npos; at = xml.find("<" + name, at + 1)) {
    char next = xml[at + 1 + name.size()];
    if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n') return at;
  }
  return std::string::npos;
}

// An element's text ("" for <X/>), and whether it is there.
int GetElementText(const std::string& xml, size_t tag, std::string* text) {
  if (tag == std::string::npos) return 0;
  size_t close = xml.find('>', tag);
  if (close == std::string::npos) return 0;
  if (xml[close - 1] == '/') {
    text->clear();
    return 1;
  }
  size_t end = xml.find("</", close);
  if (end == std::string::npos) return 0;
  *text = Unescape(xml.substr(close + 1, end - close - 1));
  return 1;
}

int GetAttribute(const std::string& xml, size_t tag, const std::string& name, std::string* value) {
  if (tag == std::string::npos) return 0;
  size_t close = xml.find('>', tag);
  std::string start = xml.substr(tag, close - tag);
  for (size_t at = start.find(name + "="); at != std::string::npos; at = start.find(name + "=", at + 1)) {
    char before = start[at - 1];
    if (before != ' ' && before != '\t' && before != '\n' && before != '\r') continue;
    char quote = start[at + name.size() + 1];
    size_t end = start.find(quote, at + name.size() + 2);
    if (end == std::string::npos) return 0;
    *value = Unescape(start.substr(at + name.size() + 2, end - at - name.size() - 2));
    return 1;
  }
  return 0;
}

// 2026-12-13T06:00:00.1234567Z as 100-nanosecond intervals since 1601.
int ParseSystemTime(const std::string& text, ULONGLONG* file_time) {
  SYSTEMTIME when;
  memset(&when, 0, sizeof when);
  unsigned year, month, day, hour, minute, second;
  if (sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u", &year, &month, &day, &hour, &minute, &second) != 6) return 1;
  when.wYear = (WORD)year;
  when.wMonth = (WORD)month;
  when.wDay = (WORD)day;
  when.wHour = (WORD)hour;
  when.wMinute = (WORD)minute;
  when.wSecond = (WORD)second;
  FILETIME whole;
  if (!SystemTimeToFileTime(&when, &whole)) return 1;
  ULONGLONG ticks = ((ULONGLONG)whole.dwHighDateTime << 32) | whole.dwLowDateTime;
  if (text.size() > 19 && text[19] == '.') {
    ULONGLONG fraction = 0;
    int digits = 0;
    for (size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 7; ++i, ++digits) {
      fraction = fraction * 10 + (text[i] - '0');
    }
    while (digits++ < 7) fraction *= 10;
    ticks += fraction;
  }
  *file_time = ticks;
  return 0;
}

// One value as it goes into the buffer: a variant, and the bytes its
// pointer points to (a string's or a SID's), if any.
struct Value {
  EVT_VARIANT variant;
  std::string bytes;
};

Value MakeString(const std::string& text) {
  Value value;
  memset(&value.variant, 0, sizeof value.variant);
  value.variant.Type = EvtVarTypeString;
  std::wstring wide = Widen(text);
  value.bytes.assign((const char*)wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  return value;
}

Value MakeNull() {
  Value value;
  memset(&value.variant, 0, sizeof value.variant);
  value.variant.Type = EvtVarTypeNull;
  return value;
}

Value RenderSystemValue(const std::string& xml, const std::wstring& path) {
  std::string text;
  Value value = MakeNull();
  if (path == L"Event/System/Provider/@Name") {
    if (GetAttribute(xml, FindTag(xml, "Provider"), "Name", &text)) value = MakeString(text);
  } else if (path == L"Event/System/EventID") {
    if (GetElementText(xml, FindTag(xml, "EventID"), &text) && !text.empty()) {
      value.variant.Type = EvtVarTypeUInt16;
      value.variant.UInt16Val = (UINT16)strtoul(text.c_str(), NULL, 10);
    }
  } else if (path == L"Event/System/TimeCreated/@SystemTime") {
    ULONGLONG ticks;
    if (GetAttribute(xml, FindTag(xml, "TimeCreated"), "SystemTime", &text) && ParseSystemTime(text, &ticks) == 0) {
      value.variant.Type = EvtVarTypeFileTime;
      value.variant.FileTimeVal = ticks;
    }
  } else if (path == L"Event/System/EventRecordID") {
    if (GetElementText(xml, FindTag(xml, "EventRecordID"), &text) && !text.empty()) {
      value.variant.Type = EvtVarTypeUInt64;
      value.variant.UInt64Val = _strtoui64(text.c_str(), NULL, 10);
    }
  } else if (path == L"Event/System/Channel") {
    if (GetElementText(xml, FindTag(xml, "Channel"), &text)) value = MakeString(text);
  } else if (path == L"Event/System/Computer") {
    if (GetElementText(xml, FindTag(xml, "Computer"), &text)) value = MakeString(text);
  } else if (path == L"Event/System/Security/@UserID") {
    PSID sid = NULL;
    if (GetAttribute(xml, FindTag(xml, "Security"), "UserID", &text) && ConvertStringSidToSidA(text.c_str(), &sid)) {
      value.variant.Type = EvtVarTypeSid;
      value.bytes.assign((const char*)sid, GetLengthSid(sid));
      LocalFree(sid);
    }
  }
  return value;
}

// The EventData's values in order; none when the event has no EventData.
std::vector<Value> RenderUserValues(const std::string& xml) {
  std::vector<Value> values;
  size_t data = FindTag(xml, "EventData");
  if (data == std::string::npos) return values;
  size_t end = xml.find("</EventData>", data);
  if (end == std::string::npos) return values;
  for (size_t at = FindTag(xml, "Data", data); at != std::string::npos && at < end; at = FindTag(xml, "Data", at + 1)) {
    std::string text;
    GetElementText(xml, at, &text);
    values.push_back(MakeString(text));
  }
  return values;
}

int ReadWhole(const wchar_t* path, std::string* text) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  LARGE_INTEGER size;
  int failed = !GetFileSizeEx(file, &size);
  if (!failed) {
    text->resize((size_t)size.QuadPart);
    DWORD got = 0;
    size_t done = 0;
    while (!failed && done < text->size()) {
      DWORD chunk = (DWORD)std::min<size_t>(text->size() - done, 1 << 24);
      failed = !ReadFile(file, &(*text)[done], chunk, &got, NULL) || got == 0;
      done += got;
    }
  }
  CloseHandle(file);
  return failed;
}

}  // namespace

extern "C" {

__declspec(dllexport) EVT_HANDLE WINAPI EvtQuery(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags) {
  (void)session, (void)query;
  std::wstring file;
  if (flags & EvtQueryFilePath) {
    file = path;
  } else {
    wchar_t folder[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"DOVUVIDU_EVENT_LOGS", folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
      SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
      return NULL;
    }
    file = std::wstring(folder) + L"\\" + path + L".xml";
  }
  Query* results = new Query;
  results->kind = kQuery;
  if (ReadWhole(file.c_str(), &results->text) != 0) {
    delete results;
    SetLastError(flags & EvtQueryFilePath ? ERROR_FILE_NOT_FOUND : ERROR_EVT_CHANNEL_NOT_FOUND);
    return NULL;
  }
  const std::string& text = results->text;
  size_t at = 0, error = FindTag(text, "StandInError");
  for (;;) {
    size_t event = FindTag(text, "Event", at);
    if (error != std::string::npos && (event == std::string::npos || error < event)) {
      std::string code = "0";
      GetAttribute(text, error, "Code", &code);
      results->events.emplace_back(error, error);
      results->errors.push_back((DWORD)strtoul(code.c_str(), NULL, 10));
      at = error + 1;
      error = FindTag(text, "StandInError", at);
      continue;
    }
    if (event == std::string::npos) break;
    size_t end = text.find("</Event>", event);
    if (end == std::string::npos) break;
    results->events.emplace_back(event, end + 8);
    results->errors.push_back(0);
    at = end + 8;
  }
  return (EVT_HANDLE)results;
}

__declspec(dllexport) BOOL WINAPI EvtNext(EVT_HANDLE results_handle, DWORD size, EVT_HANDLE* events, DWORD timeout,
                                          DWORD flags, PDWORD returned) {
  (void)timeout, (void)flags;
  Query* results = (Query*)results_handle;
  *returned = 0;
  if (!results || results->kind != kQuery) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  while (*returned < size && results->next < results->events.size()) {
    if (results->errors[results->next] != 0) {
      if (*returned > 0) break;
      DWORD error = results->errors[results->next++];
      SetLastError(error);
      return FALSE;
    }
    const auto& span = results->events[results->next++];
    Event* event = new Event;
    event->kind = kEvent;
    event->xml = results->text.substr(span.first, span.second - span.first);
    events[(*returned)++] = (EVT_HANDLE)event;
  }
  if (*returned == 0) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  return TRUE;
}

__declspec(dllexport) EVT_HANDLE WINAPI EvtCreateRenderContext(DWORD count, LPCWSTR* paths, DWORD flags) {
  Context* context = new Context;
  context->kind = kContext;
  if (flags == EvtRenderContextValues) {
    for (DWORD i = 0; i < count; ++i) context->paths.push_back(paths[i]);
  } else if (flags == EvtRenderContextUser) {
    context->user = 1;
  } else {
    delete context;
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  return (EVT_HANDLE)context;
}

__declspec(dllexport) BOOL WINAPI EvtRender(EVT_HANDLE context_handle, EVT_HANDLE fragment, DWORD flags,
                                            DWORD buffer_size, PVOID buffer, PDWORD used, PDWORD count) {
  Context* context = (Context*)context_handle;
  Event* event = (Event*)fragment;
  if (!context || context->kind != kContext || !event || event->kind != kEvent ||
      flags != EvtRenderEventValues) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<Value> values;
  if (context->user) {
    values = RenderUserValues(event->xml);
  } else {
    for (const std::wstring& path : context->paths) values.push_back(RenderSystemValue(event->xml, path));
  }
  size_t needed = values.size() * sizeof(EVT_VARIANT);
  for (const Value& value : values) needed += (value.bytes.size() + 7) & ~(size_t)7;
  *used = (DWORD)needed;
  *count = (DWORD)values.size();
  if (buffer_size < needed || (!buffer && needed > 0)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  EVT_VARIANT* variants = (EVT_VARIANT*)buffer;
  char* rest = (char*)buffer + values.size() * sizeof(EVT_VARIANT);
  for (size_t i = 0; i < values.size(); ++i) {
    variants[i] = values[i].variant;
    if (values[i].bytes.empty()) continue;
    memcpy(rest, values[i].bytes.data(), values[i].bytes.size());
    if (values[i].variant.Type == EvtVarTypeString) variants[i].StringVal = (LPCWSTR)rest;
    if (values[i].variant.Type == EvtVarTypeSid) variants[i].SidVal = (PSID)rest;
    rest += (values[i].bytes.size() + 7) & ~(size_t)7;
  }
  return TRUE;
}

__declspec(dllexport) BOOL WINAPI EvtClose(EVT_HANDLE handle) {
  Handle* object = (Handle*)handle;
  if (!object) return TRUE;
  if (object->kind == kQuery) delete (Query*)object;
  else if (object->kind == kEvent) delete (Event*)object;
  else if (object->kind == kContext) delete (Context*)object;
  return TRUE;
}

}  // extern "C"
