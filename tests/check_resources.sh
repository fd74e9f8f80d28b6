#!/bin/bash
# The Windows program carries the version resource that Windows and inventory
# tools read, and a manifest that runs it as the invoker on every Windows
# from Vista on.
# It also carries the message table whose sentences Event Viewer shows for
# its events.
#   check_resources.sh PROGRAM.exe VERSION_INFO.exe MESSAGE_TEXT.exe WINE VERSION VENDOR DESCRIPTION COPYRIGHT
set -u
program=$1 helper=$2 message_text=$3 wine=$4 version=$5 vendor=$6 description=$7 copyright=$8
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

command -v wrestool >/dev/null || { echo "wrestool is missing (Debian package icoutils)" >&2; exit 1; }
manifest=$(wrestool -x --raw --type=24 --name=1 "$program")
[ -n "$manifest" ] || fail "no manifest resource"
grep -q 'requestedExecutionLevel level="asInvoker"' <<<"$manifest" || fail "manifest: not asInvoker"
for os in e2011457-1546-43c5-a5fe-008deee3d3f0 35138b9a-5d96-4fbd-8e2d-a2440225f93a \
          4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 1f676c76-80e1-4239-95bb-83d0f6d0da78 \
          8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
  grep -q "supportedOS Id=\"{$os}\"" <<<"$manifest" || fail "manifest: no supportedOS $os"
done

expected="CompanyName=$vendor
FileDescription=$description
FileVersion=$version.0
InternalName=doVuvidu
LegalCopyright=$copyright
OriginalFilename=doVuvidu.exe
ProductName=doVuvidu
ProductVersion=$version
Fixed=$version.0"
actual=$("$wine" "$helper" "$(basename "$program")" 2>/dev/null | tr -d '\r')
echo "$actual"
[ "$actual" = "$expected" ] || { fail "version resource as Windows reads it differs"; diff <(echo "$expected") <(echo "$actual"); }

# event ID | the sentence with %1..%9 as T, V, S, W, L, " N.", P, C, F
while IFS='|' read -r id sentence; do
  actual=$("$wine" "$message_text" "$(basename "$program")" "$id" T V S W L " N." P C F 2>/dev/null |
    tr -d '\r\n')
  [ "$actual" = "$sentence" ] || fail "event $id reads '$actual', expected '$sentence'"
done <<'EOF_EVENTS'
1000|Update [T] to V recorded in L: the installer returned S at W. N.
1001|Update [T] to V NOT recorded in L, which could not be opened or written: the installer returned S at W. N.
1002|Update NOT recorded: version.id could not be read. The installer returned S at W; log L.
1003|Update started at W: C in F, to be recorded in L (update [T] to V).
EOF_EVENTS

[ "$failures" -eq 0 ] || exit 1
echo "version resource, manifest and message table as expected"
