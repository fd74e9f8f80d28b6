# doVuvidu-report.ps1: one report of every machine's update step, from the
# events doVuvidu publishes, read from an event log: ForwardedEvents on a
# Windows Event Forwarding collector, Application on one machine.
#
#   doVuvidu-report.ps1 [-LogName LOG] [-Since WHEN] [-Hours N] [-Machines FILE]
#                       [-Format table|json|csv] [-Check] [-All]
#
# A run is a start (event 1003) and the outcome (1000 recorded, 1001 not
# recorded, 1002 no description) of the same computer and process ID (%7).
# With no outcome it is running (started less than -Hours ago, 6), restarted
# (its computer logged an event whose boot time, %10, is after the run's
# start) or hung (older, or another start of its process ID followed). An
# outcome whose start is not among the events read is a run of its own. Its
# verdict: 0 and 1707 success, 3010 soft reboot, 1641 hard reboot, 1618
# retry, any other failure. The same states, verdicts and JSON as the Linux
# doVuvidu-report; its manual page and the administrator's guide say more.
#
# Exit: 0 when the log was read, 1 when it could not be (said on standard
# error, after what was printed), 2 for a usage error. -Check prints one line
# as the monitoring plugins do and exits 0 OK, 1 WARNING, 2 CRITICAL, 3
# UNKNOWN. Windows PowerShell 5.1 and PowerShell 7.
param(
    [string] $LogName = 'Application',
    [string] $Since = '',
    [string] $Hours = '6',
    [string] $Machines = '',
    [string] $Format = 'table',
    [switch] $Check,
    [switch] $All
)
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'
$invariant = [Globalization.CultureInfo]::InvariantCulture

function Exit-Usage([string] $why) {
    [Console]::Error.WriteLine("usage: doVuvidu-report.ps1 [-LogName LOG] [-Since WHEN] [-Hours N] [-Machines FILE] [-Format table|json|csv] [-Check] [-All]: $why")
    if ($Check) { exit 3 }
    exit 2
}

# WHEN: a UTC date or date and time in ISO 8601, or -30d / -12h before now.
function ConvertFrom-Since([string] $text) {
    if ($text -match '^-([0-9]{1,9})([dh])$') {
        $count = [double] $Matches[1]
        if ($Matches[2] -eq 'd') { return [datetime]::UtcNow.AddDays(-$count) }
        return [datetime]::UtcNow.AddHours(-$count)
    }
    $formats = [string[]] @('yyyy-MM-dd', "yyyy-MM-dd'T'HH:mm", "yyyy-MM-dd'T'HH:mm:ss", "yyyy-MM-dd'T'HH:mm'Z'",
                            "yyyy-MM-dd'T'HH:mm:ss'Z'", 'yyyy-MM-dd HH:mm', 'yyyy-MM-dd HH:mm:ss')
    $when = [datetime]::MinValue
    $styles = [Globalization.DateTimeStyles]::AssumeUniversal -bor [Globalization.DateTimeStyles]::AdjustToUniversal
    if ([datetime]::TryParseExact($text, $formats, $invariant, $styles, [ref] $when)) { return $when }
    return $null
}

if ($Format -cnotin @('table', 'json', 'csv')) { Exit-Usage "-Format is table, json or csv" }
if ($Hours -notmatch '^[0-9]{1,9}$') { Exit-Usage "-Hours is a whole number" }
$runningFor = [TimeSpan]::FromHours([double] $Hours)
$sinceTime = $null
if ($Since -ne '') {
    $sinceTime = ConvertFrom-Since $Since
    if ($null -eq $sinceTime) { Exit-Usage "-Since is a UTC date or date and time (2026-12-01T08:00:00Z), or -30d or -12h" }
}
$unread = New-Object Collections.Generic.List[string]
$inventory = @()
if ($Machines -ne '') {
    try {
        $inventory = @([IO.File]::ReadAllLines($Machines) | ForEach-Object { $_.Trim() } |
            Where-Object { $_ -ne '' -and -not $_.StartsWith('#') })
    } catch {
        $unread.Add("${Machines}: $($_.Exception.Message)")
    }
}

# ---- Text, as the Linux report writes it ------------------------------------

# Control characters and the backslash as \xHH; everything else passes.
function ConvertTo-Escaped([string] $text) {
    if ($text -notmatch '[\x00-\x1F\x7F\\]') { return $text }
    $out = New-Object Text.StringBuilder
    foreach ($c in $text.ToCharArray()) {
        $code = [int] $c
        if ($code -lt 0x20 -or $code -eq 0x7F -or $c -eq '\') {
            [void] $out.Append('\x' + $code.ToString('X2', $invariant))
        } else {
            [void] $out.Append($c)
        }
    }
    return $out.ToString()
}

function ConvertTo-JsonText($text) {
    if ($null -eq $text) { return 'null' }
    return '"' + (ConvertTo-Escaped $text).Replace('\', '\\').Replace('"', '\"') + '"'
}

function ConvertTo-CsvText($text) {
    if ($null -eq $text) { return '' }
    $escaped = ConvertTo-Escaped ([string] $text)
    if ($escaped.IndexOfAny([char[]] @(',', '"', "`r", "`n")) -lt 0) { return $escaped }
    return '"' + $escaped.Replace('"', '""') + '"'
}

function Format-Time($when) {
    if ($null -eq $when) { return $null }
    return $when.ToString("yyyy-MM-dd'T'HH:mm:ss'Z'", $invariant)
}

$Verdicts = @('success', 'soft reboot', 'hard reboot', 'retry', 'failure')
$States = @('recorded', 'not recorded', 'no description', 'running', 'hung', 'restarted', 'silent')

function Get-Verdict($status) {
    if ($null -eq $status) { return $null }
    switch ($status) {
        0 { return 'success' }
        1707 { return 'success' }
        3010 { return 'soft reboot' }
        1641 { return 'hard reboot' }
        1618 { return 'retry' }
        default { return 'failure' }
    }
}

function Write-RunJson($run) {
    $status = 'null'
    if ($null -ne $run.Status) { $status = ([long] $run.Status).ToString($invariant) }
    $verdict = Get-Verdict $run.Status
    $line = '{"kind": "run", "host": ' + (ConvertTo-JsonText $run.Host) + ', "machine": ' + (ConvertTo-JsonText $run.Machine) +
        ', "pid": ' + $run.Pid + ', "start": ' + (ConvertTo-JsonText (Format-Time $run.Start)) +
        ', "end": ' + (ConvertTo-JsonText (Format-Time $run.End)) + ', "title": ' + (ConvertTo-JsonText $run.Title) +
        ', "version": ' + (ConvertTo-JsonText $run.Version) + ', "folder": ' + (ConvertTo-JsonText $run.Folder) +
        ', "state": "' + $run.State + '", "status": ' + $status + ', "verdict": ' + (ConvertTo-JsonText $verdict) +
        ', "note": ' + (ConvertTo-JsonText $run.Note) + '}'
    [Console]::Out.Write($line + "`n")
}

function Write-RunCsv($run) {
    $status = ''
    if ($null -ne $run.Status) { $status = ([long] $run.Status).ToString($invariant) }
    $fields = @((ConvertTo-CsvText $run.Host), (ConvertTo-CsvText $run.Machine), $run.Pid, (Format-Time $run.Start),
                (Format-Time $run.End), (ConvertTo-CsvText $run.Title), (ConvertTo-CsvText $run.Version),
                (ConvertTo-CsvText $run.Folder), $run.State, $status, (Get-Verdict $run.Status), (ConvertTo-CsvText $run.Note))
    [Console]::Out.Write((($fields | ForEach-Object { if ($null -eq $_) { '' } else { [string] $_ } }) -join ',') + "`r`n")
}

# ---- Runs -----------------------------------------------------------------------

$open = @{}          # "computer|pid" -> the run
$openOf = @{}        # computer -> the keys of its open runs
# Titles and versions are the program's exact text, as detection compares
# them: "[Patch] 1.0" and "[PATCH] 1.0" are two updates. Computer names
# compare as Windows compares them, without letter case.
$latest = New-Object 'Collections.Generic.Dictionary[string,object]' ([StringComparer]::Ordinal)
                     # "title`nversion" -> computer -> its latest run
$updateOrder = New-Object Collections.Generic.List[string]
$hostsSeen = @{}
$listed = New-Object Collections.Generic.List[object]

function Get-RunTime($run) { if ($null -ne $run.Start) { return $run.Start } return $run.End }

function Complete-Run($run) {
    $hostsSeen[$run.Host.ToLowerInvariant()] = $true
    $key = $run.Title + "`n" + $run.Version
    if (-not $latest.ContainsKey($key)) { $latest[$key] = @{}; $updateOrder.Add($key) }
    $machines = $latest[$key]
    if (-not $machines.ContainsKey($run.Machine) -or (Get-RunTime $machines[$run.Machine]) -le (Get-RunTime $run)) {
        $machines[$run.Machine] = $run
    }
    if ($Check) { return }
    if ($Format -eq 'json') { Write-RunJson $run }
    elseif ($Format -eq 'csv') { Write-RunCsv $run }
    elseif ($All) { $listed.Add($run) }
}

function Close-OpenRun([string] $key, [string] $state) {
    $run = $open[$key]
    $run.State = $state
    $open.Remove($key)
    [void] $openOf[$run.Machine].Remove($key)
    Complete-Run $run
}

# An event's XML, read as the Event Log writes it: a title may hold control
# characters, which XML 1.0 does not allow.
function Read-EventXml([string] $text) {
    # As character references, which a reader that does not check characters
    # takes.
    if ($text -match '[\x01-\x08\x0B\x0C\x0E-\x1F]') {
        $text = [regex]::Replace($text, '[\x01-\x08\x0B\x0C\x0E-\x1F]', { param($m) '&#x{0:X};' -f [int][char] $m.Value })
    }
    $settings = New-Object Xml.XmlReaderSettings
    $settings.CheckCharacters = $false
    $reader = [Xml.XmlReader]::Create((New-Object IO.StringReader($text)), $settings)
    $document = New-Object Xml.XmlDocument
    try { $document.Load($reader) } finally { $reader.Dispose() }
    return $document
}

function Add-Event($event) {
    $xml = (Read-EventXml $event.ToXml()).Event
    $eventId = $xml.System.EventID
    if ($eventId -is [Xml.XmlElement]) { $eventId = $eventId.InnerText }
    $id = [int] $eventId
    $computer = [string] $xml.System.Computer
    if ($null -eq $xml.PSObject.Properties['EventData'] -or $null -eq $xml.EventData -or $xml.EventData -is [string]) {
        throw "it holds no event data"
    }
    $when = [datetime]::Parse($xml.System.TimeCreated.SystemTime, $invariant,
                              [Globalization.DateTimeStyles]::AdjustToUniversal)
    $data = New-Object 'Collections.Generic.List[string]'
    foreach ($node in $xml.EventData.ChildNodes) { $data.Add($node.InnerText) }
    while ($data.Count -lt 10) { $data.Add('') }
    $processId = $data[6]
    if ($processId -notmatch '^[0-9]+$') { return }
    if (-not $openOf.ContainsKey($computer)) { $openOf[$computer] = New-Object Collections.Generic.List[string] }
    # A boot after an open run's start: the restart cut that run.
    $boot = [datetime]::MinValue
    if ($data[9] -ne '' -and [datetime]::TryParse($data[9], $invariant, [Globalization.DateTimeStyles]::AdjustToUniversal, [ref] $boot)) {
        foreach ($key in @($openOf[$computer])) {
            if ($boot -gt $open[$key].Start) { Close-OpenRun $key 'restarted' }
        }
    }
    $key = "$computer|$processId"
    if ($id -eq 1003) {
        # Another start of the same process ID: the open run ended without
        # an outcome.
        if ($open.ContainsKey($key)) { Close-OpenRun $key 'hung' }
        $open[$key] = [pscustomobject] @{
            Host = $computer; Machine = $computer; Pid = $processId; Start = $when; End = $null
            Title = $data[0]; Version = $data[1]; Folder = $data[8]; State = 'running'; Status = $null; Note = $null
        }
        $openOf[$computer].Add($key)
        return
    }
    $run = $null
    if ($open.ContainsKey($key)) {
        $run = $open[$key]
        $open.Remove($key)
        [void] $openOf[$computer].Remove($key)
    } else {
        $run = [pscustomobject] @{
            Host = $computer; Machine = $computer; Pid = $processId; Start = $null; End = $null
            Title = ''; Version = ''; Folder = $null; State = ''; Status = $null; Note = $null
        }
    }
    $run.End = $when
    if ($id -ne 1002 -or $null -eq $run.Start) { $run.Title = $data[0]; $run.Version = $data[1] }
    $run.State = @{ 1000 = 'recorded'; 1001 = 'not recorded'; 1002 = 'no description' }[$id]
    $status = [long] 0
    if ([long]::TryParse($data[2], [Globalization.NumberStyles]::AllowLeadingSign, $invariant, [ref] $status)) {
        if ($status -gt [int]::MaxValue -and $status -le [uint32]::MaxValue) { $status -= 4294967296 }
        $run.Status = $status
    }
    if ($data[5] -ne '') { $run.Note = $data[5].TrimStart(' ') }
    Complete-Run $run
}

# ---- Reading ---------------------------------------------------------------------

if ($Format -eq 'csv' -and -not $Check) {
    [Console]::Out.Write("host,machine,pid,start,end,title,version,folder,state,status,verdict,note`r`n")
}
$xpath = "*[System[Provider[@Name='doVuvidu'] and (EventID=1000 or EventID=1001 or EventID=1002 or EventID=1003)"
if ($null -ne $sinceTime) {
    $xpath += " and TimeCreated[@SystemTime>='" + $sinceTime.ToString("yyyy-MM-dd'T'HH:mm:ss.fff'Z'", $invariant) + "']"
}
$xpath += ']]'
$progress = [Diagnostics.Stopwatch]::StartNew()
$count = 0
$terminal = $false
try { $terminal = -not [Console]::IsErrorRedirected } catch { }
$failures = @()
Get-WinEvent -LogName $LogName -FilterXPath $xpath -Oldest -ErrorAction SilentlyContinue -ErrorVariable +failures |
    ForEach-Object {
        # An event that cannot be read is named, and the report is not whole.
        $event = $_
        try {
            Add-Event $event
        } catch {
            $record = ''
            try { $record = " record $((Read-EventXml $event.ToXml()).Event.System.EventRecordID)" } catch { }
            $unread.Add("${LogName}: event$record could not be read: $($_.Exception.Message)")
        }
        $count += 1
        if ($terminal -and ($count % 1000) -eq 0 -and $progress.ElapsedMilliseconds -gt 1000) {
            [Console]::Error.Write("`rdoVuvidu-report: $count events read ($([int]($count / $progress.Elapsed.TotalSeconds)) a second)")
        }
    }
if ($terminal -and $progress.ElapsedMilliseconds -gt 1000 -and $count -ge 1000) { [Console]::Error.Write("`r" + (' ' * 60) + "`r") }
foreach ($failure in $failures) {
    # No events is an answer, not a failure.
    if ($failure.FullyQualifiedErrorId -like 'NoMatchingEventsFound*') { continue }
    $unread.Add("${LogName}: $($failure.Exception.Message)")
}
$now = [datetime]::UtcNow
foreach ($key in @($open.Keys)) {
    if ($now - $open[$key].Start -lt $runningFor) { Close-OpenRun $key 'running' } else { Close-OpenRun $key 'hung' }
}
$missing = New-Object Collections.Generic.List[string]
$named = @{}
foreach ($machine in $inventory) {
    $name = $machine.ToLowerInvariant()
    if (-not $hostsSeen.ContainsKey($name) -and -not $named.ContainsKey($name)) { $named[$name] = $true; $missing.Add($machine) }
}

function Measure-Runs($machines) {
    $verdictCounts = [ordered] @{}; foreach ($v in $Verdicts) { $verdictCounts[$v] = 0 }
    $stateCounts = [ordered] @{}; foreach ($s in $States) { $stateCounts[$s] = 0 }
    foreach ($run in $machines.Values) {
        $stateCounts[$run.State] += 1
        $verdict = Get-Verdict $run.Status
        if ($null -ne $verdict) { $verdictCounts[$verdict] += 1 }
    }
    return @{ Verdicts = $verdictCounts; States = $stateCounts }
}

function Test-NeedsSomeone($run) {
    $verdict = Get-Verdict $run.Status
    return $verdict -eq 'failure' -or $verdict -eq 'retry' -or $run.State -in @('not recorded', 'no description', 'hung', 'restarted')
}

$updateKeys = [string[]] @($updateOrder)
[Array]::Sort($updateKeys, [StringComparer]::Ordinal)

if ($Check) {
    $level = 0
    if ($missing.Count -gt 0) { $level = 2 }
    $total = @{ Verdicts = @{}; States = @{} }
    foreach ($v in $Verdicts) { $total.Verdicts[$v] = 0 }
    foreach ($s in $States) { $total.States[$s] = 0 }
    $latestRuns = 0
    foreach ($key in $updateKeys) {
        foreach ($run in $latest[$key].Values) {
            $latestRuns += 1
            $verdict = Get-Verdict $run.Status
            $total.States[$run.State] += 1
            if ($null -ne $verdict) { $total.Verdicts[$verdict] += 1 }
            if ($verdict -eq 'failure' -or $run.State -in @('hung', 'not recorded', 'no description')) { $level = 2 }
            elseif ($level -lt 1 -and ($verdict -in @('soft reboot', 'hard reboot', 'retry') -or $run.State -eq 'restarted')) { $level = 1 }
        }
    }
    $why = ''
    if ($unread.Count -gt 0) { $level = 3; $why = "$($unread.Count) source(s) could not be read: $($unread[0]); " }
    $names = @('OK', 'WARNING', 'CRITICAL', 'UNKNOWN')
    $v = $total.Verdicts; $s = $total.States
    $updatesText = "$($updateKeys.Count) update$(if ($updateKeys.Count -eq 1) { '' } else { 's' })"
    $runsText = "$latestRuns latest run$(if ($latestRuns -eq 1) { '' } else { 's' })"
    $line = "DOVUVIDU $($names[$level]) - $why$updatesText, ${runsText}: $($v['success']) success, $($v['failure']) failure, " +
        "$($s['hung']) hung, $($v['soft reboot'] + $v['hard reboot']) restart pending, $($v['retry']) retry, " +
        "$($s['restarted']) restarted, $($s['not recorded']) not recorded, $($s['no description']) no description, " +
        "$($s['running']) running, $($missing.Count) missing" +
        " | success=$($v['success']) failure=$($v['failure']) hung=$($s['hung']) soft_reboot=$($v['soft reboot']) " +
        "hard_reboot=$($v['hard reboot']) retry=$($v['retry']) restarted=$($s['restarted']) not_recorded=$($s['not recorded']) " +
        "no_description=$($s['no description']) running=$($s['running']) missing=$($missing.Count)"
    [Console]::Out.Write($line + "`n")
    foreach ($what in $unread) { [Console]::Error.WriteLine("doVuvidu-report: cannot read $what") }
    exit $level
}

if ($Format -eq 'json') {
    foreach ($key in $updateKeys) {
        $title, $version = $key.Split("`n", 2)
        $counts = Measure-Runs $latest[$key]
        $line = '{"kind": "update", "title": ' + (ConvertTo-JsonText $title) + ', "version": ' + (ConvertTo-JsonText $version) +
            ', "machines": ' + $latest[$key].Count + ', "verdicts": {' +
            ((@($Verdicts | ForEach-Object { '"' + $_ + '": ' + $counts.Verdicts[$_] })) -join ', ') + '}, "states": {' +
            ((@($States | ForEach-Object { '"' + $_ + '": ' + $counts.States[$_] })) -join ', ') + '}, "untrusted": 0}'
        [Console]::Out.Write($line + "`n")
    }
    foreach ($machine in $missing) { [Console]::Out.Write('{"kind": "missing", "host": ' + (ConvertTo-JsonText $machine) + "}`n") }
} elseif ($Format -eq 'table') {
    if ($updateKeys.Count -eq 0) { [Console]::Out.Write("no runs`n") }
    foreach ($key in $updateKeys) {
        $title, $version = $key.Split("`n", 2)
        $counts = Measure-Runs $latest[$key]
        $n = $latest[$key].Count
        [Console]::Out.Write("[$(ConvertTo-Escaped $title)] $(ConvertTo-Escaped $version): $n machine$(if ($n -eq 1) { '' } else { 's' })`n")
        [Console]::Out.Write('  verdicts: ' + ((@($Verdicts | ForEach-Object { "$_ $($counts.Verdicts[$_])" })) -join ', ') + "`n")
        [Console]::Out.Write('  states: ' + ((@($States | ForEach-Object { "$_ $($counts.States[$_])" })) -join ', ') + "`n")
    }
    if (-not $All) {
        foreach ($key in $updateKeys) { foreach ($run in $latest[$key].Values) { if (Test-NeedsSomeone $run) { $listed.Add($run) } } }
    }
    if ($listed.Count -gt 0) {
        $heading = 'runs that need someone, oldest first'
        if ($All) { $heading = 'every run, oldest first' }
        [Console]::Out.Write("`n${heading}:`n")
        [Console]::Out.Write(('{0,-20}  {1,-20}  {2,-16}  {3,7}  {4,-14}  {5,-11}  {6,6}  {7}' -f 'START', 'END', 'HOST', 'PID', 'STATE', 'VERDICT', 'STATUS', 'UPDATE') + "`n")
        foreach ($run in @($listed | Sort-Object { Get-RunTime $_ })) {
            $start = '-'; if ($null -ne $run.Start) { $start = Format-Time $run.Start }
            $end = '-'; if ($null -ne $run.End) { $end = Format-Time $run.End }
            $verdict = Get-Verdict $run.Status; if ($null -eq $verdict) { $verdict = '-' }
            $status = '-'; if ($null -ne $run.Status) { $status = [string] $run.Status }
            $note = ''; if ($null -ne $run.Note) { $note = ' - ' + (ConvertTo-Escaped $run.Note) }
            [Console]::Out.Write(('{0,-20}  {1,-20}  {2,-16}  {3,7}  {4,-14}  {5,-11}  {6,6}  [{7}] {8}{9}' -f $start, $end,
                (ConvertTo-Escaped $run.Host), $run.Pid, $run.State, $verdict, $status, (ConvertTo-Escaped $run.Title),
                (ConvertTo-Escaped $run.Version), $note) + "`n")
        }
    }
    if ($missing.Count -gt 0) {
        [Console]::Out.Write("`nmachines of the inventory with no run:`n")
        foreach ($machine in $missing) { [Console]::Out.Write("  $(ConvertTo-Escaped $machine)`n") }
    }
}
foreach ($what in $unread) { [Console]::Error.WriteLine("doVuvidu-report: cannot read $what") }
if ($unread.Count -gt 0) { exit 1 }
exit 0
