// doVuvidu: runs the installer, then appends its update record to the log.
#include <stdlib.h>
#include <string.h>

#include "../platform/platform.h"
#include "../updatelog/report_outcome.h"
#include "run_installer.h"

int main() {
  // The installer gets its command line in a writable buffer, as Windows may
  // change it while starting the program.
  char* command_buffer = (char*)calloc(256, 1);
  if (!command_buffer) return 1;
  strcat(command_buffer, kInstallerCommand);

  // So that a run that never ends (a hung installer, a power cut) is seen.
  ReportStart(command_buffer);
  int installer_status = RunInstaller(command_buffer);
  free(command_buffer);
  return EndProgram(ReportOutcome(installer_status));
}
