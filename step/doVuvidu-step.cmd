@echo off
rem doVuvidu-step.cmd: one update step for a deployment tool that wants a
rem command line. Runs doVuvidu-step.ps1, beside it, in the current folder
rem (the update package's), and ends with its status: the installer's, or
rem doVuvidu's own when its record is not in the log.
rem Windows PowerShell, the 64-bit one where this runs in a 32-bit host (as
rem Intune runs it), which Sysnative reaches; -File, as a first bare
rem argument would be -Command, which turns every status but 0 and 1 into 1;
rem standard input from NUL, as a pipe that the agent hands it could hold it.
setlocal
set "DOVUVIDU_POWERSHELL=%windir%\System32\WindowsPowerShell\v1.0\powershell.exe"
if exist "%windir%\Sysnative\WindowsPowerShell\v1.0\powershell.exe" set "DOVUVIDU_POWERSHELL=%windir%\Sysnative\WindowsPowerShell\v1.0\powershell.exe"
"%DOVUVIDU_POWERSHELL%" -NoProfile -NonInteractive -ExecutionPolicy Bypass -File "%~dp0doVuvidu-step.ps1" <NUL
exit /b %ERRORLEVEL%
