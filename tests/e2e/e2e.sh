#!/bin/bash
# End-to-end cases: the built program runs in a scratch folder with a
# "version.id", a stand-in "setup.exe" (tests/helpers/fake_setup) and the log
# on a system drive of our own, and the log is compared byte for byte.
#
#   e2e.sh native PROGRAM HELPER
#   e2e.sh wine   PROGRAM.exe HELPER.exe WINE
#
# Natively the system drive is SYSTEMDRIVE in the scratch folder and the clock
# is pinned with libfaketime, so records are compared whole. Under wine the
# system drive is the prefix's C: (wine sets SystemDrive itself) and the clock
# runs: the time in each new record must lie between the run's start and end
# and not before the installer's own end; the rest is compared byte for byte.
set -u

MODE=$1
PROGRAM=$(realpath "$2")
HELPER=$(realpath "$3")
WINE=${4:-}
HELPERS=$(dirname "$HELPER")  # the suite's other helpers are built beside it

export TZ=UTC LC_ALL=C
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-e2e.XXXXXX")
MOUNTED=""
cleanup() {
  [ -n "$MOUNTED" ] && umount "$MOUNTED" 2>/dev/null
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

if [ "$MODE" = native ]; then
  FAKETIME_LIB=""
  for lib in /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1; do
    [ -e "$lib" ] && FAKETIME_LIB=$lib && break
  done
  if [ -z "$FAKETIME_LIB" ]; then
    echo "libfaketime is missing (Debian package faketime)" >&2
    exit 1
  fi
  DRIVE=$SCRATCH/drive
  mkdir -p "$DRIVE"
  LOGDIR=$DRIVE/DORUZ
else
  : "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
  LOGDIR=$WINEPREFIX/drive_c/DORUZ
fi
LOG=$LOGDIR/QZ.log

failures=0
CASE=""
fail() {
  echo "FAIL [$CASE]: $*"
  failures=$((failures + 1))
}

# begin NAME: a fresh case folder with the stand-in installer and no log.
begin() {
  CASE=$1
  CASEDIR=$SCRATCH/$1
  mkdir -p "$CASEDIR"
  cp "$HELPER" "$CASEDIR/setup.exe"
  rm -rf "$LOGDIR"
  EXPECTED=$CASEDIR/expected.log
  : >"$EXPECTED"
  # The default clock: a single-digit moment just after midnight.
  CLOCK=1772582405
}

# A description file from printf-style bytes.
description() { printf "$1" >"$CASEDIR/version.id"; }

local_now() { date +%Y%m%d%H%M%S; }

# Runs a command with the clock pinned at $CLOCK; the monotonic clock, which
# bounds the wait for the log's lock, runs on. A sanitizer build's leak
# check cannot run beside libfaketime; the runs without a pinned clock
# (concurrent, disk full) still do it.
with_pinned_clock() {
  LD_PRELOAD=$FAKETIME_LIB FAKETIME_FMT=%s FAKETIME=$CLOCK FAKETIME_DONT_FAKE_MONOTONIC=1 \
    ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 "$@"
}

# The program always says why it exits 1; exit 1 with nothing on standard
# output means wine never started it.
wine_never_started() { [ "$1" = 1 ] && [ ! -s "$2" ]; }

# run_update [ARGS...]: runs the program in the case folder; sets STATUS and
# OUT (standard output without CRs). Extra environment comes from the caller;
# natively, LAUNCHER names a program that starts ours.
run_update() {
  BEFORE=$(local_now)
  if [ "$MODE" = native ]; then
    (cd "$CASEDIR" && SYSTEMDRIVE=$DRIVE with_pinned_clock ${LAUNCHER:-} "$PROGRAM" "$@") \
      >"$CASEDIR/stdout" 2>"$CASEDIR/stderr" </dev/null
  else
    run_under_wine "$@"
  fi
  STATUS=$?
  AFTER=$(local_now)
  OUT=$(tr -d '\r' <"$CASEDIR/stdout")
  [ -s "$CASEDIR/stderr" ] && [ "$MODE" = native ] && fail "stderr: $(head -c 300 "$CASEDIR/stderr")"
  check_record_times
}

# Now and then wine fails to start a process: the program itself, or the
# installer (whose start failure the program duly records as
# ERROR_INTERNAL_ERROR, 1359). Those runs are wine's, not ours: put the log
# back and run again.
run_under_wine() {
  local attempt status before=$CASEDIR/log-before
  for attempt in 1 2 3; do
    rm -f "$before"
    [ -f "$LOG" ] && cp "$LOG" "$before"
    (cd "$CASEDIR" && exec "$WINE" "$PROGRAM" "$@") \
      >"$CASEDIR/stdout" 2>"$CASEDIR/stderr" </dev/null
    status=$?
    if ! wine_never_started "$status" "$CASEDIR/stdout" &&
       ! { [ "$status" = 0 ] && tail -c 40 "$LOG" 2>/dev/null | grep -a -q 'returns= 1359 '; }; then
      return "$status"
    fi
    echo "note [$CASE]: wine failed to start a process (attempt $attempt): $(head -c 200 "$CASEDIR/stderr")"
    if [ -f "$before" ]; then cp "$before" "$LOG"; else rm -f "$LOG"; fi
  done
  return "$status"
}

# The record as it goes on disk. Natively the time is that of the pinned
# clock; under wine a placeholder that the log's own times are turned into.
expect_record() {
  local title=$1 version=$2 status=$3 time date
  if [ "$MODE" = native ]; then
    time=$(date -d "@$CLOCK" +%H:%M:%S)
    date=$(date -d "@$CLOCK" +%m-%d-%Y)
  else
    time=hh:mm:ss date=mm-dd-yyyy
  fi
  printf '[%b]\r\nUpdate to %b at %s - %s returns= %s \r\n\r\n' \
    "$title" "$version" "$time" "$date" "$status" >>"$EXPECTED"
}

# Under wine: the time of the record this run appended lies within the run,
# and not before the installer's own end.
check_record_times() {
  [ "$MODE" = wine ] || return 0
  [ "$STATUS" = 0 ] && [ -f "$LOG" ] || return 0
  local stamp
  stamp=$(grep -a -o ' at [0-9:]* - [0-9-]* returns=' "$LOG" | tail -n 1 |
    sed -E 's/ at (..):(..):(..) - (..)-(..)-(....) returns=/\6\4\5\1\2\3/')
  [ -n "$stamp" ] || { fail "no time in the last record"; return; }
  if [[ "$stamp" < "$BEFORE" || "$stamp" > "$AFTER" ]]; then
    fail "record time $stamp outside the run $BEFORE..$AFTER"
  fi
  local ended
  ended=$(sed -n 's/^local=//p' "$CASEDIR/setup-report.txt" 2>/dev/null)
  if [ -n "$ended" ] && [[ "$stamp" < "$ended" ]]; then
    fail "record time $stamp before the installer ended at $ended"
  fi
}

expect_status() {
  [ "$STATUS" = "$1" ] ||
    fail "exit status $STATUS, expected $1 (output: $OUT; errors: $(head -c 500 "$CASEDIR/stderr"))"
}

# Standard output is exactly the message and its line end (CR LF under
# wine's text-mode stdout), or nothing.
expect_output() {
  [ "$OUT" = "$1" ] || fail "standard output '$OUT', expected '$1'"
  local line_end='\n'
  [ "$MODE" = wine ] && line_end='\r\n'
  if [ -n "$1" ]; then
    printf "%s$line_end" "$1" | cmp -s - "$CASEDIR/stdout" ||
      fail "standard output is not the message and its line end: $(od -c "$CASEDIR/stdout" | head -n 3)"
  fi
}

# The log holds exactly the expected bytes.
expect_log() {
  if [ ! -f "$LOG" ]; then
    fail "no log at $LOG"
    return
  fi
  local actual=$CASEDIR/actual.log expected=$CASEDIR/expected-times.log
  if [ "$MODE" = native ]; then
    cp "$LOG" "$actual"
    cp "$EXPECTED" "$expected"
  else
    local times='s/ at [0-9]{2}:[0-9]{2}:[0-9]{2} - [0-9]{2}-[0-9]{2}-[0-9]{4} returns=/ at hh:mm:ss - mm-dd-yyyy returns=/'
    sed -E "$times" "$LOG" >"$actual"
    sed -E "$times" "$EXPECTED" >"$expected"
  fi
  if ! cmp -s "$expected" "$actual"; then
    fail "log differs: $(cmp "$expected" "$actual" 2>&1)"
    local line
    line=$(cmp "$expected" "$actual" 2>&1 | sed -n 's/.*line \([0-9]*\).*/\1/p')
    line=${line:-1}
    echo "--- expected, from line $line"; sed -n "${line},$((line + 3))p" "$expected" | cat -A
    echo "--- actual, from line $line"; sed -n "${line},$((line + 3))p" "$actual" | cat -A
    echo "--- the whole log"; cat -A "$LOG" | tail -n 40
  fi
}

# The installer ran, with our command line, in the case folder.
expect_installer_ran() {
  local report=$CASEDIR/setup-report.txt
  if [ ! -f "$report" ]; then
    fail "the installer did not run"
    return
  fi
  local args
  args=$(grep -E '^arg[0-9]' "$report" | tr '\n' ' ')
  [ "$args" = "arg1=-d arg2=KORVAL9T arg3=-f " ] || fail "installer arguments: $args"
  grep -qx 'argc=4' "$report" || fail "installer argc: $(grep argc "$report")"
}

# ---- The update step ---------------------------------------------------

begin exact-record
description 'Sample update\r\n7.2\r\n'
exec 7<"$CASEDIR/version.id"  # a descriptor of ours that must not reach the installer
DOVUVIDU_PROBE=probe-42 FAKE_SETUP_ENV=DOVUVIDU_PROBE run_update
exec 7<&-
expect_status 0
expect_output ""
expect_record "Sample update" 7.2 0
expect_log
expect_installer_ran
report=$CASEDIR/setup-report.txt
grep -qx 'env=probe-42' "$report" || fail "installer environment: $(grep env= "$report")"
cwd=$(sed -n 's/^cwd=//p' "$report")
if [ "$MODE" = native ]; then
  [ "$cwd" = "$CASEDIR" ] || fail "installer folder $cwd, expected $CASEDIR"
  # libfaketime, preloaded for the pinned clock, opens its own shared memory.
  leaked=$(grep '^fd:' "$report" | grep -v '=/dev/shm/faketime')
  [ -z "$leaked" ] || fail "descriptors reached the installer: $leaked"
else
  [[ "$cwd" == *'\exact-record' ]] || fail "installer folder $cwd"
fi

begin append-after-earlier-records
description 'Second\n8.0\n'
mkdir -p "$LOGDIR"
printf 'hand-written line\r\n[First]\r\nUpdate to 7.0 at 10:00:00 - 01-02-2026 returns= 0 \r\n\r\n' >"$LOG"
cp "$LOG" "$EXPECTED"
run_update
expect_status 0
expect_record Second 8.0 0
CLOCK=1798761599  # 23:59:59 on the last day of the year
run_update extra arguments "are ignored"
expect_status 0
expect_record Second 8.0 0
expect_log
expect_installer_ran

if [ "$MODE" = native ]; then
  begin local-time-zone
  description 'Zoned\n1\n'
  TZ=IST-05:30 run_update
  printf '[Zoned]\r\nUpdate to 1 at 05:30:05 - 03-04-2026 returns= 0 \r\n\r\n' >"$EXPECTED"
  expect_log
fi

begin exit-codes
description 'Codes\r\n1.0\r\n'
codes="0 2 255 1"
[ "$MODE" = wine ] && codes="$codes 3221225477"
for code in $codes; do
  FAKE_SETUP_EXIT=$code run_update
  expect_status 0
  [ "$code" = 3221225477 ] && code=-1073741819
  expect_record Codes 1.0 "$code"
done
if [ "$MODE" = native ]; then
  # Started with SIGCHLD ignored, which would let the kernel reap the
  # installer before its status is read.
  printf '#!/usr/bin/perl\n$SIG{CHLD} = "IGNORE";\nexec @ARGV or die;\n' >"$SCRATCH/ignoring-sigchld"
  chmod +x "$SCRATCH/ignoring-sigchld"
  FAKE_SETUP_EXIT=3 LAUNCHER=$SCRATCH/ignoring-sigchld run_update
  expect_status 0
  expect_record Codes 1.0 3
fi
expect_log

begin setup-missing
description 'No installer\n2\n'
rm "$CASEDIR/setup.exe"
run_update
expect_status 0
expect_output ""
expect_record "No installer" 2 2
expect_log

begin version-id-missing
run_update
expect_status 1
expect_output "doVuvidu: Cannot Read Version.id file"
[ -e "$LOGDIR" ] && fail "the log folder was made"
expect_installer_ran

begin version-id-is-a-folder
mkdir "$CASEDIR/version.id"
run_update
expect_status 1
expect_output "doVuvidu: Cannot Read Version.id file"
[ -e "$LOGDIR" ] && fail "the log folder was made"

begin log-unopenable
description 'Blocked\n1\n'
mkdir -p "$LOG"  # a folder where the log file should be
run_update
expect_status 1
expect_output "Log File Creation Failed!"
[ -z "$(ls -A "$LOG")" ] || fail "something was written into the folder"
rm -rf "$LOGDIR"

# ---- Reading the description ---------------------------------------------

T127=$(printf 'T%.0s' $(seq 127))
V127=$(printf 'V%.0s' $(seq 127))
begin description-edge-cases
# bytes of version.id | expected title | expected version
while IFS='|' read -r bytes title version; do
  description "$bytes"
  run_update
  expect_status 0
  expect_record "$title" "$version" 0
done <<EOF
||
only a title\r\n|only a title|
\r\n9.9\r\n||9.9
a\rb\r\nc\r\n|a\rb|c
ab\0cd\r\nef\0gh\r\n|ab|ef
a\x1a\r\nb\r\n|a|
${T127}\r\n${V127}\r\n|${T127}|${V127}
${T127}xxxxxxxx\r\n${V127}yyyy\r\nzzz\r\n|${T127}|${V127}
EOF
expect_log

begin log-ends-in-ctrl-z
description 'After Ctrl-Z\n3\n'
mkdir -p "$LOGDIR"
printf '[Old]\r\nUpdate to 1 at 01:02:03 - 04-05-2026 returns= 0 \r\n\r\n' >"$EXPECTED"
{ cat "$EXPECTED"; printf '\x1a'; } >"$LOG"
run_update
expect_status 0
expect_record "After Ctrl-Z" 3 0
expect_log
# A log that is one Ctrl-Z and nothing else: the record is the whole log.
printf '\x1a' >"$LOG"
: >"$EXPECTED"
run_update
expect_status 0
expect_record "After Ctrl-Z" 3 0
expect_log

if [ "$MODE" = native ]; then
  begin long-system-drive
  description 'Deep\n4\n'
  deep=$SCRATCH/$(printf 'd%.0s' $(seq 200))/$(printf 'e%.0s' $(seq 200))
  mkdir -p "$deep"
  (cd "$CASEDIR" && SystemDrive=$deep with_pinned_clock "$PROGRAM") >/dev/null
  printf '[Deep]\r\nUpdate to 4 at 00:00:05 - 03-04-2026 returns= 0 \r\n\r\n' >"$EXPECTED"
  cmp -s "$EXPECTED" "$deep/DORUZ/QZ.log" || fail "log under a long, mixed-case SystemDrive"
fi

# ---- The event in the system's log (Windows) -------------------------------

if [ "$MODE" = wine ]; then
  # Wine's event log keeps nothing, but traces each ReportEvent: its type and
  # event ID, then each insertion string.
  # expect_event TYPE ID STRING...: the one event this run reported.
  expect_event() {
    local type=$1 id=$2
    shift 2
    local calls
    calls=$(grep -c 'fixme:advapi:ReportEventA' "$CASEDIR/stderr")
    [ "$calls" = 1 ] || { fail "$calls events reported"; return; }
    grep -q "fixme:advapi:ReportEventA (.*,$type,0x0000,$id,0*,0x0005," "$CASEDIR/stderr" ||
      fail "event: $(grep 'fixme:advapi:ReportEventA' "$CASEDIR/stderr")"
    local expected actual
    expected=$(printf 'L"%s"\n' "$@")
    actual=$(sed -n 's/^.*:eventlog:ReportEventW //p' "$CASEDIR/stderr" | tr -d '\r')
    [ "$actual" = "$expected" ] || fail "insertion strings: $actual"
  }
  record_time() {
    grep -a -o ' at [0-9:]* - [0-9-]* returns=' "$LOG" | tail -n 1 | sed 's/^ at //; s/ returns=$//'
  }
  EVENT_TRACE=-all,+eventlog,fixme+advapi

  begin system-log-events
  description 'Fleet update\r\n4.1\r\n'
  # Information whatever the installer returned: 3010 asks for a restart.
  FAKE_SETUP_EXIT=3010 WINEDEBUG=$EVENT_TRACE run_update
  expect_status 0
  expect_record 'Fleet update' 4.1 3010
  expect_log
  expect_event 0x0004 0x000003e8 'Fleet update' 4.1 3010 "$(record_time)" 'C:\\DORUZ\\QZ.log'
  # Not recorded: everything the record would have held, as an error.
  mv "$LOG" "$CASEDIR/moved.log"
  mkdir "$LOG"
  FAKE_SETUP_EXIT=5 WINEDEBUG=$EVENT_TRACE run_update
  expect_status 1
  expect_output "Log File Creation Failed!"
  grep -q "ReportEventW L\"[0-9][0-9]:[0-9][0-9]:[0-9][0-9] - [0-9-]*\"" "$CASEDIR/stderr" ||
    fail "no time text in the event"
  when=$(sed -n 's/^.*:eventlog:ReportEventW L"\([0-9][0-9]:.*\)"\r*$/\1/p' "$CASEDIR/stderr")
  expect_event 0x0001 0x000003e9 'Fleet update' 4.1 5 "$when" 'C:\\DORUZ\\QZ.log'
  rmdir "$LOG"
  # No description: title and version empty.
  rm "$CASEDIR/version.id"
  FAKE_SETUP_EXIT=4294967295 WINEDEBUG=$EVENT_TRACE run_update
  expect_status 1
  expect_output "doVuvidu: Cannot Read Version.id file"
  when=$(sed -n 's/^.*:eventlog:ReportEventW L"\([0-9][0-9]:.*\)"\r*$/\1/p' "$CASEDIR/stderr")
  expect_event 0x0001 0x000003ea '' '' -1 "$when" 'C:\\DORUZ\\QZ.log'
fi

# ---- Installers that misbehave -------------------------------------------

begin installer-misbehaves
description 'Odd installer\n5\n'
rm "$CASEDIR/setup.exe"
mkdir "$CASEDIR/setup.exe"
run_update
expect_status 0
# A folder: access denied natively; wine's search passes over folders.
if [ "$MODE" = native ]; then folder_status=5; else folder_status=2; fi
expect_record "Odd installer" 5 "$folder_status"
rmdir "$CASEDIR/setup.exe"
printf 'not a program\n' >"$CASEDIR/setup.exe"
chmod +x "$CASEDIR/setup.exe"
run_update
expect_status 0
expect_record "Odd installer" 5 193  # not an executable format
cp "$HELPER" "$CASEDIR/setup.exe"
FAKE_SETUP_MODE=close-stdout FAKE_SETUP_EXIT=3 run_update
expect_status 0
expect_record "Odd installer" 5 3
if [ "$MODE" = native ]; then
  chmod -x "$CASEDIR/setup.exe"
  run_update
  expect_status 0
  expect_record "Odd installer" 5 5  # no execute bit: access denied
  chmod +x "$CASEDIR/setup.exe"
  FAKE_SETUP_MODE=signal run_update
  expect_status 0
  expect_record "Odd installer" 5 137  # 128 + SIGKILL
  FAKE_SETUP_MODE=orphan FAKE_SETUP_EXIT=4 run_update
  expect_status 0
  expect_record "Odd installer" 5 4
  # The record did not wait for the installer's own child.
  [ -e "$CASEDIR/orphan-done" ] && fail "waited for the installer's child"
  # Start failures that happen inside the spawn, as Windows error codes: a
  # script whose interpreter is missing (file not found), a program open for
  # writing (sharing violation), and an error Windows has no word for.
  # (The orphan may still be running the old setup.exe: replace, not rewrite.)
  rm -f "$CASEDIR/setup.exe"
  printf '#!/nonexistent/interpreter\n' >"$CASEDIR/setup.exe"
  chmod +x "$CASEDIR/setup.exe"
  run_update
  expect_status 0
  expect_record "Odd installer" 5 2
  rm -f "$CASEDIR/setup.exe"
  cp "$HELPER" "$CASEDIR/setup.exe"
  exec 9>>"$CASEDIR/setup.exe"
  run_update
  exec 9>&-
  expect_status 0
  expect_record "Odd installer" 5 32
  LAUNCHER="strace -f --quiet=attach,exit,path-resolution -o /dev/null -P ./setup.exe -e trace=execve -e inject=execve:error=EXDEV" \
    run_update
  expect_status 0
  expect_record "Odd installer" 5 31
fi
expect_log

# ---- Where setup.exe is found ----------------------------------------------

# The program's own folder, then the current folder, then the system's own
# folders (Windows), then PATH. The report's self= line names the one that
# ran.
begin search-order
description 'Found\n1\n'
mkdir -p "$CASEDIR/own" "$CASEDIR/onpath"
cp "$PROGRAM" "$CASEDIR/own/"
cp "$HELPER" "$CASEDIR/own/setup.exe"
cp "$HELPER" "$CASEDIR/onpath/setup.exe"
saved_program=$PROGRAM
PROGRAM=$CASEDIR/own/$(basename "$PROGRAM")
if [ "$MODE" = native ]; then
  onpath() { PATH=$CASEDIR/onpath:$PATH "$@"; }
  windows_folder=""
else
  WINEPATH_ONPATH=$("$WINE" winepath -w "$CASEDIR/onpath" 2>/dev/null | tr -d '\r')
  onpath() { WINEPATH=$WINEPATH_ONPATH "$@"; }
  windows_folder=$WINEPREFIX/drive_c/windows
fi
ran() {  # which folder the installer that ran came from
  local self
  self=$(sed -n 's/^self=//p' "$CASEDIR/setup-report.txt" | tr '\\' /)
  rm -f "$CASEDIR/setup-report.txt"
  case "$self" in
    */own/setup.exe) echo own ;;
    */onpath/setup.exe) echo path ;;
    */search-order/setup.exe) echo current ;;
    */windows/setup.exe) echo windows ;;
    *) echo "unknown: $self" ;;
  esac
}
onpath run_update
[ "$(ran)" = own ] || fail "with setup.exe everywhere, not the program's own folder's ran"
rm "$CASEDIR/own/setup.exe"
onpath run_update
[ "$(ran)" = current ] || fail "without one beside the program, not the current folder's ran"
rm "$CASEDIR/setup.exe"
if [ -n "$windows_folder" ]; then
  cp "$HELPER" "$windows_folder/setup.exe"
  onpath run_update
  [ "$(ran)" = windows ] || fail "the Windows folder's did not win over PATH's"
  rm -f "$windows_folder/setup.exe"
fi
onpath run_update
[ "$(ran)" = path ] || fail "the one on PATH was not found"
for i in 1 2 3 4; do expect_record Found 1 0; done
[ -n "$windows_folder" ] || { : >"$EXPECTED"; for i in 1 2 3; do expect_record Found 1 0; done; }
expect_log
PROGRAM=$saved_program

# ---- Ctrl-C while the installer runs belongs to the installer -------------

# interrupt_update: runs the program as a terminal runs a foreground job, in
# a process group of its own with Ctrl-C's default action, and once the
# installer is ready sends SIGINT to the whole group, as Ctrl-C does.
interrupt_update() {
  local signal=${1:-INT}
  local group='$SIG{INT} = $SIG{QUIT} = "DEFAULT"; setpgrp(0, 0); exec @ARGV'
  rm -f "$CASEDIR/interruptible"
  if [ "$MODE" = native ]; then
    (cd "$CASEDIR" && SYSTEMDRIVE=$DRIVE with_pinned_clock exec perl -e "$group" "$PROGRAM") \
      >"$CASEDIR/stdout" 2>"$CASEDIR/stderr" </dev/null &
  else
    (cd "$CASEDIR" && exec perl -e "$group" "$WINE" "$PROGRAM") \
      >"$CASEDIR/stdout" 2>"$CASEDIR/stderr" </dev/null &
  fi
  local pid=$! i
  for i in $(seq 300); do
    [ -e "$CASEDIR/interruptible" ] && break
    sleep 0.05
  done
  [ -e "$CASEDIR/interruptible" ] || fail "the installer never got ready"
  kill -"$signal" -- "-$pid"
  wait "$pid"
  STATUS=$?
  OUT=$(tr -d '\r' <"$CASEDIR/stdout")
}

begin interrupted-installer
description 'Cancelled\r\n3.1\r\n'
# An installer that catches Ctrl-C and ends with a code of its own.
FAKE_SETUP_MODE=catch-interrupt FAKE_SETUP_EXIT=102 interrupt_update
expect_status 0
expect_output ""
expect_record Cancelled 3.1 102
# One that Ctrl-C ends: 128 + SIGINT natively. Under wine the default handler
# ends the installer with 0 (Windows itself would give 0xC000013A); the record
# must be there all the same.
FAKE_SETUP_MODE=await-interrupt interrupt_update
expect_status 0
expect_output ""
if [ "$MODE" = native ]; then
  expect_record Cancelled 3.1 130
else
  last_status=$(grep -a -o -E 'returns= -?[0-9]+' "$LOG" | tail -n 1 | cut -d' ' -f2)
  case "$last_status" in
    0|-1073741510) expect_record Cancelled 3.1 "$last_status" ;;
    *) fail "the installer that Ctrl-C ended gave status '$last_status'" ;;
  esac
fi
if [ "$MODE" = native ]; then
  # The quit key too is the installer's.
  FAKE_SETUP_MODE=catch-interrupt FAKE_SETUP_EXIT=103 interrupt_update QUIT
  expect_status 0
  expect_output ""
  expect_record Cancelled 3.1 103
fi
expect_log

if [ "$MODE" = native ]; then
  # Whatever whoever started us had ignored stays ignored for the installer;
  # what was at its default is at its default there.
  begin inherited-signal-actions
  description 'Signals\n1\n'
  for ignored in INT QUIT; do
    printf '#!/usr/bin/perl\n$SIG{INT} = $SIG{QUIT} = "DEFAULT";\n$SIG{%s} = "IGNORE";\nexec @ARGV or die;\n' \
      $ignored >"$SCRATCH/ignoring-$ignored"
    chmod +x "$SCRATCH/ignoring-$ignored"
    LAUNCHER=$SCRATCH/ignoring-$ignored run_update
    expect_status 0
    if [ $ignored = INT ]; then want='sigint=ignored sigquit=default'; else want='sigint=default sigquit=ignored'; fi
    got=$(grep -E '^sig(int|quit)=' "$CASEDIR/setup-report.txt" | tr '\n' ' ')
    [ "$got" = "$want " ] || fail "with SIG$ignored ignored the installer had: $got"
  done
fi

# ---- Hostile log paths -----------------------------------------------------

# Something other than a folder at the log folder's name is refused, and
# nothing is made or written anywhere.
begin log-folder-is-a-file
description 'Hostile\n6\n'
mkdir -p "$(dirname "$LOGDIR")"
printf 'precious\n' >"$LOGDIR"
run_update
expect_status 1
expect_output "Log File Creation Failed!"
[ "$(cat "$LOGDIR")" = precious ] || fail "the file at the folder's name changed"
rm -f "$LOGDIR"

# Links (natively: wine can make neither links nor junctions).
if [ "$MODE" = native ]; then
  begin log-folder-is-a-link
  description 'Hostile\n6\n'
  mkdir "$CASEDIR/outside"
  ln -s "$CASEDIR/outside" "$LOGDIR"
  run_update
  expect_status 1
  expect_output "Log File Creation Failed!"
  [ -z "$(ls -A "$CASEDIR/outside")" ] || fail "written through the link: $(ls -A "$CASEDIR/outside")"

  # The folder's name keeps being traded for a link to an outside folder
  # while runs go on: each run records in the real log or refuses, and
  # nothing ever lands outside.
  begin log-folder-swapped-for-a-link
  description 'Raced\r\n7\r\n'
  mkdir -p "$LOGDIR" "$CASEDIR/outside"
  ln -s "$CASEDIR/outside" "$LOGDIR.swap"
  "$HELPERS/swap_names" "$LOGDIR" "$LOGDIR.swap" &
  swapper=$!
  recorded=0 refused=0
  for i in $(seq 300); do
    (cd "$CASEDIR" && SYSTEMDRIVE=$DRIVE exec "$PROGRAM") >"$CASEDIR/stdout" 2>&1 </dev/null
    status=$?
    out=$(cat "$CASEDIR/stdout")
    if [ "$status" = 0 ] && [ -z "$out" ]; then
      recorded=$((recorded + 1))
    elif [ "$status" = 1 ] && [ "$out" = "Log File Creation Failed!" ]; then
      refused=$((refused + 1))
    else
      fail "run $i: exit $status, output '$out'"
    fi
  done
  kill "$swapper"
  wait "$swapper" 2>/dev/null
  echo "folder swapped for a link: $recorded runs recorded, $refused refused"
  [ -z "$(ls -A "$CASEDIR/outside")" ] || fail "written through the link: $(ls -A "$CASEDIR/outside")"
  real=$LOGDIR
  [ -L "$real" ] && real=$LOGDIR.swap
  whole=$(grep -a -c -x $'Update to 7 at [0-9:]* - [0-9-]* returns= 0 \r' "$real/QZ.log" 2>/dev/null)
  size=$(stat -c %s "$real/QZ.log" 2>/dev/null || echo 0)
  # Each record of this case is 61 bytes long.
  [ "${whole:-0}" = "$recorded" ] && [ "$size" = $((recorded * 61)) ] ||
    fail "the real log holds ${whole:-0} records in $size bytes for $recorded recorded runs"
  rm -rf "$LOGDIR" "$LOGDIR.swap"

  # Named pipes at the folder's name and at the log's: refused at once, not
  # waited on and not written into.
  for at in folder log; do
    begin "named-pipe-at-the-$at"
    description 'Piped\n6\n'
    if [ $at = folder ]; then
      mkfifo "$LOGDIR"
    else
      mkdir -p "$LOGDIR"
      mkfifo "$LOG"
    fi
    LAUNCHER="timeout 10" run_update
    expect_status 1
    expect_output "Log File Creation Failed!"
    rm -rf "$LOGDIR"
  done

  # A new log's permission bits are 0666 less the umask, as any new file's.
  begin new-log-permissions
  description 'Modes\n1\n'
  for mask in 000 022 027; do
    rm -rf "$LOGDIR"
    (umask $mask && run_update)
    mode=$(stat -c %a "$LOG")
    [ "$mode" = "$(printf '%o' $((0666 & ~8#$mask)))" ] || fail "umask $mask made a log of mode $mode"
  done

  for kind in symbolic hard; do
    begin "log-is-a-$kind-link"
    description 'Hostile\n6\n'
    outside=$CASEDIR/outside.txt
    printf 'precious\n' >"$outside"
    mkdir -p "$LOGDIR"
    if [ $kind = symbolic ]; then ln -s "$outside" "$LOG"; else ln "$outside" "$LOG"; fi
    run_update
    expect_status 1
    expect_output "Log File Creation Failed!"
    [ "$(cat "$outside")" = precious ] || fail "the outside file changed"
  done
fi

# ---- Concurrent runs -----------------------------------------------------

RUNS=30
[ "$MODE" = wine ] && RUNS=8
begin concurrent-runs
pids=""
for i in $(seq "$RUNS"); do
  mkdir -p "$CASEDIR/$i"
  cp "$HELPER" "$CASEDIR/$i/setup.exe"
  printf 'run %s\r\n%s.0\r\n' "$i" "$i" >"$CASEDIR/$i/version.id"
  if [ "$MODE" = native ]; then
    (cd "$CASEDIR/$i" && SYSTEMDRIVE=$DRIVE FAKE_SETUP_SLEEP=300 exec "$PROGRAM") \
      >"$CASEDIR/$i/stdout" &
  else
    # A run that wine never started is started again.
    (cd "$CASEDIR/$i" && for attempt in 1 2 3; do
      FAKE_SETUP_SLEEP=300 "$WINE" "$PROGRAM" >stdout 2>stderr
      status=$?
      wine_never_started "$status" stdout || exit "$status"
    done; exit "$status") &
  fi
  pids="$pids $!"
done
for pid in $pids; do
  wait "$pid" || fail "a concurrent run exited $?"
done
# Under wine, an installer that wine failed to start is recorded as 1359.
status_pattern=0
[ "$MODE" = wine ] && status_pattern='(?:0|1359)'
pattern='^\[run ([0-9]+)\]\r\nUpdate to \1\.0 at [0-9]{2}:[0-9]{2}:[0-9]{2} - [0-9]{2}-[0-9]{2}-[0-9]{4} returns= '$status_pattern' \r\n\r\n'
kept=$(perl -0777 -ne '
  my %seen; my $bad = 0;
  while (length $_) {
    if (s/'"$pattern"'//) { $seen{$1}++ } else { $bad = 1; last }
  }
  my $n = keys %seen; my $dup = grep { $_ > 1 } values %seen;
  print $bad || $dup ? "broken" : $n;' "$LOG")
echo "concurrent runs: $kept of $RUNS records kept whole"
[ "$kept" = "$RUNS" ] || fail "$kept of $RUNS records kept whole"

# ---- The log's lock: waited for, but not for ever ------------------------

LOCK_WAIT_MS=5000
OLD_RECORD='[Old]\r\nUpdate to 1 at 01:02:03 - 04-05-2026 returns= 0 \r\n\r\n'

# start_update / finish_update: run_update in the background, then wait for
# it; finish_update sets STATUS and OUT.
start_update() {
  { run_update "$@"; exit "$STATUS"; } &
  UPDATE=$!
}
finish_update() {
  wait "$UPDATE"
  STATUS=$?
  OUT=$(tr -d '\r' <"$CASEDIR/stdout")
}

# Waits until the installer of the run in the background has ended, and a
# moment more, by which the run is inside the log.
await_installer_end() {
  local i
  for i in $(seq 300); do
    grep -q '^local=' "$CASEDIR/setup-report.txt" 2>/dev/null && break
    sleep 0.05
  done
  sleep 0.5
}

# hold_lock: another program takes a shared lock on the log's lock, opening
# the log for reading only; natively as a user with no other right to it
# (nobody), where we can become one. release_lock lets go.
hold_lock() {
  rm -f "$CASEDIR/held" "$CASEDIR/release"
  if [ "$MODE" = native ]; then
    local as=()
    if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
      chmod o+x "$SCRATCH" "$DRIVE" "$LOGDIR"
      chmod o+r "$LOG"
      as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    fi
    "${as[@]}" perl -e 'use Fcntl ":flock"; open(F, "<", $ARGV[0]) or die "$!";
      flock(F, LOCK_SH) or die "$!"; $| = 1; print "held\n"; sleep 60' "$LOG" >"$CASEDIR/held" &
  else
    (cd "$CASEDIR" && exec "$WINE" "$HELPERS/hold_file.exe" --lock 'C:\DORUZ\QZ.log' 60000) \
      >/dev/null 2>&1 &
  fi
  HOLDER=$!
  local i
  for i in $(seq 300); do
    [ -s "$CASEDIR/held" ] || [ -e "$CASEDIR/held" -a "$MODE" = wine ] && return
    sleep 0.05
  done
  fail "the holder never took the lock"
}
release_lock() {
  if [ "$MODE" = native ]; then kill "$HOLDER"; else touch "$CASEDIR/release"; fi
  wait "$HOLDER" 2>/dev/null
}

# file_op VERB PATH...: the Windows helper's operation; prints its result.
file_op() { "$WINE" "$HELPERS/file_op.exe" "$@" 2>/dev/null; echo $?; }

begin lock-held-past-the-bound
description 'Locked out\n9\n'
rm -rf "$LOGDIR.old"
mkdir -p "$LOGDIR"
printf "$OLD_RECORD" >"$LOG"
cp "$LOG" "$EXPECTED"
hold_lock
started=$(date +%s%N)
start_update
if [ "$MODE" = wine ]; then
  # While the run is inside the log its folder can be neither renamed nor
  # deleted: both need delete access, which the held folder does not share.
  # Until the run holds the folder, opening it for deleting still works (and
  # changes nothing); from then on, until the run ends, it is a sharing
  # violation (32).
  await_installer_end
  for i in $(seq 40); do
    held=$(file_op open-delete 'C:\DORUZ')
    [ "$held" = 32 ] && break
    sleep 0.1
  done
  [ "$held" = 32 ] || fail "the held folder could be opened for deleting"
  [ "$(file_op move 'C:\DORUZ' 'C:\DORUZ.old')" != 0 ] && [ -d "$LOGDIR" ] ||
    fail "the held folder was renamed"
fi
finish_update
waited=$((($(date +%s%N) - started) / 1000000))
release_lock
expect_status 1
expect_output "Log File Write Failed!"
expect_log
echo "lock held past the bound: gave up after $waited ms"
[ "$waited" -ge "$LOCK_WAIT_MS" ] && [ "$waited" -le $((LOCK_WAIT_MS + 15000)) ] ||
  fail "gave up after $waited ms, expected about $LOCK_WAIT_MS"
if [ "$MODE" = wine ]; then
  # The wine server may take a moment to see the holder's handles closed.
  moved=
  for i in 1 2 3 4 5; do
    [ "$(file_op move 'C:\DORUZ' 'C:\DORUZ.old')" = 0 ] && moved=1 && break
    sleep 0.5
  done
  [ -n "$moved" ] && [ "$(file_op move 'C:\DORUZ.old' 'C:\DORUZ')" = 0 ] ||
    fail "the folder could not be renamed once the run had ended"
fi

# A holder that lets go within the bound: the run goes on at once.
begin lock-holder-lets-go
description 'Waited\n9\n'
mkdir -p "$LOGDIR"
printf "$OLD_RECORD" >"$LOG"
cp "$LOG" "$EXPECTED"
hold_lock
start_update
await_installer_end
cmp -s "$LOG" "$EXPECTED" || fail "appended while another held the lock"
release_lock
finish_update
expect_status 0
expect_output ""
expect_record Waited 9 0
expect_log

# The log deleted while the run waits for the lock: the record goes to the
# log that then stands at the name, never only into the deleted one.
begin log-deleted-meanwhile
description 'Deleted\n9\n'
mkdir -p "$LOGDIR"
printf "$OLD_RECORD" >"$LOG"
hold_lock
start_update
await_installer_end
if [ "$MODE" = native ]; then
  rm "$LOG"
else
  [ "$(file_op delete 'C:\DORUZ\QZ.log')" = 0 ] || fail "the log could not be deleted"
fi
release_lock
finish_update
if [ "$MODE" = wine ] && [ "$STATUS" = 0 ] && [ ! -e "$LOG" ]; then
  # Wine 8 keeps a deleted file's name until its last handle closes, as
  # Windows before 10 1903 does, but reports no pending delete on the handle
  # (FileStandardInformation.DeletePending is always false there), so the
  # run cannot tell. Windows reports it; natively this case holds in full.
  echo "note [$CASE]: wine does not report the pending delete; the record went with the log"
else
  expect_status 0
  expect_output ""
  expect_record Deleted 9 0
  expect_log
fi

if [ "$MODE" = native ]; then
  # Ctrl-C once the installer has ended ends the program as usual: here
  # while it waits for the log's lock, the log untouched.
  begin interrupt-after-the-installer
  description 'Stopped\n9\n'
  mkdir -p "$LOGDIR"
  printf "$OLD_RECORD" >"$LOG"
  cp "$LOG" "$EXPECTED"
  hold_lock
  (cd "$CASEDIR" && SYSTEMDRIVE=$DRIVE with_pinned_clock exec perl -e \
    '$SIG{INT} = "DEFAULT"; setpgrp(0, 0); exec @ARGV' "$PROGRAM") >"$CASEDIR/stdout" 2>&1 </dev/null &
  pid=$!
  await_installer_end
  kill -INT -- "-$pid"
  wait "$pid"
  STATUS=$?
  release_lock
  [ "$STATUS" = 130 ] || fail "exit status $STATUS after Ctrl-C, expected death by SIGINT (130)"
  expect_log

  # A write that the file system makes short is followed by the rest.
  begin short-write
  description 'Halved\n2\n'
  mkdir -p "$LOGDIR"
  printf "$OLD_RECORD" >"$LOG"
  cp "$LOG" "$EXPECTED"
  LAUNCHER="env LD_PRELOAD=$FAKETIME_LIB:$HELPERS/libshort_write.so" run_update
  expect_status 0
  expect_record Halved 2 0
  expect_log
fi

# ---- A log or description held open without sharing (Windows) -----------

if [ "$MODE" = wine ]; then
  # hold FILE MS: another program holds FILE (a Windows path) with no sharing
  # for MS milliseconds, or until the case folder gets a file "release".
  hold() {
    rm -f "$CASEDIR/held" "$CASEDIR/release"
    (cd "$CASEDIR" && exec "$WINE" "$HELPERS/hold_file.exe" "$1" "$2") >/dev/null 2>&1 &
    HOLDER=$!
    local i
    for i in $(seq 300); do
      [ -e "$CASEDIR/held" ] && return
      sleep 0.05
    done
    fail "the holder never held $1"
  }

  begin held-log
  description 'Held\r\n8\r\n'
  mkdir -p "$LOGDIR"
  printf '[Old]\r\nUpdate to 1 at 01:02:03 - 04-05-2026 returns= 0 \r\n\r\n' >"$LOG"
  cp "$LOG" "$EXPECTED"
  # Let go after a second: the run waits and the record lands after the rest.
  for file in 'C:\DORUZ\QZ.log' version.id; do
    hold "$file" 1000
    run_update
    wait "$HOLDER"
    expect_status 0
    expect_output ""
    expect_record Held 8 0
  done
  expect_log
  # Held past the bound: refused after about three seconds, the log as it was.
  cp "$LOG" "$EXPECTED"
  hold 'C:\DORUZ\QZ.log' 60000
  started=$(date +%s%N)
  run_update
  waited=$((($(date +%s%N) - started) / 1000000))
  touch "$CASEDIR/release"
  wait "$HOLDER"
  expect_status 1
  expect_output "Log File Creation Failed!"
  expect_log
  echo "held log: refused after $waited ms"
  [ "$waited" -ge 2500 ] && [ "$waited" -le 20000 ] ||
    fail "refused after $waited ms, expected about 3000"
fi

# ---- A full disk (natively, on a small tmpfs of our own) -----------------

if [ "$MODE" = native ]; then
  begin disk-full
  description 'No room\n7\n'
  mnt=$CASEDIR/tmpfs
  mkdir "$mnt"
  if mount -t tmpfs -o size=64k tmpfs "$mnt" 2>/dev/null; then
    MOUNTED=$mnt
    mkdir "$mnt/DORUZ"
    # Earlier records that end 20 bytes short of a page: the new record's
    # start fits, its rest finds the disk full.
    { while :; do printf '[Old]\r\nUpdate to 1 at 01:02:03 - 04-05-2026 returns= 0 \r\n\r\n'; done; } |
      head -c 4076 >"$mnt/DORUZ/QZ.log"
    dd if=/dev/zero of="$mnt/filler" bs=4096 2>/dev/null
    cp "$mnt/DORUZ/QZ.log" "$EXPECTED"
    (cd "$CASEDIR" && SYSTEMDRIVE=$mnt exec "$PROGRAM") >"$CASEDIR/stdout"
    STATUS=$?
    OUT=$(cat "$CASEDIR/stdout")
    expect_status 1
    expect_output "Log File Write Failed!"
    cmp -s "$EXPECTED" "$mnt/DORUZ/QZ.log" || fail "the log changed on a full disk"
    umount "$mnt" && MOUNTED=""
  else
    echo "SKIP disk-full: cannot mount a tmpfs here (needs root)"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed ($MODE)"
  exit 1
fi
echo "all end-to-end cases passed ($MODE)"
