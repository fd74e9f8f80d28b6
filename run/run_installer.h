// Starting the installer and waiting for it.
#ifndef DOVUVIDU_RUN_RUN_INSTALLER_H
#define DOVUVIDU_RUN_RUN_INSTALLER_H

// The fixed installer command line.
extern const char kInstallerCommand[];

// Starts the command in the writable buffer, waits for it without a time
// limit and returns its exit code, bit for bit. When it cannot be started, or
// the wait or the exit-code query fails, returns the platform's error code.
int RunInstaller(char* command_buffer);

#endif  // DOVUVIDU_RUN_RUN_INSTALLER_H
