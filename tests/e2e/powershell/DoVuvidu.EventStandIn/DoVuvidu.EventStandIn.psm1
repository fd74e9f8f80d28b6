# A stand-in for Get-WinEvent and the program's own log (doVuvidu), for the
# step script's tests: the events it returns are in the XML of a classic
# event as Windows gives it (ToXml()), for the process ID that the query
# names, and only from the program's log, where the program writes them. What it does
# is set by the environment:
#   DOVUVIDU_EVENTS        recorded | none | other-pid | before-start | late |
#                          file | lines (an event's XML a line, streamed) |
#                          unreadable |
#                          blocked (the event after 15 s, and a file
#                          DOVUVIDU_EVENT_STATE.unblocked)
#   DOVUVIDU_EVENT_STATUS  the outcome's installer status (%3)
#   DOVUVIDU_EVENT_TITLE   its title (%1), Stand-in unless given
#   DOVUVIDU_EVENT_STATE   a file of its own, for late: the event comes once
#                          DOVUVIDU_EVENT_DELAY seconds passed since the first
#                          query
#   DOVUVIDU_EVENT_PID_CHECK  1: only the stand-in installer's parent has one
#   DOVUVIDU_EVENT_LOG     the log that holds them (doVuvidu unless given)
# and every query is appended to DOVUVIDU_EVENT_STATE.queries.
Set-StrictMode -Version 2.0

function New-OutcomeEvent([string] $processId, [datetime] $created, [string] $status) {
    $escape = [Security.SecurityElement]
    $when = $created.ToUniversalTime().ToString('yyyy-MM-ddTHH:mm:ss.fffffffZ', [Globalization.CultureInfo]::InvariantCulture)
    $title = 'Stand-in'
    if ($env:DOVUVIDU_EVENT_TITLE) { $title = $env:DOVUVIDU_EVENT_TITLE }
    $values = @($title, '1', $status, '10:11:12 - 12-13-2026', 'C:\DORUZ\QZ.log', '', $processId, '', '')
    $data = ($values | ForEach-Object { if ($_ -eq '') { '<Data></Data>' } else { '<Data>' + $escape::Escape($_) + '</Data>' } }) -join ''
    $xml = "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='doVuvidu'/>" +
        "<EventID Qualifiers='0'>1000</EventID><Version>0</Version><Level>4</Level><Task>0</Task><Opcode>0</Opcode>" +
        "<Keywords>0x80000000000000</Keywords><TimeCreated SystemTime='$when'/><EventRecordID>4711</EventRecordID>" +
        "<Correlation/><Execution ProcessID='0' ThreadID='0'/><Channel>doVuvidu</Channel><Computer>PC-0042</Computer>" +
        "<Security/></System><EventData>$data</EventData></Event>"
    $record = New-Object PSObject
    $record | Add-Member -MemberType ScriptMethod -Name ToXml -Value ([scriptblock]::Create("'" + $xml.Replace("'", "''") + "'"))
    return $record
}

# The events of a file (DOVUVIDU_EVENTS=file, DOVUVIDU_EVENT_FILE): a JSON
# list, oldest first, of {machine, pid, id, time (UTC, ISO 8601), message,
# forwarded}, and where given title, version, status, note, folder and boot
# (the tenth value, the machine's boot time), each made an event as Windows
# gives it, with the process ID as its seventh value and, when forwarded, the
# sentence in RenderingInfo; nodata: an event with no EventData at all.
function Get-FileEvents([string] $path) {
    $escape = [Security.SecurityElement]
    foreach ($e in (Get-Content -LiteralPath $path -Raw | ConvertFrom-Json)) {
        $given = @{}
        foreach ($property in $e.PSObject.Properties) {
            # ConvertFrom-Json makes a date of an ISO 8601 text: back to the text.
            $value = $property.Value
            if ($value -is [datetime]) { $value = $value.ToUniversalTime().ToString("yyyy-MM-dd'T'HH:mm:ss.fffffff'Z'", [Globalization.CultureInfo]::InvariantCulture) }
            $given[$property.Name] = $value
        }
        $values = @('Fleet step', '3', '', '10:11:12 - 12-13-2026', 'C:\DORUZ\QZ.log', '', [string]$e.pid, '', '')
        if ($e.id -ne 1003) { $values[2] = '0' }
        if ($given.ContainsKey('title')) { $values[0] = [string] $given['title'] }
        if ($given.ContainsKey('version')) { $values[1] = [string] $given['version'] }
        if ($given.ContainsKey('status')) { $values[2] = [string] $given['status'] }
        if ($given.ContainsKey('note')) { $values[5] = [string] $given['note'] }
        if ($given.ContainsKey('folder')) { $values[8] = [string] $given['folder'] }
        if ($given.ContainsKey('boot')) { $values += [string] $given['boot'] }
        $data = ($values | ForEach-Object { if ($_ -eq '') { '<Data></Data>' } else { '<Data>' + $escape::Escape($_) + '</Data>' } }) -join ''
        $rendering = ''
        if ($e.forwarded) {
            $rendering = "<RenderingInfo Culture='en-US'><Message>" + $escape::Escape($e.message) +
                "</Message><Level>Information</Level><Task></Task><Opcode></Opcode><Channel></Channel>" +
                "<Provider></Provider><Keywords><Keyword>Classic</Keyword></Keywords></RenderingInfo>"
        }
        $xml = "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='doVuvidu'/>" +
            "<EventID Qualifiers='0'>$($e.id)</EventID><Version>0</Version><Level>4</Level><Task>0</Task><Opcode>0</Opcode>" +
            "<Keywords>0x80000000000000</Keywords><TimeCreated SystemTime='$($given['time'])'/><EventRecordID>1</EventRecordID>" +
            "<Correlation/><Execution ProcessID='0' ThreadID='0'/><Channel>doVuvidu</Channel><Computer>$($e.machine)</Computer>" +
            "<Security/></System><EventData>$data</EventData>$rendering</Event>"
        if ($given.ContainsKey('nodata')) { $xml = $xml.Replace("<EventData>$data</EventData>", '') }
        $record = [pscustomobject]@{ Id = [int]$e.id; Message = $(if ($e.forwarded) { $null } else { $e.message }) }
        $record | Add-Member -MemberType ScriptMethod -Name ToXml -Value ([scriptblock]::Create("'" + $xml.Replace("'", "''") + "'"))
        $record
    }
}

function Get-WinEvent {
    [CmdletBinding()]
    param([string] $LogName, [string] $FilterXPath, [switch] $Oldest, [long] $MaxEvents = -1)
    $state = $env:DOVUVIDU_EVENT_STATE
    Add-Content -LiteralPath "$state.queries" -Value "$LogName $FilterXPath"
    if ($env:DOVUVIDU_EVENTS -eq 'unreadable') {
        $PSCmdlet.WriteError((New-Object Management.Automation.ErrorRecord(
            (New-Object Exception("The specified channel could not be found: $LogName")),
            'NotSupported,Microsoft.PowerShell.Commands.GetWinEventCommand',
            [Management.Automation.ErrorCategory]::NotSpecified, $null)))
        return
    }
    if ($env:DOVUVIDU_EVENTS -eq 'lines') {
        # One event's XML a line, streamed: for the report's benchmark.
        $toXml = { $this.Xml }
        foreach ($line in [IO.File]::ReadLines($env:DOVUVIDU_EVENT_FILE)) {
            $record = [pscustomobject]@{ Xml = $line }
            $record | Add-Member -MemberType ScriptMethod -Name ToXml -Value $toXml
            $record
        }
        return
    }
    if ($env:DOVUVIDU_EVENTS -eq 'file') {
        $events = @(Get-FileEvents $env:DOVUVIDU_EVENT_FILE)
        if (-not $Oldest) { [array]::Reverse($events) }
        if ($MaxEvents -ge 0) { $events = @($events | Select-Object -First $MaxEvents) }
        return $events
    }
    # The program's events are in its own log, and in no other; or, where
    # the source's move waits for a restart, in DOVUVIDU_EVENT_LOG.
    $holder = 'doVuvidu'
    if ($env:DOVUVIDU_EVENT_LOG) { $holder = $env:DOVUVIDU_EVENT_LOG }
    if ($LogName -ne $holder) { return }
    if ($FilterXPath -notmatch "EventData\[Data='([0-9]+)'\]") { throw "no process ID in the query: $FilterXPath" }
    $processId = $Matches[1]
    # Where the stand-in installer ran and its parent is a process of this
    # machine (not under wine), only that process has an event.
    $report = Join-Path (Get-Location -PSProvider FileSystem).ProviderPath 'setup-report.txt'
    if ($env:DOVUVIDU_EVENT_PID_CHECK -eq '1' -and (Test-Path -LiteralPath $report) -and
        -not (Select-String -LiteralPath $report -Pattern "^parent=$processId`$" -Quiet)) {
        $processId = $null
    }
    $mode = $env:DOVUVIDU_EVENTS
    $event = $null
    if ($null -eq $processId) {
    } elseif ($mode -eq 'recorded') {
        $event = New-OutcomeEvent $processId ([datetime]::UtcNow) $env:DOVUVIDU_EVENT_STATUS
    } elseif ($mode -eq 'blocked') {
        Start-Sleep -Seconds 15
        Set-Content -LiteralPath "$state.unblocked" -Value 'unblocked'
        $event = New-OutcomeEvent $processId ([datetime]::UtcNow) $env:DOVUVIDU_EVENT_STATUS
    } elseif ($mode -eq 'other-pid') {
        $event = New-OutcomeEvent ([string]([int]$processId + 1)) ([datetime]::UtcNow) $env:DOVUVIDU_EVENT_STATUS
    } elseif ($mode -eq 'before-start') {
        $event = New-OutcomeEvent $processId ([datetime]::UtcNow.AddMinutes(-5)) $env:DOVUVIDU_EVENT_STATUS
    } elseif ($mode -eq 'late') {
        if (-not (Test-Path -LiteralPath $state)) { Set-Content -LiteralPath $state -Value ([datetime]::UtcNow.Ticks) }
        $first = [datetime]::new([long](Get-Content -LiteralPath $state), [DateTimeKind]::Utc)
        if (([datetime]::UtcNow - $first).TotalSeconds -ge [double]$env:DOVUVIDU_EVENT_DELAY) {
            $event = New-OutcomeEvent $processId ([datetime]::UtcNow) $env:DOVUVIDU_EVENT_STATUS
        }
    }
    if ($null -eq $event) {
        $PSCmdlet.WriteError((New-Object Management.Automation.ErrorRecord(
            (New-Object Exception('No events were found that match the specified selection criteria.')),
            'NoMatchingEventsFound,Microsoft.PowerShell.Commands.GetWinEventCommand',
            [Management.Automation.ErrorCategory]::ObjectNotFound, $null)))
        return
    }
    $event
}

Export-ModuleMember -Function Get-WinEvent
