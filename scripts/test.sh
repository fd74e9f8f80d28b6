#!/bin/bash
# Installs what is missing, builds every preset and runs every test:
# unit and end-to-end tests natively, under ASan/UBSan, and under wine;
# the Windows program's imports and resources; the fuzz target for a bounded
# time; the packages, signed with a throwaway certificate and checked as
# their ecosystems check them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

# ---- What the tests need, installed only when missing --------------------
packages=(cmake g++ libgtest-dev faketime g++-mingw-w64-i686-posix
          g++-mingw-w64-x86-64-posix wine wine64 wine32:i386 clang
          libclang-rt-14-dev dpkg-dev file python3-pytest strace lintian mandoc
          groff-base icoutils osslsigncode openssl wixl msitools jq
          systemd-journal-remote iproute2)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  # wine32 is an i386 package.
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
    "${missing[@]}" >/dev/null
fi

step() { echo; echo "==== $*"; }

# The suites run two at a time; the wine themes take turns at the prefix's
# C: drive among themselves.
ctest_jobs=2

# Every case that did not run, from the last ctest run in a build folder,
# apart by kind: not meant for this build (UNSUPPORTED), something it needs
# missing here (SKIPPED), and expected to fail (XFAIL). SKIPPED and XFAIL are
# listed case by case with their reasons; UNSUPPORTED, which is many cases
# for a few reasons, is counted per reason, with every case in
# unsupported.txt beside the build (DOVUVIDU_VERBOSE=1 lists them here too).
# A skip is shown, never passed over.
show_skips() {
  local log=$1/Testing/Temporary/LastTest.log kind lines
  [ -f "$log" ] || return 0
  lines=$(grep -hE "^UNSUPPORTED " "$log" | sort || true)
  printf '%s\n' "$lines" | sed '/^$/d' >"$1/unsupported.txt"
  if [ -n "$lines" ]; then
    echo "UNSUPPORTED in $(basename "$1"): $(wc -l <<<"$lines") cases (each in $1/unsupported.txt)"
    sed -E 's/^UNSUPPORTED [^ ]*: //' <<<"$lines" | sort | uniq -c | sort -rn |
      sed -E 's/^ *([0-9]+) /  \1 not for this build: /'
    [ "${DOVUVIDU_VERBOSE:-0}" != 1 ] || echo "$lines"
  fi
  for kind in SKIPPED XFAIL; do
    lines=$(grep -hE "^$kind " "$log" | sort || true)
    [ -z "$lines" ] || { echo "$kind in $(basename "$1"):"; echo "$lines"; }
  done
}

# ---- POSIX program ---------------------------------------------------------
step "native: build and test"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$ctest_jobs"
show_skips build/native

step "native under AddressSanitizer and UBSan"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$ctest_jobs"
show_skips build/sanitize

# ---- Windows program ---------------------------------------------------------
step "win32: build, imports"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
ctest --preset win32 -R '^imports$'

# wine runs 32-bit programs through a 32-bit loader, which needs a kernel that
# runs 32-bit code; some virtual machines cannot. There the same source, built
# for 64-bit Windows, runs the suites under wine64 in its place
# (DOVUVIDU_WIN64=1 runs it as well, anywhere).
wine_suites=0
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  step "win32: unit and end-to-end tests under wine"
  ctest --preset win32 -j "$ctest_jobs"
  show_skips build/win32
  wine_suites=$((wine_suites + 1))
else
  echo "This machine cannot run 32-bit wine: the Windows suites run as win64."
  DOVUVIDU_WIN64=1
fi
if [ "${DOVUVIDU_WIN64:-0}" = 1 ] && /usr/lib/wine/wine64 --version >/dev/null 2>&1; then
  step "win64: unit and end-to-end tests under wine64"
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 -j "$jobs"
  ctest --preset win64 -j "$ctest_jobs"
  show_skips build/win64
  wine_suites=$((wine_suites + 1))
fi
if [ "$wine_suites" -eq 0 ]; then
  echo "FAIL: no wine suite could run on this machine" >&2
  exit 1
fi

# ---- Fuzzing -----------------------------------------------------------------
step "fuzz: ${FUZZ_SECONDS} s of libFuzzer, inputs past the 16 KiB read chunk, then a 10 MB line"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
fuzzer=build/fuzz/tests/fuzz/fuzz_update_record
rm -rf build/fuzz/corpus && mkdir -p build/fuzz/corpus
"$fuzzer" -max_total_time="$FUZZ_SECONDS" -max_len=40000 -print_final_stats=1 \
  build/fuzz/corpus tests/fuzz/corpus 2>build/fuzz/fuzz.log ||
  { tail -n 40 build/fuzz/fuzz.log; exit 1; }
grep -E '^stat::number_of_executed_units' build/fuzz/fuzz.log
{ head -c 10000000 /dev/zero | tr '\0' 'x'; printf '\r\n7.2\r\n'; } >build/fuzz/long-line
"$fuzzer" build/fuzz/long-line 2>build/fuzz/long-line.log ||
  { tail -n 40 build/fuzz/long-line.log; exit 1; }

# ---- Packages ------------------------------------------------------------------
# Signed with a certificate made on the spot and thrown away after, so that the
# signing path is proved without a real key anywhere near the repository.
step "packages: made, signed with a throwaway certificate, checked"
# Both signatures are timestamped by a time-stamping service of the test's
# own, on the loopback interface.
keys=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-keys.XXXXXX")
tsa=""
trap '[ -z "$tsa" ] || kill "$tsa"; rm -rf "$keys"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 \
  -subj "/CN=doVuvidu throwaway test signer" -addext extendedKeyUsage=codeSigning \
  -keyout "$keys/key.pem" -out "$keys/cert.pem" 2>/dev/null
python3 tests/package/tsa.py "$keys" &
tsa=$!
for _ in $(seq 100); do [ -f "$keys/url" ] || sleep 0.1; done
[ -f "$keys/url" ] || { echo "FAIL: the time-stamping service did not start" >&2; exit 1; }
DOVUVIDU_SIGN_CERT=$keys/cert.pem DOVUVIDU_SIGN_KEY=$keys/key.pem \
  DOVUVIDU_TIMESTAMP_URL=$(cat "$keys/url") bash scripts/package.sh
bash tests/package/package_test.sh build/packages example "$keys/cert.pem" "$keys/tsa.pem"
# The MSI, installed, upgraded and removed in the Windows suite's own prefix.
windows_build=build/win32
/usr/lib/wine/wine --version >/dev/null 2>&1 || windows_build=build/win64
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)
vendor=$(sed -n 's/^set(DOVUVIDU_VENDOR "\(.*\)")$/\1/p' CMakeLists.txt)
bash tests/package/msi_test.sh build/packages "$windows_build" "$version" "$vendor" "$keys/cert.pem" \
  "$keys/tsa.pem"

step "all tests passed"
