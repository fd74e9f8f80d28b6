#!/bin/bash
# Each run publishes one event to the system's own log: the journal through
# its native socket, or syslog through /dev/log where there is no journal.
# The runs happen in a private mount namespace whose /run and /dev are our
# own, with receivers of ours at the sockets' names, so that the machine's
# own log services are neither needed nor touched.
#
#   system_log.sh PROGRAM HELPER
set -u
PROGRAM=$(realpath "$1")
HELPER=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${DOVUVIDU_IN_NAMESPACE:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: a private mount namespace needs root"
    exit 0
  fi
  exec env DOVUVIDU_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-syslog.XXXXXX")
trap 'rm -rf --one-file-system "$SCRATCH"' EXIT
# Our own /run, and our own /dev with fresh nodes of the few devices the runs
# use (nothing of the machine's /dev is mounted anywhere else).
mount -t tmpfs tmpfs /run
mount -t tmpfs -o mode=755 tmpfs /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/urandom c 1 9
ln -s /proc/self/fd /dev/fd
JOURNAL=/run/systemd/journal/socket

failures=0
CASE=""
fail() {
  echo "FAIL [$CASE]: $*"
  failures=$((failures + 1))
}

CASEDIR=$SCRATCH/case
DRIVE=$SCRATCH/drive
LOG=$DRIVE/DORUZ/QZ.log
mkdir -p "$CASEDIR" "$DRIVE"
cp "$HELPER" "$CASEDIR/setup.exe"

# receive SOCKET: a receiver at SOCKET that keeps the first datagram in
# $SCRATCH/datagram (ready once $SCRATCH/listening exists).
receive() {
  rm -f "$1" "$SCRATCH/datagram" "$SCRATCH/listening"
  mkdir -p "$(dirname "$1")"
  perl "$HERE/receiver.pl" receive "$1" "$SCRATCH/datagram" "$SCRATCH/listening" &
  RECEIVER=$!
  local i
  for i in $(seq 100); do [ -e "$SCRATCH/listening" ] && return; sleep 0.05; done
  fail "the receiver never listened at $1"
}

# run CASE: a run in the case folder; sets STATUS and OUT.
run() {
  CASE=$1
  (cd "$CASEDIR" && SYSTEMDRIVE=$DRIVE timeout 20 "$PROGRAM") >"$SCRATCH/stdout" 2>"$SCRATCH/stderr"
  STATUS=$?
  OUT=$(cat "$SCRATCH/stdout")
  [ -s "$SCRATCH/stderr" ] && fail "stderr: $(head -c 300 "$SCRATCH/stderr")"
}

# The fields of the journal entry that the receiver got, one NAME=VALUE a
# line, each value's bytes shown as perl's \x{..} escapes where not plain.
journal_fields() {
  wait "$RECEIVER"
  perl "$HERE/receiver.pl" fields "$SCRATCH/datagram"
}

expect() {
  [ "$STATUS" = "$1" ] && [ "$OUT" = "$2" ] || fail "exit $STATUS with '$OUT', expected $1 with '$2'"
}

# The record's time text, "HH:MM:SS - MM-DD-YYYY", of the log's last record.
record_time() {
  grep -a -o ' at [0-9:]* - [0-9-]* returns=' "$LOG" | tail -n 1 | sed 's/^ at //; s/ returns=$//'
}

# ---- The journal -------------------------------------------------------------

# title bytes | version bytes | how the fields show them
while IFS='|' read -r title version shown_title shown_version; do
  rm -rf "$DRIVE/DORUZ"
  printf "$title\r\n$version\r\n" >"$CASEDIR/version.id"
  receive "$JOURNAL"
  # A non-zero status is information all the same; 3010 arrives as 194, an
  # exit code holding 8 bits.
  FAKE_SETUP_EXIT=3010 run "journal, recorded: $shown_title"
  expect 0 ""
  when=$(record_time)
  cat >"$SCRATCH/expected" <<FIELDS
MESSAGE=Update [$shown_title] to $shown_version recorded in $LOG: the installer returned 194 at $when.
PRIORITY=6
SYSLOG_IDENTIFIER=doVuvidu
MESSAGE_ID=4c5d7652843849b2946b5710746e7416
DOVUVIDU_TITLE=$shown_title
DOVUVIDU_VERSION=$shown_version
DOVUVIDU_STATUS=194
DOVUVIDU_TIME=$when
DOVUVIDU_LOG=$LOG
FIELDS
  journal_fields >"$SCRATCH/actual"
  diff "$SCRATCH/expected" "$SCRATCH/actual" || fail "journal fields differ"
  # A value that is not plain ASCII goes in the binary form, with its length.
  for field in DOVUVIDU_TITLE DOVUVIDU_VERSION; do
    value=$(sed -n "s/^$field=//p" "$SCRATCH/actual")
    if [[ "$value" == *'\x{'* ]] && ! grep -a -q "^$field\$" "$SCRATCH/datagram"; then
      fail "$field went in the plain form"
    fi
  done
done <<'EOF_CASES'
Sample update|7.2|Sample update|7.2
Mise \xc3\xa0 jour|\xe2\x82\xac 1|Mise \x{c3}\x{a0} jour|\x{e2}\x{82}\x{ac} 1
a\rb\x01c\xffd\\e|v\x7f|a\x{0d}b\x{01}c\x{ff}d\e|v\x{7f}
EOF_CASES

# Not recorded: the log folder's name is taken by a file.
printf 'Held back\r\n8\r\n' >"$CASEDIR/version.id"
rm -rf "$DRIVE/DORUZ"
printf 'precious\n' >"$DRIVE/DORUZ"
receive "$JOURNAL"
FAKE_SETUP_EXIT=251 run "journal, not recorded"
expect 1 "Log File Creation Failed!"
journal_fields >"$SCRATCH/actual"
grep -qx 'PRIORITY=3' "$SCRATCH/actual" &&
  grep -qx 'MESSAGE_ID=e67ab5de23d949d4974a4296caaede28' "$SCRATCH/actual" &&
  grep -qx 'DOVUVIDU_TITLE=Held back' "$SCRATCH/actual" &&
  grep -qx 'DOVUVIDU_VERSION=8' "$SCRATCH/actual" &&
  grep -qx 'DOVUVIDU_STATUS=251' "$SCRATCH/actual" &&
  grep -qx "MESSAGE=Update \\[Held back\\] to 8 NOT recorded in $LOG, which could not be opened or written: the installer returned 251 at .*\\." "$SCRATCH/actual" ||
  { fail "not-recorded fields"; cat "$SCRATCH/actual"; }
rm -f "$DRIVE/DORUZ"

# No description.
rm -f "$CASEDIR/version.id"
receive "$JOURNAL"
FAKE_SETUP_EXIT=7 run "journal, no description"
expect 1 "doVuvidu: Cannot Read Version.id file"
journal_fields >"$SCRATCH/actual"
grep -qx 'PRIORITY=3' "$SCRATCH/actual" &&
  grep -qx 'MESSAGE_ID=df956c95629b4867852f4d151a68a3b1' "$SCRATCH/actual" &&
  grep -qx 'DOVUVIDU_TITLE=' "$SCRATCH/actual" &&
  grep -qx 'DOVUVIDU_VERSION=' "$SCRATCH/actual" &&
  grep -qx 'DOVUVIDU_STATUS=7' "$SCRATCH/actual" &&
  grep -qx "MESSAGE=Update NOT recorded: version.id could not be read. The installer returned 7 at [0-9:]* - [0-9-]*; log $LOG\\." "$SCRATCH/actual" ||
  { fail "no-description fields"; cat "$SCRATCH/actual"; }

# ---- syslog, where there is no journal ----------------------------------------

rm -f "$JOURNAL"
printf 'Sys\\log \x01\xff\r\n\xc3\xa9\r\n' >"$CASEDIR/version.id"
rm -rf "$DRIVE/DORUZ"
receive /dev/log
run "syslog, recorded"
expect 0 ""
wait "$RECEIVER"
when=$(record_time)
line=$(cat "$SCRATCH/datagram")
pattern="^<14>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} doVuvidu\\[[0-9]+\\]: "
text="Update [Sys\\x5Clog \\x01\\xFF] to $(printf '\xc3\xa9') recorded in $LOG: the installer returned 0 at $when."
if ! [[ "$line" =~ $pattern ]] || [ "${line#*]: }" != "$text" ]; then
  fail "syslog line: $line"
  echo "expected text: $text"
fi
rm -f "$CASEDIR/version.id"
receive /dev/log
run "syslog, no description"
expect 1 "doVuvidu: Cannot Read Version.id file"
wait "$RECEIVER"
[[ "$(cat "$SCRATCH/datagram")" == "<11>"*" doVuvidu["*"]: Update NOT recorded: version.id"* ]] ||
  fail "syslog line: $(cat "$SCRATCH/datagram")"

# ---- A log service that cannot take the event holds nothing up -----------------

printf 'Unheard\r\n1\r\n' >"$CASEDIR/version.id"
rm -f /dev/log
rm -rf "$DRIVE/DORUZ"
# A journal whose queue is full: its service is stopped, or slow.
rm -f "$SCRATCH/listening"
perl "$HERE/receiver.pl" fill "$JOURNAL" "$SCRATCH/listening" &
filler=$!
for i in $(seq 100); do [ -e "$SCRATCH/listening" ] && break; sleep 0.05; done
started=$(date +%s%N)
run "journal queue full"
took=$((($(date +%s%N) - started) / 1000000))
expect 0 ""
grep -a -q '^\[Unheard\]' "$LOG" || fail "no record"
[ "$took" -lt 10000 ] || fail "the run waited for the journal: $took ms"
kill "$filler"
wait "$filler" 2>/dev/null
# A journal socket that nobody listens at any more.
run "journal stopped"
expect 0 ""

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "every event reached the system log as it should"
