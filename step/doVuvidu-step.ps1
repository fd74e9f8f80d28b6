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
#   in the program's own log, doVuvidu, which only SYSTEM and Administrators
#   may write (or, while a move of the source from the Application log waits
#   for a restart, in Application; found by the process ID of the process started
#   here, and no earlier than its start), or, where no event comes (a hung
#   event service), from the record this run appended to the log. Where
#   neither tells, this ends 1 and says why: never 0 on a guess. An
#   installer's 259 ends 1 too: it is STILL_ACTIVE, which an agent polling
#   this process for its exit code takes for a process that never ends.
#
# The last line of output says the status it ends with. Windows PowerShell
# 5.1 and PowerShell 7; doVuvidu-step.cmd runs it with -Command, calling it
# by its escaped path and ending with its exit code.
#
# -EventWaitSeconds: how long the outcome event may take to come (10 s): the
# program gives its event two seconds at most, and the service may write it
# a moment after the program ends. Every query is bounded by it, so a hung
# Event Log service holds the step no longer.
param([ValidateRange(0, 600)] [int] $EventWaitSeconds = 10)
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

# The outcome event of a run whose record is in the log.
$RecordedEventId = 1000

function Exit-Step([int] $status, [string] $why) {
    # exit with $null, text or a number out of range ends with 0: only an
    # [int] gets here. Where an exit status holds 8 bits (not on Windows), a
    # failure that would read as 0 ends 1 instead; the line says it whole.
    if ($status -eq 259) {
        # STILL_ACTIVE: an agent that polls this process's exit code would
        # take it for a process that never ends.
        $why += ', which would read as STILL_ACTIVE (a process still running)'
        $status = 1
    }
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

# The log, as the program started here finds it: the system drive's
# DORUZ\QZ.log, the drive named by the first environment entry named
# systemdrive in any letter case, in the order the program gets them. On
# Windows there is one such entry. Off Windows .NET hands a program it
# starts the entries in the order its own table of them gives, which is
# this enumeration's, not the order this script was given them in.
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

# The log's bytes from an offset on, or $null when it is shorter. Another
# run, or a scanner, may have it open: it is shared for reading, writing and
# deleting, and one that holds it without sharing is waited for, for up to
# three seconds, as the program waits. Bytes, not text, as Windows
# PowerShell and PowerShell decode text differently.
function Read-LogBytes([string] $path, [long] $from) {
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

# The log's length, -1 when there is none, learnt from its attributes without
# opening it: a holder that shares nothing does not stand in the way.
function Get-LogLength([string] $path) {
    $file = New-Object IO.FileInfo($path)
    if (-not $file.Exists) { return [long] -1 }
    return [long] $file.Length
}

# The queries of the program's log run in a runspace of their own, each
# waited for only as long as the wait has left: one that blocks past it (a
# hung Event Log service) counts as no event and is left there, as stopping
# it could block as long, and the next query gets a runspace of its own.
# Start-EventQueries readies the first while doVuvidu runs, so that loading
# Get-WinEvent's module costs the wait nothing.
$script:EventShell = $null
$script:EventRunning = $null

function Start-EventQueries {
    $script:EventShell = [PowerShell]::Create()
    [void] $script:EventShell.AddScript('Get-Command Get-WinEvent -ErrorAction SilentlyContinue | Out-Null')
    $script:EventRunning = $script:EventShell.BeginInvoke()
}

# Waits for what runs in the query runspace, up to the time given: 1 when it
# ended (its output in $script:EventOutput), 0 when it did not.
function Wait-EventShell([long] $milliseconds) {
    $bound = [int] [Math]::Max(0, [Math]::Min($milliseconds, [int]::MaxValue))
    if (-not $script:EventRunning.AsyncWaitHandle.WaitOne($bound)) { return 0 }
    try {
        $script:EventOutput = @($script:EventShell.EndInvoke($script:EventRunning) | ForEach-Object { [string] $_ })
    } catch {
        $script:EventOutput = @()
    }
    $script:EventRunning = $null
    return 1
}

# The events' XML that a query gives within the time given; none when it
# does not end in time, or fails ("No events were found", a service that
# does not answer).
function Invoke-EventQuery([string] $logName, [string] $xpath, [long] $milliseconds) {
    $clock = [Diagnostics.Stopwatch]::StartNew()
    if ($null -eq $script:EventShell) { Start-EventQueries }
    if ($null -ne $script:EventRunning -and (Wait-EventShell $milliseconds) -eq 0) {
        # Still busy with an earlier query: that one is left, and this one
        # gets a runspace of its own.
        Start-EventQueries
        if ((Wait-EventShell ($milliseconds - $clock.ElapsedMilliseconds)) -eq 0) { return @() }
    }
    $script:EventShell.Commands.Clear()
    [void] $script:EventShell.AddScript('param($logName, $xpath) Get-WinEvent -LogName $logName -FilterXPath $xpath -ErrorAction SilentlyContinue | ForEach-Object { $_.ToXml() }').AddArgument($logName).AddArgument($xpath)
    $script:EventRunning = $script:EventShell.BeginInvoke()
    if ((Wait-EventShell ($milliseconds - $clock.ElapsedMilliseconds)) -eq 0) { return @() }
    return $script:EventOutput
}

# The status of this run's outcome event, or $null while there is none. The
# process ID is matched by XPath and again in the event's values (%7 is its
# seventh Data element), and the event may be no older than the start, as
# process IDs are reused. The program's own log first; then Application,
# where an earlier version or a zip set-up registered the source: once the
# set-up moves the source, the Event Log service may write there until the
# machine restarts (any user may write there too, as before the program's
# own log; the step has only the record to go by otherwise).
function Find-EventStatus([int] $processId, [datetime] $since, [long] $milliseconds) {
    $clock = [Diagnostics.Stopwatch]::StartNew()
    foreach ($logName in 'doVuvidu', 'Application') {
        $status = Find-LogEventStatus $logName $processId $since ([Math]::Max([long] 0, $milliseconds - $clock.ElapsedMilliseconds))
        if ($null -ne $status) { return $status }
    }
    return $null
}

function Find-LogEventStatus([string] $logName, [int] $processId, [datetime] $since, [long] $milliseconds) {
    $after = $since.ToUniversalTime().ToString('yyyy-MM-ddTHH:mm:ss.fffZ', [Globalization.CultureInfo]::InvariantCulture)
    $xpath = "*[System[Provider[@Name='doVuvidu'] and EventID=$RecordedEventId and TimeCreated[@SystemTime>='$after']] and EventData[Data='$processId']]"
    foreach ($xml in (Invoke-EventQuery $logName $xpath $milliseconds)) {
        # A title may hold control characters, which XML 1.0 does not allow:
        # as character references, which a reader that does not check
        # characters takes.
        $xml = [regex]::Replace($xml, '[\x01-\x08\x0B\x0C\x0E-\x1F]', { param($m) '&#x{0:X};' -f [int][char] $m.Value })
        $settings = New-Object Xml.XmlReaderSettings
        $settings.CheckCharacters = $false
        $reader = [Xml.XmlReader]::Create((New-Object IO.StringReader($xml)), $settings)
        $event = New-Object Xml.XmlDocument
        try { $event.Load($reader) } finally { $reader.Dispose() }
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

# The status of the records that a log's new bytes hold, as a one-element
# array, or the reason they do not tell as text. They are whole records, each
# made while this run ran (its local time, to the second, between the run's
# start and end: an older one is not this run's); another run may have
# appended beside this one, and when they differ in status, which is this
# run's cannot be told.
function Read-RecordStatus([byte[]] $bytes) {
    if ($null -eq $bytes -or $bytes.Length -eq 0) { return 'the log holds no new record' }
    # Latin-1 maps every byte to the character of its value, in both.
    $text = [Text.Encoding]::GetEncoding(28591).GetString($bytes)
    $record = New-Object Text.RegularExpressions.Regex('\G\[[^\n]*\]\r\nUpdate to [^\n]* at ([0-9]{2}:[0-9]{2}:[0-9]{2}) - ([0-9]{2}-[0-9]{2}-[0-9]{4}) returns= (-?[0-9]+) \r\n\r\n')
    $statuses = @()
    $at = 0
    while ($at -lt $text.Length) {
        $match = $record.Match($text, $at)
        if (-not $match.Success) { return 'the log grew by something other than whole records' }
        $when = [datetime]::MinValue
        if (-not [datetime]::TryParseExact($match.Groups[2].Value + ' ' + $match.Groups[1].Value, 'MM-dd-yyyy HH:mm:ss',
                [Globalization.CultureInfo]::InvariantCulture, [Globalization.DateTimeStyles]::None, [ref] $when) -or
            $when -lt $script:RunStarted -or $when -gt $script:RunEnded) {
            return "the log's new bytes hold a record not made during this run ($($match.Groups[2].Value) $($match.Groups[1].Value))"
        }
        $statuses += $match.Groups[3].Value
        $at += $match.Length
    }
    $distinct = @($statuses | Sort-Object -Unique)
    if ($distinct.Count -ne 1) { return "the log's new records hold different statuses ($($distinct -join ', '))" }
    $status = ConvertTo-Status $distinct[0]
    if ($null -eq $status) { return "the log's new record holds no status" }
    return ,@($status)
}

# The status of the records that a log holds past an offset, as above. A run
# that found a Ctrl-Z ending the log dropped it before it appended, so its
# record may start a byte before the offset: one that does is taken from
# there.
function Read-StatusPast([string] $path, [long] $from) {
    $at = [Math]::Max([long] 0, $from - 1)
    $bytes = Read-LogBytes $path $at
    if ($null -eq $bytes) { return 'the log is shorter than before the run' }
    if ($from -gt 0 -and $bytes.Length -gt 0 -and $bytes[0] -eq 0x5B) {
        $found = Read-RecordStatus $bytes
        if ($found -is [array]) { return ,$found }
    }
    if ($from -gt 0) {
        if ($bytes.Length -le 1) { $bytes = [byte[]] @() } else { $bytes = [byte[]] $bytes[1..($bytes.Length - 1)] }
    }
    return Read-RecordStatus $bytes
}

# The status of the record this run appended, and the log it is in, as a
# two-element array, or why it cannot be told. The log at its name holds it
# past the length it had before the run. Where it does not, the log was
# renamed or deleted during the run: renamed by the rotation (to QZ.log.1,
# its one naming rule, by way of QZ.log.0) after the run opened it, that
# file holds it past the same length; renamed before, or deleted, the log made again at the name
# holds it from its start. Only records made during this run are taken.
function Find-RecordStatus([string] $path, [long] $before) {
    $from = [Math]::Max([long] 0, $before)
    $found = 'the log is gone'
    if ((Get-LogLength $path) -ge $from) {
        $found = Read-StatusPast $path $from
        if ($found -is [array]) { return @($found[0], $path) }
    }
    foreach ($renamed in "$path.0", "$path.1") {
        if ($before -gt 0 -and (Get-LogLength $renamed) -ge $before) {
            $rotated = Read-StatusPast $renamed $before
            if ($rotated -is [array]) { return @($rotated[0], $renamed) }
        }
    }
    if ($before -gt 0 -and (Get-LogLength $path) -ge 0) {
        $again = Read-RecordStatus (Read-LogBytes $path 0)
        if ($again -is [array]) { return @($again[0], $path) }
    }
    return $found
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
Start-EventQueries
$since = [datetime]::UtcNow
# The run's bounds on the local clock, to the second, as records give it.
$now = [datetime]::Now
$script:RunStarted = $now.AddTicks(-($now.Ticks % [TimeSpan]::TicksPerSecond))
try {
    $process = [Diagnostics.Process]::Start($start)
    $process.WaitForExit()
    $script:RunEnded = [datetime]::Now
    $exitCode = $process.ExitCode
    $processId = $process.Id
} catch {
    Exit-Step 1 "$program could not be started: $($_.Exception.Message)"
}
if ($exitCode -ne 0) {
    Exit-Step $exitCode "doVuvidu ended with ${exitCode}: its record is not in the log"
}

# Waited on the monotonic clock, which a change of the wall clock does not
# move.
$waited = [Diagnostics.Stopwatch]::StartNew()
$budget = [long] $EventWaitSeconds * 1000
while ($true) {
    $status = Find-EventStatus $processId $since ([Math]::Max([long] 0, $budget - $waited.ElapsedMilliseconds))
    if ($null -ne $status) { Exit-Step $status "the installer returned $status (outcome event)" }
    if ($waited.ElapsedMilliseconds -ge $budget) { break }
    Start-Sleep -Milliseconds 250
}
try {
    $found = Find-RecordStatus $log $before
} catch {
    $found = "the log $log cannot be read: $($_.Exception.Message)"
}
if ($found -is [array]) { Exit-Step $found[0] "the installer returned $($found[0]) (record in $($found[1]))" }
Exit-Step 1 "no outcome event of process $processId came within $EventWaitSeconds s, and ${found}: the installer's status is unknown"
