#!/bin/bash
# Makes the Windows Installer package from a folder that holds doVuvidu.exe,
# the scripts beside it (doVuvidu-step.ps1 and .cmd, doVuvidu-detect.ps1,
# doVuvidu-uninstall.ps1, doVuvidu-rotate.ps1, doVuvidu-report.ps1), README.md, LICENSE and
# admin-guide.md (signed
# already, when they are to be), with Debian's wixl:
#   make_msi.sh FOLDER VERSION MANUFACTURER OUT.msi
# VERSION is major.minor.build, at most 255.255.65535: the ProductVersion
# that Windows Installer compares for upgrades, which ignores a fourth
# field; anything else makes no package.
# wixl takes Source paths relative to the .wxs, so the .wxs is copied into
# the folder; it only warns about attributes it does not know, which would
# silently drop them, so any such warning fails the build; and it leaves the
# program's File.Version empty, which Windows Installer's file versioning
# needs, so msibuild sets it afterwards, as it does what MajorUpgrade cannot
# say.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: make_msi.sh FOLDER VERSION MANUFACTURER OUT.msi" >&2; exit 2; }
folder=$(realpath "$1") version=$2 manufacturer=$3 out=$(realpath -m "$4")
if ! [[ $version =~ ^(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,4})$ ]] ||
   [ "${BASH_REMATCH[1]}" -gt 255 ] || [ "${BASH_REMATCH[2]}" -gt 255 ] ||
   [ "${BASH_REMATCH[3]}" -gt 65535 ]; then
  echo "make_msi.sh: '$version' is not a version Windows Installer can compare:" \
       "major.minor.build, at most 255.255.65535" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")/.." && pwd)
for tool in wixl msibuild; do
  command -v "$tool" >/dev/null ||
    { echo "making the MSI needs $tool (Debian packages wixl and msitools)" >&2; exit 1; }
done
# The ProductCode and the package code follow from what is packed and the
# version: the same files make the same package, other files another
# product, which replaces this one as an upgrade does.
content=$(cd "$folder" && find . -type f ! -name doVuvidu.wxs | LC_ALL=C sort | while IFS= read -r file; do
            sha256sum -- "$file"; done | sha256sum | cut -c1-64)
derive_guid() {  # derive_guid PURPOSE: a GUID of the content, the version and the purpose
  local h
  h=$(printf '%s\n%s\n%s\n' "$1" "$version" "$content" | sha256sum)
  printf '{%s-%s-5%s-%x%s-%s}' "${h:0:8}" "${h:8:4}" "${h:13:3}" $(((0x${h:16:1} & 3) | 8)) "${h:17:3}" \
    "${h:20:12}" | tr a-f A-F
}
product_code=$(derive_guid ProductCode)
package_code=$(derive_guid PackageCode)
# wixl and msibuild date the package by the clock: with SOURCE_DATE_EPOCH
# given, they run with the clock stopped at it (libfaketime).
at_release_date=()
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  faketime=""
  for candidate in /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1; do
    [ -f "$candidate" ] && faketime=$candidate && break
  done
  [ -n "$faketime" ] || { echo "dating the MSI SOURCE_DATE_EPOCH needs libfaketime (Debian package faketime)" >&2; exit 1; }
  at_release_date=(env LD_PRELOAD="$faketime" TZ=UTC FAKETIME_DONT_FAKE_MONOTONIC=1
                   FAKETIME="$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')")
fi
run_dated() { if [ ${#at_release_date[@]} -gt 0 ]; then "${at_release_date[@]}" "$@"; else "$@"; fi; }
wixl() { run_dated "$(type -P wixl)" "$@"; }
msibuild() { run_dated "$(type -P msibuild)" "$@"; }
cp "$here/packaging/windows/doVuvidu.wxs" "$folder/doVuvidu.wxs"
warnings=$(cd "$folder" && wixl -D Version="$version" -D Manufacturer="$manufacturer" \
  -D ProductCode="$product_code" -o "$out" doVuvidu.wxs 2>&1) || { echo "$warnings" >&2; exit 1; }
rm -f "$folder/doVuvidu.wxs"
if grep -q 'has no property named' <<<"$warnings"; then
  echo "wixl dropped what it does not know:" >&2
  echo "$warnings" >&2
  exit 1
fi
# The version resource's fixed file version, VERSION.0, and its language,
# US English as the resource's; a versioned file is compared by its version,
# so it must have no hash (ICE60), which wixl makes for every file.
msibuild "$out" -q "UPDATE \`File\` SET \`Version\` = '$version.0', \`Language\` = '1033' WHERE \`File\` = 'doVuvidu.exe'"
msibuild "$out" -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = 'doVuvidu.exe'"
# Add/Remove Programs' InstallLocation and help link (the guide installed
# beside the program): ARPINSTALLLOCATION and ARPHELPLINK set from the
# folder once it is known (type 51 custom actions right after CostFinalize,
# 1000), which wixl's CustomAction cannot schedule.
msibuild "$out" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('SetARPINSTALLLOCATION', 51, 'ARPINSTALLLOCATION', '[INSTALLDIR]')"
msibuild "$out" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('SetARPINSTALLLOCATION', 1001)"
msibuild "$out" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('SetARPHELPLINK', 51, 'ARPHELPLINK', '[INSTALLDIR]admin-guide.md')"
msibuild "$out" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('SetARPHELPLINK', 1002)"
# The upgrade's maximum version is inclusive, so that an installed build of
# this very version is replaced as an older one is
# (msidbUpgradeAttributesVersionMaxInclusive, 512, beside MigrateFeatures,
# 1): a fleet that redeploys a rebuild gets it in place, not a second entry
# beside the first, and never an older version, which the downgrade rule
# refuses. Attributes is part of the Upgrade table's key, so the row is made
# anew rather than updated.
upgrade_code=$(msiinfo export "$out" Property | sed -n 's/^UpgradeCode\t//p' | tr -d '\r' | tr a-f A-F)
msibuild "$out" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
msibuild "$out" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')"
# The log folder: the protected access list that a run gives a folder it
# makes, SYSTEM being its maker here, and Administrators as its owner
# (MsiLockPermissionsEx, Windows Installer 5.0 and later), and a permanent
# component (msidbComponentAttributesPermanent, 16), so that uninstalling
# leaves the folder and the log. wixl writes neither. The list: owner
# Administrators, full control for SYSTEM and Administrators, list,
# traverse and read (0x1200a9) for everyone, inherited by the log; protected
# from what the volume's root passes on. The owner is named so that the
# folder Windows Installer makes is Administrators'; Microsoft's pages say
# the object is secured when it is installed, and nothing of a folder that
# was there already (the guide gives the repair for one a local user made
# first).
# Windows Installer 4.5 and earlier ignore the table but would still make
# the folder, with what the root passes on (Authenticated Users: modify):
# the component is installed only from 5.0 on, and without it the first run
# makes the folder, protected.
log_folder_sddl='O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)'
msibuild "$out" -q "UPDATE \`Component\` SET \`Attributes\` = 16, \`Condition\` = 'VersionMsi >= \"5.00\"' WHERE \`Component\` = 'LogFolder'"
msibuild "$out" -q "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDLText\` CHAR(0) NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
msibuild "$out" -q "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDLText\`) VALUES ('LogFolderAccess', 'LOGDIR', 'CreateFolder', '$log_folder_sddl')"
# One source, one log: a zip set-up made by hand, or a version before the
# program's own log, registered the source under Application, where any
# interactive user may write and where, while the key is there, events may
# still go. The EventLog component removes that key (with its subkeys,
# Name "-") when it is installed, in RemoveRegistryValues, which wixl
# sequences but whose table, RemoveRegistry, it cannot write.
msibuild "$out" -q "CREATE TABLE \`RemoveRegistry\` (\`RemoveRegistry\` CHAR(72) NOT NULL, \`Root\` SHORT NOT NULL, \`Key\` CHAR(255) NOT NULL, \`Name\` CHAR(255), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`RemoveRegistry\`)"
msibuild "$out" -q "INSERT INTO \`RemoveRegistry\` (\`RemoveRegistry\`, \`Root\`, \`Key\`, \`Name\`, \`Component_\`) VALUES ('ApplicationSource', 2, 'SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\doVuvidu', '-', 'EventLog')"
sequence=$(msiinfo export "$out" InstallExecuteSequence)
grep -q '^RemoveRegistryValues'$'\t' <<<"$sequence" ||
  msibuild "$out" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveRegistryValues', 2600)"
# The package code, in the summary information with the title and author
# that wixl gave it.
msibuild "$out" -s "doVuvidu $version" "$manufacturer" "Intel;1033" "$package_code"
