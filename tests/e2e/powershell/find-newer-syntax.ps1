# Lists what in a script Windows PowerShell 5.1 cannot parse but PowerShell 7
# can: ?? and ??=, ?. and ?[], the ternary ? :, && and ||, clean blocks, and
# the names 7 alone knows (-AsByteStream, $IsWindows and its kin). Walks the
# syntax tree that PowerShell's own parser makes; ends 1 when it found any,
# or when the script does not parse.
param([Parameter(Mandatory)] [string] $Path)
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

$tokens = $null
$errors = $null
$ast = [Management.Automation.Language.Parser]::ParseFile($Path, [ref] $tokens, [ref] $errors)
$found = @()
foreach ($e in $errors) { $found += "line $($e.Extent.StartLineNumber): does not parse: $($e.Message)" }
$newer = {
    param($node)
    $kind = $node.GetType().Name
    if ($kind -in 'TernaryExpressionAst', 'PipelineChainAst') { return $true }
    if ($kind -eq 'BinaryExpressionAst' -and $node.Operator -eq 'QuestionQuestion') { return $true }
    if ($kind -eq 'AssignmentStatementAst' -and $node.Operator -eq 'QuestionQuestionEquals') { return $true }
    if ($kind -in 'MemberExpressionAst', 'InvokeMemberExpressionAst', 'IndexExpressionAst' -and
        $node.PSObject.Properties['NullConditional'] -and $node.NullConditional) { return $true }
    if ($kind -eq 'NamedBlockAst' -and $node.BlockKind -eq 'Clean') { return $true }
    if ($kind -eq 'CommandParameterAst' -and $node.ParameterName -eq 'AsByteStream') { return $true }
    if ($kind -eq 'VariableExpressionAst' -and
        $node.VariablePath.UserPath -in 'IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR') { return $true }
    return $false
}
foreach ($node in $ast.FindAll($newer, $true)) {
    $found += "line $($node.Extent.StartLineNumber): $($node.GetType().Name): $($node.Extent.Text)"
}
if ($found.Count -gt 0) {
    $found | ForEach-Object { Write-Output $_ }
    exit 1
}
Write-Output "$Path`: Windows PowerShell 5.1 syntax only"
exit 0
