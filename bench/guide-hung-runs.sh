# The journal query for hung runs that the administrator's guide gave before
# doVuvidu-report, kept as it was for bench/report.sh to measure the report
# against: journalctl's JSON through jq, streaming.
#!/bin/bash
set -euo pipefail
if [ "$(id -u)" != 0 ] && ! id -nG | tr ' ' '\n' | grep -qx -e systemd-journal -e adm; then
  echo "hung runs: only root and the systemd-journal and adm groups read every run's events" >&2
  exit 1
fi
journalctl --all -o json SYSLOG_IDENTIFIER=doVuvidu --since -30d |
  jq -n -r --argjson hours 6 '
    def start: .MESSAGE_ID == "f5bff0b45f9a4ed5ab40e276c7427dec";
    def hex: "0123456789abcdef"[.:. + 1];
    def text: if type == "array"
      then map(if . >= 32 and . < 127 then [.] | implode else "\\x" + (. / 16 | floor | hex) + (. % 16 | hex) end) | add // ""
      else . // "" end;
    def line: "\(._HOSTNAME | text) \(._MACHINE_ID) \(.t | floor | strftime("%Y-%m-%d %H:%M:%S UTC")) pid \(._PID): \(.MESSAGE | text)";
    (now - $hours * 3600) as $cutoff
    | foreach ((inputs | .t = (.__REALTIME_TIMESTAMP | tonumber / 1000000)), null) as $event (
        {};
        if $event == null then .[""] = null
        else ([$event._MACHINE_ID, $event._PID] | tostring) as $run
          | .[""] = (if $event | start then .[$run] else null end)
          | if $event | start then .[$run] = $event else del(.[$run]) end
        end;
        if $event == null then del(.[""]) | .[] | select(.t < $cutoff) else .[""] // empty end
        | line)'
