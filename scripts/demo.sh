#!/bin/bash
# Builds the POSIX program and runs one update step on the bundled example.
# The log goes to a scratch system drive, never to the real /DORUZ.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset native >/dev/null
cmake --build --preset native --target doVuvidu -j "$(nproc)" >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-demo.XXXXXX")
cp -p example/version.id example/setup.exe "$scratch/"
mkdir "$scratch/drive"
echo "Running build/native/doVuvidu in $scratch"
status=0
(cd "$scratch" && SYSTEMDRIVE="$scratch/drive" "$OLDPWD/build/native/doVuvidu") || status=$?
echo "Exit status: $status"
echo "Record appended to $scratch/drive/DORUZ/QZ.log (lines end in CR LF):"
tr -d '\r' <"$scratch/drive/DORUZ/QZ.log"
exit "$status"
