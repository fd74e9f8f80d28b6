# Runs scripts one after another in this one PowerShell, for a theme that
# would otherwise start PowerShell afresh for each (seconds each on a busy
# machine). Each request is a line of JSON on standard input:
#   {"script": PATH, "env": {NAME: VALUE, ...}, "cwd": PATH, "json": true|false}
# The script runs with exactly that environment and folder, as `& PATH`, so
# that its `exit N` ends it alone; the answer is a line of JSON on standard
# output: {"status": N, "out": TEXT, "err": TEXT}, status as PowerShell's
# exit status would be (its exit code, 1 for an error that ended it, else
# 0), out what it wrote as PowerShell shows it (or, with json, each object
# as compressed JSON on a line), err its errors and what it wrote to
# standard error. The stand-ins (modules on PSModulePath) are imported once.
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'
Import-Module DoVuvidu.InstallerStandIn
# Text as a script's own PowerShell writes it to a file: no colours.
$PSStyle.OutputRendering = 'PlainText'

$requests = [Console]::In
$answers = [Console]::Out

# Names that differ only in letter case are two entries off Windows.
function Set-Environment([Collections.IDictionary] $wanted) {
    foreach ($name in @([Environment]::GetEnvironmentVariables().Keys)) {
        if (-not $wanted.Contains($name)) { [Environment]::SetEnvironmentVariable($name, $null) }
    }
    foreach ($name in $wanted.Keys) { [Environment]::SetEnvironmentVariable($name, [string] $wanted[$name]) }
}

function Invoke-Request($request) {
    Set-Environment $request['env']
    Set-Location -LiteralPath $request['cwd']
    [Environment]::CurrentDirectory = $request['cwd']
    $written = New-Object IO.StringWriter
    $errors = New-Object IO.StringWriter
    $console = [Console]::Out, [Console]::Error
    [Console]::SetOut($written)
    [Console]::SetError($errors)
    $global:LASTEXITCODE = $null
    $status = 0
    $items = New-Object Collections.Generic.List[object]
    try {
        # The script starts as in a PowerShell of its own: no strict mode,
        # errors that go on.
        & {
            Set-StrictMode -Off
            $ErrorActionPreference = 'Continue'
            & $request['script'] *>&1 | ForEach-Object { $items.Add($_) }
        }
        if ($null -ne $global:LASTEXITCODE) { $status = $global:LASTEXITCODE }
    } catch {
        $errors.WriteLine(($_ | Out-String).TrimEnd())
        $status = 1
    } finally {
        [Console]::SetOut($console[0])
        [Console]::SetError($console[1])
    }
    $shown = New-Object Collections.Generic.List[object]
    foreach ($item in $items) {
        if ($item -is [Management.Automation.ErrorRecord]) {
            $errors.WriteLine(($item | Out-String).TrimEnd())
        } elseif ($item -is [Management.Automation.WarningRecord] -or
                  $item -is [Management.Automation.VerboseRecord] -or
                  $item -is [Management.Automation.DebugRecord]) {
            $errors.WriteLine($item.Message)
        } elseif ($item -is [Management.Automation.InformationRecord]) {
            $shown.Add([string] $item.MessageData)
        } elseif ($request['json']) {
            $shown.Add(($item | ConvertTo-Json -Compress))
        } else {
            $shown.Add($item)
        }
    }
    $out = $written.ToString()
    if ($shown.Count -gt 0) { $out += $shown | Out-String -Width 4096 }
    return [ordered]@{ status = $status; out = $out; err = $errors.ToString() }
}

while ($null -ne ($line = $requests.ReadLine())) {
    $answer = Invoke-Request ($line | ConvertFrom-Json -AsHashtable)
    $answers.WriteLine(($answer | ConvertTo-Json -Compress))
    $answers.Flush()
}
