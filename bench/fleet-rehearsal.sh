#!/bin/bash
# The fleet rehearsal: MACHINES simulated machines (1,000 unless given), each
# in its own network, mount, UTS and PID namespaces with its own address,
# machine ID, boot ID, host name, clock offset and journald
# (bench/fleet-machine.sh), run the real program through the real step on a
# plan drawn from a seed, and forward their journals with
# systemd-journal-upload over HTTPS, each with a client certificate of its
# own, to one systemd-journal-remote collector with --split-mode=host; all
# traffic stays on a bridge of a network namespace of the rehearsal's own.
# Machines run in waves; the collector runs throughout, and is stopped and
# started again every 15 seconds.
#
# The plan keeps the faults a fleet meets, each at a fixed place and the
# rest drawn: a machine in 20 cut off from the collector for a while; a
# machine in 25 with its clock hours behind; a machine that goes silent
# with a run open; one whose upload re-sends everything after a power cut;
# an ordinary user of a machine logging a success under the program's
# name; two clones sharing a machine ID, taking turns; and, at the end, a
# local user of the collector posting a success for a failed machine over
# plain HTTP to a second listener. Then doVuvidu-report over the collector's
# folder, read two hours on with --hours 1, must give every planned run its
# planned state and verdict, the inventory its missing machines, the forged
# and foreign entries as untrusted, and nothing extra.
#
# The collector names its files after the senders' addresses (Debian's
# systemd-journal-remote cannot check client certificates): the report is
# given each machine's address with --senders.
#
# Prints the wall time, the cost per machine, the collector's disk and the
# report's time and peak memory, and writes them to bench/FLEET.md (or to
# DOVUVIDU_FLEET_OUT). Needs root, the native build (cmake --preset native
# && cmake --build --preset native), systemd-journal-remote, faketime,
# iproute2, openssl, curl, GNU time and python3. Exit 0 when the report is
# right, 1 when it is not (the differences are printed), 2 when it could
# not run.
#   bash bench/fleet-rehearsal.sh [MACHINES]
# DOVUVIDU_SEED (1) draws the plan; DOVUVIDU_WAVE (32, at least 2) machines
# run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
machines=${1:-1000}
seed=${DOVUVIDU_SEED:-1}
wave=${DOVUVIDU_WAVE:-32}
out=${DOVUVIDU_FLEET_OUT:-bench/FLEET.md}
[[ $machines =~ ^[1-9][0-9]*$ && $machines -le 60000 && $wave -ge 2 ]] ||
  { echo "usage: fleet-rehearsal.sh [MACHINES], at most 60000, DOVUVIDU_WAVE at least 2" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "the rehearsal needs root: namespaces, mounts and journald" >&2; exit 2; }
for tool in build/native/doVuvidu build/native/doVuvidu-report build/native/tests/fake_setup \
            /lib/systemd/systemd-journald /lib/systemd/systemd-journal-remote /lib/systemd/systemd-journal-upload \
            /usr/bin/time python3 unshare ip openssl curl setpriv nft journalctl; do
  command -v "$tool" >/dev/null || { echo "needs $tool (see the top of this script)" >&2; exit 2; }
done
ls /usr/lib/*/faketime/libfaketime.so.1 >/dev/null 2>&1 || { echo "needs libfaketime (Debian package faketime)" >&2; exit 2; }

work=$(mktemp -d "$PWD/build/fleet.XXXXXX")
# What the rehearsal leaves: nothing of the machine's (its cgroups go,
# whatever happens), and its folder only when it went wrong.
cgroup_root="" cgroup="" keep=0
cleanup() {
  local group
  if [ -n "$cgroup" ]; then
    for group in $(find "$cgroup_root/$cgroup" -depth -type d 2>/dev/null); do
      while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done <"$group/cgroup.procs"
      for _ in $(seq 100); do [ -s "$group/cgroup.procs" ] || break; sleep 0.05; done
      rmdir "$group" 2>/dev/null || true
    done
  fi
  [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/collector"
cp build/native/doVuvidu build/native/doVuvidu-report build/native/tests/fake_setup step/doVuvidu-step \
  packaging/debian/upload-guard.nft "$work/bin/"
# Each machine's cgroups, for the guard's rules, below one of the
# rehearsal's own in the cgroup2 hierarchy; removed at the end.
cgroup_root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
[ -n "$cgroup_root" ] || { echo "the rehearsal needs a cgroup2 hierarchy (the machines' guard)" >&2; exit 2; }
mkdir "$cgroup_root/dovuvidu-fleet-$$"
cgroup=dovuvidu-fleet-$$

# The plan: a line a machine (folder, host, address, machine ID, boot IDs,
# clock offset, plan), the runs it must give (machine ID, host, state,
# status, verdict), the inventory, with machines that never ran the step,
# the senders' addresses and the untrusted entries to come.
python3 - "$machines" "$seed" "$work" <<'PY'
import random, sys, uuid
count, seed, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(seed)
# Each plan and the runs it gives: (state, status); a status holds 8 bits
# here, so 3010 arrives as 194 and 1641 as 105, failures.
plans = {"exit-0": [("recorded", 0)], "exit-3010": [("recorded", 194)], "exit-1641": [("recorded", 105)],
         "exit-1603": [("recorded", 67)], "no-setup": [("recorded", 2)], "no-log": [("not recorded", 0)],
         "no-version": [("no description", 0)], "never-ends": [("hung", None)],
         "restart": [("restarted", None), ("recorded", 0)], "pid-reused": [("hung", None), ("recorded", 0)],
         "silent": [("silent", None)], "forged": [("recorded", 67)], "resent": [("recorded", 0)],
         "clone-a": [("recorded", 0), ("recorded", 0)], "clone-b": [("recorded", 67)],
         "clock-back": [("restarted", None), ("recorded", 67)], "clock-on": [("recorded", 0)],
         "resent-many": [("recorded", 0)] * 160, "renamed": [("recorded", 67), ("recorded", 0)],
         "case": [("recorded", 67), ("recorded", 0)]}
drawn = list(plans)[:10]
def verdict(status):
    if status is None: return "null"
    return {0: "success", 1707: "success", 3010: "soft reboot", 1641: "hard reboot", 1618: "retry"}.get(status, "failure")
untrusted = 0
with open(f"{work}/plan", "w") as plan, open(f"{work}/expected", "w") as expected, \
     open(f"{work}/inventory", "w") as inventory, open(f"{work}/senders", "w") as senders:
    clone_id = clone_offset = None
    for n in range(count):
        # Every kind at least once, then drawn; the faults at their places.
        # One host name in 10 is shared with the machine before it.
        kind = drawn[n] if n < len(drawn) else rng.choice(drawn)
        kind = {10: "silent", 11: "forged", 12: "resent", 13: "clone-a", 14: "clone-b", 15: "clock-back",
                16: "clock-on", 17: "resent-many", 18: "renamed", 19: "case"}.get(n % 50, kind)
        if kind == "clone-a" and n + 1 == count:
            kind = "exit-0"
        host = f"pc-{n:05d}"
        if n % 10 == 9 and kind in drawn:
            host = f"pc-{n - 1:05d}"
        # A machine renamed runs first as its old name; one whose name
        # changes only in letter case, in capitals.
        first_host = {"renamed": f"old-{n:05d}", "case": host.upper()}.get(kind, host)
        address = f"10.77.{n // 250 + 1}.{n % 250 + 2}"
        machine_id = uuid.UUID(int=rng.getrandbits(128)).hex
        if kind == "clone-b":
            machine_id = clone_id
        clone_id = machine_id
        boots = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(2)]
        # Clocks a few minutes apart; one in 25 hours behind.
        offset = -rng.randint(3 * 3600, 6 * 3600) if n % 25 == 7 else rng.randint(-300, 300)
        if kind == "clone-b":
            # Copies of one image, set by one time source.
            offset = clone_offset
        clone_offset = offset
        cut = "cut" if n % 20 == 11 else "-"
        plan.write(f"{work}/m{n:05d} {host} {address} {machine_id} {boots[0]} {boots[1]} {offset:+d} {kind} {cut} "
                   f"{first_host}\n")
        senders.write(f"{address} {host}" + (f" {first_host}" if kind == "renamed" else "") + "\n")
        for state, status in plans[kind]:
            expected.write(f"{machine_id}\t{host}\t{state}\t{'null' if status is None else status}\t{verdict(status)}\n")
        untrusted += kind == "forged"
        if n % 10 != 9:
            inventory.write(host + "\n")
    missing = [f"pc-never-{k}" for k in range(max(1, count // 100))]
    for host in missing:
        inventory.write(host + "\n")
    with open(f"{work}/missing", "w") as f:
        f.write("".join(h + "\n" for h in missing))
    # The collector's local user posts one entry.
    with open(f"{work}/untrusted", "w") as f:
        f.write(f"{untrusted + 1}\n")
PY

# The fleet's CA, the collector's certificate (for its address) and one for
# each machine, its host name as the subject's CN.
mkdir -p "$work/tls"
certify() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$work/tls/$1.key" -out "$work/tls/$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\n' "$2" >"$work/tls/$1.ext"
  openssl x509 -req -in "$work/tls/$1.csr" -CA "$work/tls/ca.pem" -CAkey "$work/tls/ca.key" -days 2 \
    -set_serial "0x$(openssl rand -hex 8)" -extfile "$work/tls/$1.ext" -out "$work/tls/$1.pem" 2>/dev/null
}
export -f certify
export work
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=fleet-ca \
  -keyout "$work/tls/ca.key" -out "$work/tls/ca.pem" 2>/dev/null
certify collector IP:10.77.0.1
cut -d' ' -f2 "$work/plan" | sort -u | xargs -P "$(nproc)" -I{} bash -c 'certify "$1" "DNS:$1"' _ {}

# The collector and every machine, in the rehearsal's network namespace.
cat >"$work/fleet.sh" <<'SH'
set -euo pipefail
work=$1 wave=$2 here=$3 cgroup=$4
ip link set lo up
ip link add fleet0 type bridge
ip addr add 10.77.0.1/16 dev fleet0
ip link set fleet0 up
# The collector, stopped and started again every 15 seconds until the fleet
# is done; the times it was stopped are counted in restarts. Once, while a
# machine's upload is under way (it says when), it is killed with -9: it
# sets the files it was writing aside when it starts again.
collector() {
  local remote
  while :; do
    /lib/systemd/systemd-journal-remote --listen-https=10.77.0.1:19532 --split-mode=host \
      --key="$work/tls/collector.key" --cert="$work/tls/collector.pem" --output="$work/collector/" \
      >>"$work/remote.out" 2>&1 &
    remote=$!
    for _ in $(seq 150); do
      [ -e "$work/fleet-done" ] && break
      if [ -e "$work/crash-now" ] && [ ! -e "$work/crashed" ]; then
        kill -9 $remote
        wait $remote || true
        echo killed >>"$work/restarts"
        touch "$work/crashed"
        continue 2
      fi
      sleep 0.1
    done
    kill -INT $remote
    wait $remote || true
    [ ! -e "$work/fleet-done" ] || return 0
    echo stopped >>"$work/restarts"
    sleep 2
  done
}
collector &
keeper=$!
trap 'touch "$work/fleet-done"; wait $keeper 2>/dev/null || true' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/10.77.0.1/19532) 2>/dev/null && break; sleep 0.1; done
self=$(readlink /proc/self/ns/net)
running=0 failed=0 n=0
while read -r folder host address machine_id boot later offset kind cut first_host; do
  mkdir -p "$folder"
  unshare --net --mount --uts --pid --fork --mount-proc --propagation private \
    bash "$here/bench/fleet-machine.sh" "$folder" "$host" "$address" "$machine_id" "$boot" "$later" "$offset" "$kind" \
    "$first_host" "$cgroup" >"$folder/machine.out" 2>&1 &
  machine=$!
  # Its eth0, the other end in the fleet's bridge, once it has its namespace.
  for _ in $(seq 400); do [ "$(readlink /proc/$machine/ns/net 2>/dev/null)" != "$self" ] && break; sleep 0.01; done
  ip link add "m$n" type veth peer name eth0 netns "$machine"
  ip link set "m$n" master fleet0
  if [ "$cut" = cut ]; then
    # Cut off for 20 seconds, then let through.
    (sleep 20; ip link set "m$n" up) &
    disown
  else
    ip link set "m$n" up
  fi
  n=$((n + 1))
  running=$((running + 1))
  if [ "$running" -ge "$wave" ]; then wait -n || failed=$((failed + 1)); running=$((running - 1)); fi
done <"$work/plan"
while [ "$running" -gt 0 ]; do wait -n || failed=$((failed + 1)); running=$((running - 1)); done
[ "$failed" = 0 ] || { echo "$failed machines failed: see their machine.out under $work" >&2; exit 1; }
touch "$work/fleet-done"
wait $keeper
# A local user of the collector posts, over plain HTTP to a second
# listener, a success for the first machine whose installer failed: its
# machine ID, host name, boot and process ID, as root's.
/lib/systemd/systemd-journal-remote --listen-http=127.0.0.1:19533 --split-mode=host --output="$work/collector/" \
  >>"$work/remote.out" 2>&1 &
plain=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/19533) 2>/dev/null && break; sleep 0.1; done
read -r folder host address machine_id boot later offset kind cut first_host < <(grep -m 1 ' exit-1603 ' "$work/plan")
pid=$(sed -n 's/^parent=//p' "$folder/update/setup-report.txt")
now=$(date +%s%6N)
printf '%s\n' "__REALTIME_TIMESTAMP=$now" "__MONOTONIC_TIMESTAMP=$now" "_BOOT_ID=${boot//-/}" \
  "_MACHINE_ID=$machine_id" "_HOSTNAME=$host" "_PID=$pid" _UID=0 _TRANSPORT=journal SYSLOG_IDENTIFIER=doVuvidu \
  MESSAGE_ID=4c5d7652843849b2946b5710746e7416 "DOVUVIDU_TITLE=Fleet rehearsal" DOVUVIDU_VERSION=2.0 \
  DOVUVIDU_STATUS=0 "MESSAGE=Update [Fleet rehearsal] to 2.0 recorded: the installer returned 0." "" >"$work/forged"
setpriv --reuid=4002 --regid=4002 --clear-groups curl -sS --fail -H 'Content-Type: application/vnd.fdo.journal' \
  --data-binary @- http://127.0.0.1:19533/upload <"$work/forged" >>"$work/remote.out" 2>&1 || echo "the post failed" >&2
kill -INT $plain
wait $plain || true
SH
started=$SECONDS
unshare --net bash "$work/fleet.sh" "$work" "$wave" "$PWD" "$cgroup" ||
  { echo "the fleet did not run whole" >&2; keep=1; echo "kept: $work" >&2; exit 2; }
fleet_seconds=$((SECONDS - started))
disk=$(du -sk "$work/collector" | cut -f1)

# Read two hours later, with --hours 1, as an administrator would after the
# deployment (the machines' clocks are minutes, some hours, off): a run
# with no outcome is hung where its machine went on logging for an hour or
# started its process ID again, restarted where it booted again, and silent
# where the collector has heard nothing of its machine for an hour.
faketime=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1)
/usr/bin/time -f '%e %M' -o "$work/report.time" env LD_PRELOAD="$faketime" FAKETIME="+2h" \
  FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 build/native/doVuvidu-report --directory "$work/collector" \
  --senders "$work/senders" --format json --hours 1 --machines "$work/inventory" \
  >"$work/report.json" 2>"$work/report.err" || true
# time says a command that ended otherwise than 0 on a line of its own.
read -r report_seconds report_kib < <(tail -n 1 "$work/report.time")
restarts=$(wc -l <"$work/restarts" 2>/dev/null || echo 0)

# What the report gave against the plan, run by run.
verdict=0
python3 - "$work" <<'PY' || verdict=1
import collections, json, sys
work = sys.argv[1]
expected = collections.Counter(tuple(line.rstrip("\n").split("\t")) for line in open(f"{work}/expected"))
missing_expected = sorted(open(f"{work}/missing").read().split())
actual, missing, untrusted = collections.Counter(), [], 0
untrusted_expected = int(open(f"{work}/untrusted").read())
err = open(f"{work}/report.err").read()
clones = sum(1 for line in open(f"{work}/plan") if " clone-b " in line)
for line in open(f"{work}/report.json"):
    o = json.loads(line)
    if o["kind"] == "run":
        status = "null" if o["status"] is None else str(o["status"])
        actual[(o["machine"], o["host"], o["state"], status, o["verdict"] or "null")] += 1
    elif o["kind"] == "missing":
        missing.append(o["host"])
    elif o["kind"] == "update":
        untrusted += o["untrusted"]
wrong = False
for key in sorted(set(expected) | set(actual)):
    if expected[key] != actual[key]:
        wrong = True
        print(f"run {' / '.join(key)}: planned {expected[key]}, reported {actual[key]}")
if sorted(missing) != missing_expected:
    wrong = True
    print(f"missing machines: planned {missing_expected}, reported {sorted(missing)}")
if untrusted != untrusted_expected:
    wrong = True
    print(f"untrusted entries: planned {untrusted_expected}, reported {untrusted}")
if clones and "clones" not in err:
    wrong = True
    print(f"{clones} clone pairs planned, and the report did not say so: {err}")
print(f"{sum(expected.values())} planned runs, {sum(actual.values())} reported; "
      f"{len(missing_expected)} inventory machines with no run")
sys.exit(1 if wrong else 0)
PY

# The guard: every ordinary user's post on a fleet machine was refused
# before it was sent (curl's 7). Without it, the post would have landed in
# the machine's own file: the first one, delivered there as the collector
# would have written it, and the report read again, takes it for the
# machine's newest run.
unguarded="none planned"
while read -r folder host address machine_id boot later offset kind cut first_host; do
  read -r posted rejected <"$folder/post.result" || posted=none rejected=0
  [ "$posted" = 7 ] && [ "$rejected" -ge 1 ] ||
    { echo "$host: an ordinary user's post to the collector: curl ended $posted, $rejected refused by the guard" >&2
      verdict=1; }
done < <(grep ' forged ' "$work/plan")
if read -r folder host address machine_id boot later offset kind cut first_host < <(grep -m 1 ' forged ' "$work/plan"); then
  mkdir "$work/unguarded"
  cp "$work/collector/remote-$address".journal* "$work/collector/remote-$address"@* "$work/unguarded/" 2>/dev/null || true
  /lib/systemd/systemd-journal-remote -o "$work/unguarded/remote-$address.journal" - <"$folder/post" \
    >>"$work/remote.out" 2>&1
  build/native/doVuvidu-report --directory "$work/unguarded" --senders "$work/senders" --format json \
    >"$work/unguarded.json" 2>/dev/null || true
  unguarded=$(python3 - "$work/unguarded.json" "$machine_id" <<'PY'
import json, sys
runs = [o for o in map(json.loads, open(sys.argv[1])) if o["kind"] == "run" and o["machine"] == sys.argv[2]]
forged = [r for r in runs if r["pid"] == 31999]
print(f"{runs[0]['host']}'s latest run {'the post, a ' + forged[0]['verdict'] if forged else 'its own'}" if runs else "no run")
PY
)
  case $unguarded in
    *"the post, a success") ;;
    *) echo "without the guard the post should have been counted: $unguarded" >&2; verdict=1 ;;
  esac
fi
set_aside=$(find "$work/collector" -name '*.journal~' | wc -l)
if grep -q ' resent-many ' "$work/plan" && [ "$set_aside" = 0 ]; then
  echo "the collector was killed during an upload, and set no file aside" >&2
  verdict=1
fi

per_machine=$(awk -v s="$fleet_seconds" -v n="$machines" 'BEGIN { printf "%.2f", s / n }')
{
  echo "# The fleet rehearsal"
  echo
  echo "Written by \`bash bench/fleet-rehearsal.sh $machines\` on $(date -u +%Y-%m-%d), seed $seed, $wave machines at once."
  echo "Machine: $(sed -n 's/^model name\t: //p' /proc/cpuinfo | head -n 1), $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB."
  echo
  awk '{ kinds[$8]++; if ($9 == "cut") cut++; if ($7 < -3600) behind++ }
       END { printf "Faults: %d machines cut off for 20 s, %d with their clocks hours behind, %d silent for good with a run open, %d re-sending everything after a power cut, %d re-sending 320 events whole, %d with a success forged by an ordinary user (logged, and posted straight to the collector with curl: refused by the guard), %d clone pairs sharing a machine ID, %d with their clocks set back 12 h across a restart, %d set 15 min on within a run, %d renamed, %d whose host name changed only in letter case, 1 success for another machine posted over plain HTTP by a local user of the collector; the collector stopped and started again %d times, once killed (-9) during an upload (%d files set aside).\n",
                 cut, behind, kinds["silent"], kinds["resent"], kinds["resent-many"], kinds["forged"], kinds["clone-b"], kinds["clock-back"], kinds["clock-on"], kinds["renamed"], kinds["case"], restarts, set_aside }' \
    restarts="$restarts" set_aside="$set_aside" "$work/plan"
  echo
  echo "Without the guard, the first forged machine's post delivered to its file: $unguarded."
  echo
  echo "| Machines | Planned runs | Untrusted entries | Collector restarts | Wall time | Per machine | Collector's disk | Report time | Report peak memory | Report right |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  echo "| $machines | $(wc -l <"$work/expected") | $(cat "$work/untrusted") | $restarts | $fleet_seconds s | $per_machine s | $((disk / 1024)) MiB | $report_seconds s | $((report_kib / 1024)) MiB | $([ "$verdict" = 0 ] && echo yes || echo NO) |"
} >"$out"
cat "$out"
if [ "$verdict" != 0 ]; then
  keep=1
  echo "the report differs from the plan; kept: $work" >&2
  exit 1
fi
