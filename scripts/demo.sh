#!/bin/bash
# Builds the POSIX program and runs one update step on the bundled example.
# The log goes to a scratch system drive, never to the real /DORUZ.
set -euo pipefail
cd "$(dirname "$0")/.."

# What building needs, installed only when missing.
missing=()
for p in cmake g++ make; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# A build of its own without the tests, so that the demo needs no GoogleTest.
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DDOVUVIDU_TESTS=OFF >/dev/null
cmake --build build/demo --target doVuvidu -j "$(nproc)" >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-demo.XXXXXX")
cp -p example/version.id example/setup.exe "$scratch/"
mkdir "$scratch/drive"
echo "Running build/demo/doVuvidu in $scratch"
status=0
(cd "$scratch" && SYSTEMDRIVE="$scratch/drive" "$OLDPWD/build/demo/doVuvidu") || status=$?
echo "Exit status: $status"
echo "Record appended to $scratch/drive/DORUZ/QZ.log (lines end in CR LF):"
tr -d '\r' <"$scratch/drive/DORUZ/QZ.log"
exit "$status"
