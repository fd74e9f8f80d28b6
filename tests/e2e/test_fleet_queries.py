"""The administrator's guide's query for runs that never ended, run as an
administrator runs it (journalctl and jq) on journals made of events the
program really sent: a table of sequences, each of which must give exactly
its hung runs, cloned machines that share a host name among them; starts
whose title is not UTF-8 or whose message is over journalctl's 4096 bytes;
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
# Each machine's ID; "h1-clone" is a clone of h1, with h1's host name.
MACHINES = {"h1": "1" * 32, "h2": "2" * 32, "h1-clone": "3" * 32}
GUIDE = os.path.join(ROOT, "doc", "admin-guide.md")


def guide_query():
    """The journal script for hung runs, as the administrator's guide gives it."""
    with open(GUIDE) as f:
        lines = f.read().splitlines()
    first = next((i for i, line in enumerate(lines) if line == "    #!/bin/bash"), None)
    assert first is not None, "no journal script for hung runs in the administrator's guide"
    block = []
    for line in lines[first:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block).strip() + "\n"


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


def export_entry(datagram, machine, boot, pid, when):
    """One entry of the journal's export format: the fields journald adds
    itself, then the datagram's own, which use the same encoding."""
    usec = int(when * 1_000_000)
    trusted = (f"__REALTIME_TIMESTAMP={usec}\n__MONOTONIC_TIMESTAMP={usec % 10**9}\n"
               f"_BOOT_ID={BOOTS[boot]}\n_MACHINE_ID={MACHINES[machine]}\n"
               f"_HOSTNAME={machine.split('-')[0]}\n_PID={pid}\n")
    return trusted.encode() + datagram + b"\n"


def make_journal(folder, runs, real_events):
    """A journal in `folder` holding the runs, each (machine, boot, process
    ID, hours ago, a kind of real_events), their events a second apart."""
    os.makedirs(folder, exist_ok=True)
    now = time.time()
    export = b""
    for host, boot, pid, hours_ago, kind in runs:
        for n, datagram in enumerate(real_events[kind]):
            export += export_entry(datagram, host, boot, pid, now - hours_ago * 3600 + n)
    done = subprocess.run([REMOTE, "-o", os.path.join(folder, "local.journal"), "-"], input=export,
                          capture_output=True)
    assert done.returncode == 0, done.stderr.decode(errors="replace")


def hung_runs(journal, messages=None):
    """The runs that the guide's query lists: (machine, hours ago); their
    sentences go to `messages` when given."""
    command = guide_query().replace("journalctl --all -o json", f"journalctl -D {journal} --all -o json", 1)
    done = subprocess.run(["bash", "-c", command], capture_output=True, text=True)
    assert done.returncode == 0, f"the query failed: {done.stderr}"
    now = time.time()
    machines = {machine_id: name for name, machine_id in MACHINES.items()}
    listed = []
    for line in done.stdout.splitlines():
        m = re.match(r"(\S+) ([0-9a-f]{32}) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC pid (\d+): (Update started at .*)",
                     line)
        assert m and machines[m.group(2)].split("-")[0] == m.group(1), f"not a line of the query: {line!r}"
        when = time.mktime(time.strptime(m.group(3), "%Y-%m-%d %H:%M:%S"))  # the suite's zone is UTC
        listed.append((machines[m.group(2)], round((now - when) / 3600)))
        if messages is not None:
            messages.append(m.group(5))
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
    # Clones that share a host name and, by chance, a process ID: the clone's
    # run starts while h1's has started and not ended.
    pytest.param([("h1", "A", 100, 30, "normal"), ("h1-clone", "B", 100, 30 - 0.5 / 3600, "hung")],
                 [("h1-clone", 30)], id="clones-with-one-host-name"),
]


@pytest.mark.parametrize("runs, hung", SEQUENCES)
def test_hung_runs_query(case, real_events, runs, hung):
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, runs, real_events)
    assert hung_runs(journal) == sorted(hung)


def test_hung_runs_query_prints_any_start(case, real_events):
    # A title that is not UTF-8, which journalctl gives as an array of bytes,
    # and a start's message over 4096 bytes (a long system drive's path),
    # which it gives as null without --all: both listed, readable.
    case.description(b"Caf\xe9 \x01update\r\n2\r\n")
    latin1 = hung_start(case)
    case.description(b"Deep\r\n1\r\n")
    deep = "/" + "/".join(["d" * 200] * 24)
    long = hung_start(case, extra=["SYSTEMDRIVE=" + deep])
    assert len(long[0]) > 4096, "the start is not over 4096 bytes"
    journal = os.path.join(case.scratch, "journal")
    real_events.update(latin1=latin1, long=long)
    make_journal(journal, [("h1", "A", 100, 30, "latin1"), ("h2", "A", 200, 20, "long")], real_events)
    messages = []
    assert hung_runs(journal, messages) == [("h1", 30), ("h2", 20)]
    assert "(update [Caf\\xe9 \\x01update] to 2)." in messages[0], messages[0]
    assert messages[1].endswith(f", to be recorded in {deep}/DORUZ/QZ.log (update [Deep] to 1)."), messages[1][-200:]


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


def test_hung_runs_script_never_lists_nothing_for_a_failure(case):
    # A monitoring job reads empty output and exit 0 as "no hung runs": a
    # reader who sees only their own entries, and a journalctl that fails,
    # end non-zero instead.
    require_journal_tools()
    script = guide_query()
    missing = script.replace("journalctl --all -o json",
                             f"journalctl -D {case.scratch}/no-such-journal --all -o json", 1)
    done = subprocess.run(["bash", "-c", missing], capture_output=True, text=True)
    assert done.returncode != 0 and not done.stdout, f"a failed journalctl: exit {done.returncode}, {done.stdout!r}"
    if os.geteuid() != 0:
        pytest.skip("reading as another user needs root")
    dovuvidu.require_tool("setpriv", "util-linux")
    done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", script],
                          capture_output=True, text=True, cwd="/")
    assert done.returncode == 1 and "only root and the systemd-journal and adm groups" in done.stderr, \
        f"a reader without the rights: exit {done.returncode}, {done.stdout!r} {done.stderr!r}"
