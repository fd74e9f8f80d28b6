#!/bin/bash
# Every call on the log's path fails once, injected with strace, and the run
# keeps the exit-status rule: exit 1 with a message and the log byte for byte
# as it was, or exit 0 with the record in the log whole and synced. A clean
# run's trace also shows the order that makes a record durable.
#
#   faults.sh PROGRAM HELPER
set -u

PROGRAM=$(realpath "$1")
HELPER=$(realpath "$2")
command -v strace >/dev/null || { echo "strace is missing (Debian package strace)" >&2; exit 1; }

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-faults.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
CASEDIR=$SCRATCH/case
DRIVE=$SCRATCH/drive
LOG=$DRIVE/DORUZ/QZ.log
mkdir -p "$CASEDIR"
cp "$HELPER" "$CASEDIR/setup.exe"
printf 'Faults\r\n9\r\n' >"$CASEDIR/version.id"
OLD='[Old]\r\nUpdate to 1 at 01:02:03 - 04-05-2026 returns= 0 \r\n\r\n'
TRACED=mkdir,openat,flock,newfstatat,pread64,ftruncate,write,fsync,close,exit_group

failures=0
fail() {
  echo "FAIL [$*]"
  failures=$((failures + 1))
}

# prepare existing|fresh: a log of one record ending in a Ctrl-Z (so that the
# last byte is read and dropped), or no log folder at all. Leaves the log's
# text as a text-mode reader sees it in $SCRATCH/before.
prepare() {
  rm -rf "$DRIVE"
  mkdir -p "$DRIVE"
  : >"$SCRATCH/before"
  if [ "$1" = existing ]; then
    mkdir "$DRIVE/DORUZ"
    printf "$OLD\\x1a" >"$LOG"
    printf "$OLD" >"$SCRATCH/before"
  fi
}

# traced_run TRACE [STRACE-OPTIONS...]: one run under strace; sets STATUS and OUT.
traced_run() {
  local trace=$1
  shift
  (cd "$CASEDIR" && SYSTEMDRIVE=$DRIVE ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 \
    exec strace -o "$trace" -y -e trace=$TRACED "$@" "$PROGRAM") \
    >"$SCRATCH/stdout" 2>"$SCRATCH/stderr" </dev/null
  STATUS=$?
  OUT=$(cat "$SCRATCH/stdout")
}

# ordinal TRACE SYSCALL TEXT NTH: which call of SYSCALL, counting from 1, is
# the NTH whose line holds TEXT.
ordinal() {
  awk -v call="$2(" -v text="$3" -v nth="$4" \
    'index($0, call) == 1 { n++; if (index($0, text) && ++seen == nth) { print n; exit } }' "$1"
}

# The line number in TRACE of the first SYSCALL line holding TEXT.
line_of() {
  awk -v call="$2(" -v text="$3" 'index($0, call) == 1 && index($0, text) { print NR; exit }' "$1"
}

# The log holds its earlier text and, when RECORDED is 1, one whole record
# after it. A log that a failed run made is left empty.
check_log() {
  local recorded=$1 size
  size=$(stat -c %s "$SCRATCH/before")
  if [ "$recorded" = 1 ]; then
    [ -f "$LOG" ] && cmp -s -n "$size" "$SCRATCH/before" "$LOG" &&
      tail -c +$((size + 1)) "$LOG" | perl -0777 -ne 'exit(/\A\[Faults\]\r\nUpdate to 9 at \d\d:\d\d:\d\d - \d\d-\d\d-\d{4} returns= 0 \r\n\r\n\z/ ? 0 : 1)'
  elif [ -s "$SCRATCH/before" ]; then
    printf "$OLD\\x1a" | cmp -s - "$LOG"
  else
    [ ! -s "$LOG" ]
  fi
}

# ---- The order that makes a record durable ---------------------------------

prepare fresh
traced_run "$SCRATCH/clean.trace"
[ "$STATUS" = 0 ] || fail "clean run: exit $STATUS: $OUT"
t=$SCRATCH/clean.trace
write=$(line_of "$t" write 'QZ.log>')
file_sync=$(line_of "$t" fsync 'QZ.log>')
folder_sync=$(line_of "$t" fsync '/DORUZ>)')
root_sync=$(line_of "$t" fsync '/drive>)')
exit=$(line_of "$t" exit_group '')
if ! { [ -n "$write" ] && [ -n "$file_sync" ] && [ -n "$folder_sync" ] && [ -n "$root_sync" ] &&
       [ "$write" -lt "$file_sync" ] && [ "$file_sync" -lt "$folder_sync" ] &&
       [ "$folder_sync" -lt "$exit" ] && [ "$root_sync" -lt "$exit" ]; }; then
  fail "order: write $write, file sync $file_sync, folder sync $folder_sync, root sync $root_sync, exit $exit"
  grep -E '^(write|fsync|exit_group)' "$t"
fi

# ---- One failure at each call ------------------------------------------------

# fixture | call | a text of its line | which such call | error | outcome
# outcome: creation or write (exit 1 with that message, the log as it was),
# or record (exit 0, the record in the log).
cases=0
while IFS='|' read -r fixture call text nth error outcome; do
  [ -n "$fixture" ] || continue
  name="$fixture $call $text #$nth $error"
  prepare "$fixture"
  traced_run "$SCRATCH/dry.trace"
  n=$(ordinal "$SCRATCH/dry.trace" "$call" "$text" "$nth")
  if [ -z "$n" ]; then
    fail "$name: no such call in a clean run"
    continue
  fi
  prepare "$fixture"
  traced_run "$SCRATCH/faulty.trace" -e inject="$call:error=$error:when=$n"
  grep -q "INJECTED" "$SCRATCH/faulty.trace" || fail "$name: nothing injected"
  case "$outcome" in
    creation) want_status=1 want_out="Log File Creation Failed!" recorded=0 ;;
    write) want_status=1 want_out="Log File Write Failed!" recorded=0 ;;
    record) want_status=0 want_out="" recorded=1 ;;
  esac
  [ "$STATUS" = "$want_status" ] && [ "$OUT" = "$want_out" ] ||
    fail "$name: exit $STATUS with '$OUT', expected $want_status with '$want_out'"
  check_log "$recorded" || { fail "$name: the log is not as the exit status says"; od -c "$LOG" | tail -n 8; }
  # A log put back after a failed write is pushed to stable storage too.
  if [ "$outcome" = write ] && { [ "$call" = write ] || [ "$call" = fsync ]; }; then
    t=$SCRATCH/faulty.trace
    restored=$(awk 'index($0, "ftruncate(") == 1 && index($0, "QZ.log>") { n = NR } END { print n }' "$t")
    synced=$(awk -v after="${restored:-0}" 'NR > after && index($0, "fsync(") == 1 && index($0, "QZ.log>") && !index($0, "INJECTED") { print NR; exit }' "$t")
    [ -n "$restored" ] && [ -n "$synced" ] || fail "$name: the log put back was not synced"
  fi
  cases=$((cases + 1))
done <<'EOF_CASES'
existing|openat|"QZ.log"|1|EACCES|creation
existing|openat|"QZ.log"|1|ENOENT|record
existing|newfstatat|QZ.log>|1|EIO|creation
existing|flock|QZ.log>|1|EIO|write
existing|newfstatat|QZ.log>|2|EIO|write
existing|pread64|QZ.log>|1|EIO|write
existing|ftruncate|QZ.log>|1|EIO|write
existing|write|QZ.log>|1|ENOSPC|write
existing|fsync|QZ.log>|1|EIO|write
existing|close|QZ.log>|1|EIO|record
fresh|mkdir|/DORUZ"|1|EACCES|creation
fresh|openat|/DORUZ"|1|EACCES|creation
fresh|openat|"QZ.log"|2|EACCES|creation
fresh|write|QZ.log>|1|ENOSPC|write
fresh|fsync|QZ.log>|1|EIO|write
fresh|fsync|/DORUZ>)|1|EIO|write
fresh|fsync|/drive>)|1|EIO|write
fresh|fsync|/DORUZ>)|1|EINVAL|record
fresh|fsync|/drive>)|1|EINVAL|record
fresh|close|QZ.log>|1|EIO|record
fresh|close|/DORUZ>)|1|EIO|record
EOF_CASES

# ---- No SYSTEMDRIVE: the log folder at the root, and the root synced --------

# In a private mount namespace the run sees a scratch root of its own, a tmpfs
# with the machine's /usr and /etc mounted read-only, so nothing is made in
# the machine's own root. Nothing inside the namespace is ever deleted; its
# mounts go with it. (A sanitizer build's leak check cannot run under strace.)
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  root=$SCRATCH/root
  mkdir "$root"
  cp "$PROGRAM" "$SCRATCH/doVuvidu"
  unshare -m --propagation private bash -s "$root" "$SCRATCH" <<'NAMESPACE' >"$SCRATCH/root.out" 2>&1
set -eu
root=$1 scratch=$2
mount -t tmpfs tmpfs "$root"
cd "$root"
mkdir usr etc proc dev work
mount --bind -o ro /usr usr
mount --bind -o ro /etc etc
mount -t proc proc proc
for dir in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$dir" ]; then
    ln -s "$(readlink "/$dir")" "$dir"
  elif [ -d "/$dir" ]; then
    mkdir "$dir"
    mount --bind -o ro "/$dir" "$dir"
  fi
done
mknod -m 666 dev/null c 1 3
cp "$scratch/doVuvidu" "$scratch/case/setup.exe" "$scratch/case/version.id" work/
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 sh -c \
  'cd /work && strace -o /work/trace -y -e trace=mkdir,write,fsync ./doVuvidu'
echo "exit=$?"
cat work/trace
echo "log:"
cat DORUZ/QZ.log
NAMESPACE
  out=$SCRATCH/root.out
  made=$(grep -n -E '^mkdir\("/DORUZ", 0777\) += 0' "$out" | cut -d: -f1)
  wrote=$(grep -n '^write([0-9]*</DORUZ/QZ.log>' "$out" | head -n 1 | cut -d: -f1)
  root_sync=$(grep -n -E '^fsync\([0-9]+</>\) += 0' "$out" | cut -d: -f1)
  if ! grep -qx 'exit=0' "$out" || [ -z "$made" ] || [ -z "$wrote" ] || [ -z "$root_sync" ] ||
     [ "$root_sync" -lt "$wrote" ] || ! grep -q '^Update to 9 at ' "$out"; then
    fail "no SYSTEMDRIVE: folder made at line ${made:-none}, written at ${wrote:-none}, root synced at ${root_sync:-none}"
    cat "$out"
  fi
else
  echo "SKIP the root drive: a private mount namespace needs root"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all $cases injected failures kept the exit-status rule"
