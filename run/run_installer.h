// Starting the installer and waiting for it.
#ifndef DOVUVIDU_RUN_RUN_INSTALLER_H
#define DOVUVIDU_RUN_RUN_INSTALLER_H

// The fixed installer command line.
extern const char kInstallerCommand[];

// Starts the command in the writable buffer, waits for it without a time
// limit and returns the installer status: its exit code, bit for bit, or the
// Windows error code of a start, wait or exit-code query that failed.
int RunInstaller(char* command_buffer);

#endif  // DOVUVIDU_RUN_RUN_INSTALLER_H
