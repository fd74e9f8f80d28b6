# doVuvidu-report.ps1: the fleet report as PowerShell objects. Runs
# doVuvidu-report.exe, found beside this script, with --format json, and
# turns each line into an object: kind "run", "update" or "missing", with
# the fields its manual gives (host, machine, pid, start, end, title,
# version, folder, state, status, verdict, note; or title, version,
# machines, verdicts, states, untrusted; or host). Every value is the
# report's own: text stays text (a time, or a title that looks like one,
# is no DateTime), on Windows PowerShell 5.1 and PowerShell 7 alike. With
# -Format the report's own lines are given as they are (json, csv or
# table); with -Check its one line as the monitoring plugins give it.
#
#   doVuvidu-report.ps1 [-LogName LOG | -File PATH.evtx...] [-Since WHEN] [-Hours N]
#                       [-Machines FILE] [-TrustUser ACCOUNT...] [-Format json|csv|table]
#                       [-Check]
#
# A parameter it does not know is an error, as a value -Format does not
# know. What the report could not read, or does not vouch for, goes to
# standard error as it says it. Exit: the report's (0 read whole, 1 not, 2
# a usage error; with -Check 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN).
[CmdletBinding()]
param(
    [string] $LogName = '',
    [string[]] $File = @(),
    [string] $Since = '',
    [string] $Hours = '',
    [string] $Machines = '',
    [string[]] $TrustUser = @(),
    [ValidateSet('json', 'csv', 'table')] [string] $Format = '',
    [switch] $Check
)
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

# A JSON value as the report wrote it: strings stay strings, numbers are
# whole numbers where they fit, objects become objects.
function ConvertFrom-JsonValue($value) {
    switch ($value.ValueKind.ToString()) {
        'String' { return $value.GetString() }
        'Number' {
            [long] $whole = 0
            if ($value.TryGetInt64([ref] $whole)) { return $whole }
            return $value.GetDouble()
        }
        'True' { return $true }
        'False' { return $false }
        'Null' { return $null }
        'Array' { return ,@(foreach ($item in $value.EnumerateArray()) { ConvertFrom-JsonValue $item }) }
        default {
            $fields = [ordered]@{}
            foreach ($field in $value.EnumerateObject()) { $fields[$field.Name] = ConvertFrom-JsonValue $field.Value }
            return [pscustomobject] $fields
        }
    }
}

# One of the report's JSON lines as an object. Windows PowerShell 5.1's
# ConvertFrom-Json keeps text as text; PowerShell 7's turns text that looks
# like a date into a DateTime, so there the line is read value by value.
function ConvertFrom-ReportLine([string] $line) {
    if ($PSVersionTable.PSVersion.Major -lt 6) { return $line | ConvertFrom-Json }
    $document = [Text.Json.JsonDocument]::Parse($line)
    try {
        return ConvertFrom-JsonValue $document.RootElement
    } finally {
        $document.Dispose()
    }
}

$program = Join-Path $PSScriptRoot 'doVuvidu-report.exe'
$arguments = New-Object Collections.Generic.List[string]
if ($LogName -ne '') { $arguments.Add('--log'); $arguments.Add($LogName) }
foreach ($path in $File) { $arguments.Add('--file'); $arguments.Add($path) }
if ($Since -ne '') { $arguments.Add('--since'); $arguments.Add($Since) }
if ($Hours -ne '') { $arguments.Add('--hours'); $arguments.Add($Hours) }
if ($Machines -ne '') { $arguments.Add('--machines'); $arguments.Add($Machines) }
foreach ($account in $TrustUser) { $arguments.Add('--trust-user'); $arguments.Add($account) }
$objects = -not $Check -and $Format -eq ''
if ($Check) { $arguments.Add('--check') }
if ($objects) { $arguments.Add('--format'); $arguments.Add('json') }
if ($Format -ne '') { $arguments.Add('--format'); $arguments.Add($Format) }

# The report writes UTF-8: read as such, whatever the console's code page.
$encoding = [Console]::OutputEncoding
[Console]::OutputEncoding = New-Object Text.UTF8Encoding($false)
try {
    if ($objects) {
        & $program @arguments | ForEach-Object { if ($_ -ne '') { ConvertFrom-ReportLine $_ } }
    } else {
        & $program @arguments
    }
    $status = $LASTEXITCODE
} finally {
    [Console]::OutputEncoding = $encoding
}
exit $status
