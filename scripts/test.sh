#!/bin/bash
# Installs what is missing, builds every preset and runs every test:
# unit and end-to-end tests natively, under ASan/UBSan, and under wine;
# the Windows program's imports and resources; the fuzz target for a bounded
# time; the packages, signed with a throwaway certificate and checked as
# their ecosystems check them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# What this run changes on the machine, beside the packages it installs, is
# undone when it ends, passed, failed or interrupted.
source scripts/cleanup.sh
source scripts/i386.sh
cleanups+=(i386_undo)
# libfaketime, which pins the tests' clock, leaves its shared memory and
# semaphore in /dev/shm behind a process that is killed or that execs
# another program; those that this run left, of processes gone, go.
shm_before=$(ls /dev/shm 2>/dev/null || true)
remove_faketime_leftovers() {
  local entry pid
  for entry in /dev/shm/faketime_shm_* /dev/shm/sem.faketime_sem_*; do
    [ -e "$entry" ] || continue
    ! grep -qxF "${entry##*/}" <<<"$shm_before" || continue
    pid=${entry##*_}
    [ ! -d "/proc/$pid" ] || continue
    rm -f "$entry"
  done
}
cleanups+=(remove_faketime_leftovers)
# The network guard's case and the fleet rehearsal make cgroups of their
# own and remove them; any an interrupted one left, made by this run, go.
cgroup_root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
cgroups_before=$(ls -d "$cgroup_root"/dovuvidu-* 2>/dev/null || true)
remove_cgroup_leftovers() {
  local top group pid
  [ -n "$cgroup_root" ] || return 0
  for top in "$cgroup_root"/dovuvidu-guard-* "$cgroup_root"/dovuvidu-fleet-*; do
    [ -d "$top" ] || continue
    ! grep -qxF "$top" <<<"$cgroups_before" || continue
    for group in $(find "$top" -depth -type d); do
      while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done <"$group/cgroup.procs"
      rmdir "$group" 2>/dev/null || true
    done
  done
}
cleanups+=(remove_cgroup_leftovers)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

# ---- What the tests need, installed only when missing --------------------
packages=(cmake g++ libgtest-dev faketime g++-mingw-w64-i686-posix
          g++-mingw-w64-x86-64-posix wine wine64 wine32:i386 clang
          libclang-rt-14-dev dpkg-dev file python3-pytest strace lintian mandoc
          groff-base icoutils osslsigncode openssl wixl msitools jq
          systemd-journal-remote iproute2 qemu-user-static diffoscope-minimal logrotate
          libsystemd-dev pkgconf curl nftables)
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

# PowerShell 7, which runs the step script and the guide's PowerShell: a
# .NET tool in build/tools, from NuGet, installed for this project alone.
powershell_version=7.6.9
tools=$PWD/build/tools
if [ "$("$tools/pwsh" --version 2>/dev/null)" != "PowerShell $powershell_version" ]; then
  if command -v dotnet >/dev/null; then
    echo "Installing PowerShell $powershell_version into $tools (a .NET tool, from NuGet)"
    rm -rf "$tools"
    DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
      dotnet tool install PowerShell --version "$powershell_version" --tool-path "$tools" >/dev/null
  elif [ "${CI:-}" = true ]; then
    echo "FAIL: no dotnet, so no PowerShell for the step script's and the guide's PowerShell cases" >&2
    exit 1
  else
    echo "SKIPPED the PowerShell cases: no dotnet (the .NET SDK) to install PowerShell $powershell_version with"
  fi
fi
export PATH="$tools:$PATH" POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off
# PowerShell keeps a startup profile in its cache folder that processes
# started at once can leave corrupt, and the next ones then die at start
# ("An error has occurred that was not properly handled"; PowerShell issue
# 26528). The run's programs get a cache folder of the run's own, removed at
# the end, where that profile's name is a folder: none is read or written.
cache_home=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-cache.XXXXXX")
cleanups+=("rm -rf '$cache_home'")
mkdir -p "$cache_home/powershell/StartupProfileData-NonInteractive" "$cache_home/powershell/StartupProfileData-Interactive"
export XDG_CACHE_HOME=$cache_home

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

step "the fleet rehearsal: 20 machines, one collector, the report over it"
if [ "$(id -u)" -eq 0 ]; then
  DOVUVIDU_FLEET_OUT=build/native/fleet-20.md bash bench/fleet-rehearsal.sh 20
elif [ "${CI:-}" = true ]; then
  echo "FAIL: the fleet rehearsal needs root" >&2
  exit 1
else
  echo "SKIPPED the fleet rehearsal: it needs root (namespaces, mounts and journald)"
fi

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
# runs 32-bit code; some virtual machines cannot. There the same source,
# built for 64-bit Windows, carries the whole Windows suite under wine64
# (DOVUVIDU_WIN64=1 runs it as well, anywhere), and the shipped 32-bit
# program runs the cases marked `shipped` under 32-bit wine through qemu's
# user-mode emulator.
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi; }
# qemu before 8.0 (bookworm's own is 7.2) looks for room for each of wine's
# mappings page by page: a minute of CPU for every Windows process started.
# Later ones find it at once, and bookworm's backports have one: it is taken
# through the machine's own Debian source (its mirror, its proxy), with the
# backports suite in a list of this run's own, for this update and install
# alone; no source is left behind.
qemu_major() { /usr/bin/qemu-i386-static --version 2>/dev/null | sed -n 's/^qemu-i386 version \([0-9]*\)\..*/\1/p'; }
install_recent_qemu() {
  [ "$(qemu_major)" -ge 8 ] 2>/dev/null && return 0
  grep -qx 'VERSION_CODENAME=bookworm' /etc/os-release 2>/dev/null || return 0
  local uri lists
  uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(ORIGIN)' 2>/dev/null |
        awk '$2 == "bookworm" && $3 == "Debian" { print $1; exit }')
  if [ -z "$uri" ]; then
    echo "No Debian source for bookworm is configured: bookworm's own qemu $(qemu_major) is used"
    return 0
  fi
  echo "Installing qemu-user-static from ${uri} bookworm-backports: bookworm's own $(qemu_major).x takes a minute for each Windows process"
  lists=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-apt.XXXXXX")
  cleanups+=("rm -rf '$lists'")
  cp -a /etc/apt/sources.list.d/. "$lists/" 2>/dev/null || true
  echo "deb $uri bookworm-backports main" >"$lists/dovuvidu-backports.list"
  as_root apt-get update -qq -o Dir::Etc::sourceparts="$lists" &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o Dir::Etc::sourceparts="$lists" \
      -t bookworm-backports qemu-user-static >/dev/null ||
    echo "Could not install qemu from bookworm-backports: bookworm's own qemu $(qemu_major) is used"
}

step "the 32-bit lane: interrupted, it leaves binfmt_misc as it found it"
lane_status=0
python3 tests/lane/lane_test.py || lane_status=$?
[ "$lane_status" = 0 ] || [ "$lane_status" = 77 ] || exit 1

wine_suites=0
shipped_lane=skipped
# Where nothing runs 32-bit programs yet, the emulator is brought up to date
# before its entry is made.
[ -n "$(i386_probe)" ] || install_recent_qemu
i386_prepare
if [ "$I386_MODE" = native ]; then
  step "win32: unit and end-to-end tests under wine"
  ctest --preset win32 -j "$ctest_jobs"
  show_skips build/win32
  wine_suites=$((wine_suites + 1))
  shipped_lane=native
else
  echo "This machine cannot run 32-bit code natively: the Windows suites run as win64."
  DOVUVIDU_WIN64=1
  if [ "$I386_MODE" = emulated ]; then
    step "win32 emulated: the shipped program's chosen cases under 32-bit wine, through $I386_WHY"
    started=$SECONDS
    echo "build/win32/doVuvidu.exe: $(file -b build/win32/doVuvidu.exe)"
    ctest --preset win32 -R '^(unit|resources)$'
    pytest-3 tests/e2e --build build/win32 -m shipped -v
    echo "the shipped program's lane took $((SECONDS - started)) s"
    shipped_lane=emulated
  elif [ "${CI:-}" = true ]; then
    echo "FAIL: the shipped 32-bit program cannot run here: $I386_WHY" >&2
    exit 1
  else
    echo "SKIPPED the shipped 32-bit program's lane: $I386_WHY"
  fi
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
cleanups+=('rm -rf "$keys"' '[ -z "$tsa" ] || kill "$tsa"')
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
# Installed by the 32-bit wine, natively or emulated, so that the program it
# installed runs its update step; wine64 alone can install the package but
# not run what it installed.
windows_build=build/win32
[ "$shipped_lane" != skipped ] || windows_build=build/win64
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)
vendor=$(sed -n 's/^set(DOVUVIDU_VENDOR "\(.*\)")$/\1/p' CMakeLists.txt)
bash tests/package/msi_test.sh build/packages "$windows_build" "$version" "$vendor" "$keys/cert.pem" \
  "$keys/tsa.pem"

step "packages: the signed release, rebuilt from its source with its signatures moved over, to the same bytes"
cp -r build/packages "$keys/release"
DOVUVIDU_CA_FILE=$keys/cert.pem DOVUVIDU_TSA_CA_FILE=$keys/tsa.pem bash scripts/verify_release.sh "$keys/release"

step "packages: rebuilt elsewhere, otherwise and a day later, to the same bytes"
bash tests/package/reproducible_test.sh "$keys/cert.pem" "$keys/key.pem"

step "all tests passed"
