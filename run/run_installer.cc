#include "run_installer.h"

#include <string.h>

#include "../platform/platform.h"

const char kInstallerCommand[] = "setup.exe -d KORVAL9T -f";

int RunInstaller(char* command_buffer) {
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = 68;  // the size of STARTUPINFOA on 32-bit Windows
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof process);

  if (!CreateProcessA(NULL, command_buffer, NULL, NULL, FALSE, 0, NULL, NULL,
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
