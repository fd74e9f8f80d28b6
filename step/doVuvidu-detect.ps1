# doVuvidu-detect.ps1: tells a deployment tool whether an update step has
# succeeded on this machine, so that it is not run again.
#
#   doVuvidu-detect.ps1 -Title TITLE -Version VERSION
#
# Detected when a whole record of exactly that title and version (letter
# case and bytes alike) with a success status (0, 1707, 3010 or 1641) is in
# the update log, QZ.log, or in one of the logs the rotation made of it
# (QZ.log.1, QZ.log.2 and on, beside it). Then it prints one line and exits
# 0; otherwise it prints nothing and exits 0, as Intune and Configuration
# Manager read a detection script. A log it cannot read is passed over and
# said on standard error: a record in it is not detected.
#
# The title and version are compared as the log holds them, in the
# system's ANSI code page (what version.id holds, as doVuvidu writes it).
# Windows PowerShell 5.1 and PowerShell 7.
param(
    [Parameter(Mandatory = $true)] [string] $Title,
    [Parameter(Mandatory = $true)] [string] $Version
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

# A log's bytes, shared for reading, writing and deleting; one that another
# program holds without sharing is waited for, for up to three seconds.
function Read-LogBytes([string] $path) {
    $share = [IO.FileShare]::ReadWrite -bor [IO.FileShare]::Delete
    $waited = [Diagnostics.Stopwatch]::StartNew()
    while ($true) {
        try {
            $stream = New-Object IO.FileStream($path, [IO.FileMode]::Open, [IO.FileAccess]::Read, $share)
            break
        } catch [IO.FileNotFoundException] {
            throw
        } catch [IO.IOException] {
            if ($waited.ElapsedMilliseconds -ge 3000) { throw }
            Start-Sleep -Milliseconds 100
        }
    }
    try {
        $bytes = New-Object byte[] $stream.Length
        $read = 0
        while ($read -lt $bytes.Length) {
            $got = $stream.Read($bytes, $read, $bytes.Length - $read)
            if ($got -eq 0) { break }
            $read += $got
        }
        if ($read -lt $bytes.Length) { [Array]::Resize([ref] $bytes, $read) }
        return ,$bytes
    } finally {
        $stream.Dispose()
    }
}

# A text as the log holds it, each of its bytes one character (Latin-1).
function ConvertTo-LogText([string] $text) {
    $ansi = [Text.Encoding]::UTF8
    if ([IO.Path]::DirectorySeparatorChar -eq '\') {
        $ansi = [Text.Encoding]::GetEncoding([Globalization.CultureInfo]::CurrentCulture.TextInfo.ANSICodePage)
    }
    return [Text.Encoding]::GetEncoding(28591).GetString($ansi.GetBytes($text))
}

$folder = Get-LogFolder
$logs = @(Join-Path $folder 'QZ.log')
if ([IO.Directory]::Exists($folder)) {
    $rotated = @([IO.Directory]::GetFileSystemEntries($folder, 'QZ.log.*') |
        Where-Object { [IO.Path]::GetFileName($_) -cmatch '^QZ\.log\.[0-9]+$' } |
        Sort-Object { [long] [IO.Path]::GetExtension($_).Substring(1) })
    $logs += $rotated
}
# A whole record: at the start of the log or of a line, its three lines
# each ended by CR LF.
$record = New-Object Text.RegularExpressions.Regex(
    '(?<![^\n])\[' + [regex]::Escape((ConvertTo-LogText $Title)) + '\]\r\nUpdate to ' +
    [regex]::Escape((ConvertTo-LogText $Version)) +
    ' at [0-9]{2}:[0-9]{2}:[0-9]{2} - [0-9]{2}-[0-9]{2}-[0-9]{4,} returns= (0|1707|3010|1641) \r\n\r\n')
foreach ($log in $logs) {
    if ([IO.Directory]::Exists($log)) {
        [Console]::Error.WriteLine("doVuvidu-detect: $log cannot be read: it is a folder")
        continue
    }
    if (-not [IO.File]::Exists($log)) { continue }
    try {
        $bytes = Read-LogBytes $log
    } catch {
        [Console]::Error.WriteLine("doVuvidu-detect: $log cannot be read: $($_.Exception.Message)")
        continue
    }
    $match = $record.Match([Text.Encoding]::GetEncoding(28591).GetString($bytes))
    if ($match.Success) {
        Write-Output "[$Title] $Version is recorded in $log, the installer returned $($match.Groups[1].Value)"
        exit 0
    }
}
exit 0
