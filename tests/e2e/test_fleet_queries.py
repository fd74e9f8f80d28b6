"""The fleet's events on the way to the report: journals made of events the
program really sent (through a stand-in journald), written as journal files
by systemd-journal-remote from the journal's export format, and the
collection path, systemd-journal-upload to systemd-journal-remote on a
private loopback interface; doVuvidu-report reads the collector's files.
The report's own tables of sequences are in test_report.py; these
helpers make their journals."""
import json
import os
import signal
import subprocess
import time

import pytest

import dovuvidu

pytestmark = pytest.mark.native_only("journald's tools")

ROOT = os.path.dirname(os.path.dirname(dovuvidu.HERE))
REMOTE = "/lib/systemd/systemd-journal-remote"
UPLOAD = "/lib/systemd/systemd-journal-upload"
BOOTS = {"A": "a" * 32, "B": "b" * 32, "C": "c" * 32}
# Each machine's ID; "h1-clone" is a clone of h1, with h1's host name.
MACHINES = {"h1": "1" * 32, "h2": "2" * 32, "h1-clone": "3" * 32}


def require_journal_tools():
    dovuvidu.require_tool("jq", "jq")
    dovuvidu.require_tool("journalctl", "systemd")
    for tool in (REMOTE, UPLOAD):
        if not os.path.exists(tool):
            if dovuvidu.in_ci():
                pytest.fail(f"{tool} is missing (Debian package systemd-journal-remote)")
            pytest.skip(f"{tool} is missing (Debian package systemd-journal-remote)")


@pytest.fixture
def real_events(case):
    """The datagrams of a run that ended and of one that never did (killed
    while its installer ran), as the program sent them to the journal."""
    require_journal_tools()
    case.description(b"Fleet step\r\n3\r\n")
    run, ended = dovuvidu.run_with_log_service(case, "journal")
    case.expect(run, 0)
    assert len(ended) == 2, f"a run sent {len(ended)} events"
    os.remove(case.path("setup-report.txt"))
    return {"normal": [d for d, _, _ in ended], "hung": hung_start(case)}


def hung_start(case, extra=()):
    """The one event of a run killed while its installer ran, as a power cut
    would end it: its start."""
    launcher, outdir = dovuvidu.log_service_launcher(case, "journal", extra=extra)
    process = case.start(launcher=launcher, clock=None, env={"FAKE_SETUP_SLEEP": "30000"})
    case.cleanups.append(lambda: dovuvidu.kill_quietly(process))
    dovuvidu.wait_for(lambda: "parent" in safe_report(case) or process.poll() is not None,
                      "the installer to start")
    os.kill(int(case.report()["parent"]), signal.SIGKILL)  # a power cut, for the run
    case.finish(process)
    kill_installer(case)
    hung = dovuvidu.read_datagrams(outdir)
    assert len(hung) == 1, f"a run killed during its installer sent {len(hung)} events"
    os.remove(case.path("setup-report.txt"))
    return [d for d, _, _ in hung]


def safe_report(case):
    try:
        return case.report()
    except OSError:
        return {}


def kill_installer(case):
    """The stand-in left behind by the killed run."""
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.readlink(f"/proc/{pid}/cwd") == case.dir:
                os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


# Another program's entry, as every machine logs them.
LOGGED = [b"SYSLOG_IDENTIFIER=cron\nMESSAGE=(root) CMD (true)\nPRIORITY=6\n"]
# Every boot began this long before its entries' times: a boot's monotonic
# clock counts from there, whatever its wall clock says.
BOOT_EPOCH = 1_500_000_000


def export_entry(datagram, machine, boot, pid, when, uid=0, transport="journal", behind=0, host=None):
    """One entry of the journal's export format: the fields journald adds
    itself (the sender's account and channel among them), then the
    datagram's own, which use the same encoding. `behind`: hours the
    machine's wall clock is behind."""
    usec = int((when - behind * 3600) * 1_000_000)
    mono = int((when - BOOT_EPOCH) * 1_000_000)
    trusted = (f"__REALTIME_TIMESTAMP={usec}\n__MONOTONIC_TIMESTAMP={mono}\n"
               f"_BOOT_ID={BOOTS[boot]}\n_MACHINE_ID={MACHINES[machine]}\n"
               f"_HOSTNAME={host or machine.split('-')[0]}\n_PID={pid}\n_UID={uid}\n_TRANSPORT={transport}\n")
    return trusted.encode() + datagram + b"\n"


def make_journal(folder, runs, real_events, name="local.journal", now=None):
    """A journal in `folder` holding the runs, each (machine, boot, process
    ID, hours ago, a kind of real_events or "logged", another program's
    entry; then, if given, a dict of export_entry's options), their events
    a second apart; hours before `now` (the time it is called)."""
    os.makedirs(folder, exist_ok=True)
    now = now or time.time()
    export = b""
    for host, boot, pid, hours_ago, kind, *more in runs:
        options = more[0] if more else {}
        for n, datagram in enumerate(LOGGED if kind == "logged" else real_events[kind]):
            export += export_entry(datagram, host, boot, pid, now - hours_ago * 3600 + n, **options)
    done = subprocess.run([REMOTE, "-o", os.path.join(folder, name), "-"], input=export,
                          capture_output=True)
    assert done.returncode == 0, done.stderr.decode(errors="replace")


def reported_runs(case, journal):
    """The runs doVuvidu-report gives for a journal folder, as JSON objects."""
    from test_report import report_program
    done = subprocess.run([report_program(case), "--directory", journal, "--format", "json"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"the report failed: {done.stderr}"
    return [run for run in map(json.loads, done.stdout.splitlines()) if run["kind"] == "run"]


def test_report_reads_any_start(case, real_events):
    # A title that is not UTF-8 and a start over journalctl's 4096 bytes (a
    # long system drive's path, and a deep folder): both read whole, the
    # title's byte that is not UTF-8 as \xHH, its control character as it is.
    case.description(b"Caf\xe9 \x01update\r\n2\r\n")
    latin1 = hung_start(case)
    case.description(b"Deep\r\n1\r\n")
    deep = "/" + "/".join(["d" * 200] * 24)
    long = hung_start(case, extra=["SYSTEMDRIVE=" + deep])
    assert len(long[0]) > 4096, "the start is not over 4096 bytes"
    journal = os.path.join(case.scratch, "journal")
    real_events.update(latin1=latin1, long=long)
    make_journal(journal, [("h1", "A", 100, 30, "latin1"), ("h2", "A", 200, 20, "long")], real_events)
    runs = sorted(reported_runs(case, journal), key=lambda run: run["pid"])
    assert [(r["host"], r["state"], r["title"]) for r in runs] == [("h1", "silent", "Caf\\xE9 \x01update"),
                                                                 ("h2", "silent", "Deep")], runs
    assert runs[1]["folder"] == case.dir, runs[1]


UPLOAD_SCRIPT = r"""
set -eu
local=$1 collector=$2 work=$3
ip link set lo up
"$REMOTE" --listen-http=127.0.0.1:19532 --output="$collector/" >"$work/remote.out" 2>&1 &
remote=$!
trap 'kill -INT $remote 2>/dev/null || true; wait $remote || true' EXIT
# Until the collector listens, the upload is refused; what went is not
# sent again (the saved state).
for i in $(seq 100); do
  "$UPLOAD" --follow=no --url=http://127.0.0.1:19532 --directory="$local" \
    --save-state="$work/upload.state" 2>>"$work/upload.err" && exit 0
  sleep 0.1
done
exit 1
"""


def test_collected_through_journal_upload(case, real_events):
    # The machines' journals go through systemd-journal-upload to a
    # systemd-journal-remote collector, on a loopback interface of the
    # case's own; the report on the collector's folder finds the same runs.
    dovuvidu.require_tool("ip", "iproute2")
    runs = [("h1", "A", 100, 30, "hung"), ("h1", "B", 100, 10, "normal"), ("h1", "B", 300, 8, "hung"),
            ("h1", "B", 0, 1, "logged")]
    local = os.path.join(case.scratch, "machine")
    collector = os.path.join(case.scratch, "collector", "remote")
    os.makedirs(collector)
    make_journal(local, runs, real_events)
    done = subprocess.run(dovuvidu.private_namespace("--net") + ["bash", "-c", UPLOAD_SCRIPT, "bash",
                                                                 local, collector, case.scratch],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, REMOTE=REMOTE, UPLOAD=UPLOAD))
    assert done.returncode == 0, \
        f"the upload failed ({case.scratch}/upload.err and remote.out): {done.stdout}{done.stderr}"
    assert os.listdir(collector), "the collector wrote no journal"
    states = sorted((run["pid"], run["state"]) for run in reported_runs(case, collector))
    assert states == [(100, "recorded"), (100, "restarted"), (300, "hung")], states


GUARD_SCRIPT = r"""
set -euo pipefail
here=$1 work=$2
cleanup() {
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  wait || true
  for group in "$service" "$session"; do
    [ -d "$group" ] || continue
    while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done <"$group/cgroup.procs"
    for _ in $(seq 100); do [ -s "$group/cgroup.procs" ] || break; sleep 0.05; done
  done
  rmdir "$service" "$(dirname "$service")" "$session" "$root/$base" 2>/dev/null || true
}
# The machine's cgroups, below one of the case's own: the upload service's
# and an ordinary user's session's. nftables looks for them under
# /sys/fs/cgroup, where the hierarchy is mounted in this mount namespace.
mounted=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
[ "$mounted" = /sys/fs/cgroup ] || mount --bind "$mounted" /sys/fs/cgroup
root=/sys/fs/cgroup base=dovuvidu-guard-$$
service=$root/$base/system.slice/systemd-journal-upload.service
session=$root/$base/user.slice
trap cleanup EXIT
mkdir -p "$service" "$session"
in_group() { local group=$1; shift; bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$group" "$@"; }
# An upload of the entries on standard input (opened as root: the case's
# folder is its own).
post() { curl -sS --fail -o /dev/null -H 'Content-Type: application/vnd.fdo.journal' --data-binary @- \
           http://10.99.0.1:19532/upload; }
export -f post

# The collector: this namespace, 10.99.0.1, guarded by its rules, the fleet
# its network (its own address among them, as a fleet's network has it).
ip link set lo up
mkdir -p "$work/collector"
sed 's|^define fleet = .*|define fleet = { 10.99.0.0/24 }|' "$here/packaging/debian/collector-guard.nft" >"$work/collector.nft"
nft -f "$work/collector.nft"
/lib/systemd/systemd-journal-remote --listen-http=0.0.0.0:19532 --split-mode=host --output="$work/collector/" \
  >"$work/remote.out" 2>&1 &
remote=$!
for _ in $(seq 1200); do
  grep -q ':4C4C 00000000:0000 0A' /proc/net/tcp && break
  kill -0 "$remote" 2>/dev/null || { echo "the collector did not start"; exit 1; }
  sleep 0.1
done
# The machine, 10.99.0.2 in a network namespace of its own, its rules the
# shipped ones, the service's cgroup where this case made it.
unshare --net bash -c 'while [ ! -e "$0/go" ]; do sleep 0.05; done; exec bash "$0/machine.sh" "$0" "$@"' "$work" \
  "$service" "$session" "$here" &
machine=$!
self=$(readlink /proc/self/ns/net)
for _ in $(seq 1200); do [ "$(readlink "/proc/$machine/ns/net")" != "$self" ] && break; sleep 0.05; done
ip link add guard0 type veth peer name eth0 netns "$machine"
ip addr add 10.99.0.1/24 dev guard0
ip link set guard0 up
sed "s|level 2 \"system.slice/|level 3 \"$base/system.slice/|" "$here/packaging/debian/upload-guard.nft" \
  >"$work/upload.nft"
touch "$work/go"
wait "$machine"
# On the collector, a local user posting: refused (curl's 7, no connection).
refused=0
setpriv --reuid=4002 --regid=4002 --clear-groups bash -c post <"$work/forged" 2>>"$work/curl.err" || refused=$?
[ "$refused" = 7 ] || { echo "the collector's local user's post: curl ended $refused"; exit 1; }
echo guarded
"""

MACHINE_SCRIPT = r"""
set -euo pipefail
work=$1 service=$2 session=$3 here=$4
in_group() { local group=$1; shift; bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$group" "$@"; }
ip link set lo up
ip addr add 10.99.0.2/24 dev eth0
ip link set eth0 up
nft -f "$work/upload.nft"
# The upload service's post lands; an ordinary user's is refused before it
# is sent.
in_group "$service" bash -c post <"$work/run"
refused=0
in_group "$session" setpriv --reuid=4001 --regid=4001 --clear-groups bash -c post <"$work/forged" \
  2>>"$work/curl.err" || refused=$?
[ "$refused" = 7 ] || { echo "an ordinary user's post: curl ended $refused"; exit 1; }
# Without the rules, the same post goes through.
nft delete table inet dovuvidu_upload_guard
if [ -n "${UNGUARDED:-}" ]; then
  in_group "$session" setpriv --reuid=4001 --regid=4001 --clear-groups bash -c post <"$work/forged"
fi
"""


@pytest.mark.parametrize("unguarded", [False, True], ids=["guarded", "unguarded"])
def test_upload_guard_lets_only_the_upload_service_reach_the_collector(case, real_events, unguarded):
    # The shipped nftables rules, in a collector's and a machine's network
    # namespaces: the machine's upload service posts its run; an ordinary
    # user of the machine posting a success for it with curl, and a local
    # user of the collector, are refused. Without the machine's rules the
    # user's post lands in the machine's own file and the report takes it
    # for the machine's newest run: the guard is what the report rests on.
    if os.geteuid() != 0:
        pytest.skip("cgroups and nftables need root")
    for tool, package in (("nft", "nftables"), ("curl", "curl"), ("ip", "iproute2"), ("setpriv", "util-linux")):
        dovuvidu.require_tool(tool, package)
    if not any(line.split()[2] == "cgroup2" for line in open("/proc/mounts")):
        why = "no cgroup2 hierarchy is mounted"
        if dovuvidu.in_ci():
            pytest.fail(why)
        pytest.skip(why)
    from test_report import report_program
    failure = [d.replace(b"\nDOVUVIDU_STATUS=0\n", b"\nDOVUVIDU_STATUS=1603\n") for d in real_events["normal"]]
    now = time.time()
    with open(os.path.join(case.scratch, "run"), "wb") as f:
        f.write(b"".join(export_entry(d, "h1", "A", 100, now - 60 + n) for n, d in enumerate(failure)))
    with open(os.path.join(case.scratch, "forged"), "wb") as f:
        f.write(export_entry(real_events["normal"][1], "h1", "A", 200, now - 30))
    with open(os.path.join(case.scratch, "machine.sh"), "w") as f:
        f.write(MACHINE_SCRIPT)
    here = os.path.dirname(os.path.dirname(dovuvidu.HERE))
    done = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "bash", "-c", GUARD_SCRIPT,
                           "bash", here, case.scratch], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, UNGUARDED="1" if unguarded else ""))
    assert done.returncode == 0 and "guarded" in done.stdout, \
        f"exit {done.returncode} ({case.scratch}/remote.out): {done.stdout}{done.stderr}"
    senders = os.path.join(case.scratch, "senders")
    with open(senders, "w") as f:
        f.write("10.99.0.2 h1\n")
    check = subprocess.run([report_program(case), "--directory", os.path.join(case.scratch, "collector"),
                            "--senders", senders, "--check"], capture_output=True, text=True, timeout=120)
    first = check.stdout.splitlines()[0] if check.stdout else ""
    if unguarded:
        assert check.returncode == 0 and "1 success" in first, check.stdout + check.stderr
    else:
        assert check.returncode == 2 and "1 failure" in first, check.stdout + check.stderr
