#!/bin/bash
# Measures the administrator's guide's journal query for hung runs at fleet
# scale: time and peak memory at 1M and 5M events of synthetic journal JSON
# (the fields journalctl prints for a run's events, about 880 bytes each,
# from 1,000 machines, in time order), and, at 1M, the query as it was before
# it streamed (jq -s, every event in memory at once), side by side. Writes
# bench/HUNG-RUNS.md. Needs jq, GNU time (/usr/bin/time) and python3, and
# about 5 GB of disk in build/.
#   bash bench/hung-runs.sh [EVENTS...]     (default: 1000000 5000000)
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in jq /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (Debian: jq, time, python3)"; exit 1; }
done
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 5000000)
work=$(mktemp -d "$PWD/build/hung-runs.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The guide's script, reading a file instead of the journal.
python3 tests/package/guide_block.py doc/admin-guide.md '`journalctl` or `jq` fails:' |
  sed 's#^journalctl --all -o json SYSLOG_IDENTIFIER=doVuvidu --since -30d |#cat "$EVENTS" |#' \
  >"$work/streaming.sh"
grep -q 'cat "$EVENTS"' "$work/streaming.sh" || { echo "the guide's query has changed: mend this script"; exit 1; }
# The query before it streamed: every event read at once, grouped by run.
cat >"$work/slurping.sh" <<'SH'
set -euo pipefail
jq -s -r --argjson hours 6 '
  def start: .MESSAGE_ID == "f5bff0b45f9a4ed5ab40e276c7427dec";
  (now - $hours * 3600) as $cutoff
  | map(.t = (.__REALTIME_TIMESTAMP | tonumber / 1000000))
  | group_by([._MACHINE_ID, ._PID])[]
  | sort_by(.t) as $events
  | range($events | length) as $i
  | $events[$i]
  | select(start)
  | select(if $i + 1 < ($events | length) then ($events[$i + 1] | start) else .t < $cutoff end)
  | "\(._HOSTNAME) \(._MACHINE_ID) \(._PID): \(.MESSAGE)"' "$EVENTS"
SH

generate() {  # generate COUNT FILE: a run's start and outcome, 1 run in 500 hung
  python3 - "$1" "$2" <<'PY'
import json, sys, time
count, path = int(sys.argv[1]), sys.argv[2]
now = int(time.time()) - 7 * 3600
machines = 1000
start_id, outcome_id = "f5bff0b45f9a4ed5ab40e276c7427dec", "4c5d7652843849b2946b5710746e7416"
with open(path, "w") as out:
    for n in range(count // 2):
        machine = n % machines
        pid = 1000 + (n // machines) % 30000
        when = (now - 30 * 86400 + n * 30 * 86400 // (count // 2)) * 1000000
        base = {"_HOSTNAME": f"pc-{machine:04d}", "_MACHINE_ID": f"{machine:032x}", "_BOOT_ID": f"{machine + 7:032x}",
                "_PID": str(pid), "_UID": "0", "_GID": "0", "_COMM": "doVuvidu", "_EXE": "/usr/bin/doVuvidu",
                "_CMDLINE": "doVuvidu", "_TRANSPORT": "journal", "_SYSTEMD_UNIT": "update-step.service",
                "SYSLOG_IDENTIFIER": "doVuvidu", "DOVUVIDU_TITLE": "Fleet update", "DOVUVIDU_VERSION": "7.2",
                "DOVUVIDU_LOG": "/DORUZ/QZ.log", "DOVUVIDU_TIME": "09:05:07 - 06-04-2026"}
        for k, (mid, message, extra) in enumerate((
                (start_id, "Update started at 09:05:07 - 06-04-2026: setup.exe -d KORVAL9T -f in /srv/updates/7.2, "
                 "to be recorded in /DORUZ/QZ.log (update [Fleet update] to 7.2).",
                 {"DOVUVIDU_COMMAND": "setup.exe -d KORVAL9T -f", "DOVUVIDU_FOLDER": "/srv/updates/7.2"}),
                (outcome_id, "Update [Fleet update] to 7.2 recorded in /DORUZ/QZ.log: the installer returned 0 at "
                 "09:05:07 - 06-04-2026.", {"DOVUVIDU_STATUS": "0"}))):
            if k == 1 and n % 500 == 0:
                mid, message, extra = start_id, base["_HOSTNAME"] + " restarted", {}
            entry = dict(base, MESSAGE_ID=mid, MESSAGE=message, PRIORITY="6", **extra)
            stamp = when + k * 1000000
            entry["__CURSOR"] = f"s={machine:032x};i={2 * n + k:x};b={machine + 7:032x};m={stamp:x};t={stamp:x};x={n:016x}"
            entry["__REALTIME_TIMESTAMP"] = str(stamp)
            entry["__MONOTONIC_TIMESTAMP"] = str(stamp // 7)
            out.write(json.dumps(entry, separators=(",", ":")) + "\n")
PY
}

measure() {  # measure SCRIPT FILE: "seconds peak-MiB lines"
  local out=$work/out times=$work/time
  EVENTS=$2 /usr/bin/time -f '%e %M' -o "$times" bash "$1" >"$out"
  read -r seconds kib <"$times"
  echo "$seconds $((kib / 1024)) $(wc -l <"$out")"
}

rows=()
for count in "${sizes[@]}"; do
  events=$work/events-$count.json
  generate "$count" "$events"
  bytes=$(stat -c %s "$events")
  read -r seconds mib lines < <(measure "$work/streaming.sh" "$events")
  rows+=("| $count | $((bytes / 1048576)) MiB | streaming (the guide's) | $seconds s | $mib MiB | $lines |")
  if [ "$count" -le 1000000 ]; then
    read -r old_seconds old_mib old_lines < <(measure "$work/slurping.sh" "$events")
    rows+=("| $count | $((bytes / 1048576)) MiB | all at once (jq -s, before) | $old_seconds s | $old_mib MiB | $old_lines |")
    rows+=("| | | ratio, before / streaming | $(awk -v a="$old_seconds" -v b="$seconds" 'BEGIN { printf "%.2f", a / b }') | $(awk -v a="$old_mib" -v b="$mib" 'BEGIN { printf "%.1f", a / b }') | |")
  fi
  rm -f "$events"
done

{
  echo "# The hung-run query at fleet scale"
  echo
  echo "Written by \`bash bench/hung-runs.sh\` on $(date -u +%Y-%m-%d)."
  echo "Machine: $(sed -n 's/^model name\t: //p' /proc/cpuinfo | head -n 1), $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB; $(jq --version)."
  echo
  echo "Synthetic journal JSON of 1,000 machines, in time order, one run in 500 hung. Each"
  echo "figure is one run, measured side by side in this run: wall time and peak resident memory"
  echo "(GNU time). Lines: the hung runs listed (both queries list the same)."
  echo
  echo "| Events | JSON | Query | Time | Peak memory | Lines |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} >bench/HUNG-RUNS.md
cat bench/HUNG-RUNS.md
