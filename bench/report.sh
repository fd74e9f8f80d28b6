#!/bin/bash
# Measures doVuvidu-report at a collector's scale, side by side in one run
# with the journal query the administrator's guide gave before it
# (bench/guide-hung-runs.sh: journalctl's JSON through jq): collector
# journals made by systemd-journal-remote from the journal's export format,
# entries with the fields of real events (the program's own and those
# journald adds), from many machines, one run in 500 hung. For each size:
# the report's wall time, events a second and peak memory (GNU time), and,
# up to 1M events, the jq script's; then doVuvidu-report.exe under wine64
# through the tests' stand-in wevtapi.dll at 100k and 1M events, beside the
# stand-in alone, and the PowerShell report as it was before it (from git)
# at 100k, through a Get-WinEvent stand-in that streams them.
# The report's read beside its floor (bench/journal-floor.c: the same files
# and matches, every field of every matched entry, nothing more), by turns,
# in CPU time (user and system: this machine's wall clock drifts too much to
# hold a ratio), each the median of its rounds. Writes bench/REPORT.md. Needs the native build
# (cmake --preset native && cmake --build --preset native),
# systemd-journal-remote, libsystemd-dev, cc, jq, GNU time, python3 and
# PowerShell (scripts/test.sh puts one in build/tools), and for the Windows
# rows the win64 build, its wine prefix (run its tests once), wine64 and
# mingw-w64; a git checkout; about
# 4 GB of disk in build/ for 10M events.
#   bash bench/report.sh [EVENTS:MACHINES...]   (default: 1000000:1000 10000000:10000)
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/build/tools:$PATH"
remote=/lib/systemd/systemd-journal-remote
report=build/native/doVuvidu-report
for tool in jq /usr/bin/time python3 "$remote" "$report" pwsh; do
  command -v "$tool" >/dev/null || { echo "needs $tool (see the top of this script)" >&2; exit 1; }
done
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000:1000 10000000:10000)
work=$(mktemp -d "$PWD/build/report-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# generate EVENTS MACHINES: the export format on standard output; a run is a
# start and an outcome a second later, one run in 500 with no outcome.
generate() {
  python3 - "$1" "$2" <<'PY'
import sys, time
count, machines = int(sys.argv[1]), int(sys.argv[2])
now = int(time.time()) - 7 * 3600
start_id, outcome_id = "f5bff0b45f9a4ed5ab40e276c7427dec", "4c5d7652843849b2946b5710746e7416"
out = sys.stdout.buffer
runs = count // 2
for n in range(runs):
    machine = n % machines
    pid = 1000 + (n // machines) % 30000
    when = (now - 30 * 86400 + n * 30 * 86400 // runs) * 1000000
    host = f"pc-{machine:05d}"
    trusted = (f"_HOSTNAME={host}\n_MACHINE_ID={machine:032x}\n_BOOT_ID={machine + 7:032x}\n_PID={pid}\n"
               "_UID=0\n_GID=0\n_COMM=doVuvidu\n_EXE=/usr/bin/doVuvidu\n_CMDLINE=doVuvidu\n_TRANSPORT=journal\n"
               "_SYSTEMD_UNIT=update-step.service\n_CAP_EFFECTIVE=1ffffffffff\n")
    common = ("SYSLOG_IDENTIFIER=doVuvidu\nDOVUVIDU_TITLE=Fleet update\nDOVUVIDU_VERSION=7.2\n"
              "DOVUVIDU_TIME=09:05:07 - 06-04-2026\nDOVUVIDU_LOG=/DORUZ/QZ.log\nPRIORITY=6\n")
    entries = [(start_id, "MESSAGE=Update started at 09:05:07 - 06-04-2026: setup.exe -d KORVAL9T -f in "
                "/srv/updates/7.2, to be recorded in /DORUZ/QZ.log (update [Fleet update] to 7.2).\n"
                "DOVUVIDU_COMMAND=setup.exe -d KORVAL9T -f\nDOVUVIDU_FOLDER=/srv/updates/7.2\n")]
    if n % 500 != 0:
        entries.append((outcome_id, "MESSAGE=Update [Fleet update] to 7.2 recorded in /DORUZ/QZ.log: the installer "
                        "returned 0 at 09:05:07 - 06-04-2026.\nDOVUVIDU_STATUS=0\n"))
    for k, (message_id, fields) in enumerate(entries):
        stamp = when + k * 1000000
        out.write((f"__REALTIME_TIMESTAMP={stamp}\n__MONOTONIC_TIMESTAMP={stamp // 7}\n" + trusted + common +
                   f"MESSAGE_ID={message_id}\n" + fields + "\n").encode())
PY
}

measure() {  # measure OUT COMMAND...: "seconds peak-MiB cpu-seconds"
  local times=$work/time
  # A check's exit status is its verdict; time says so on a line of its own.
  /usr/bin/time -f '%e %M %U %S' -o "$times" "${@:2}" >"$1" || true
  read -r seconds kib user system < <(tail -n 1 "$times")
  echo "$seconds $((kib / 1024)) $(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')"
}
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / (s > 0 ? s : 0.01) }'; }
# median OUT COMMAND...: measure's "seconds peak-MiB cpu-seconds" of the
# middle of three rounds, by time.
median() {
  local rounds=()
  for _ in 1 2 3; do rounds+=("$(measure "$@")"); done
  printf '%s\n' "${rounds[@]}" | sort -n | sed -n 2p
}

# by_turns ROUNDS OUT_A OUT_B -- COMMAND_A... -- COMMAND_B...: A and B run by
# turns; prints "A-seconds A-MiB A-cpu B-seconds B-MiB B-cpu own-cpu ratio",
# each the median of its rounds (by CPU time), own the median of the
# rounds' differences in CPU time A - B and ratio the median of their
# ratios A / B (each pair a moment apart).
by_turns() {
  local rounds=$1 out_a=$2 out_b=$3 a=() b=() i
  shift 3
  [ "$1" = -- ] && shift
  while [ "$1" != -- ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  local as=() bs=() diffs=() ratios=()
  for ((i = 0; i < rounds; i++)); do
    local ra rb
    ra=$(measure "$out_a" "${a[@]}")
    rb=$(measure "$out_b" "${b[@]}")
    as+=("$ra") bs+=("$rb")
    diffs+=("$(awk -v x="${ra##* }" -v y="${rb##* }" 'BEGIN { printf "%.3f", x - y }')")
    ratios+=("$(awk -v x="${ra##* }" -v y="${rb##* }" 'BEGIN { printf "%.3f", x / (y > 0 ? y : 0.01) }')")
  done
  local mid=$(((rounds + 1) / 2))
  echo "$(printf '%s\n' "${as[@]}" | sort -n -k3 | sed -n "${mid}p") $(printf '%s\n' "${bs[@]}" | sort -n -k3 | sed -n "${mid}p") $(printf '%s\n' "${diffs[@]}" | sort -n | sed -n "${mid}p") $(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "${mid}p")"
}
# own_cost SECONDS EVENTS: a difference in CPU time as µs an event, or, at or
# below nothing, that it is below what can be measured.
own_cost() {
  awk -v d="$1" -v n="$2" 'BEGIN { if (d <= 0) print "below what can be measured"; else printf "%.2f µs an event\n", d * 1e6 / n }'
}

# The floor: the same files, the same matches, every field of every
# matched entry, and nothing of the report's own.
floor=$work/journal-floor
cc -O2 -o "$floor" bench/journal-floor.c $(pkg-config --cflags --libs libsystemd)

rows=()
for size in "${sizes[@]}"; do
  count=${size%%:*} machines=${size##*:}
  journal=$work/journal-$count
  mkdir -p "$journal"
  started=$SECONDS
  generate "$count" "$machines" | "$remote" --split-mode=none -o "$journal/collector.journal" - 2>"$work/remote.err" ||
    { cat "$work/remote.err" >&2; exit 1; }
  entries=$(journalctl -D "$journal" -q --no-pager -o cat -n all --output-fields=_PID MESSAGE_ID=f5bff0b45f9a4ed5ab40e276c7427dec | wc -l)
  echo "$count events from $machines machines: journal made in $((SECONDS - started)) s, $(du -sm "$journal" | cut -f1) MiB, $entries starts"
  read -r seconds mib cpu < <(median "$work/report.json" "$report" --directory "$journal" --format json --hours 6)
  hung=$(grep -cE '"state": "(hung|silent)"' "$work/report.json" || true)
  rows+=("| $count | $machines | doVuvidu-report --format json (median of 3) | $seconds s | $cpu s | $(rate "$count" "$seconds") | $mib MiB | $hung |")
  # The read alone, with no output to write, and its floor.
  read -r check_seconds check_mib check_cpu floor_seconds floor_mib floor_cpu own_seconds ratio < <(by_turns 7 \
    "$work/check.out" "$work/floor.out" -- "$report" --directory "$journal" --check --hours 6 -- "$floor" "$journal"/*.journal)
  rows+=("| $count | $machines | doVuvidu-report --check: the read, no output (median of 7, by turns with the next) | $check_seconds s | $check_cpu s | $(rate "$count" "$check_seconds") | $check_mib MiB | |")
  rows+=("| $count | $machines | the floor: sd-journal's matched entries, every field (median of 7) | $floor_seconds s | $floor_cpu s | $(rate "$count" "$floor_seconds") | $floor_mib MiB | |")
  if [ "$count" = 1000000 ]; then
    linux_own=$(awk -v d="$own_seconds" -v n="$count" 'BEGIN { printf "%.2f", d * 1e6 / n }')
    rows+=("| | | the report's own cost: the median of the rounds' CPU time, read - floor, / events | $(own_cost "$own_seconds" "$count") | | | | |")
  fi
  rows+=("| | | CPU time, the read / floor (the median of the rounds' ratios) | $ratio | | | | |")
  if [ "$count" -le 1000000 ]; then
    sed "s#^journalctl --all -o json#journalctl -D \"\$JOURNAL\" --all -o json#; s#--since -30d##" \
      bench/guide-hung-runs.sh >"$work/jq.sh"
    read -r jq_seconds jq_mib jq_cpu < <(JOURNAL=$journal measure "$work/jq.out" bash "$work/jq.sh")
    rows+=("| $count | $machines | the guide's jq script, before | $jq_seconds s | $jq_cpu s | $(rate "$count" "$jq_seconds") | $jq_mib MiB | $(wc -l <"$work/jq.out") |")
    rows+=("| | | events a second, report / jq | $(awk -v a="$jq_seconds" -v b="$seconds" 'BEGIN { printf "%.1f", a / b }') | | | | |")
  fi
  rm -rf "$journal"
done

# ---- Windows ---------------------------------------------------------------------
# The same runs as the program writes them to its own log as SYSTEM, an
# event's XML a line, from 1,000 computers: read by doVuvidu-report.exe under
# wine64 through the tests' stand-in wevtapi.dll, beside the stand-in alone
# (bench/eventlog-floor.cc: the same query, batches and rendered values), and
# by the PowerShell report as it was before the executable (from git)
# through its stand-in Get-WinEvent, beside that stand-in alone.
windows_events() {  # windows_events COUNT PATH
  python3 - "$1" "$2" <<'PY'
import datetime, sys
count, path = int(sys.argv[1]), sys.argv[2]
now = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=7)
with open(path, "w") as out:
    for n in range(count // 2):
        when = now - datetime.timedelta(seconds=(count // 2 - n) * 10)
        for k, event_id in enumerate((1003, 1000)):
            stamp = (when + datetime.timedelta(seconds=k)).strftime("%Y-%m-%dT%H:%M:%S.%f0Z")
            values = ["Fleet update", "7.2", "" if event_id == 1003 else "0", "09:05:07 - 06-04-2026",
                      "C:\\DORUZ\\QZ.log", "", str(1000 + n // 1000),
                      "setup.exe -d KORVAL9T -f" if event_id == 1003 else "",
                      "C:\\updates\\7.2" if event_id == 1003 else "", "2026-01-01T00:00:00Z"]
            data = "".join(f"<Data>{v}</Data>" if v else "<Data></Data>" for v in values)
            out.write("<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
                      f"<Provider Name='doVuvidu'/><EventID Qualifiers='0'>{event_id}</EventID><Version>0</Version>"
                      "<Level>4</Level><Task>0</Task><Opcode>0</Opcode><Keywords>0x80000000000000</Keywords>"
                      f"<TimeCreated SystemTime='{stamp}'/><EventRecordID>{2 * n + k}</EventRecordID><Correlation/>"
                      "<Execution ProcessID='0' ThreadID='0'/><Channel>doVuvidu</Channel>"
                      f"<Computer>PC-{n % 1000:04d}</Computer><Security UserID='S-1-5-18'/></System>"
                      f"<EventData>{data}</EventData></Event>\n")
PY
}
win_rows=()
wine=/usr/lib/wine/wine64
if [ -x "$wine" ] && [ -f build/win64/doVuvidu-report.exe ] && [ -f build/win64/tests/wevtapi.dll ] &&
   command -v x86_64-w64-mingw32-g++ >/dev/null; then
  mkdir -p "$work/windows" "$work/logs"
  cp build/win64/doVuvidu-report.exe build/win64/tests/wevtapi.dll "$work/windows/"
  x86_64-w64-mingw32-g++ -O2 -static -o "$work/windows/eventlog-floor.exe" bench/eventlog-floor.cc -lwevtapi
  export WINEPREFIX=$PWD/build/win64/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;wevtapi=n"
  export DOVUVIDU_EVENT_LOGS="Z:${work//\//\\}\\logs"
  # One wine server for every round, started before them.
  "$(dirname "$wine")/wineserver" -p60
  "$wine" cmd /c exit 0 >/dev/null 2>&1
  for count in 100000 1000000; do
    windows_events "$count" "$work/logs/ForwardedEvents.xml"
    read -r seconds mib cpu < <(median "$work/exe.json" "$wine" "$work/windows/doVuvidu-report.exe" --log ForwardedEvents --format json)
    [ "$(grep -c '"kind": "run"' "$work/exe.json")" = $((count / 2)) ] || { echo "the report gave the wrong runs" >&2; exit 1; }
    # The read and the stand-in alone by turns: the difference is small
    # beside the stand-in's own cost, and this machine's speed drifts from
    # minute to minute.
    turns=15
    [ "$count" -le 100000 ] || turns=7
    read -r check_seconds check_mib check_cpu floor_seconds floor_mib floor_cpu own_seconds ratio < <(by_turns \
      "$turns" "$work/exe.check" "$work/floor.out" -- "$wine" "$work/windows/doVuvidu-report.exe" --log ForwardedEvents \
      --check -- "$wine" "$work/windows/eventlog-floor.exe" ForwardedEvents)
    win_rows+=("| $count | 1000 | doVuvidu-report.exe --format json, wine64, stand-in wevtapi (median of 3) | $seconds s | $cpu s | $(rate "$count" "$seconds") | $mib MiB | |")
    win_rows+=("| $count | 1000 | doVuvidu-report.exe --check: the read, no output (median of $turns, by turns with the next) | $check_seconds s | $check_cpu s | $(rate "$count" "$check_seconds") | $check_mib MiB | |")
    win_rows+=("| $count | 1000 | the stand-in wevtapi alone: the same query, batches and values (median of $turns) | $floor_seconds s | $floor_cpu s | $(rate "$count" "$floor_seconds") | $floor_mib MiB | |")
    win_rows+=("| | | the report's own cost: the median of the rounds' CPU time, read - stand-in, / events | $(own_cost "$own_seconds" "$count") | | | | |")
    [ "$count" != 100000 ] || exe_100k=$seconds
    if [ -n "${linux_own:-}" ]; then
      win_own=$(awk -v d="$own_seconds" -v n="$count" 'BEGIN { printf "%.2f", d * 1e6 / n }')
      win_rows+=("| | | own cost an event, Windows at $count / Linux at 1M | $(awk -v a="$win_own" -v b="$linux_own" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 0.01) }') | | | | |")
    fi
  done
else
  echo "no wine64, build/win64 (doVuvidu-report.exe, tests/wevtapi.dll) or mingw-w64: the Windows rows are left out" >&2
fi

ps_events=100000
windows_events "$ps_events" "$work/events.xml"
git show ee2a7a5~1:report/doVuvidu-report.ps1 >"$work/doVuvidu-report-before.ps1"
export PSModulePath=$PWD/tests/e2e/powershell DOVUVIDU_EVENTS=lines DOVUVIDU_EVENT_FILE=$work/events.xml \
  DOVUVIDU_EVENT_STATE=$work/events
read -r ps_seconds ps_mib ps_cpu < <(measure "$work/ps.json" pwsh -NoProfile -NonInteractive -File "$work/doVuvidu-report-before.ps1" \
  -LogName ForwardedEvents -Format json)
read -r feed_seconds feed_mib feed_cpu < <(measure "$work/feed.out" pwsh -NoProfile -NonInteractive -Command \
  'Get-WinEvent -LogName ForwardedEvents -FilterXPath "*" -Oldest | Out-Null')
per_event() { awk -v s="$1" -v n="$ps_events" 'BEGIN { printf "%.0f µs an event", s * 1e6 / n }'; }
win_rows+=("| $ps_events | 1000 | doVuvidu-report.ps1 before the executable, -Format json (stand-in Get-WinEvent) | $ps_seconds s | $ps_cpu s | $(rate "$ps_events" "$ps_seconds") | $ps_mib MiB | $(per_event "$ps_seconds") |"
           "| $ps_events | 1000 | the stand-in Get-WinEvent alone | $feed_seconds s | $feed_cpu s | $(rate "$ps_events" "$feed_seconds") | $feed_mib MiB | $(per_event "$feed_seconds") |")
if [ -n "${exe_100k:-}" ]; then
  win_rows+=("| | | events a second at 100k, doVuvidu-report.exe / the PowerShell report | $(awk -v a="$ps_seconds" -v b="$exe_100k" 'BEGIN { printf "%.1f", a / b }') | | | | |")
fi

{
  echo "# The fleet report at a collector's scale"
  echo
  echo "Written by \`bash bench/report.sh\` on $(date -u +%Y-%m-%d)."
  echo "Machine: $(sed -n 's/^model name\t: //p' /proc/cpuinfo | head -n 1), $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB; $(jq --version); $(pwsh --version)."
  echo
  echo "Collector journals written by systemd-journal-remote from the export format, entries with"
  echo "the fields of real events, one run in 500 hung. Each figure is one run, measured side by"
  echo "side in this run: wall time, CPU time (user and system), events a second and peak"
  echo "resident memory (GNU time); ratios and own costs are of CPU time. Last"
  echo "column: the runs listed with no outcome past the hours (hung, or silent where the"
  echo "machine logged nothing later)."
  echo
  echo "| Events | Machines | Reader | Time | CPU time | Events/s | Peak memory | Hung |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "## Windows"
  echo
  echo "The same runs as the program's events in its own log, 1,000 computers, none hung, an"
  echo "event's XML a line. doVuvidu-report.exe (the win64 build) runs under wine64, whose Event"
  echo "Log API is a stub, through the tests' stand-in wevtapi.dll, which parses each event's"
  echo "XML as it renders it: far dearer than Windows' binary log, so the stand-in's own row"
  echo "is given beside it and the report's own cost is the difference. Wine's start (about a"
  echo "second) is in both; so is the stand-in's copy of the whole XML file in memory, most of"
  echo "the peak. The PowerShell rows: the script as it was before the executable,"
  echo "through its stand-in Get-WinEvent; the last column is the time per event."
  echo
  echo "| Events | Machines | Reader | Time | CPU time | Events/s | Peak memory | Per event |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${win_rows[@]}"
} >bench/REPORT.md
cat bench/REPORT.md
