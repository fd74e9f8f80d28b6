#!/bin/bash
# The Windows program carries the version resource that Windows and inventory
# tools read, and a manifest that runs it as the invoker on every Windows
# from Vista on.
#   check_resources.sh PROGRAM.exe VERSION_INFO.exe WINE VERSION VENDOR DESCRIPTION COPYRIGHT
set -u
program=$1 helper=$2 wine=$3 version=$4 vendor=$5 description=$6 copyright=$7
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
FileVersion=$version
InternalName=doVuvidu
LegalCopyright=$copyright
OriginalFilename=doVuvidu.exe
ProductName=doVuvidu
ProductVersion=$version
Fixed=$version.0"
actual=$("$wine" "$helper" "$(basename "$program")" 2>/dev/null | tr -d '\r')
echo "$actual"
[ "$actual" = "$expected" ] || { fail "version resource as Windows reads it differs"; diff <(echo "$expected") <(echo "$actual"); }

[ "$failures" -eq 0 ] || exit 1
echo "version resource and manifest as expected"
