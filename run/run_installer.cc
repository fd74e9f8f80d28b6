/*
 * Delegates the installer run to the platform layer.
 */
#include "run_installer.h"

#include "../platform/platform.h"

// Must fit main's 256-byte buffer, NUL included.
const char kInstallerCommand[] = "setup.exe -d KORVAL9T -f";

int RunInstaller(char* command_buffer) { return RunCommandLine(command_buffer); }
