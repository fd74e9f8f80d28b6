#!/bin/bash
# Installs the .deb into a scratch root and runs the installed program through
# one update step with the bundled example.
#   deb_test.sh PACKAGE.deb EXAMPLE_FOLDER
set -euo pipefail
deb=$(realpath "$1")
example=$(realpath "$2")
root=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-deb.XXXXXX")
trap 'rm -rf "$root"' EXIT

[ "$(dpkg-deb -f "$deb" Package)" = dovuvidu ] || { echo "FAIL: package name"; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q libc6 || { echo "FAIL: no worked-out dependencies"; exit 1; }
dpkg -x "$deb" "$root/installed"
program=$root/installed/usr/bin/doVuvidu
[ -x "$program" ] || { echo "FAIL: no usr/bin/doVuvidu in the package"; exit 1; }
[ -f "$root/installed/usr/share/doc/dovuvidu/README.md" ] || { echo "FAIL: no README"; exit 1; }

mkdir "$root/work" "$root/drive"
cp -p "$example/version.id" "$example/setup.exe" "$root/work/"
(cd "$root/work" && SYSTEMDRIVE="$root/drive" "$program") >/dev/null
grep -a -q '^\[Sample update\]' "$root/drive/DORUZ/QZ.log" &&
  grep -a -q '^Update to 7.2 at .* returns= 0 ' "$root/drive/DORUZ/QZ.log" ||
  { echo "FAIL: no record from the installed program"; exit 1; }
echo "the installed package ran an update step"
