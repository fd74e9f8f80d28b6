# doVuvidu-uninstall.ps1: removes every doVuvidu build that Windows
# Installer knows, by doVuvidu's UpgradeCode (each build has a ProductCode
# of its own), and ends with the most severe of msiexec's exit codes: a
# failure before a restart started (1641), that before "another
# installation is running" (1618, which the tools retry: that product is
# still installed, and a restart would not remove it), that before a
# restart needed (3010), and that before success (0, or 1707). Each removal runs
# with /norestart: Windows Installer never restarts the machine behind the
# deployment tool, which hears 3010 or 1641 and restarts it itself, after
# the removals that follow. Run it elevated or as SYSTEM; it writes one line
# for each removal, and one when there is nothing to remove (exit 0).
#
# The log folder and the log stay: remove them by hand when no record is
# wanted any more. Windows PowerShell 5.1 and PowerShell 7.
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

$upgradeCode = '{37FCFCF9-491F-4EF5-B6AD-02D5ACBAABD4}'

# How severe an exit code is, as the ending status is chosen.
function Get-Severity([int] $code) {
    switch ($code) {
        0 { return 0 }
        1707 { return 0 }
        3010 { return 1 }
        1618 { return 2 }
        1641 { return 3 }
        default { return 4 }
    }
}

$installer = New-Object -ComObject WindowsInstaller.Installer
$products = @($installer.GetType().InvokeMember('RelatedProducts', 'GetProperty', $null, $installer, @($upgradeCode)))
if ($products.Count -eq 0) {
    Write-Output "no doVuvidu product found (UpgradeCode $upgradeCode): nothing to remove"
    exit 0
}
$status = 0
foreach ($product in $products) {
    $remove = Start-Process msiexec.exe -Wait -PassThru -ArgumentList '/x', $product, '/qn', '/norestart'
    $code = [int] $remove.ExitCode
    Write-Output "msiexec /x $product exited $code"
    if ((Get-Severity $code) -gt (Get-Severity $status)) { $status = $code }
}
exit $status
