# doVuvidu-rotate.ps1: keeps the update log to a size, for a scheduled task,
# losing no record while update steps run.
#
#   doVuvidu-rotate.ps1 [-MaxBytes BYTES] [-Keep COUNT]
#
# When QZ.log has reached MaxBytes (10 MiB), it is renamed QZ.log.1, after
# QZ.log.1 was renamed QZ.log.2 and so on; the oldest past Keep (8) is
# deleted. Never copied and emptied: a run that holds the log open while it
# is renamed appends its record, whole, to the renamed file, and the next
# run makes a new QZ.log. doVuvidu-detect.ps1 and the step read the renamed
# logs by this naming rule. Exits 0 when the log was rotated or had not
# reached the size, 1 when a rename failed (a program that holds a log
# without sharing it): the next run of the task tries again, and nothing is
# lost meanwhile. Windows PowerShell 5.1 and PowerShell 7.
param(
    [ValidateRange(1, [long]::MaxValue)] [long] $MaxBytes = 10MB,
    [ValidateRange(1, 999)] [int] $Keep = 8
)
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

# The log's folder, as the program finds it: the system drive's DORUZ, the
# drive named by the environment entry systemdrive in any letter case.
function Get-LogFolder {
    $drive = $null
    $entries = [Environment]::GetEnvironmentVariables()
    foreach ($name in $entries.Keys) {
        if ($name -eq 'systemdrive') { $drive = $entries[$name]; break }
    }
    $separator = [IO.Path]::DirectorySeparatorChar
    if ($null -eq $drive) {
        $drive = ''
        if ($separator -eq '\') { $drive = [IO.Path]::GetPathRoot([Environment]::GetFolderPath('Windows')).TrimEnd('\') }
    }
    return $drive + $separator + 'DORUZ'
}

$log = Join-Path (Get-LogFolder) 'QZ.log'
$file = New-Object IO.FileInfo($log)
if (-not $file.Exists -or $file.Length -lt $MaxBytes) {
    Write-Output "doVuvidu-rotate: $log has not reached $MaxBytes bytes"
    exit 0
}
try {
    if ([IO.File]::Exists("$log.$Keep")) { [IO.File]::Delete("$log.$Keep") }
    for ($n = $Keep - 1; $n -ge 1; $n--) {
        if ([IO.File]::Exists("$log.$n")) { [IO.File]::Move("$log.$n", "$log.$($n + 1)") }
    }
    [IO.File]::Move($log, "$log.1")
} catch {
    Write-Output "doVuvidu-rotate: $log was not rotated: $($_.Exception.Message)"
    exit 1
}
Write-Output "doVuvidu-rotate: $log renamed $log.1"
exit 0
