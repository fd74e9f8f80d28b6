# doVuvidu-rotate.ps1: keeps the update log to a size, for a scheduled task,
# losing no record while update steps run.
#
#   doVuvidu-rotate.ps1 [-MaxBytes BYTES] [-Keep COUNT]
#
# When QZ.log has reached MaxBytes (10 MiB), it becomes QZ.log.1, the older
# ones QZ.log.2 and on, and those past Keep (8) are deleted. In this order,
# so that a rename that fails loses nothing: QZ.log is first renamed
# QZ.log.0 (a name detection reads too); only once that has succeeded do the
# older logs move up, from the oldest, into the first free number, and
# QZ.log.0 take QZ.log.1; only then are the logs numbered past Keep deleted
# (also when Keep was lowered). A run cut short leaves every log under a
# numbered name, and the next run finishes its work before it starts its
# own. Two runs at once take turns at a lock of their own, QZ.log.lock
# beside the log, which stays there.
#
# Never copied and emptied: a run that holds the log open while it is
# renamed appends its record, whole, to the renamed file, and the next run
# makes a new QZ.log. doVuvidu-detect.ps1 and the step read the renamed
# logs by this naming rule. Exits 0 when the logs are in order (rotated, or
# below the size), 1 when a rename or a delete failed (a program that holds
# a log without sharing it), each log still under its name or the next
# one's: the next run of the task goes on from there. Windows PowerShell
# 5.1 and PowerShell 7.
param(
    [ValidateRange(1, [long]::MaxValue)] [long] $MaxBytes = 10MB,
    [ValidateRange(1, 999)] [int] $Keep = 8
)
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

# The system drive, as the program finds it. On Windows the entry
# SystemDrive (names there are one whatever their letter case), else the
# Windows folder's drive. On POSIX, where SystemDrive and SYSTEMDRIVE are
# two entries, the first named systemdrive in any letter case in the
# environment's own order, as the program takes it (the order this process
# was given, in /proc; .NET's table of the entries keeps none); else the
# root, ''.
function Get-SystemDrive {
    if ([IO.Path]::DirectorySeparatorChar -eq '\') {
        $drive = [Environment]::GetEnvironmentVariable('SystemDrive')
        if ($null -eq $drive) { $drive = [IO.Path]::GetPathRoot([Environment]::GetFolderPath('Windows')).TrimEnd('\') }
        return $drive
    }
    $entries = [Environment]::GetEnvironmentVariables()
    $names = @($entries.Keys | Where-Object { $_ -eq 'systemdrive' })
    if ($names.Count -eq 0) { return '' }
    if ($names.Count -gt 1 -and [IO.File]::Exists('/proc/self/environ')) {
        $environ = [Text.Encoding]::UTF8.GetString([IO.File]::ReadAllBytes('/proc/self/environ'))
        foreach ($entry in $environ.Split([char] 0)) {
            $name = $entry.Split([char] '=')[0]
            if ($names -ccontains $name) { return $entries[$name] }
        }
    }
    return $entries[$names[0]]
}

# The log's folder: the system drive's DORUZ.
function Get-LogFolder {
    return (Get-SystemDrive) + [IO.Path]::DirectorySeparatorChar + 'DORUZ'
}

function Test-Entry([string] $path) {
    return [IO.File]::Exists($path) -or [IO.Directory]::Exists($path)
}

# The numbers of the rotated logs beside the log; a name whose number does
# not fit (or has leading zeros) is no log of the rotation's and stays.
function Get-RotatedNumbers([string] $folder) {
    $numbers = @()
    foreach ($path in [IO.Directory]::GetFileSystemEntries($folder, 'QZ.log.*')) {
        if ([IO.Path]::GetFileName($path) -cmatch '^QZ\.log\.(0|[1-9][0-9]{0,8})$') { $numbers += [int] $Matches[1] }
    }
    return ,$numbers
}

# Renames a log, in one call that leaves it under one name whatever fails:
# PowerShell 7's .NET moves a file off Windows by a link and an unlink
# unless told it may replace (then by rename(2)), and a failed unlink there
# would leave the log under two names. Nothing is replaced: the name is
# free, checked under the rotation's lock.
function Rename-Log([string] $from, [string] $to) {
    if (Test-Entry $to) { throw "$to is there already" }
    if ($PSVersionTable.PSVersion.Major -ge 6) {
        [IO.File]::Move($from, $to, $true)
    } else {
        [IO.File]::Move($from, $to)
    }
}

# Moves QZ.log.0 to QZ.log.1, moving up first, from the oldest, the logs
# between it and the first free number: nothing is overwritten or deleted.
function Move-Rotated([string] $log) {
    if (-not (Test-Entry "$log.0")) { return }
    $free = 1
    while (Test-Entry "$log.$free") { $free++ }
    for ($n = $free - 1; $n -ge 0; $n--) {
        Rename-Log "$log.$n" "$log.$($n + 1)"
    }
}

# Deletes the rotated logs numbered past Keep.
function Remove-PastKeep([string] $folder, [string] $log) {
    foreach ($n in (Get-RotatedNumbers $folder)) {
        if ($n -gt $Keep) { [IO.File]::Delete("$log.$n") }
    }
}

# Takes the rotation's own lock, waiting up to 30 seconds for another run
# to let it go; anything else that stops it (a read-only folder, no right
# to write there) ends the run at once.
function Lock-Rotation([string] $path) {
    $waited = [Diagnostics.Stopwatch]::StartNew()
    while ($true) {
        try {
            return New-Object IO.FileStream($path, [IO.FileMode]::OpenOrCreate, [IO.FileAccess]::ReadWrite,
                [IO.FileShare]::None)
        } catch [IO.IOException] {
            if (-not (Test-HeldElsewhere $_.Exception.GetBaseException()) -or $waited.ElapsedMilliseconds -ge 30000) { throw }
            Start-Sleep -Milliseconds 200
        }
    }
}

# Whether a file could not be opened because another process holds it:
# Windows' sharing or lock violation (32, 33); off Windows .NET takes a lock
# with flock(2) and gives its errno, EWOULDBLOCK (11 on Linux, 35 on BSDs).
function Test-HeldElsewhere([Exception] $exception) {
    $code = $exception.HResult -band 0xFFFF
    if ([IO.Path]::DirectorySeparatorChar -eq '\') { return $code -eq 32 -or $code -eq 33 }
    return $code -eq 11 -or $code -eq 35
}

$folder = Get-LogFolder
$log = Join-Path $folder 'QZ.log'
if (-not [IO.Directory]::Exists($folder)) {
    Write-Output "doVuvidu-rotate: $log has not reached $MaxBytes bytes"
    exit 0
}
try {
    $lock = Lock-Rotation "$log.lock"
} catch {
    Write-Output "doVuvidu-rotate: $log was not rotated: the rotation's lock $log.lock could not be taken: $($_.Exception.Message)"
    exit 1
}
try {
    $step = 'finishing an earlier rotation'
    Move-Rotated $log
    $file = New-Object IO.FileInfo($log)
    $rotated = $file.Exists -and $file.Length -ge $MaxBytes
    if ($rotated) {
        $step = "renaming it $log.0"
        Rename-Log $log "$log.0"
        $step = "moving it to $log.1"
        Move-Rotated $log
    }
    $step = "deleting the logs past $Keep"
    Remove-PastKeep $folder $log
} catch {
    Write-Output "doVuvidu-rotate: $log was not rotated: $step failed: $($_.Exception.Message)"
    exit 1
} finally {
    $lock.Dispose()
}
if ($rotated) {
    Write-Output "doVuvidu-rotate: $log renamed $log.1"
} else {
    Write-Output "doVuvidu-rotate: $log has not reached $MaxBytes bytes"
}
exit 0
