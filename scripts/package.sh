#!/bin/bash
# Makes the packages: build/native/dovuvidu_*.deb and doVuvidu-*.tar.gz for
# Linux, build/win32/doVuvidu-*-win32.zip for Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in native win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target doVuvidu -j "$(nproc)" >/dev/null
  (cd "build/$preset" && cpack -B . >/dev/null)
done
ls -1 build/native/*.deb build/native/*.tar.gz build/win32/*.zip
