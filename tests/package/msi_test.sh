#!/bin/bash
# Checks the Windows Installer package that scripts/package.sh made: its
# tables as msiinfo reads them, its signature, and under wine, in the test
# suite's own prefix, what a fleet does with it: a silent install, the event
# source registered, an update step run by the installed program with its
# events rendered as Event Viewer renders them, an upgrade in place, a
# downgrade refused, and an uninstall that leaves nothing behind.
#   msi_test.sh PACKAGES_FOLDER WINDOWS_BUILD_FOLDER VERSION VENDOR [CERTIFICATE.pem [TSA.pem]]
set -euo pipefail
packages=$(realpath "$1") build=$(realpath "$2") version=$3 vendor=$4
certificate=${5:+$(realpath "$5")}
tsa_certificate=${6:+$(realpath "$6")}
here=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-msi.XXXXXX")
fail() { echo "FAIL: $*"; echo "(scratch folder kept: $scratch)"; exit 1; }
msi=$(echo "$packages"/doVuvidu-"$version"-win32.msi)
[ -f "$msi" ] || fail "no $msi"
upgrade_code='{37FCFCF9-491F-4EF5-B6AD-02D5ACBAABD4}'

# ---- The tables --------------------------------------------------------------------
property() { msiinfo export "$1" Property | tr -d '\r' | sed -n "s/^$2\t//p"; }
expect_property() {
  local actual
  actual=$(property "$msi" "$1")
  [ "$actual" = "$2" ] || fail "Property $1 is '$actual', expected '$2'"
}
expect_property ALLUSERS 1
expect_property ProductName doVuvidu
expect_property ProductVersion "$version"
expect_property Manufacturer "$vendor"
expect_property UpgradeCode "$upgrade_code"
expect_property ARPNOMODIFY 1
expect_property ARPNOREPAIR 1
[ -z "$(property "$msi" ARPURLINFOABOUT)" ] || fail "ARPURLINFOABOUT names a site: $(property "$msi" ARPURLINFOABOUT)"
msiinfo export "$msi" CustomAction | tr -d '\r' | grep -qP '^SetARPHELPLINK\t51\tARPHELPLINK\t\[INSTALLDIR\]admin-guide\.md(\t|$)' ||
  fail "ARPHELPLINK is not set to the installed guide"
msiinfo export "$msi" CustomAction | tr -d '\r' | grep -qP '^SetARPINSTALLLOCATION\t51\tARPINSTALLLOCATION\t\[INSTALLDIR\]' ||
  fail "ARPINSTALLLOCATION is not set to the install folder"
msiinfo export "$msi" InstallExecuteSequence | tr -d '\r' | grep -qP '^SetARPINSTALLLOCATION\t\t1001$' ||
  fail "ARPINSTALLLOCATION is not set right after CostFinalize"
grep -qE '^\{[0-9A-F-]{36}\}$' <<<"$(property "$msi" ProductCode)" || fail "no ProductCode"
summary=$(msiinfo suminfo "$msi")
grep -qx 'Template: Intel;1033' <<<"$summary" || fail "not a 32-bit package: $(grep Template <<<"$summary")"
# The program's own log: SYSTEM and Administrators read, write and clear it
# (0x7), Event Log Readers (S-1-5-32-573) and Network Service, the events'
# forwarder, read it (0x1), anonymous and
# guests are denied; no one else may write it.
custom_sd='O:BAG:SYD:(D;;0x7;;;AN)(D;;0x7;;;BG)(A;;0x7;;;SY)(A;;0x7;;;BA)(A;;0x1;;;S-1-5-32-573)(A;;0x1;;;NS)'
registry=$(msiinfo export "$msi" Registry | tr -d '\r' | tail -n +4 | cut -f2- | sort)
expected_registry=$(printf '%s\n' \
  "2	SYSTEM\CurrentControlSet\Services\EventLog\doVuvidu\	CustomSD	$custom_sd	EventLog" \
  '2	SYSTEM\CurrentControlSet\Services\EventLog\doVuvidu\	MaxSize	#20971520	EventLog' \
  '2	SYSTEM\CurrentControlSet\Services\EventLog\doVuvidu\doVuvidu\	EventMessageFile	#%[INSTALLDIR]doVuvidu.exe	EventLog' \
  '2	SYSTEM\CurrentControlSet\Services\EventLog\doVuvidu\doVuvidu\	TypesSupported	#7	EventLog' | sort)
[ "$registry" = "$expected_registry" ] || fail "Registry rows:
$registry"
msiinfo export "$msi" Directory | tr -d '\r' | grep -qP '^INSTALLDIR\tProgramFilesFolder\tdoVuvidu$' ||
  fail "not installed into the 32-bit Program Files folder's doVuvidu"
msiinfo export "$msi" File | tr -d '\r' | grep -qP "^doVuvidu\.exe\tProgram\tdoVuvidu\.exe\t[0-9]+\t$version\.0\t1033\t" ||
  fail "doVuvidu.exe has no File.Version $version.0 and File.Language 1033"
# A versioned file is compared by its version and must have no hash (ICE60).
! msiinfo export "$msi" MsiFileHash | tr -d '\r' | grep -qP '^doVuvidu\.exe\t' ||
  fail "doVuvidu.exe has a MsiFileHash row beside its version"
for file in README.md LICENSE admin-guide.md doVuvidu-step.ps1 doVuvidu-step.cmd doVuvidu-detect.ps1 \
            doVuvidu-uninstall.ps1 doVuvidu-rotate.ps1 doVuvidu-report.ps1 doVuvidu-report.exe; do
  msiinfo export "$msi" File | tr -d '\r' | cut -f3 | grep -qx "$file" || fail "no $file"
done
# The log folder, made at install with a run's protected access list and
# left at uninstall. Wine applies no access list, so the rows are what
# holds it: MsiLockPermissionsEx alone (a package with LockPermissions too
# fails on Windows Installer 5.0 with error 1941).
msiinfo export "$msi" Directory | tr -d '\r' | grep -qP '^LOGDIR\tWindowsVolume\tDORUZ$' ||
  fail "no log folder DORUZ on the system's volume"
msiinfo export "$msi" CreateFolder | tr -d '\r' | grep -qP '^LOGDIR\tLogFolder$' || fail "the log folder is not made"
# Made only by a Windows Installer that applies the list (5.0 and later):
# an earlier one would make it open to Authenticated Users.
msiinfo export "$msi" Component | tr -d '\r' |
  grep -qP '^LogFolder\t\{[0-9A-F-]{36}\}\tLOGDIR\t16\tVersionMsi >= "5\.00"\t' ||
  fail "the log folder's component is not permanent, or not only for Windows Installer 5.0 and later"
# Administrators own it, even where a local user made it before the install.
[ "$(msiinfo export "$msi" MsiLockPermissionsEx | tr -d '\r' | tail -n +4)" = \
  "$(printf 'LogFolderAccess\tLOGDIR\tCreateFolder\tO:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)\t')" ] ||
  fail "the log folder's access list: $(msiinfo export "$msi" MsiLockPermissionsEx)"
! msiinfo tables "$msi" | grep -qx LockPermissions || fail "a LockPermissions table beside MsiLockPermissionsEx"
msiinfo export "$msi" LaunchCondition | tr -d '\r' |
  grep -q 'NOT WIX_DOWNGRADE_DETECTED.*A newer version of doVuvidu is already installed' ||
  fail "no message that refuses a downgrade"
echo "$(basename "$msi"): tables as expected"

# The ProductCode and the package code follow from the files packed and the
# version: the zip's files make the same product and package; a build with
# other files is a product of its own, and a package of its own.
mkdir "$scratch/stage"
(cd "$scratch" && cmake -E tar xf "$packages/doVuvidu-$version-win32.zip")
stage=$scratch/doVuvidu-$version-win32
revision() { msiinfo suminfo "$1" | sed -n 's/^Revision number (UUID): //p'; }
bash "$here/scripts/make_msi.sh" "$stage" "$version" "$vendor" "$scratch/same.msi"
[ "$(property "$scratch/same.msi" ProductCode)" = "$(property "$msi" ProductCode)" ] &&
  [ "$(revision "$scratch/same.msi")" = "$(revision "$msi")" ] ||
  fail "the same files made another product or package: $(property "$scratch/same.msi" ProductCode) $(revision "$scratch/same.msi")"
cp -r "$stage" "$scratch/rebuilt"
echo "rebuilt" >>"$scratch/rebuilt/README.md"
bash "$here/scripts/make_msi.sh" "$scratch/rebuilt" "$version" "$vendor" "$scratch/again.msi"
[ "$(property "$scratch/again.msi" ProductCode)" != "$(property "$msi" ProductCode)" ] ||
  fail "two builds share a ProductCode"
[ "$(revision "$scratch/again.msi")" != "$(revision "$msi")" ] || fail "two builds share a package code"

# A version Windows Installer cannot compare makes no package.
for bad in 256.0.0 1.256.0 1.0.65536 1.0.70000 1.0.0.1 1.0 abc 1.0.x 01.0.0 -1.0.0 ''; do
  rm -f "$scratch/bad.msi"
  if bash "$here/scripts/make_msi.sh" "$stage" "$bad" "$vendor" "$scratch/bad.msi" 2>"$scratch/bad.err"; then
    fail "make_msi.sh made a package of version '$bad'"
  fi
  [ ! -e "$scratch/bad.msi" ] || fail "make_msi.sh left a package of version '$bad'"
  grep -q 'major.minor.build, at most 255.255.65535' "$scratch/bad.err" || fail "version '$bad': $(cat "$scratch/bad.err")"
done
bash "$here/scripts/make_msi.sh" "$stage" 255.255.65535 "$vendor" "$scratch/highest.msi" ||
  fail "make_msi.sh refused the highest version, 255.255.65535"
echo "make_msi.sh refuses versions that are not major.minor.build within 255.255.65535"

if [ -n "$certificate" ]; then
  bash "$here/tests/package/verify_signature.sh" "$msi" "$certificate" "$tsa_certificate" ||
    fail "the MSI's signature does not hold"
fi

# ---- Under wine ------------------------------------------------------------------------
config=$build/e2e.json
[ -f "$config" ] || fail "no $config: configure and build the Windows preset first"
wine=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["wine"])' "$config")
# The build's wine environment (its prefix, and for the 32-bit build what
# qemu's emulator needs where 32-bit code runs only emulated).
while IFS= read -r entry; do export "$entry"; done < <(python3 -c '
import json, sys
for name, value in json.load(open(sys.argv[1]))["env"].items():
    print(f"{name}={value}")' "$config")
[ -e "$WINEPREFIX/system.reg" ] || fail "no wine prefix in $build: run its tests first"
W() { "$wine" "$@"; }
log_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\doVuvidu'
key=$log_key'\doVuvidu'
# A 32-bit package's entry is in the 32-bit registry view, which wine64's
# own reg sees under Wow6432Node.
uninstall_keys=('HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
                'HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall')
# The products installed under doVuvidu's name, as "ProductCode version".
installed() {
  local code uninstall_key
  for uninstall_key in "${uninstall_keys[@]}"; do
    for code in $(W reg query "$uninstall_key" 2>/dev/null | tr -d '\r' | grep -o '{[-0-9A-F]*}$'); do
      local values
      values=$(W reg query "$uninstall_key\\$code" 2>/dev/null | tr -d '\r')
      if grep -qP '^\s+DisplayName\s+REG_SZ\s+doVuvidu$' <<<"$values"; then
        echo "$code $(sed -nE 's/^\s+DisplayVersion\s+REG_SZ\s+//p' <<<"$values")"
      fi
    done
  done | sort -u
}
remove_all() {
  local code rest
  installed | while read -r code rest; do W msiexec /x "$code" /qn || true; done
}
trap 'remove_all' EXIT
remove_all  # left over by an earlier run that failed
rm -rf "$WINEPREFIX/drive_c/DORUZ"  # the suites' log

# The source as a zip set-up by an earlier guide registered it, under
# Application: the install takes it away, so that one log has the source.
app_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\doVuvidu'
W reg add "$app_key" /v EventMessageFile /t REG_EXPAND_SZ /d 'C:\Tools\doVuvidu\doVuvidu.exe' /f >/dev/null 2>&1 ||
  fail "could not register the old source under Application"

# Installed as the guide's cmd lines install it, run by cmd from the
# package's folder: start /wait hands msiexec's exit code to ERRORLEVEL,
# which they print.
guide=$here/doc/admin-guide.md
guide_block() { python3 "$here/tests/package/guide_block.py" "$guide" "$1" --crlf; }
guide_block 'so that `ERRORLEVEL` is its exit code' | sed "s/doVuvidu-1\.0\.0-win32\.msi/$(basename "$msi")/" \
  >"$packages/install.cmd"
status=0
(cd "$packages" && W cmd /c install.cmd >"$scratch/install.out" 2>&1) || status=$?
rm -f "$packages/install.cmd"
# cmd echoes each line: msiexec's code is the line that echo printed, and
# the script's own exit status.
[ "$status" = 0 ] && grep -qx 0 <<<"$(tr -d '\r' <"$scratch/install.out")" ||
  fail "the guide's install lines ended $status and printed: $(cat "$scratch/install.out")"
folder=$WINEPREFIX/drive_c/Program\ Files\ \(x86\)/doVuvidu
[ -d "$folder" ] || folder=$WINEPREFIX/drive_c/Program\ Files/doVuvidu
for file in doVuvidu.exe doVuvidu-report.exe doVuvidu-step.ps1 doVuvidu-step.cmd doVuvidu-detect.ps1 doVuvidu-uninstall.ps1 doVuvidu-rotate.ps1 doVuvidu-report.ps1 \
            README.md LICENSE admin-guide.md; do
  [ -f "$folder/$file" ] || fail "not installed: $folder/$file"
  cmp -s "$folder/$file" "$stage/$file" || fail "the installed $file is not the packaged one"
done
logdir=$WINEPREFIX/drive_c/DORUZ
# The folder is made only by a Windows Installer that applies its access
# list, 5.0 and later (Windows 7 on); wine's says it is 4.5, and there the
# install must make none, and the first run makes it.
msi_version=$(find "$WINEPREFIX/drive_c/users" -name doVuvidu-install.log -exec cat {} + | tr -d '\0\r' |
              sed -n 's/^Property(S): VersionMsi = //p' | tail -n 1)
[ -n "$msi_version" ] || fail "the install's log names no VersionMsi"
if [ "${msi_version%%.*}" -ge 5 ]; then
  [ -d "$logdir" ] && [ -z "$(ls -A "$logdir")" ] || fail "the install made no empty log folder at $logdir"
  echo "Windows Installer $msi_version made the log folder"
else
  [ ! -e "$logdir" ] || fail "Windows Installer $msi_version, which ignores the folder's access list, made $logdir"
  echo "Windows Installer $msi_version made no log folder, as it would not lock it"
fi
values=$(W reg query "$key" 2>/dev/null | tr -d '\r') || fail "no $key"
! W reg query "$app_key" >/dev/null 2>&1 || fail "the install left the source registered under Application too"
message_file=$(sed -nE 's/^\s+EventMessageFile\s+REG_EXPAND_SZ\s+//p' <<<"$values")
[[ "$message_file" == 'C:\Program Files'*'\doVuvidu\doVuvidu.exe' ]] ||
  fail "EventMessageFile: $(grep EventMessageFile <<<"$values")"
grep -qP '^\s+TypesSupported\s+REG_DWORD\s+0x7$' <<<"$values" || fail "TypesSupported: $values"
log_values=$(W reg query "$log_key" 2>/dev/null | tr -d '\r') || fail "no $log_key"
[ "$(sed -nE 's/^\s+CustomSD\s+REG_SZ\s+//p' <<<"$log_values")" = "$custom_sd" ] || fail "the log's CustomSD: $log_values"
# The Event Log service reads the 64-bit view; HKLM\SYSTEM is shared by both
# views, so a 32-bit package's key is there, and nowhere in Wow6432Node.
W reg query "$key" /reg:64 >/dev/null 2>&1 || fail "no $key in the 64-bit registry view"
for copy in 'HKLM\SOFTWARE\Wow6432Node\SYSTEM\CurrentControlSet\Services\EventLog\doVuvidu' \
            'HKLM\SYSTEM\Wow6432Node\CurrentControlSet\Services\EventLog\doVuvidu'; do
  ! W reg query "$copy" /reg:64 >/dev/null 2>&1 || fail "a copy of the event source's key at $copy"
done
# The Add/Remove entry: no Modify or Repair, where it is installed, and its
# help link, the guide installed beside it.
entry_values() {
  local uninstall_key code
  code=$(installed | cut -d' ' -f1)
  for uninstall_key in "${uninstall_keys[@]}"; do
    W reg query "$uninstall_key\\$code" 2>/dev/null | tr -d '\r'
  done
}
entry=$(entry_values)
for value in 'NoModify\s+REG_DWORD\s+0x1' 'NoRepair\s+REG_DWORD\s+0x1' \
             'InstallLocation\s+REG_SZ\s+C:\\Program Files[^\\]*\\doVuvidu\\' \
             'HelpLink\s+REG_SZ\s+C:\\Program Files[^\\]*\\doVuvidu\\admin-guide\.md'; do
  grep -qP "^\s+$value\$" <<<"$entry" || fail "the Add/Remove entry has no $value:
$entry"
done
[ "$(installed | wc -l)" = 1 ] || fail "entries: $(installed)"
echo "installed: $(installed), EventMessageFile $message_file"

# The installed program runs an update step; its events, rendered from the
# registered message file as Event Viewer does.
# The package is 32-bit: wine64 alone, where the kernel runs no 32-bit
# programs, installs it but cannot run what it installed.
if [ "$(basename "$wine")" != wine64 ]; then
  # A folder whose name holds spaces and parentheses, as update packages' do.
  work="$scratch/update package (2)"
  mkdir "$work"
  cp "$build/tests/fake_setup.exe" "$work/setup.exe"
  printf 'Sample update\r\n7.2\r\n' >"$work/version.id"
  (cd "$work" && WINEDEBUG=-all,+eventlog,fixme+advapi W "$folder/doVuvidu.exe" \
     >"$scratch/run.out" 2>"$scratch/run.err") || fail "the installed program exited $?"
  log=$WINEPREFIX/drive_c/DORUZ/QZ.log
  grep -a -q '^\[Sample update\]' "$log" || fail "no record from the installed program"
  # Each event: its ID, then its insertion strings, from wine's trace.
  python3 - "$scratch/run.err" "$scratch/events" <<'PY'
import re, sys
events = []
for line in open(sys.argv[1], encoding="latin-1").read().replace("\r", "").splitlines():
    m = re.search(r"fixme:advapi:ReportEventA \([^,]*,0x[0-9a-f]+,0x0000,(0x[0-9a-f]+),", line)
    if m:
        events.append([str(int(m.group(1), 16))])
    m = re.search(r':eventlog:ReportEventW L"(.*)"$', line)
    if m and events:
        events[-1].append(m.group(1).replace("\\\\", "\\"))
# One file per event, its ID and then each string on a line of its own.
for n, event in enumerate(events, 1):
    with open(f"{sys.argv[2]}-{n}", "w") as out:
        out.write("\n".join(event) + "\n")
PY
  ids=$(head -q -n 1 "$scratch"/events-* | tr '\n' ' ')
  [ "$ids" = "1003 1000 " ] || fail "events: $ids"
  render() {  # the sentence of the event in file $1, from the registered message file
    local event
    mapfile -t event <"$1"
    W "$build/tests/message_text.exe" "$message_file" "${event[@]}" 2>/dev/null | tr -d '\r\n'
  }
  when=$(grep -a -o ' at [0-9:]* - [0-9-]* returns=' "$log" | tail -n 1 | sed 's/^ at //; s/ returns=$//')
  rendered=$(render "$scratch/events-2")
  expected="Update [Sample update] to 7.2 recorded in C:\\DORUZ\\QZ.log: the installer returned 0 at $when."
  [ "$rendered" = "$expected" ] || fail "the event reads
  '$rendered', expected
  '$expected'"
  started=$(render "$scratch/events-1")
  [[ "$started" == "Update started at "*": setup.exe -d KORVAL9T -f in "*", to be recorded in C:\\DORUZ\\QZ.log (update [Sample update] to 7.2)." ]] ||
    fail "the start event reads '$started'"
  echo "the installed program ran an update step; Event Viewer would show:"
  echo "  $started"
  echo "  $rendered"
  # The installed doVuvidu-step.cmd, run by cmd as a deployment tool runs
  # it, with Windows PowerShell stood in by the stand-in installer (which
  # reports its command line and the script's path it is given, in its
  # current folder, and ends 1603): it runs the script installed beside it
  # and passes its status on. (The script
  # itself is run by PowerShell in the end-to-end suite.) From the program's
  # folder, by its bare name: wine's cmd does not find a .cmd given by a path
  # under "Program Files (x86)".
  powershell=$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe
  mv "$powershell" "$powershell.wine"
  cp "$build/tests/fake_setup.exe" "$powershell"
  status=0
  (cd "$folder" && FAKE_SETUP_EXIT=1603 FAKE_SETUP_ENV=DOVUVIDU_STEP_SCRIPT W cmd /c doVuvidu-step.cmd \
     >"$scratch/step.out" 2>&1) || status=$?
  mv "$powershell.wine" "$powershell"
  mv "$folder/setup-report.txt" "$scratch/step-report.txt" 2>/dev/null || true
  grep -qx 'arg5=-Command' "$scratch/step-report.txt" &&
    grep -qx 'env=C:\\Program Files.*\\doVuvidu\\doVuvidu-step.ps1' "$scratch/step-report.txt" &&
    [ "$status" = $((1603 & 255)) ] ||
    fail "the installed doVuvidu-step.cmd ended $status, and ran: $(cat "$scratch/step-report.txt" "$scratch/step.out")"
  echo "the guide's install lines printed msiexec's 0; the installed doVuvidu-step.cmd ran the script beside it and passed its status on"
  mkdir -p "$logdir" && printf '[Sample update]\r\n' >"$logdir/QZ.log"
else
  mkdir -p "$logdir" && printf '[Sample update]\r\n' >"$logdir/QZ.log"
  echo "SKIP the installed program's update step: this machine cannot run 32-bit Windows programs"
fi

# A rebuild of the same version replaces it, as a fleet's rerun deployment
# would; a higher version upgrades in place; a lower one is refused.
W msiexec /i "$scratch/again.msi" /qn || fail "installing a rebuild of $version exited $?"
entries=$(installed)
[ "$(wc -l <<<"$entries")" = 1 ] && [[ "$entries" == "$(property "$scratch/again.msi" ProductCode) $version" ]] ||
  fail "after installing a rebuild of $version: $entries"
IFS=. read -r major minor patch <<<"$version"
higher=$major.$minor.$((patch + 1))
bash "$here/scripts/make_msi.sh" "$stage" "$higher" "$vendor" "$scratch/higher.msi"
bash "$here/scripts/make_msi.sh" "$stage" 0.0.1 "$vendor" "$scratch/lower.msi"
W msiexec /i "$scratch/higher.msi" /qn || fail "the upgrade to $higher exited $?"
entries=$(installed)
[ "$(wc -l <<<"$entries")" = 1 ] && [[ "$entries" == *" $higher" ]] ||
  fail "after the upgrade to $higher: $entries"
status=0
W msiexec /i "$scratch/lower.msi" /qn /l*v "$scratch/downgrade.log" || status=$?
[ "$status" != 0 ] || fail "the downgrade to 0.0.1 was not refused"
# (msiexec may write its log in UTF-16: its NULs go.)
tr -d '\r\0' <"$scratch/downgrade.log" >"$scratch/downgrade.txt"
if ! grep -q 'A newer version of doVuvidu is already installed' "$scratch/downgrade.txt"; then
  # Windows writes the launch condition's message to the log; wine's msi
  # does not, but its log shows the install stopped at the launch
  # conditions (and the package's LaunchCondition row holds the message,
  # checked above).
  grep -q 'Action start .*LaunchConditions' "$scratch/downgrade.txt" &&
    ! grep -q 'Action start .*InstallFiles' "$scratch/downgrade.txt" ||
    fail "the refused downgrade's log does not say why ($scratch/downgrade.log)"
  echo "SKIP the downgrade's message in msiexec's log: wine's msi does not write a launch condition's message there"
fi
entries=$(installed)
[ "$(wc -l <<<"$entries")" = 1 ] && [[ "$entries" == *" $higher" ]] ||
  fail "after the refused downgrade: $entries"
echo "a rebuild replaced the same version; upgraded to $higher in place; the downgrade to 0.0.1 was refused (msiexec exited $status)"

# Uninstalled: no files, no key, no entry.
W msiexec /x "$scratch/higher.msi" /qn || fail "msiexec /x exited $?"
[ ! -e "$folder" ] || fail "left behind: $(ls -A "$folder")"
! W reg query "$key" >/dev/null 2>&1 || fail "the event source's key is still there"
! W reg query "$log_key" >/dev/null 2>&1 || fail "the event log's key is still there"
[ -z "$(installed)" ] || fail "still installed: $(installed)"
grep -q '^\[Sample update\]' "$logdir/QZ.log" || fail "uninstalling took the update log with it"
echo "uninstalled: files, event source and entry gone; the log folder and the log stay"
rm -rf "$logdir"

# The guide's reg lines that register the event source by hand, run by cmd:
# the key as the package writes it.
guide_block "by hand, from an administrator's prompt" |
  sed 's/C:\\Tools\\doVuvidu/C:\\Program Files (x86)\\doVuvidu/' >"$scratch/register.cmd"
grep -q 'Program Files (x86)' "$scratch/register.cmd" || fail "no folder to stand in for in the guide's reg lines"
W reg add "$app_key" /v EventMessageFile /t REG_EXPAND_SZ /d 'C:\Tools\doVuvidu\doVuvidu.exe' /f >/dev/null 2>&1 ||
  fail "could not register the old source under Application"
(cd "$scratch" && W cmd /c register.cmd >"$scratch/register.out" 2>&1) || fail "the guide's reg lines exited $?"
! W reg query "$app_key" >/dev/null 2>&1 || fail "the guide's reg lines left the source registered under Application too"
values=$(W reg query "$key" 2>/dev/null | tr -d '\r')
grep -qP '^\s+EventMessageFile\s+REG_EXPAND_SZ\s+C:\\Program Files \(x86\)\\doVuvidu\\doVuvidu\.exe$' <<<"$values" &&
  grep -qP '^\s+TypesSupported\s+REG_DWORD\s+0x7$' <<<"$values" || fail "the guide's reg lines made: $values"
[ "$(W reg query "$log_key" 2>/dev/null | tr -d '\r' | sed -nE 's/^\s+CustomSD\s+REG_SZ\s+//p')" = "$custom_sd" ] ||
  fail "the guide's reg lines gave the log another CustomSD"
guide_block "To remove the log and the source again" >"$scratch/unregister.cmd"
(cd "$scratch" && W cmd /c unregister.cmd >"$scratch/unregister.out" 2>&1) || fail "the guide's reg delete line exited $?"
! W reg query "$log_key" >/dev/null 2>&1 || fail "the guide's reg delete line left $log_key"
echo "the guide's reg lines register the event source as the package does"
trap - EXIT
rm -rf "$scratch"
echo "all MSI checks passed"
