// The system's own log on Windows: the Application log, through the event
// log service. The sentence of each event ID lives in the program's message
// table (run/events.mc), which Event Viewer reads once the source is
// registered; the values go as insertion strings %1 to %5.
#include <windows.h>

#include "platform.h"

void PublishSystemEvent(const SystemEvent& event) {
  HANDLE source = RegisterEventSourceA(NULL, "doVuvidu");
  if (!source) return;
  const char* strings[] = {event.title, event.version, event.status, event.time_text,
                           event.log_path};
  ReportEventA(source, event.is_error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE,
               0, (DWORD)(1000 + event.kind), NULL, 5, 0, strings, NULL);
  DeregisterEventSource(source);
}
