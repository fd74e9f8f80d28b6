@echo off
rem doVuvidu-step.cmd: one update step for a deployment tool that wants a
rem command line. Runs doVuvidu-step.ps1, beside it, in the current folder
rem (the update package's), and ends with its status: the installer's, or
rem doVuvidu's own when its record is not in the log.
rem Windows PowerShell, the 64-bit one where this runs in a 32-bit host (as
rem Intune runs it), which Sysnative reaches.
rem Delayed expansion off, so that a "!" in this folder's path stays.
rem Windows PowerShell takes a path it runs as a wildcard pattern, -File
rem too, so "[" and "]" in this folder's path are escaped with a backtick
rem (and a backtick with another), and the path goes by the environment,
rem never parsed. A script that never got to its own exit ends 1.
rem Standard input from NUL, as a pipe that the agent hands it could hold it.
rem ERRORLEVEL is cleared first: a variable of that name would hide the exit
rem code of the command before.
setlocal DisableDelayedExpansion
set "ERRORLEVEL="
set "DOVUVIDU_STEP_SCRIPT=%~dp0doVuvidu-step.ps1"
set "DOVUVIDU_STEP_SCRIPT=%DOVUVIDU_STEP_SCRIPT:`=``%"
set "DOVUVIDU_STEP_SCRIPT=%DOVUVIDU_STEP_SCRIPT:[=`[%"
set "DOVUVIDU_STEP_SCRIPT=%DOVUVIDU_STEP_SCRIPT:]=`]%"
set "DOVUVIDU_POWERSHELL=%windir%\System32\WindowsPowerShell\v1.0\powershell.exe"
if exist "%windir%\Sysnative\WindowsPowerShell\v1.0\powershell.exe" set "DOVUVIDU_POWERSHELL=%windir%\Sysnative\WindowsPowerShell\v1.0\powershell.exe"
"%DOVUVIDU_POWERSHELL%" -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command "$LASTEXITCODE = 1; & $env:DOVUVIDU_STEP_SCRIPT; exit $LASTEXITCODE" <NUL
exit /b %ERRORLEVEL%
