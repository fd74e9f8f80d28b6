"""The README's query for runs that never ended, run as an administrator
runs it (journalctl and jq) on journals made of events the program really
sent: a table of sequences, each of which must give exactly its hung runs;
and the collection path, systemd-journal-upload to systemd-journal-remote on
a private loopback interface, with the query run on the collector's
journal."""
import os
import re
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


def readme_query():
    """The journal query for hung runs, as the README gives it."""
    with open(os.path.join(ROOT, "README.md")) as f:
        lines = f.read().splitlines()
    first = next((i for i, line in enumerate(lines)
                  if line.startswith("    journalctl -o json SYSLOG_IDENTIFIER=doVuvidu --since")), None)
    assert first is not None, "no journal query for hung runs in the README"
    block = []
    for line in lines[first:]:
        if not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block)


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
    launcher, outdir = dovuvidu.log_service_launcher(case, "journal")
    process = case.start(launcher=launcher, clock=None, env={"FAKE_SETUP_SLEEP": "30000"})
    case.cleanups.append(lambda: dovuvidu.kill_quietly(process))
    dovuvidu.wait_for(lambda: "parent" in safe_report(case) or process.poll() is not None,
                      "the installer to start")
    os.kill(int(case.report()["parent"]), signal.SIGKILL)  # a power cut, for the run
    case.finish(process)
    kill_installer(case)
    hung = dovuvidu.read_datagrams(outdir)
    assert len(hung) == 1, f"a run killed during its installer sent {len(hung)} events"
    return {"normal": [d for d, _, _ in ended], "hung": [d for d, _, _ in hung]}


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


def export_entry(datagram, host, boot, pid, when):
    """One entry of the journal's export format: the fields journald adds
    itself, then the datagram's own, which use the same encoding."""
    usec = int(when * 1_000_000)
    trusted = (f"__REALTIME_TIMESTAMP={usec}\n__MONOTONIC_TIMESTAMP={usec % 10**9}\n"
               f"_BOOT_ID={BOOTS[boot]}\n_HOSTNAME={host}\n_PID={pid}\n")
    return trusted.encode() + datagram + b"\n"


def make_journal(folder, runs, real_events):
    """A journal in `folder` holding the runs, each (machine, boot, process
    ID, hours ago, "normal" or "hung"), their events a second apart."""
    os.makedirs(folder, exist_ok=True)
    now = time.time()
    export = b""
    for host, boot, pid, hours_ago, kind in runs:
        for n, datagram in enumerate(real_events[kind]):
            export += export_entry(datagram, host, boot, pid, now - hours_ago * 3600 + n)
    done = subprocess.run([REMOTE, "-o", os.path.join(folder, "local.journal"), "-"], input=export,
                          capture_output=True)
    assert done.returncode == 0, done.stderr.decode(errors="replace")


def hung_runs(journal):
    """The runs that the README's query lists: (machine, hours ago)."""
    command = readme_query().replace("journalctl -o json", f"journalctl -D {journal} -o json", 1)
    done = subprocess.run(["bash", "-o", "pipefail", "-c", command], capture_output=True, text=True)
    assert done.returncode == 0, f"the query failed: {done.stderr}"
    now = time.time()
    listed = []
    for line in done.stdout.splitlines():
        m = re.match(r"(\S+) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC pid (\d+): Update started at ", line)
        assert m, f"not a line of the query: {line!r}"
        when = time.mktime(time.strptime(m.group(2), "%Y-%m-%d %H:%M:%S"))  # the suite's zone is UTC
        listed.append((m.group(1), round((now - when) / 3600)))
    return sorted(listed)


# The runs (machine, boot, process ID, hours ago, ended or not) | the hung
# ones the query must list, as (machine, hours ago).
SEQUENCES = [
    pytest.param([("h1", "A", 100, 30, "normal")], [], id="a-normal-run"),
    pytest.param([("h1", "A", 100, 30, "hung")], [("h1", 30)], id="a-hung-run"),
    # Younger than the cutoff, with nothing after it: may still be running.
    pytest.param([("h1", "A", 100, 1, "hung")], [], id="still-running"),
    pytest.param([("h1", "A", 100, 30, "hung"), ("h1", "A", 100, 20, "normal")], [("h1", 30)],
                 id="hung-then-its-process-id-reused"),
    pytest.param([("h1", "A", 100, 30, "hung"), ("h1", "B", 100, 10, "normal"),
                  ("h2", "C", 100, 25, "normal"), ("h2", "C", 200, 24, "hung")],
                 [("h1", 30), ("h2", 24)], id="across-a-reboot-and-machines"),
]


@pytest.mark.parametrize("runs, hung", SEQUENCES)
def test_hung_runs_query(case, real_events, runs, hung):
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, runs, real_events)
    assert hung_runs(journal) == sorted(hung)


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
    # case's own; the query on the collector's journal finds the same runs.
    dovuvidu.require_tool("ip", "iproute2")
    runs = [("h1", "A", 100, 30, "hung"), ("h1", "B", 100, 10, "normal"), ("h1", "B", 300, 8, "hung")]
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
    assert hung_runs(collector) == [("h1", 8), ("h1", 30)]
