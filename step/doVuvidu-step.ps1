# doVuvidu-step.ps1: one update step for a deployment tool.
#
# Runs doVuvidu.exe, found beside this script, in the current folder (the
# update package's, which holds setup.exe and version.id), waits for it
# alone, and ends with the installer's status, so that the deployment tool
# hears the update's verdict: 0 for success, 3010 and 1641 for a restart,
# 1618 to try again, anything else for a failure.
#
# - doVuvidu.exe ends non-zero (its record is not in the log): this ends
#   with that status.
# - It ends 0: the installer's status is taken from this run's outcome event
#   in the Application log (found by the process ID of the process started
#   here, and no earlier than its start), or, where no event comes (a hung
#   event service), from the record this run appended to the log. Where
#   neither tells, this ends 1 and says why: never 0 on a guess.
#
# The last line of output says the status it ends with. Windows PowerShell
# 5.1 and PowerShell 7; run it with -File (doVuvidu-step.cmd does).
#
# -EventWaitSeconds: how long the outcome event may take to come (10 s): the
# program gives its event two seconds at most, and the service may write it
# a moment after the program ends.
param([ValidateRange(0, 600)] [int] $EventWaitSeconds = 10)
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

# The outcome event of a run whose record is in the log.
$RecordedEventId = 1000

function Exit-Step([int] $status, [string] $why) {
    # exit with $null, text or a number out of range ends with 0: only an
    # [int] gets here. Where an exit status holds 8 bits (not on Windows), a
    # failure that would read as 0 ends 1 instead; the line says it whole.
    $code = $status
    if ([Environment]::OSVersion.Platform -ne [PlatformID]::Win32NT -and $status -ne 0 -and ($status % 256) -eq 0) {
        $code = 1
    }
    Write-Output "doVuvidu-step: $why; exit $status"
    exit $code
}

# A status as the record and the event write it, in signed decimal; one
# written unsigned (3221225477) is the same 32 bits. $null when it is not a
# number.
function ConvertTo-Status([string] $text) {
    $value = [long] 0
    if (-not [long]::TryParse($text, [Globalization.NumberStyles]::AllowLeadingSign,
                              [Globalization.CultureInfo]::InvariantCulture, [ref] $value)) {
        return $null
    }
    if ($value -lt [int]::MinValue -or $value -gt [uint32]::MaxValue) { return $null }
    if ($value -gt [int]::MaxValue) { $value -= 4294967296 }
    return [int] $value
}

# The log, as the program finds it: the system drive's DORUZ\QZ.log, the
# drive named by the environment entry systemdrive in any letter case.
function Get-LogPath {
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
    return $drive + $separator + 'DORUZ' + $separator + 'QZ.log'
}

# The log's bytes from an offset on; its length alone when $from is -1.
# Another run, or a scanner, may hold it: it is shared for reading, writing
# and deleting. Bytes, not text, as Windows PowerShell and PowerShell decode
# text differently.
function Read-LogBytes([string] $path, [long] $from) {
    $share = [IO.FileShare]::ReadWrite -bor [IO.FileShare]::Delete
    $stream = New-Object IO.FileStream($path, [IO.FileMode]::Open, [IO.FileAccess]::Read, $share)
    try {
        if ($from -lt 0) { return $stream.Length }
        if ($stream.Length -lt $from) { return $null }
        $bytes = New-Object byte[] ($stream.Length - $from)
        [void] $stream.Seek($from, [IO.SeekOrigin]::Begin)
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

function Get-LogLength([string] $path) {
    if (-not [IO.File]::Exists($path)) { return [long] 0 }
    return [long] (Read-LogBytes $path -1)
}

# The status of this run's outcome event, or $null while there is none. The
# process ID is matched by XPath and again in the event's values (%7 is its
# seventh Data element), and the event may be no older than the start, as
# process IDs are reused.
function Find-EventStatus([int] $processId, [datetime] $since) {
    $after = $since.ToUniversalTime().ToString('yyyy-MM-ddTHH:mm:ss.fffZ', [Globalization.CultureInfo]::InvariantCulture)
    $xpath = "*[System[Provider[@Name='doVuvidu'] and EventID=$RecordedEventId and TimeCreated[@SystemTime>='$after']] and EventData[Data='$processId']]"
    try {
        $found = @(Get-WinEvent -LogName Application -FilterXPath $xpath -ErrorAction Stop)
    } catch {
        # "No events were found", or a service that does not answer: not yet.
        return $null
    }
    foreach ($record in $found) {
        $event = New-Object Xml.XmlDocument
        $event.LoadXml($record.ToXml())
        $provider = $event.GetElementsByTagName('Provider')
        $id = $event.GetElementsByTagName('EventID')
        $created = $event.GetElementsByTagName('TimeCreated')
        $data = $event.GetElementsByTagName('Data')
        if ($provider.Count -ne 1 -or $provider[0].GetAttribute('Name') -ne 'doVuvidu') { continue }
        if ($id.Count -ne 1 -or $id[0].InnerText -ne "$RecordedEventId") { continue }
        if ($data.Count -lt 7 -or $data[6].InnerText -ne "$processId") { continue }
        $when = [datetime]::MinValue
        if ($created.Count -ne 1 -or -not [datetime]::TryParse($created[0].GetAttribute('SystemTime'),
                [Globalization.CultureInfo]::InvariantCulture, [Globalization.DateTimeStyles]::AdjustToUniversal, [ref] $when) -or
            $when -lt $since.ToUniversalTime()) {
            continue
        }
        $status = ConvertTo-Status $data[2].InnerText
        if ($null -ne $status) { return $status }
    }
    return $null
}

# The status of the records this run's log bytes hold, as a one-element
# array, or the reason they do not tell as text. They are whole records
# (another run may have appended beside this one); when they differ in
# status, which is this run's cannot be told.
function Read-RecordStatus([byte[]] $bytes) {
    if ($null -eq $bytes -or $bytes.Length -eq 0) { return 'the log holds no new record' }
    # Latin-1 maps every byte to the character of its value, in both.
    $text = [Text.Encoding]::GetEncoding(28591).GetString($bytes)
    $record = New-Object Text.RegularExpressions.Regex('\G\[[^\n]*\]\r\nUpdate to [^\n]* returns= (-?[0-9]+) \r\n\r\n')
    $statuses = @()
    $at = 0
    while ($at -lt $text.Length) {
        $match = $record.Match($text, $at)
        if (-not $match.Success) { return 'the log grew by something other than whole records' }
        $statuses += $match.Groups[1].Value
        $at += $match.Length
    }
    $distinct = @($statuses | Sort-Object -Unique)
    if ($distinct.Count -ne 1) { return "the log's new records hold different statuses ($($distinct -join ', '))" }
    $status = ConvertTo-Status $distinct[0]
    if ($null -eq $status) { return "the log's new record holds no status" }
    return ,@($status)
}

if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') {
    Exit-Step 1 "PowerShell runs in $($ExecutionContext.SessionState.LanguageMode) here (AppLocker or WDAC), which cannot start doVuvidu and wait for it"
}

$program = Join-Path $PSScriptRoot 'doVuvidu.exe'
$log = Get-LogPath
try {
    $before = Get-LogLength $log
} catch {
    Exit-Step 1 "the log $log cannot be read: $($_.Exception.Message)"
}

# Started as a plain process and waited for alone: Start-Process -Wait would
# wait for whatever the installer leaves running too, and a redirected
# stream through the pipe that those leftovers inherit.
$start = New-Object Diagnostics.ProcessStartInfo
$start.FileName = $program
$start.UseShellExecute = $false
$start.WorkingDirectory = (Get-Location -PSProvider FileSystem).ProviderPath
$since = [datetime]::UtcNow
try {
    $process = [Diagnostics.Process]::Start($start)
    $process.WaitForExit()
    $exitCode = $process.ExitCode
    $processId = $process.Id
} catch {
    Exit-Step 1 "$program could not be started: $($_.Exception.Message)"
}
if ($exitCode -ne 0) {
    Exit-Step $exitCode "doVuvidu ended with ${exitCode}: its record is not in the log"
}

$deadline = [datetime]::UtcNow.AddSeconds($EventWaitSeconds)
while ($true) {
    $status = Find-EventStatus $processId $since
    if ($null -ne $status) { Exit-Step $status "the installer returned $status (outcome event)" }
    if ([datetime]::UtcNow -ge $deadline) { break }
    Start-Sleep -Milliseconds 250
}
try {
    $found = Read-RecordStatus (Read-LogBytes $log $before)
} catch {
    $found = "the log $log cannot be read: $($_.Exception.Message)"
}
if ($found -is [array]) { Exit-Step $found[0] "the installer returned $($found[0]) (record in $log)" }
Exit-Step 1 "no outcome event of process $processId came within $EventWaitSeconds s, and ${found}: the installer's status is unknown"
