#!/bin/bash
# A release rebuilds to the same bytes. scripts/package.sh runs twice on the
# same source, unsigned: in two folders of other names and depths, time
# zones, locales and umasks, with clocks a day apart. Every file it makes
# must be the same; where one is not, diffoscope shows how. Then the
# signatures: a signed exe and scripts, stripped, are the unsigned ones
# byte for byte; a signed MSI holds the unsigned one's tables and streams
# and its summary, and nothing else but its signature.
#   reproducible_test.sh CERTIFICATE.pem KEY.pem
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
certificate=$(realpath "$1") key=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-rebuild.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
faketime=""
for candidate in /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1; do
  [ -f "$candidate" ] && faketime=$candidate && break
done
[ -n "$faketime" ] || fail "no libfaketime (Debian package faketime)"

# The source as it stands, with what is not committed yet, dated as its
# last commit (what package.sh takes from git).
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct)
copy() {
  mkdir -p "$1"
  (cd "$here" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
     tar --null -T - -cf -) | tar -xf - -C "$1"
}
first=$work/a/doVuvidu
second=$work/b/a-deeper/folder\ of\ another\ name/src
copy "$first"
copy "$second"
echo "building the release twice: $first, then $second"
(cd "$first" && umask 022 && TZ=UTC LC_ALL=C.UTF-8 \
   env -u DOVUVIDU_SIGN_CERT -u DOVUVIDU_SIGN_KEY bash scripts/package.sh) >"$work/first.log" 2>&1 ||
  { cat "$work/first.log"; fail "the first build failed"; }
(cd "$second" && umask 002 && TZ=Pacific/Chatham LC_ALL= LANG=fr_FR.UTF-8 \
   LD_PRELOAD="$faketime" FAKETIME=+1d FAKETIME_DONT_FAKE_MONOTONIC=1 \
   env -u DOVUVIDU_SIGN_CERT -u DOVUVIDU_SIGN_KEY bash scripts/package.sh) >"$work/second.log" 2>&1 ||
  { cat "$work/second.log"; fail "the second build failed"; }

a=$first/build/packages b=$second/build/packages
[ "$(ls "$a")" = "$(ls "$b")" ] || fail "the builds made other files: $(ls "$a") / $(ls "$b")"
differ=()
for file in $(ls "$a"); do
  cmp -s "$a/$file" "$b/$file" || differ+=("$file")
done
if [ ${#differ[@]} -gt 0 ]; then
  for file in "${differ[@]}"; do
    echo "---- $file differs:"
    if command -v diffoscope >/dev/null; then
      diffoscope --text - --max-report-size 200000 "$a/$file" "$b/$file" 2>&1 | head -n 200 || true
    else
      echo "(no diffoscope to show how: Debian package diffoscope-minimal)"
    fi
  done
  fail "the release did not rebuild to the same bytes: ${differ[*]}"
fi
echo "the same $(ls "$a" | wc -l) files, byte for byte:"
sed 's/^/  /' "$a/SHA256SUMS"

# ---- Signed, each differs from the unsigned only by its signature ---------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$first/build/win32/CMakeCache.txt")
unsigned=$first/build/win32/stage/doVuvidu-$version-win32
sign() { osslsigncode sign -certs "$certificate" -key "$key" -h sha256 -n doVuvidu -in "$1" -out "$2" >/dev/null; }
files=(doVuvidu.exe doVuvidu-report.exe)
for script in "$unsigned"/*.ps1; do files+=("$(basename "$script")"); done
for file in "${files[@]}"; do
  sign "$unsigned/$file" "$work/signed-$file"
  ! cmp -s "$unsigned/$file" "$work/signed-$file" || fail "signing $file changed nothing"
  osslsigncode remove-signature -in "$work/signed-$file" -out "$work/stripped-$file" >/dev/null
  cmp "$unsigned/$file" "$work/stripped-$file" || fail "$file, signed and stripped, is not the unsigned one"
done
echo "${files[*]}, signed and stripped, are the unsigned ones byte for byte"
msi=$a/doVuvidu-$version-win32.msi
sign "$msi" "$work/signed.msi"
# What an MSI holds: its summary, each table, and each stream but the two
# that hold a signature.
contents() {
  local table stream
  msiinfo suminfo "$1"
  for table in $(msiinfo tables "$1" | LC_ALL=C sort); do
    echo "== table $table"
    msiinfo export "$1" "$table"
  done
  for stream in $(msiinfo streams "$1" | LC_ALL=C sort); do
    case $stream in *DigitalSignature*) continue ;; esac
    echo "== stream $stream $(msiinfo extract "$1" "$stream" | sha256sum)"
  done
}
contents "$msi" >"$work/unsigned.txt"
contents "$work/signed.msi" >"$work/signed.txt"
msiinfo streams "$work/signed.msi" | grep -q DigitalSignature || fail "the signed MSI holds no signature stream"
diff -u "$work/unsigned.txt" "$work/signed.txt" || fail "signing the MSI changed more than its signature"
echo "the MSI, signed, holds the unsigned one's summary, tables and streams"
