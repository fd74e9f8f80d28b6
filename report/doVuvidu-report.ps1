# doVuvidu-report.ps1: the fleet report as PowerShell objects. Runs
# doVuvidu-report.exe, found beside this script, with --format json, and
# turns each line into an object: kind "run", "update" or "missing", with
# the fields its manual gives (host, machine, pid, start, end, title,
# version, folder, state, status, verdict, note; or title, version,
# machines, verdicts, states, untrusted; or host). With -Check it prints the
# report's one line as the monitoring plugins do.
#
#   doVuvidu-report.ps1 [-LogName LOG | -File PATH.evtx...] [-Since WHEN] [-Hours N]
#                       [-Machines FILE] [-TrustUser ACCOUNT] [-Check]
#
# What the report could not read, or does not vouch for, goes to standard
# error as it says it. Exit: the report's (0 read whole, 1 not, 2 a usage
# error; with -Check 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN). Windows
# PowerShell 5.1 and PowerShell 7.
param(
    [string] $LogName = '',
    [string[]] $File = @(),
    [string] $Since = '',
    [string] $Hours = '',
    [string] $Machines = '',
    [string] $TrustUser = '',
    [switch] $Check
)
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

$program = Join-Path $PSScriptRoot 'doVuvidu-report.exe'
$arguments = New-Object Collections.Generic.List[string]
if ($LogName -ne '') { $arguments.Add('--log'); $arguments.Add($LogName) }
foreach ($path in $File) { $arguments.Add('--file'); $arguments.Add($path) }
if ($Since -ne '') { $arguments.Add('--since'); $arguments.Add($Since) }
if ($Hours -ne '') { $arguments.Add('--hours'); $arguments.Add($Hours) }
if ($Machines -ne '') { $arguments.Add('--machines'); $arguments.Add($Machines) }
if ($TrustUser -ne '') { $arguments.Add('--trust-user'); $arguments.Add($TrustUser) }
if ($Check) { $arguments.Add('--check') } else { $arguments.Add('--format'); $arguments.Add('json') }

# The report writes UTF-8: read as such, whatever the console's code page.
$encoding = [Console]::OutputEncoding
[Console]::OutputEncoding = New-Object Text.UTF8Encoding($false)
try {
    if ($Check) {
        & $program @arguments
    } else {
        & $program @arguments | ForEach-Object { if ($_ -ne '') { $_ | ConvertFrom-Json } }
    }
    $status = $LASTEXITCODE
} finally {
    [Console]::OutputEncoding = $encoding
}
exit $status
