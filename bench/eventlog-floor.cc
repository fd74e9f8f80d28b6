// The floor of the Windows report's read: the same query of the same log,
// the events taken in the same batches, and the same values rendered of
// each (its System values, then its EventData), and nothing of the
// report's own. Prints how many events it rendered.
//   eventlog-floor.exe LOG
#include <windows.h>
#include <winevt.h>

#include <stdio.h>

#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  wchar_t log[256];
  MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, log, 256);
  static const wchar_t* const paths[] = {
      L"Event/System/Provider/@Name", L"Event/System/EventID",    L"Event/System/TimeCreated/@SystemTime",
      L"Event/System/EventRecordID",  L"Event/System/Channel",    L"Event/System/Computer",
      L"Event/System/Security/@UserID",
  };
  EVT_HANDLE system = EvtCreateRenderContext(7, (LPCWSTR*)paths, EvtRenderContextValues);
  EVT_HANDLE user = EvtCreateRenderContext(0, NULL, EvtRenderContextUser);
  EVT_HANDLE results = EvtQuery(NULL, log,
                                L"*[System[Provider[@Name='doVuvidu'] and (EventID=1000 or EventID=1001 or "
                                L"EventID=1002 or EventID=1003)]]",
                                EvtQueryChannelPath | EvtQueryForwardDirection);
  if (!system || !user || !results) return 1;
  std::vector<BYTE> buffer(4096);
  EVT_HANDLE events[256];
  DWORD returned = 0;
  long rendered = 0;
  while (EvtNext(results, 256, events, INFINITE, 0, &returned)) {
    for (DWORD i = 0; i < returned; ++i) {
      for (EVT_HANDLE context : {system, user}) {
        DWORD used = 0, count = 0;
        if (!EvtRender(context, events[i], EvtRenderEventValues, (DWORD)buffer.size(), buffer.data(), &used,
                       &count)) {
          buffer.resize(used + 64);
          EvtRender(context, events[i], EvtRenderEventValues, (DWORD)buffer.size(), buffer.data(), &used, &count);
        }
      }
      rendered += 1;
      EvtClose(events[i]);
    }
  }
  printf("%ld\n", rendered);
  return GetLastError() == ERROR_NO_MORE_ITEMS ? 0 : 1;
}
