# doVuvidu-detect.ps1: tells a deployment tool whether an update step has
# succeeded on this machine, so that it is not run again.
#
#   doVuvidu-detect.ps1 -Title TITLE -Version VERSION
#
# Detected when a whole record of exactly that title and version (letter
# case and bytes alike; each cut to the 127 bytes the program records) with
# a success status (0, 1707, 3010 or 1641) is in the update log, QZ.log, or
# in one of the logs the rotation made of it (QZ.log.0, QZ.log.1 and on,
# beside it); also right after a byte order mark or after a record cut
# short. Then it prints one line and exits 0; otherwise it prints nothing
# and exits 0, as Intune and Configuration Manager read a detection script.
#
# A log or a folder it cannot read (also one that can be listed but not
# entered) is passed over and said on standard error, and only then: where
# nothing is there yet (no log, no folder) it says nothing, which both
# tools read as "not installed". Configuration
# Manager reads a line on standard error with no detection as a failed
# detection (state Unknown, the line in AppDiscovery.log): true, since the
# record may be in the log it could not read. Intune reads it as not
# detected.
#
# The title and version are compared as the log holds them, in the
# system's ANSI code page (the one doVuvidu and version.id use, not the
# user's format region); one that the code page cannot hold is an error
# (exit 1), never matched through look-alike characters. Windows
# PowerShell 5.1 and PowerShell 7.
param(
    [Parameter(Mandatory = $true)] [AllowEmptyString()] [string] $Title,
    [Parameter(Mandatory = $true)] [AllowEmptyString()] [string] $Version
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

# The system's ANSI code page, which the program writes the title and version
# in (what version.id holds): not the user's format region, which
# PowerShell's culture follows, and 65001 under the UTF-8 option. UTF-8 off
# Windows.
function Get-LogCodePage {
    if ([IO.Path]::DirectorySeparatorChar -ne '\') { return 65001 }
    $key = 'HKLM:\SYSTEM\CurrentControlSet\Control\Nls\CodePage'
    return [int] (Get-ItemProperty -LiteralPath $key -Name ACP).ACP
}

# A text as the log holds it, each of its bytes one character (Latin-1),
# cut to the bytes the program keeps. A character the code page cannot hold
# is an error: never a look-alike in its place.
function ConvertTo-LogText([string] $text, [int] $codePage) {
    # The longest title or version the program records, in bytes: a longer
    # one is recorded cut to this, and compared so.
    $longest = 127
    $encoding = [Text.Encoding]::GetEncoding($codePage,
        [Text.EncoderFallback]::ExceptionFallback, [Text.DecoderFallback]::ExceptionFallback)
    $bytes = $encoding.GetBytes($text)
    $kept = [Math]::Min($bytes.Length, $longest)
    for ($n = 0; $n -lt $kept; $n++) { if ($bytes[$n] -eq 0) { $kept = $n; break } }
    return [Text.Encoding]::GetEncoding(28591).GetString($bytes, 0, $kept)
}

# Whether a log holds the record, read a megabyte at a time (memory stays
# flat whatever its size), shared for reading, writing and deleting; one
# that another program holds without sharing is waited for, for up to three
# seconds. The status found, or $null.
function Find-Record([string] $path, [Text.RegularExpressions.Regex] $record) {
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
        $latin1 = [Text.Encoding]::GetEncoding(28591)
        $chunk = New-Object byte[] (1MB)
        # The text searched starts as a line would, and each chunk is
        # searched with the tail of the one before: a record is far shorter.
        $carry = "`n"
        while ($true) {
            $got = $stream.Read($chunk, 0, $chunk.Length)
            if ($got -eq 0) { return $null }
            $text = $carry + $latin1.GetString($chunk, 0, $got)
            $match = $record.Match($text)
            if ($match.Success) { return $match.Groups[1].Value }
            $carry = $text.Substring([Math]::Max(0, $text.Length - 4096))
        }
    } finally {
        $stream.Dispose()
    }
}

function Write-Unread([string] $text) {
    [Console]::Error.WriteLine("doVuvidu-detect: $text")
}

$codePage = $null
try {
    $codePage = Get-LogCodePage
    $logTitle = ConvertTo-LogText $Title $codePage
    $logVersion = ConvertTo-LogText $Version $codePage
} catch {
    Write-Unread "the title or version cannot be written in the log's code page ($codePage): $($_.Exception.Message)"
    exit 1
}

$folder = Get-LogFolder
$logs = @(Join-Path $folder 'QZ.log')
$listed = @()
if ([IO.Directory]::Exists($folder)) {
    try {
        $listed = @([IO.Directory]::GetFileSystemEntries($folder, 'QZ.log*'))
        # Numbered as the rotation numbers them; a number that does not fit
        # is no log of the rotation's.
        $rotated = @($listed |
            Where-Object { [IO.Path]::GetFileName($_) -cmatch '^QZ\.log\.(0|[1-9][0-9]{0,8})$' } |
            Sort-Object { [int] [IO.Path]::GetExtension($_).Substring(1) })
        $logs += $rotated
    } catch {
        Write-Unread "$folder cannot be listed, so the rotated logs in it are not read: $($_.Exception.Message)"
    }
}
# A whole record: its three lines each ended by CR LF, at the start of a
# line, or after what a record cut short left on one (a line that is no
# record's first, which starts with '['), or after a byte order mark.
$pattern = '\n(?:[^\[\n][^\n]{0,1023}?)?\[' + [regex]::Escape($logTitle) + '\]\r\nUpdate to ' +
    [regex]::Escape($logVersion) +
    ' at [0-9]{2}:[0-9]{2}:[0-9]{2} - [0-9]{2}-[0-9]{2}-[0-9]{4,} returns= (0|1707|3010|1641) \r\n\r\n'
$record = New-Object Text.RegularExpressions.Regex($pattern, [Text.RegularExpressions.RegexOptions]::CultureInvariant)
foreach ($log in $logs) {
    if ([IO.Directory]::Exists($log)) {
        Write-Unread "$log cannot be read: it is a folder"
        continue
    }
    if (-not [IO.File]::Exists($log)) {
        # Listed, yet neither file nor folder: the folder cannot be entered.
        if ($listed -ccontains $log) { Write-Unread "$log cannot be read: $folder can be listed but not entered" }
        continue
    }
    try {
        $status = Find-Record $log $record
    } catch {
        Write-Unread "$log cannot be read: $($_.Exception.Message)"
        continue
    }
    if ($null -ne $status) {
        Write-Output "[$Title] $Version is recorded in $log, the installer returned $status"
        exit 0
    }
}
exit 0
