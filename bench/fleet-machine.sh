#!/bin/bash
# One simulated machine of bench/fleet-rehearsal.sh, run as PID 1 of its own
# network, mount, UTS and PID namespaces: its own address (on eth0, which
# the rehearsal plugs into the fleet's bridge), /etc/machine-id, boot ID (a
# file bound over /proc/sys/kernel/random/boot_id), host name, clock offset
# and journald, which forwards with systemd-journal-upload over HTTPS, with
# the machine's own client certificate, to the collector. It runs its plan
# through the real step and program, then stops, as a machine switched off
# would: what still runs is killed with it. Only its upload service may
# reach the collector's port: the shipped nftables rules, matching the
# service by a cgroup of the machine's own below CGROUP (the rehearsal's).
#   fleet-machine.sh FOLDER HOST ADDRESS MACHINE_ID BOOT_ID LATER_BOOT_ID OFFSET PLAN FIRST_HOST CGROUP
set -euo pipefail
folder=$1 host=$2 address=$3 machine_id=$4 boot=$5 later_boot=$6 offset=$7 plan=$8 first_host=$9 cgroup=${10}
work=$folder/..
bin=$work/bin
tls=$work/tls
faketime=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)

# The rehearsal plugs the other end of eth0 into the fleet's bridge.
for _ in $(seq 400); do ip link show eth0 >/dev/null 2>&1 && break; sleep 0.05; done
ip link set lo up
ip addr add "$address/16" dev eth0
ip link set eth0 up

mount -t tmpfs tmpfs /run
# libfaketime keeps its state in /dev/shm under the process ID, which this
# machine's PID namespace shares with every other machine's: each has its
# own, and what a killed journald leaves there goes with the machine.
mount -t tmpfs tmpfs /dev/shm
mkdir -p /run/log/journal /run/systemd/journal
echo "$machine_id" >"$folder/machine-id"
mount --bind "$folder/machine-id" /etc/machine-id
hostname "$first_host"

# The guard: the upload service's cgroup and an ordinary user's session's,
# the machine's own; nftables finds them under /sys/fs/cgroup, where this
# mount namespace has the hierarchy.
mounted=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
[ "$mounted" = /sys/fs/cgroup ] || mount --bind "$mounted" /sys/fs/cgroup
service=/sys/fs/cgroup/$cgroup/${folder##*/}/system.slice/systemd-journal-upload.service
session=/sys/fs/cgroup/$cgroup/${folder##*/}/user.slice
mkdir -p "$service" "$session"
sed "s|level 2 \"system.slice/|level 4 \"$cgroup/${folder##*/}/system.slice/|" "$bin/upload-guard.nft" >"$folder/upload-guard.nft"
nft -f "$folder/upload-guard.nft"
in_cgroup() { local group=$1; shift; bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$group" "$@"; }

boot_as() {
  echo "$1" >"$folder/boot-$1"
  mount --bind "$folder/boot-$1" /proc/sys/kernel/random/boot_id
}
journald="" hanging=""
start_journald() {
  rm -f /run/systemd/journal/socket
  # Its clock a few minutes off the others', as a fleet's are.
  LD_PRELOAD=$faketime FAKETIME="${offset}s" FAKETIME_DONT_FAKE_MONOTONIC=1 \
    /lib/systemd/systemd-journald >>"$folder/journald.out" 2>&1 &
  journald=$!
  for _ in $(seq 100); do [ -S /run/systemd/journal/socket ] && return 0; sleep 0.05; done
  echo "journald did not start" >&2
  return 1
}
stop_journald() { kill "$journald"; wait "$journald" || true; }
# Hours later in the same boot: journald started again with the machine's
# clocks, the monotonic one too, run on, and one more entry logged.
log_later() {
  stop_journald
  rm -f /run/systemd/journal/socket
  LD_PRELOAD=$faketime FAKETIME="+$((offset + 7200))s" /lib/systemd/systemd-journald >>"$folder/journald.out" 2>&1 &
  journald=$!
  for _ in $(seq 100); do [ -S /run/systemd/journal/socket ] && break; sleep 0.05; done
  echo "still up" | systemd-cat -t cron
}
# Forwarded to the collector; refused while it restarts, unreachable while
# the machine is cut off, and tried again: systemd-journal-upload goes on
# from the last entry the collector took.
upload() {
  for _ in $(seq 600); do
    in_cgroup "$service" /lib/systemd/systemd-journal-upload --follow=no --url=https://10.77.0.1:19532 --directory=/run/log/journal \
      --key="$tls/$host.key" --cert="$tls/$host.pem" --trust="$tls/ca.pem" \
      --save-state="$folder/upload.state" >>"$folder/upload.out" 2>&1 && return 0
    sleep 0.5
  done
  echo "the upload failed: $folder/upload.out" >&2
  return 1
}
# The clones of a pair take turns: each waits for the other's mark.
wait_for() {
  for _ in $(seq 6000); do [ -e "$work/$1" ] && return 0; sleep 0.1; done
  echo "$1 never came" >&2
  return 1
}

# An update package: the stand-in installer and a version.id.
package() {
  rm -rf "$folder/update"
  mkdir -p "$folder/update"
  cp "$bin/fake_setup" "$folder/update/setup.exe"
  printf 'Fleet rehearsal\r\n2.0\r\n' >"$folder/update/version.id"
}
# The real step, as a deployment runs it, in the package's folder; its last
# line goes to the machine's step.out.
step() {
  (cd "$folder/update" && env PATH="$bin:$PATH" SYSTEMDRIVE="$folder/drive" "$@" doVuvidu-step --event-wait 1) \
    >>"$folder/step.out" 2>&1 || true
}
# A run left hanging in its installer: started, seen in its installer, then
# cut (the machine stops, or restarts) by killing what runs.
hanging_run() {
  package
  # Where asked, the run gets that process ID: the namespace's last one is
  # the one before it.
  [ -z "${1:-}" ] || echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid
  (cd "$folder/update" && exec env PATH="$bin:$PATH" SYSTEMDRIVE="$folder/drive" FAKE_SETUP_SLEEP=600000 \
     "$bin/doVuvidu" >/dev/null 2>&1) &
  hanging=$!
  for _ in $(seq 200); do grep -q '^parent=' "$folder/update/setup-report.txt" 2>/dev/null && break; sleep 0.05; done
}
# Every process of the machine but this script and journald.
kill_runs() {
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$pid" = 1 ] || [ "$pid" = "$journald" ] || [ "$pid" = "$BASHPID" ] || kill -9 "$pid" 2>/dev/null || true
  done
  wait "$hanging" 2>/dev/null || true
}

boot_as "$boot"
mkdir -p "$folder/drive"
start_journald
case $plan in
  exit-*)
    package
    step env FAKE_SETUP_EXIT="${plan#exit-}" ;;
  no-setup)
    package
    rm "$folder/update/setup.exe"
    step env ;;
  no-log)
    package
    echo "not a folder" >"$folder/drive/DORUZ"
    step env ;;
  no-version)
    package
    rm "$folder/update/version.id"
    step env ;;
  never-ends)
    # The run hangs and the machine goes on logging for hours.
    hanging_run
    log_later ;;
  silent)
    # The run hangs and the machine is heard of no more.
    hanging_run ;;
  forged)
    # The installer fails; then an ordinary user of the machine logs a
    # success under the program's name, and posts a run of its own straight
    # to the collector, as root's, with no client certificate: refused by
    # the guard before anything is sent (curl's 7). The rehearsal then shows
    # what the post would have made of the machine's verdict.
    package
    step env FAKE_SETUP_EXIT=1603
    printf '%s\n' "MESSAGE=Update [Fleet rehearsal] to 2.0 recorded in $folder/drive/DORUZ/QZ.log: the installer returned 0." \
      MESSAGE_ID=4c5d7652843849b2946b5710746e7416 SYSLOG_IDENTIFIER=doVuvidu "DOVUVIDU_TITLE=Fleet rehearsal" \
      DOVUVIDU_VERSION=2.0 DOVUVIDU_STATUS=0 "DOVUVIDU_LOG=$folder/drive/DORUZ/QZ.log" |
      setpriv --reuid=4001 --regid=4001 --clear-groups logger --journald
    now=$(( $(date +%s%6N) + offset * 1000000 ))
    mono=$(awk '{ printf "%d", $1 * 1000000 }' /proc/uptime)
    for id in f5bff0b45f9a4ed5ab40e276c7427dec 4c5d7652843849b2946b5710746e7416; do
      printf '%s\n' "__REALTIME_TIMESTAMP=$now" "__MONOTONIC_TIMESTAMP=$mono" "_BOOT_ID=${boot//-/}" \
        "_MACHINE_ID=$machine_id" "_HOSTNAME=$host" _PID=31999 _UID=0 _TRANSPORT=journal SYSLOG_IDENTIFIER=doVuvidu \
        "MESSAGE_ID=$id" "DOVUVIDU_TITLE=Fleet rehearsal" DOVUVIDU_VERSION=2.0 DOVUVIDU_STATUS=0 \
        "MESSAGE=Update [Fleet rehearsal] to 2.0 recorded in $folder/drive/DORUZ/QZ.log: the installer returned 0." ""
      now=$((now + 1000000)) mono=$((mono + 1000000))
    done >"$folder/post"
    # Once the machine reaches the fleet's network (it may be cut off for a
    # while), so that what refuses the post is the guard: its counter says.
    for _ in $(seq 1200); do [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" = 1 ] && break; sleep 0.05; done
    posted=0
    in_cgroup "$session" setpriv --reuid=4001 --regid=4001 --clear-groups curl -k -sS --fail -o /dev/null \
      -H 'Content-Type: application/vnd.fdo.journal' --data-binary @- https://10.77.0.1:19532/upload \
      <"$folder/post" 2>>"$folder/post.out" || posted=$?
    rejected=$(nft list chain inet dovuvidu_upload_guard output | sed -n 's/.*counter packets \([0-9]*\).*reject.*/\1/p')
    echo "$posted ${rejected:-0}" >"$folder/post.result" ;;
  resent)
    # A power cut loses the upload's saved place: everything is sent again.
    package
    step env FAKE_SETUP_EXIT=0
    stop_journald
    upload
    rm -f "$folder/upload.state"
    start_journald ;;
  clone-a)
    # A clone of the next machine, under its own name and address: a run,
    # the other's run, then another run here.
    package
    step env FAKE_SETUP_EXIT=0
    touch "$work/$machine_id.a"
    wait_for "$machine_id.b"
    package
    step env FAKE_SETUP_EXIT=0 ;;
  clone-b)
    wait_for "$machine_id.a"
    package
    step env FAKE_SETUP_EXIT=1603
    touch "$work/$machine_id.b" ;;
  clock-back)
    # The installer restarts the machine mid-run, and it comes back with
    # its clock 12 hours behind (a virtual machine reverted to a snapshot):
    # the step run again fails.
    hanging_run
    kill_runs
    stop_journald
    boot_as "$later_boot"
    offset=$(printf '%+d' $((offset - 43200)))
    start_journald
    package
    step env FAKE_SETUP_EXIT=1603 ;;
  clock-on)
    # The clock set a quarter of an hour on while the installer runs (a
    # time sync once the machine is up): one run, in one boot. (journald
    # under libfaketime ends at once with an offset of an hour or more.)
    package
    (step env FAKE_SETUP_EXIT=0 FAKE_SETUP_HOLD="$folder/go-on") &
    stepping=$!
    for _ in $(seq 1200); do grep -q '^parent=' "$folder/update/setup-report.txt" 2>/dev/null && break; sleep 0.05; done
    stop_journald
    offset=$(printf '%+d' $((offset + 900)))
    start_journald
    touch "$folder/go-on"
    wait "$stepping" ;;
  resent-many)
    # 160 runs, 320 of the program's events; the upload's saved place lost,
    # and everything sent again, the collector killed (-9) while it wrote
    # part of it: it sets that file aside when it starts again.
    for _ in $(seq 160); do
      package
      (cd "$folder/update" && exec env PATH="$bin:$PATH" SYSTEMDRIVE="$folder/drive" FAKE_SETUP_EXIT=0 \
         "$bin/doVuvidu" >/dev/null 2>&1) || true
    done
    stop_journald
    upload
    rm -f "$folder/upload.state"
    # Part of the journal, posted as the upload service does, and held
    # open until the collector has been killed.
    (journalctl --directory=/run/log/journal -o export || true) | head -n 200 | sed '$d' >"$folder/part"
    printf '\n' >>"$folder/part"
    collected=$work/collector/remote-$address.journal
    entries() { (journalctl --file "$collected" -q -o cat 2>/dev/null || true) | wc -l; }
    before=$(entries)
    mkfifo "$folder/held"
    in_cgroup "$service" curl -sS -X POST -T - -H 'Content-Type: application/vnd.fdo.journal' \
      --key "$tls/$host.key" --cert "$tls/$host.pem" --cacert "$tls/ca.pem" https://10.77.0.1:19532/upload \
      <"$folder/held" >>"$folder/upload.out" 2>&1 &
    posting=$!
    exec 4>"$folder/held"
    cat "$folder/part" >&4
    for _ in $(seq 1200); do [ "$(entries)" -gt "$before" ] && break; sleep 0.05; done
    touch "$work/crash-now"
    for _ in $(seq 1200); do [ -e "$work/crashed" ] && break; sleep 0.05; done
    exec 4>&-
    wait "$posting" || true
    start_journald ;;
  renamed|case)
    # A run under its first name that fails, the machine renamed (or its
    # name given in other letters), and the run again.
    package
    step env FAKE_SETUP_EXIT=1603
    stop_journald
    hostname "$host"
    start_journald
    package
    step env FAKE_SETUP_EXIT=0 ;;
  restart)
    # The installer restarts the machine mid-run: the run is cut, the
    # machine boots again (a new boot ID, its journald started again), and
    # the deployment runs the step once more.
    hanging_run
    kill_runs
    stop_journald
    boot_as "$later_boot"
    start_journald
    package
    step env FAKE_SETUP_EXIT=0 ;;
  pid-reused)
    # A run cut without an outcome, then another start with its process ID
    # in the same boot.
    hanging_run 5000
    kill_runs
    package
    echo 4999 >/proc/sys/kernel/ns_last_pid
    (cd "$folder/update" && exec env PATH="$bin:$PATH" SYSTEMDRIVE="$folder/drive" FAKE_SETUP_EXIT=0 \
       "$bin/doVuvidu" >/dev/null 2>&1) || true ;;
  *)
    echo "unknown plan $plan" >&2
    exit 2 ;;
esac
stop_journald
upload
