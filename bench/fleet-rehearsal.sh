#!/bin/bash
# The fleet rehearsal: MACHINES simulated machines (1,000 unless given), each
# in its own mount, UTS and PID namespaces with its own machine ID, boot ID,
# host name, clock offset and journald (bench/fleet-machine.sh), run the
# real program through the real step on a plan drawn from a seed, and
# forward their journals with systemd-journal-upload to one
# systemd-journal-remote collector; all traffic stays on the loopback of a
# network namespace of the rehearsal's own. Machines run in waves; the
# collector runs throughout. Then doVuvidu-report over the collector's
# folder must give every planned run its planned state and verdict, and the
# inventory its missing machines, with nothing extra.
#
# Prints the wall time, the cost per machine, the collector's disk and the
# report's time and peak memory, and writes them to bench/FLEET.md (or to
# DOVUVIDU_FLEET_OUT). Needs root, the native build (cmake --preset native
# && cmake --build --preset native), systemd-journal-remote, faketime,
# iproute2, GNU time and python3. Exit 0 when the report is right, 1 when
# it is not (the differences are printed), 2 when it could not run.
#   bash bench/fleet-rehearsal.sh [MACHINES]
# DOVUVIDU_SEED (1) draws the plan; DOVUVIDU_WAVE (32) machines run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
machines=${1:-1000}
seed=${DOVUVIDU_SEED:-1}
wave=${DOVUVIDU_WAVE:-32}
out=${DOVUVIDU_FLEET_OUT:-bench/FLEET.md}
[[ $machines =~ ^[1-9][0-9]*$ ]] || { echo "usage: fleet-rehearsal.sh [MACHINES]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "the rehearsal needs root: namespaces, mounts and journald" >&2; exit 2; }
for tool in build/native/doVuvidu build/native/doVuvidu-report build/native/tests/fake_setup \
            /lib/systemd/systemd-journald /lib/systemd/systemd-journal-remote /lib/systemd/systemd-journal-upload \
            /usr/bin/time python3 unshare ip; do
  command -v "$tool" >/dev/null || { echo "needs $tool (see the top of this script)" >&2; exit 2; }
done
ls /usr/lib/*/faketime/libfaketime.so.1 >/dev/null 2>&1 || { echo "needs libfaketime (Debian package faketime)" >&2; exit 2; }

work=$(mktemp -d "$PWD/build/fleet.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/bin" "$work/collector"
cp build/native/doVuvidu build/native/doVuvidu-report build/native/tests/fake_setup step/doVuvidu-step "$work/bin/"

# The plan: a line a machine (folder, host, machine ID, boot IDs, clock
# offset, plan), the runs it must give (machine ID, state, verdict), and
# the inventory, with machines that never ran the step.
python3 - "$machines" "$seed" "$work" <<'PY'
import random, sys, uuid
count, seed, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(seed)
# Each plan and the runs it gives: (state, status); a status holds 8 bits
# here, so 3010 arrives as 194 and 1641 as 105, failures.
plans = {"exit-0": [("recorded", 0)], "exit-3010": [("recorded", 194)], "exit-1641": [("recorded", 105)],
         "exit-1603": [("recorded", 67)], "no-setup": [("recorded", 2)], "no-log": [("not recorded", 0)],
         "no-version": [("no description", 0)], "never-ends": [("hung", None)],
         "restart": [("restarted", None), ("recorded", 0)], "pid-reused": [("hung", None), ("recorded", 0)]}
def verdict(status):
    if status is None: return "null"
    return {0: "success", 1707: "success", 3010: "soft reboot", 1641: "hard reboot", 1618: "retry"}.get(status, "failure")
names = list(plans)
with open(f"{work}/plan", "w") as plan, open(f"{work}/expected", "w") as expected, open(f"{work}/inventory", "w") as inventory:
    for n in range(count):
        # Every kind at least once, then drawn; one host name in 10 is
        # shared with the machine before it (clones).
        kind = names[n] if n < len(names) else rng.choice(names)
        host = f"pc-{n:05d}"
        if n % 10 == 9:
            host = f"pc-{n - 1:05d}"
        machine_id = uuid.UUID(int=rng.getrandbits(128)).hex
        boots = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(2)]
        offset = rng.randint(-300, 300)
        plan.write(f"{work}/m{n:05d} {host} {machine_id} {boots[0]} {boots[1]} {offset:+d} {kind}\n")
        for state, status in plans[kind]:
            expected.write(f"{machine_id}\t{state}\t{'null' if status is None else status}\t{verdict(status)}\n")
        if n % 10 != 9:
            inventory.write(host + "\n")
    missing = [f"pc-never-{k}" for k in range(max(1, count // 100))]
    for host in missing:
        inventory.write(host + "\n")
    with open(f"{work}/missing", "w") as f:
        f.write("".join(h + "\n" for h in missing))
PY

# The collector and every machine, in the rehearsal's network namespace.
cat >"$work/fleet.sh" <<'SH'
set -euo pipefail
work=$1 wave=$2 here=$3
ip link set lo up
/lib/systemd/systemd-journal-remote --listen-http=127.0.0.1:19532 --output="$work/collector/" \
  >"$work/remote.out" 2>&1 &
remote=$!
trap 'kill -INT $remote 2>/dev/null || true; wait $remote 2>/dev/null || true' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/19532) 2>/dev/null && break; sleep 0.1; done
running=0 failed=0
while read -r folder host machine_id boot later offset kind; do
  mkdir -p "$folder"
  unshare --mount --uts --pid --fork --mount-proc --propagation private \
    bash "$here/bench/fleet-machine.sh" "$folder" "$host" "$machine_id" "$boot" "$later" "$offset" "$kind" \
    >"$folder/machine.out" 2>&1 &
  running=$((running + 1))
  if [ "$running" -ge "$wave" ]; then wait -n || failed=$((failed + 1)); running=$((running - 1)); fi
done <"$work/plan"
while [ "$running" -gt 0 ]; do wait -n || failed=$((failed + 1)); running=$((running - 1)); done
[ "$failed" = 0 ] || { echo "$failed machines failed: see their machine.out under $work" >&2; exit 1; }
SH
started=$SECONDS
unshare --net bash "$work/fleet.sh" "$work" "$wave" "$PWD" ||
  { echo "the fleet did not run whole" >&2; trap - EXIT; echo "kept: $work" >&2; exit 2; }
fleet_seconds=$((SECONDS - started))
disk=$(du -sk "$work/collector" | cut -f1)

# Read a quarter of an hour later, as an administrator would after the
# deployment (the machines' clocks are up to five minutes off), with every
# run that has no outcome past its hours: the machines that stopped with a
# run open have hung.
faketime=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1)
/usr/bin/time -f '%e %M' -o "$work/report.time" env LD_PRELOAD="$faketime" FAKETIME="+15m" \
  FAKETIME_DONT_FAKE_MONOTONIC=1 build/native/doVuvidu-report --directory "$work/collector" \
  --format json --hours 0 --machines "$work/inventory" >"$work/report.json" || true
read -r report_seconds report_kib <"$work/report.time"

# What the report gave against the plan, run by run.
verdict=0
python3 - "$work" <<'PY' || verdict=1
import collections, json, sys
work = sys.argv[1]
expected = collections.Counter(tuple(line.rstrip("\n").split("\t")) for line in open(f"{work}/expected"))
missing_expected = sorted(open(f"{work}/missing").read().split())
actual, missing = collections.Counter(), []
for line in open(f"{work}/report.json"):
    o = json.loads(line)
    if o["kind"] == "run":
        status = "null" if o["status"] is None else str(o["status"])
        actual[(o["machine"], o["state"], status, o["verdict"] or "null")] += 1
    elif o["kind"] == "missing":
        missing.append(o["host"])
wrong = False
for key in sorted(set(expected) | set(actual)):
    if expected[key] != actual[key]:
        wrong = True
        print(f"run {' / '.join(key)}: planned {expected[key]}, reported {actual[key]}")
if sorted(missing) != missing_expected:
    wrong = True
    print(f"missing machines: planned {missing_expected}, reported {sorted(missing)}")
print(f"{sum(expected.values())} planned runs, {sum(actual.values())} reported; "
      f"{len(missing_expected)} inventory machines with no run")
sys.exit(1 if wrong else 0)
PY

per_machine=$(awk -v s="$fleet_seconds" -v n="$machines" 'BEGIN { printf "%.2f", s / n }')
{
  echo "# The fleet rehearsal"
  echo
  echo "Written by \`bash bench/fleet-rehearsal.sh $machines\` on $(date -u +%Y-%m-%d), seed $seed, $wave machines at once."
  echo "Machine: $(sed -n 's/^model name\t: //p' /proc/cpuinfo | head -n 1), $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB."
  echo
  echo "| Machines | Planned runs | Wall time | Per machine | Collector's disk | Report time | Report peak memory | Report right |"
  echo "|---|---|---|---|---|---|---|---|"
  echo "| $machines | $(wc -l <"$work/expected") | $fleet_seconds s | $per_machine s | $((disk / 1024)) MiB | $report_seconds s | $((report_kib / 1024)) MiB | $([ "$verdict" = 0 ] && echo yes || echo NO) |"
} >"$out"
cat "$out"
if [ "$verdict" != 0 ]; then
  trap - EXIT
  echo "the report differs from the plan; kept: $work" >&2
  exit 1
fi
