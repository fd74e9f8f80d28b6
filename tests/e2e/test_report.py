"""doVuvidu-report, run as an administrator runs it, on journals made of
events the program really sent (through a stand-in journald, then written
as journal files by systemd-journal-remote): a table of sequences, each of
which must give every run its state and verdict, and the check its level;
the JSON, CSV and table forms of one report agreeing; an outcome's added
sentences; a title that is not UTF-8; an inventory's missing machines; and a
journal file that cannot be read, which is never passed over."""
import csv
import datetime
import io
import json
import re
import os
import shutil
import signal
import subprocess
import time

import pytest

import dovuvidu
from test_fleet_queries import BOOTS, MACHINES, hung_start, make_journal, require_journal_tools

pytestmark = pytest.mark.native_only("the journal")


def report_program(case):
    program = case.build.get("report")
    if not program:
        why = "doVuvidu-report was not built (Debian package libsystemd-dev)"
        if dovuvidu.in_ci():
            pytest.fail(why)
        pytest.skip(why)
    return program


def datagrams(case, exit_code=0, env=None, fixture=None):
    """The events of one real run, as the program sent them."""
    if fixture:
        fixture()
    extra = [f"FAKE_SETUP_EXIT={exit_code}"] + [f"{k}={v}" for k, v in (env or {}).items()]
    run, sent = dovuvidu.run_with_log_service(case, "journal", extra=extra)
    for path in (case.path("setup-report.txt"),):
        if os.path.exists(path):
            os.remove(path)
    shutil.rmtree(case.logdir, ignore_errors=True)
    if os.path.isfile(case.logdir):
        os.remove(case.logdir)
    return run, [d for d, _, _ in sent]


def with_status(events, status):
    """A recorded run's events with another installer status in the outcome
    (its field and its sentence), as a Windows installer's would be: an exit
    code holds 8 bits here, so a real run gives none above 255."""
    start, outcome = events
    outcome = outcome.replace(b"\nDOVUVIDU_STATUS=0\n", b"\nDOVUVIDU_STATUS=%d\n" % status)
    outcome = outcome.replace(b": the installer returned 0 at ", b": the installer returned %d at " % status)
    return [start, outcome]


@pytest.fixture
def events(case):
    """Every kind of run, from real events."""
    return real_events(case)


def real_events(case):
    """Every kind of run, from real events of the program's runs in the
    case (a native build's)."""
    require_journal_tools()
    report_program(case)
    found = {}
    case.description(b"Fleet step\r\n3\r\n")
    run, found["success"] = datagrams(case, 0)
    case.expect(run, 0)
    run, found["failure"] = datagrams(case, 1)
    case.expect(run, 0)

    def folder_taken():
        with open(case.logdir, "wb") as f:
            f.write(b"not a folder")
    run, found["not-recorded"] = datagrams(case, 0, fixture=folder_taken)
    case.expect(run, 1, "Log File Creation Failed!")

    def open_folder():
        os.makedirs(case.logdir)
        os.chmod(case.logdir, 0o777)
    run, found["open-folder"] = datagrams(case, 0, fixture=open_folder)
    case.expect(run, 0)
    found["hung"] = hung_start(case)
    os.remove(case.path("version.id"))
    run, found["no-description"] = datagrams(case, 0)
    case.expect(run, 1, "doVuvidu: Cannot Read Version.id file")
    case.description(b"Caf\xe9 \x01update\r\n2\r\n")
    run, found["latin1"] = datagrams(case, 0)
    case.expect(run, 0)
    for status, name in ((3010, "soft-reboot"), (1641, "hard-reboot"), (1618, "retry"), (1707, "success-1707")):
        found[name] = with_status(found["success"], status)
    start, outcome = found["success"]
    found["no-status"] = [start, outcome.replace(b"\nDOVUVIDU_STATUS=0\n", b"\n")]
    # The same events, from another program that took the program's marks.
    found["other-program"] = [d.replace(b"\nSYSLOG_IDENTIFIER=doVuvidu\n", b"\nSYSLOG_IDENTIFIER=updater\n")
                              for d in found["success"]]
    # A run whose log folder belonged to another user: not recorded, and
    # its outcome's message says why after its own sentence.
    start, outcome = found["not-recorded"]
    found["foreign-folder"] = [start, re.sub(rb"^(MESSAGE=[^\n]*\.)\n", lambda m: m.group(1) + FOREIGN_NOTE.encode() + b"\n",
                                             outcome, count=1, flags=re.M)]
    assert found["foreign-folder"][1] != outcome
    # version.id gone during the run: the start has the title, the outcome
    # none.
    found["description-gone"] = [found["success"][0], found["no-description"][1]]
    for name, sent in found.items():
        assert len(sent) == (1 if name == "hung" else 2), f"{name}: {len(sent)} events"
    return found


# What the report says once of a folder whose files are not named after
# their senders, as the tests' own journals are not.
NOT_BY_SENDER = "doVuvidu-report: The journal files are not named after their senders"


FOREIGN_NOTE = " The log folder belongs to another user, who could rewrite the log; it was not used."


def report(case, journal, *options, user=None, keep_note=False):
    command = [report_program(case), "--directory", journal] + list(options)
    if user:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
    done = subprocess.run(command, capture_output=True, timeout=120)
    err = done.stderr.decode("utf-8", "replace")
    if not keep_note:
        err = "".join(line for line in err.splitlines(True) if not line.startswith(NOT_BY_SENDER))
    return done.returncode, done.stdout.decode("utf-8"), err


def runs_of(out):
    objects = [json.loads(line) for line in out.splitlines()]
    return objects, [o for o in objects if o["kind"] == "run"]


NAMES = {machine_id: name for name, machine_id in MACHINES.items()}

# The runs (machine, boot, process ID, hours ago, kind of real events) | the
# runs reported, as (machine, state, verdict), and the check's exit status.
SEQUENCES = [
    pytest.param([("h1", "A", 100, 30, "success")], [("h1", "recorded", "success")], 0, id="success"),
    pytest.param([("h1", "A", 100, 30, "success-1707")], [("h1", "recorded", "success")], 0, id="success-1707"),
    pytest.param([("h1", "A", 100, 30, "failure")], [("h1", "recorded", "failure")], 2, id="failure"),
    pytest.param([("h1", "A", 100, 30, "soft-reboot")], [("h1", "recorded", "soft reboot")], 1, id="soft-reboot"),
    pytest.param([("h1", "A", 100, 30, "hard-reboot")], [("h1", "recorded", "hard reboot")], 1, id="hard-reboot"),
    pytest.param([("h1", "A", 100, 30, "retry")], [("h1", "recorded", "retry")], 1, id="retry"),
    pytest.param([("h1", "A", 100, 30, "not-recorded")], [("h1", "not recorded", "success")], 2, id="not-recorded"),
    pytest.param([("h1", "A", 100, 30, "no-description")], [("h1", "no description", "success")], 2,
                 id="no-description"),
    pytest.param([("h1", "A", 100, 30, "description-gone")], [("h1", "no description", "success")], 2,
                 id="description-gone-during-the-run"),
    pytest.param([("h1", "A", 100, 1, "hung")], [("h1", "running", None)], 0, id="running"),
    # The machine logged on in the run's boot for longer than the hours.
    pytest.param([("h1", "A", 100, 30, "hung"), ("h1", "A", 0, 20, "logged")], [("h1", "hung", None)], 2, id="hung"),
    # Nothing heard of the machine after the start, for longer than the hours.
    pytest.param([("h1", "A", 100, 30, "hung")], [("h1", "silent", None)], 1, id="silent"),
    # Another program's entries with the program's fields are no runs.
    pytest.param([("h1", "A", 100, 30, "other-program"), ("h1", "A", 200, 20, "success")],
                 [("h1", "recorded", "success")], 0, id="another-program"),
    # Restarted: its later boot seen in another program's entries.
    pytest.param([("h1", "A", 100, 30, "hung"), ("h1", "B", 0, 20, "logged")], [("h1", "restarted", None)], 1,
                 id="restarted-without-a-rerun"),
    # A start sent twice (an upload again after a power cut) is one run.
    pytest.param([("h1", "A", 100, 30, "success"), ("h1", "A", 100, 30, "success")], [("h1", "recorded", "success")],
                 0, id="sent-twice"),
    # An outcome that says no status: unknown, and a warning.
    pytest.param([("h1", "A", 100, 30, "no-status")], [("h1", "recorded", "unknown")], 1, id="no-status"),
    # The process ID started again in the same boot: hung, however young.
    pytest.param([("h1", "A", 100, 2, "hung"), ("h1", "A", 100, 1, "success")],
                 [("h1", "hung", None), ("h1", "recorded", "success")], 0, id="process-id-reused"),
    # A restart mid-run, and the step run again after it.
    pytest.param([("h1", "A", 100, 30, "hung"), ("h1", "B", 100, 10, "success")],
                 [("h1", "restarted", None), ("h1", "recorded", "success")], 0, id="two-boots"),
    pytest.param([("h1", "A", 100, 30, "hung"), ("h1", "B", 200, 10, "latin1")],
                 [("h1", "restarted", None), ("h1", "recorded", "success")], 1, id="cut-by-a-restart"),
    # Clones with one host name, and by chance one process ID.
    pytest.param([("h1", "A", 100, 30, "success"), ("h1-clone", "B", 100, 30 - 0.5 / 3600, "hung"),
                  ("h1-clone", "B", 0, 20, "logged")],
                 [("h1", "recorded", "success"), ("h1-clone", "hung", None)], 2, id="clones-with-one-host-name"),
]
@pytest.mark.parametrize("runs, expected, level", SEQUENCES)
def test_report_states_and_verdicts(case, events, runs, expected, level):
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, runs, events)
    code, out, err = report(case, journal, "--format", "json")
    assert code == 0 and not err, f"exit {code}: {err}"
    _, reported = runs_of(out)
    actual = sorted((NAMES[r["machine"]], r["state"], r["verdict"]) for r in reported)
    assert actual == sorted(expected), f"expected {sorted(expected)}\nactual   {actual}\n{out}"
    for r in reported:
        assert r["host"] == NAMES[r["machine"]].split("-")[0], r
    code, out, err = report(case, journal, "--check")
    assert code == level and out.startswith("DOVUVIDU " + ["OK", "WARNING", "CRITICAL"][level] + " - "), \
        f"expected level {level}, actual exit {code}: {out} {err}"
    # The performance data counts what the runs say, each under its label
    # (where each machine ran once, so every run is its latest).
    perf = dict(field.split("=") for field in out.splitlines()[0].split(" | ")[1].split())
    verdicts = [r["verdict"] for r in reported]
    states = [r["state"] for r in reported]
    once = len({(r["machine"], r["host"]) for r in reported}) == len(reported)
    for label, count in () if not once else (("success", verdicts.count("success")), ("failure", verdicts.count("failure")),
                         ("soft_reboot", verdicts.count("soft reboot")), ("hard_reboot", verdicts.count("hard reboot")),
                         ("retry", verdicts.count("retry")), ("hung", states.count("hung")),
                         ("silent", states.count("silent")), ("restarted", states.count("restarted"))):
        assert int(perf[label]) == count, f"{label}={perf[label]}, expected {count}: {out}"


def test_report_forms_agree(case, events):
    # One journal, three forms: the JSON runs, the CSV rows (RFC 4180) and
    # the table's counts say the same; an outcome's added sentence is its
    # note; a title's byte that is not UTF-8 is \xHH; the start's
    # folder and both times are there; an outcome whose start is before
    # --since is a run of its own, with no start.
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "success"), ("h2", "C", 200, 20, "open-folder"),
                           ("h2", "C", 300, 10, "latin1"), ("h1", "A", 400, 8, "hung"),
                           ("h1", "A", 0, 1, "logged")], events)
    code, out, err = report(case, journal, "--format", "json")
    assert code == 0 and not err, err
    objects, runs = runs_of(out)
    by_pid = {r["pid"]: r for r in runs}
    assert sorted(by_pid) == [100, 200, 300, 400], out
    assert list(by_pid[100]) == ["kind", "host", "machine", "pid", "start", "end", "title", "version", "folder",
                                 "state", "status", "verdict", "note"], by_pid[100]
    assert by_pid[100]["start"].endswith("Z") and by_pid[100]["end"] > by_pid[100]["start"], by_pid[100]
    assert by_pid[100]["folder"] == case.dir and by_pid[100]["note"] is None and by_pid[100]["status"] == 0
    assert by_pid[200]["note"] == "Other users can write to the log or its folder, and could rewrite the log.", by_pid[200]
    assert by_pid[300]["title"] == "Caf\\xE9 \x01update", by_pid[300]
    assert by_pid[400]["state"] == "hung" and by_pid[400]["end"] is None and by_pid[400]["status"] is None
    updates = [o for o in objects if o["kind"] == "update"]
    fleet = next(u for u in updates if u["title"] == "Fleet step")
    assert fleet["machines"] == 2 and fleet["verdicts"]["success"] == 1 and fleet["states"]["hung"] == 1, fleet
    # CSV: the same runs, field for field.
    code, text, err = report(case, journal, "--format", "csv")
    assert code == 0 and not err, err
    rows = list(csv.DictReader(io.StringIO(text, newline="")))
    assert len(rows) == len(runs)
    for row in rows:
        r = by_pid[int(row["pid"])]
        for field in ("host", "machine", "title", "version", "state", "verdict", "note", "folder", "start", "end"):
            assert row[field] == ("" if r[field] is None else str(r[field])), (field, row, r)
    # The table: the update's counts and the hung run, which needs someone.
    code, table, err = report(case, journal)
    assert code == 0 and not err, err
    assert "[Fleet step] 3: 2 machines" in table and "hung 1" in table, table
    assert "runs that need someone" in table and " 400  hung " in table, table
    # From 25 hours ago: pid 200's outcome, but not its start.
    code, out, err = report(case, journal, "--format", "json", "--since", "-25h")
    assert code == 0, err
    _, runs = runs_of(out)
    assert sorted(r["pid"] for r in runs) == [200, 300, 400], out


@pytest.mark.parametrize("kind, state, note", [
    ("open-folder", "recorded", "Other users can write to the log or its folder, and could rewrite the log."),
    ("foreign-folder", "not recorded", FOREIGN_NOTE.strip()),
])
def test_report_takes_an_outcomes_added_sentence(case, events, kind, state, note):
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, kind)], events)
    code, out, err = report(case, journal, "--format", "json")
    assert code == 0, err
    _, runs = runs_of(out)
    assert [(r["state"], r["note"]) for r in runs] == [(state, note)], runs


def test_report_keeps_the_starts_title_when_the_description_went(case, events):
    # version.id gone while the installer ran: the outcome has no title or
    # version, and the run keeps those of its start.
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "description-gone")], events)
    code, out, err = report(case, journal, "--format", "json")
    assert code == 0, err
    assert [(r["state"], r["title"], r["version"]) for r in runs_of(out)[1]] == \
        [("no description", "Fleet step", "3")], out


def test_report_hours_and_since(case, events):
    # --hours: a start 30 hours old, nothing after it, is silent past 6
    # hours and running within 40. --since: a UTC time, to the minute.
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "hung"), ("h2", "C", 200, 20, "success"),
                           ("h2", "C", 300, 2, "failure")], events)
    for hours, state in (("6", "silent"), ("40", "running")):
        code, out, err = report(case, journal, "--format", "json", "--hours", hours)
        assert code == 0, err
        assert [r["state"] for r in runs_of(out)[1] if r["pid"] == 100] == [state], out
    since = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=10)
    for text in (since.strftime("%Y-%m-%dT%H:%M"), since.strftime("%Y-%m-%d %H:%M:%SZ")):
        code, out, err = report(case, journal, "--format", "json", "--since", text)
        assert code == 0, err
        assert sorted(r["pid"] for r in runs_of(out)[1]) == [300], f"--since {text}: {out}"


@pytest.mark.parametrize("month", [1, 2, 3, 12])
def test_report_since_a_date_in_any_month(case, events, month):
    # --since the 10th of a month, the latest that is at least 20 days
    # past: a run 2 days before it is left out, one 2 days after it in (a
    # date in January or February is no later than one in March).
    now = datetime.datetime.now(datetime.timezone.utc)
    year = now.year
    while datetime.datetime(year, month, 10, tzinfo=datetime.timezone.utc) > now - datetime.timedelta(days=20):
        year -= 1
    since = datetime.datetime(year, month, 10, tzinfo=datetime.timezone.utc)
    hours = (now - since).total_seconds() / 3600
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, hours + 48, "success"), ("h1", "A", 200, hours - 48, "failure")], events)
    code, out, err = report(case, journal, "--format", "json", "--since", since.strftime("%Y-%m-%d"))
    assert code == 0, err
    assert [r["pid"] for r in runs_of(out)[1]] == [200], f"--since {since:%Y-%m-%d}: {out}"


def test_report_says_what_needs_someone(case, events):
    # A silent run is among the table's runs that need someone; a hard
    # reboot pending is a restart pending on the check's first line, as a
    # soft one is.
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "hung"), ("h2", "C", 200, 2, "hard-reboot")], events)
    code, table, err = report(case, journal)
    assert code == 0, err
    needing = table.split("runs that need someone", 1)[-1]
    assert " 100  silent " in needing, table
    code, out, _ = report(case, journal, "--check")
    first = out.splitlines()[0]
    assert code == 1 and "1 restart pending" in first and "1 silent" in first, out


def test_report_names_a_file_the_journal_cannot_open(case, events):
    # A file named like a journal that is none: named, exit 1, never passed
    # over; the other file's runs are given.
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "success")], events)
    bad = os.path.join(journal, "broken.journal")
    with open(bad, "wb") as f:
        f.write(b"not a journal file\n" * 100)
    code, out, err = report(case, journal, "--format", "json")
    assert code == 1 and bad in err and [r["pid"] for r in runs_of(out)[1]] == [100], f"exit {code}: {out} {err}"


def test_report_lists_inventory_machines_with_no_run(case, events):
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "success")], events)
    inventory = os.path.join(case.scratch, "fleet.txt")
    with open(inventory, "w") as f:
        f.write("# the fleet\nH1\nh2\n\nh3  \n")
    code, out, err = report(case, journal, "--format", "json", "--machines", inventory)
    assert code == 0, err
    missing = [o["host"] for o in map(json.loads, out.splitlines()) if o["kind"] == "missing"]
    assert missing == ["h2", "h3"], out
    code, out, _ = report(case, journal, "--check", "--machines", inventory)
    assert code == 2 and "missing=2" in out, out


def test_report_names_a_journal_file_it_cannot_read(case, events):
    # A collector's folder in which one machine's file cannot be read by
    # the reader (it is another user's, mode 0600): named, exit 1, and
    # UNKNOWN with --check; the rest is reported.
    if os.geteuid() != 0:
        pytest.skip("reading as another user needs root")
    dovuvidu.require_tool("setpriv", "util-linux")
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "success")], events)
    other = os.path.join(case.scratch, "other")
    make_journal(other, [("h2", "C", 200, 30, "failure")], events)
    hidden = os.path.join(journal, "remote-h2.journal")
    os.rename(os.path.join(other, "local.journal"), hidden)
    os.chmod(hidden, 0o600)
    os.chmod(os.path.join(journal, "local.journal"), 0o644)
    for folder in (journal, case.scratch, os.path.dirname(case.scratch)):
        os.chmod(folder, os.stat(folder).st_mode | 0o005)
    code, out, err = report(case, journal, "--format", "json", user=65534)
    _, runs = runs_of(out)
    assert code == 1 and hidden in err and [r["pid"] for r in runs] == [100], f"exit {code}: {out} {err}"
    code, out, err = report(case, journal, "--check", user=65534)
    assert code == 3 and out.startswith("DOVUVIDU UNKNOWN - "), f"exit {code}: {out} {err}"
    # As root, every file is read.
    code, out, err = report(case, journal, "--format", "json")
    assert code == 0 and sorted(r["pid"] for r in runs_of(out)[1]) == [100, 200], f"exit {code}: {out} {err}"


@pytest.mark.parametrize("options", [
    ["--format", "xml"], ["--hours", "x"], ["--since", "yesterday"], ["--bogus"], ["--since", "2026-02-31"],
    ["--since", "-999999999d"], ["--since", "2999-01-01"], ["--trust-user", "no such user"], ["--format"],
    ["--file", "other.journal"],
])
def test_report_usage_errors(case, options):
    # Each a usage error (2) that names what it cannot take (the option, and
    # its value where it has one; --file after --directory too); with
    # --check anywhere on the line, UNKNOWN (3) with its one line on
    # standard output.
    code, out, err = report(case, os.path.join(case.scratch, "none"), *options)
    named = " ".join([options[0]] + [f"'{value}'" for value in options[1:]])
    assert (code, out) == (2, "") and err.startswith(f"doVuvidu-report: cannot take {named}\nusage: "), \
        f"exit {code}: {out} {err}"
    for check in (["--check"] + options, options + ["--check"]):
        code, out, _ = report(case, os.path.join(case.scratch, "none"), *check)
        assert code == 3 and out.startswith("DOVUVIDU UNKNOWN - ") and out.count("\n") == 1, f"{check}: exit {code}: {out}"


# What the events' sender was | what the report makes of the outcome that
# says 0, sent during a run whose own outcome says 1: the journal vouches
# for root's events through its own channel alone, or for the account
# --trust-user names.
@pytest.mark.parametrize("sender, options, counted", [
    ({"uid": 4001}, [], False),
    ({"transport": "syslog"}, [], False),
    ({"transport": "stdout"}, [], False),
    ({"uid": 4001}, ["--trust-user", "4001"], True),
    ({}, [], True),
], ids=["ordinary-user", "syslog", "stdout", "trusted-user", "root"])
def test_report_counts_only_events_the_system_vouches_for(case, events, sender, options, counted):
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "failure"), ("h1", "A", 100, 29.5, "success", sender)], events)
    code, out, err = report(case, journal, "--format", "json", *options)
    assert code == 0, err
    objects, runs = runs_of(out)
    update = next(o for o in objects if o["kind"] == "update")
    if counted:
        assert update["untrusted"] == 0 and not err, (out, err)
    else:
        # The real run's failure stands; the forged success is no run, and
        # is counted and said.
        assert [(r["state"], r["verdict"]) for r in runs] == [("recorded", "failure")], runs
        assert update["untrusted"] == 2 and "does not vouch" in err and "h1" in err, \
            (update, err)
        code, out, _ = report(case, journal, "--check", *options)
        assert code == 2 and "untrusted=2" in out and "h1" in out.split("\n", 1)[1], out
        code, table, _ = report(case, journal, *options)
        assert "untrusted: 2 events" in table, table


def test_report_on_a_collector_of_senders_files(case, events):
    # systemd-journal-remote --split-mode=host behind client certificates:
    # each file is named after its sender. An entry in h1's file that names
    # another host is foreign: counted and said, never h2's run. A fully
    # qualified name matches its first label, in any letter case. Files
    # named so are what the report wants: no note about senders.
    journal = os.path.join(case.scratch, "remote")
    make_journal(journal, [("h1", "A", 100, 30, "success")], events, name="remote-H1.example.net.journal")
    make_journal(journal, [("h2", "C", 200, 30, "failure"), ("h2", "C", 300, 29, "success", {"host": "h1"})],
                 events, name="remote-h2.journal")
    code, out, err = report(case, journal, "--format", "json", keep_note=True)
    assert code == 0, err
    objects, runs = runs_of(out)
    assert sorted((r["host"], r["pid"], r["verdict"]) for r in runs) == [("h1", 100, "success"), ("h2", 200, "failure")], runs
    assert "through another machine's sender" in err and NOT_BY_SENDER not in err, err
    assert next(o for o in objects if o["kind"] == "update")["untrusted"] == 2, objects
    # One file for every sender: said once, that senders cannot be told apart.
    single = os.path.join(case.scratch, "single")
    make_journal(single, [("h1", "A", 100, 30, "success"), ("h2", "C", 200, 30, "failure")], events)
    code, out, err = report(case, single, "--format", "json", keep_note=True)
    assert code == 0 and err.count(NOT_BY_SENDER) == 1, err


def test_report_matches_a_sender_by_its_whole_name(case, events):
    # h1's success in h10's file came through another machine's sender: a
    # name that begins another's is not that machine's.
    journal = os.path.join(case.scratch, "remote")
    make_journal(journal, [("h2", "C", 200, 30, "success", {"host": "h10"}), ("h1", "A", 100, 29, "success")],
                 events, name="remote-h10.journal")
    make_journal(journal, [("h1", "A", 300, 28, "failure")], events, name="remote-h1.journal")
    code, out, err = report(case, journal, "--format", "json")
    assert code == 0, err
    objects, runs = runs_of(out)
    assert sorted((r["host"], r["pid"], r["verdict"]) for r in runs) == [("h1", 300, "failure"), ("h10", 200, "success")], runs
    assert sum(o["untrusted"] for o in objects if o["kind"] == "update") == 2, objects


def test_report_reads_a_senders_archives_before_its_current_file(case, events):
    # A start in h1's archived file, its outcome in the file being written:
    # one run, recorded; and a file of other programs' entries alone is no
    # corrupt file.
    journal = os.path.join(case.scratch, "remote")
    archive = "remote-h1@" + "0" * 31 + "1-0000000000000001-0000000000000001.journal"
    make_journal(journal, [("h1", "A", 0, 31, "logged")], events, name="remote-h2.journal")
    # The run's two events, one a file: its start first, in the archive.
    start, outcome = events["success"][:1], events["success"][1:]
    make_journal(journal, [("h1", "A", 100, 30, "start")], dict(events, start=start), name=archive)
    make_journal(journal, [("h1", "A", 100, 30 - 1 / 3600, "end")], dict(events, end=outcome),
                 name="remote-h1.journal")
    code, out, err = report(case, journal, "--format", "json")
    assert code == 0 and "corrupt" not in err, f"exit {code}: {err}"
    _, runs = runs_of(out)
    assert [(r["host"], r["state"], r["verdict"], r["start"] is not None) for r in runs] == \
        [("h1", "recorded", "success", True)], runs


def test_report_on_a_collector_of_senders_addresses(case, events):
    # A collector that cannot check client certificates names its files
    # after the senders' addresses. With --senders (an address and a host a
    # line, saved by a Windows tool) each address stands for its machine: an
    # entry for h2 sent from h1's address is foreign, and so is every entry
    # from an address of no machine (a local user of the collector posting
    # on loopback). Without it, the files name no sender and it is said.
    journal = os.path.join(case.scratch, "remote")
    make_journal(journal, [("h1", "A", 100, 30, "success"), ("h2", "C", 300, 29, "success")], events,
                 name="remote-10.0.0.1.journal")
    make_journal(journal, [("h2", "C", 200, 30, "failure")], events, name="remote-10.0.0.2.journal")
    make_journal(journal, [("h2", "C", 400, 28, "success")], events, name="remote-127.0.0.1.journal")
    senders = os.path.join(case.scratch, "senders.txt")
    with open(senders, "wb") as f:
        f.write(b"\xef\xbb\xbf# address host\r\n10.0.0.1 h1\r\n10.0.0.2\tH2.example.net\r\n")
    code, out, err = report(case, journal, "--format", "json", "--senders", senders, keep_note=True)
    assert code == 0, err
    objects, runs = runs_of(out)
    assert sorted((r["host"], r["pid"], r["verdict"]) for r in runs) == [("h1", 100, "success"), ("h2", 200, "failure")], runs
    assert "through another machine's sender" in err and NOT_BY_SENDER not in err, err
    # Trust in files named by address rests on the network's guard: said once.
    assert err.count("only while nothing but the machine's upload service reaches the collector's port") == 1, err
    assert next(o for o in objects if o["kind"] == "update")["untrusted"] == 4, objects
    code, out, err = report(case, journal, "--format", "json", keep_note=True)
    assert code == 0 and err.count(NOT_BY_SENDER) == 1, err
    # A line that is not an address and a host is said, as a file that
    # cannot be read is.
    with open(senders, "w") as f:
        f.write("10.0.0.1\n")
    code, out, err = report(case, journal, "--senders", senders)
    assert code == 1 and '"10.0.0.1" is not an address and a host name' in err, err


# The journal file format's header keeps the file's sequence number ID 72
# bytes in, 16 of them (systemd's JOURNAL_FILE_FORMAT.md): files that share
# it are one sequence, as a collector's file and the files archived from it
# are.
SEQNUM_ID = slice(72, 88)


def sequence_files(folder, files, events):
    """Journal files f0, f1, ... in `folder`, each of (sequence, runs): the
    files of a sequence share its sequence number ID, and a later one's
    entries have numbers after those before it (another machine's entries
    first), as a collector writes a sequence across the files it archives
    and sets aside. The IDs go in the order of the sequences' labels."""
    paths, lengths, now = [], {}, time.time()
    # Each sequence's ID, in the order of their labels.
    ids = {label: bytes([n + 1]) * 16 for n, label in enumerate(sorted({sequence for sequence, _ in files}))}
    for n, (sequence, runs) in enumerate(files):
        lead = lengths.get(sequence, 0)
        path = os.path.join(folder, f"f{n}.journal")
        make_journal(folder, [("h2", "C", 0, 100, "logged")] * lead + runs, events, name=f"f{n}.journal", now=now)
        count = sum(1 if kind == "logged" else len(events[kind]) for _, _, _, _, kind, *_ in runs)
        lengths[sequence] = lead + count + 1
        with open(path, "r+b") as f:
            f.seek(SEQNUM_ID.start)
            f.write(ids[sequence])
        paths.append(path)
    return paths


# Names a collector gives a sender's files, newest file last: archived
# (seqnum ID, head's number and time), set aside after a crash (a time and
# a random number: before the archive by name), and archive names that
# sort against the files' order.
NAMINGS = {
    "archived": ["remote-h1@" + "f" * 32 + "-0000000000000001-0005e0a6b5f3c2a1.journal", "remote-h1.journal"],
    "set-aside": ["remote-h1@" + "f" * 32 + "-0000000000000001-0005e0a6b5f3c2a1.journal",
                  "remote-h1@0005e0a6b5f3c2a1-0123456789abcdef.journal~"],
    "against-the-order": ["remote-h1.journal", "remote-h1@" + "0" * 32 + "-0000000000000009-0000000000000001.journal"],
}

# Planned histories: each file's sequence and runs | the runs, the check's
# level, and whether the machine's boots have an order nothing tells.
HISTORIES = [
    pytest.param([("S1", [("h1", "A", 100, 30, "success")]), ("S1", [("h1", "B", 200, 20, "failure")])],
                 [(100, "recorded", "success"), (200, "recorded", "failure")], 2, False,
                 id="a-failure-in-the-file-after-the-archive"),
    pytest.param([("S1", [("h1", "A", 100, 10, "hung")]),
                  ("S1", [("h1", "B", 200, 9, "failure", {"behind": 12})])],
                 [(100, "restarted", None), (200, "recorded", "failure")], 2, False,
                 id="a-clock-set-back-across-a-restart"),
    pytest.param([("S1", [("h1", "A", 100, 30, "start")]), ("S1", [("h1", "A", 100, 30 - 1 / 3600, "end")])],
                 [(100, "recorded", "success")], 0, False, id="a-run-split-across-files"),
    pytest.param([("S1", [("h1", "A", 100, 30, "failure")]), ("S2", [("h1", "B", 200, 20, "success")])],
                 [(100, "recorded", "failure"), (200, "recorded", "success")], 1, True,
                 id="two-boots-nothing-orders"),
    # A boot's entries sent again after the next boot's: where it first
    # came is what places it.
    pytest.param([("S1", [("h1", "A", 100, 30, "success"), ("h1", "B", 200, 20, "failure")]),
                  ("S1", [("h1", "A", 100, 30, "success")])],
                 [(100, "recorded", "success"), (200, "recorded", "failure")], 2, False,
                 id="a-boot-sent-again-after-the-next"),
    # Within a boot the time since it decides, neither the sequences nor the
    # clock: the start sent again after a collector's restart, in the
    # sequence that sorts last, the clock set back an hour as it ran.
    pytest.param([("S1", [("h1", "A", 100, 30 - 1 / 3600, "end", {"behind": 1})]),
                  ("S2", [("h1", "A", 100, 30, "start")])],
                 [(100, "recorded", "success")], 0, False, id="a-start-in-a-later-sequence"),
]
UNORDERED = "Nothing tells in which order h1 booted"


@pytest.mark.parametrize("files, expected, level, unordered", HISTORIES)
def test_report_gives_one_answer_however_its_files_are_read(case, events, files, expected, level, unordered):
    # Each history, its files named as a collector may name them and given
    # in every order: one answer, that of the machine's own order.
    events = dict(events, start=events["success"][:1], end=events["success"][1:])
    staged = sequence_files(os.path.join(case.scratch, "staged"), files, events)
    answers = {}
    for naming, names in NAMINGS.items():
        folder = os.path.join(case.scratch, naming)
        os.makedirs(folder)
        paths = [os.path.join(folder, name) for name in names]
        for path, name in zip(staged, paths):
            os.link(path, name)
        readings = [("--directory", folder)] + [tuple(x for path in order for x in ("--file", path))
                                                for order in (paths, paths[::-1])]
        for reading in readings:
            command = [report_program(case)] + list(reading)
            done = subprocess.run(command + ["--format", "json"], capture_output=True, text=True, timeout=120)
            assert done.returncode == 0, f"{naming} {reading}: {done.stderr}"
            lines = [line for line in done.stdout.splitlines() if json.loads(line)["kind"] != "source"]
            check = subprocess.run(command + ["--check"], capture_output=True, text=True, timeout=120)
            answers[(naming,) + reading] = ("\n".join(lines), check.returncode, UNORDERED in done.stderr)
    first = assert_one_answer(answers, expected)
    assert first[1:] == (level, unordered), f"expected level {level}, unordered {unordered}: {first[1:]}"


def assert_one_answer(answers, expected):
    """Every reading's answer (by reading; its JSON lines first) the same,
    its runs the expected (process ID, state, verdict), each with its start.
    The answer."""
    first, *_ = answers.values()
    differing = {reading: answer for reading, answer in answers.items() if answer != first}
    assert not differing, f"{first}\nbut\n" + "\n".join(f"{k}: {v}" for k, v in differing.items())
    _, runs = runs_of(first[0])
    actual = sorted((r["pid"], r["state"], r["verdict"]) for r in runs)
    assert actual == sorted(expected) and all(r["start"] for r in runs), f"expected {sorted(expected)}\n{first[0]}"
    return first


def stopped_at_open(case, folder, path, *options):
    """The report on `folder`, held (stopped by strace) once it has opened
    `path`, the files listed before it opened too; its process and strace's,
    to go on with SIGCONT."""
    dovuvidu.require_tool("strace", "strace")
    log = os.path.join(case.scratch, "strace.log")
    if os.path.exists(log):
        os.remove(log)
    tracer = subprocess.Popen(["strace", "-f", "-o", log, "-P", path,
                               "-e", "trace=openat", "-e", "inject=openat:signal=SIGSTOP:when=1",
                               report_program(case), "--directory", folder] + list(options),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              # LeakSanitizer cannot run under ptrace.
                              env=dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"))

    def held():
        # A traced process stops at every call it makes: only strace's
        # word tells the stop for the signal.
        try:
            with open(log) as f:
                if "stopped by SIGSTOP" not in f.read():
                    return None
            with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children") as f:
                return f.read().split()[0]
        except (OSError, IndexError):
            return None
    dovuvidu.wait_for(lambda: held() or tracer.poll() is not None, "the report to open " + path)
    assert tracer.poll() is None, f"the report ended before it opened {path}: {tracer.communicate()}"
    return tracer, int(held())


def test_report_reads_a_file_archived_after_its_listing(case, events):
    # The collector archives h1's file after the report listed the folder
    # (and opened it), and begins a new one under its name: the archive is
    # read whole, h1's failure in it the latest, and the new file too.
    journal = os.path.join(case.scratch, "remote")
    make_journal(journal, [("h1", "A", 100, 2, "failure")], events, name="remote-h1.journal")
    make_journal(journal, [("h2", "C", 200, 2, "success")], events, name="remote-h2.journal")
    tracer, pid = stopped_at_open(case, journal, os.path.join(journal, "remote-h2.journal"), "--format", "json")
    os.rename(os.path.join(journal, "remote-h1.journal"),
              os.path.join(journal, "remote-h1@" + "a" * 32 + "-0000000000000001-0005e0a6b5f3c2a1.journal"))
    make_journal(journal, [("h1", "A", 300, 1, "success")], events, name="remote-h1.journal")
    os.kill(pid, signal.SIGCONT)
    out, err = tracer.communicate(timeout=120)
    assert tracer.returncode == 0, err
    _, runs = runs_of(out)
    assert sorted((r["host"], r["pid"], r["verdict"]) for r in runs) == \
        [("h1", 100, "failure"), ("h1", 300, "success"), ("h2", 200, "success")], out
    # A file listed but gone before it was opened: named, never passed over.
    tracer, pid = stopped_at_open(case, journal, os.path.join(journal, "remote-h1.journal"), "--check")
    os.remove(os.path.join(journal, "remote-h2.journal"))
    os.kill(pid, signal.SIGCONT)
    out, err = tracer.communicate(timeout=120)
    assert tracer.returncode == 3 and out.startswith("DOVUVIDU UNKNOWN - ") and \
        "remote-h2.journal: was gone before it could be read" in err, f"exit {tracer.returncode}: {out} {err}"


def test_report_takes_a_renamed_machine_as_one(case, events):
    # h1 renamed pc-new from pc-old, its address and machine ID the same,
    # its clock set back 20 hours after the reboot: one machine, shown by
    # its newest name, the older said; its newest run decides, and no clone
    # is said. The senders file names the earlier name; without it, the old
    # name's entries came through another machine's sender. A host of
    # neither name in the same file stays foreign.
    journal = os.path.join(case.scratch, "remote")
    make_journal(journal, [("h1", "A", 100, 30, "failure", {"host": "pc-old"}),
                           ("h1", "B", 200, 29, "success", {"host": "pc-new", "behind": 20})],
                 events, name="remote-10.0.0.1.journal")
    senders = os.path.join(case.scratch, "senders.txt")
    with open(senders, "w") as f:
        f.write("10.0.0.1 pc-new PC-OLD\n")
    code, out, err = report(case, journal, "--format", "json", "--senders", senders)
    assert code == 0 and "shared" not in err and "another machine's sender" not in err, err
    objects, runs = runs_of(out)
    assert sorted((r["host"], r.get("earlier_hosts"), r["pid"], r["verdict"]) for r in runs) == \
        [("pc-new", ["pc-old"], 100, "failure"), ("pc-new", ["pc-old"], 200, "success")], runs
    update = next(o for o in objects if o["kind"] == "update")
    assert update["machines"] == 1 and update["verdicts"]["success"] == 1, update
    code, out, _ = report(case, journal, "--check", "--senders", senders)
    assert code == 0, out
    with open(senders, "w") as f:
        f.write("10.0.0.1 pc-new\n")
    code, out, err = report(case, journal, "--check", "--senders", senders)
    assert code == 2 and "untrusted=2" in out and "another machine's sender" in err, out
    make_journal(journal, [("h2", "C", 300, 28, "success", {"host": "pc-x"})], events,
                 name="remote-10.0.0.1.journal")
    with open(senders, "w") as f:
        f.write("10.0.0.1 pc-new pc-old\n")
    code, out, err = report(case, journal, "--check", "--senders", senders)
    assert code == 2 and "untrusted=2" in out and "pc-x" not in out.split("|")[0], out


def test_report_takes_a_host_name_in_another_letter_case_as_one_machine(case, events):
    # A host name that changes only in letter case, with the same machine
    # ID: one machine, its newest run the latest, shown as it last spelt it.
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "failure", {"host": "PC-A"}),
                           ("h1", "B", 200, 20, "success", {"host": "pc-a"})], events)
    code, out, err = report(case, journal, "--format", "json")
    assert code == 0, err
    objects, runs = runs_of(out)
    assert sorted((r["host"], "earlier_hosts" in r, r["pid"]) for r in runs) == [("pc-a", False, 100),
                                                                                 ("pc-a", False, 200)], runs
    code, out, _ = report(case, journal, "--check")
    assert code == 0, out


def test_report_on_a_collector_tells_hung_from_silent_by_the_machines_clock(case, events):
    # In its sender's file, a machine whose clock is 7 hours behind, its
    # run 14 seconds old by it: running, never hung. One that logged on in
    # the run's boot for longer than the hours: hung. One whose start is
    # the last the collector heard of it, long ago: silent.
    journal = os.path.join(case.scratch, "remote")
    make_journal(journal, [("h1", "A", 100, 14 / 3600, "hung", {"behind": 7})], events, name="remote-h1.journal")
    make_journal(journal, [("h2", "C", 200, 9, "hung"), ("h2", "C", 0, 1, "logged")], events,
                 name="remote-h2.journal")
    make_journal(journal, [("h1-clone", "B", 300, 9, "hung", {"host": "h3"})], events, name="remote-h3.journal")
    old = time.time() - 8 * 3600
    os.utime(os.path.join(journal, "remote-h3.journal"), (old, old))
    code, out, err = report(case, journal, "--format", "json")
    assert code == 0, err
    _, runs = runs_of(out)
    assert sorted((r["host"], r["state"]) for r in runs) == [("h1", "running"), ("h2", "hung"), ("h3", "silent")], runs
    code, out, _ = report(case, journal, "--check")
    assert code == 2 and "silent=1" in out and "hung=1" in out, out


def test_report_check_never_says_ok_of_quiet(case, events):
    # Nothing in the window and no inventory to miss: WARNING, as a
    # collector that stopped receiving would look; with an inventory its
    # machines are missing. A collector whose files were last written more
    # than the hours ago: WARNING, and when it last heard. Both in the JSON.
    journal = os.path.join(case.scratch, "remote")
    make_journal(journal, [("h1", "A", 100, 30, "success")], events, name="remote-h1.journal")
    code, out, _ = report(case, journal, "--check", "--since", "-1h")
    assert code == 1 and out.startswith("DOVUVIDU WARNING - 0 latest runs, none in the window |"), out
    code, out, _ = report(case, journal, "--format", "json", "--since", "-1h")
    source = [o for o in runs_of(out)[0] if o["kind"] == "source"]
    assert source == [dict(kind="source", quiet=True, stale=False, newest=source[0]["newest"])], out
    inventory = os.path.join(case.scratch, "inventory")
    with open(inventory, "w") as f:
        f.write("h1\n")
    code, out, _ = report(case, journal, "--check", "--since", "-1h", "--machines", inventory)
    assert code == 2 and "1 missing" in out.splitlines()[0], out
    # Heard from within the hours: OK; not for 8 hours: WARNING.
    code, out, _ = report(case, journal, "--check")
    assert code == 0, out
    old = time.time() - 8 * 3600
    os.utime(os.path.join(journal, "remote-h1.journal"), (old, old))
    code, out, _ = report(case, journal, "--check")
    assert code == 1 and "nothing heard for 8 h" in out.splitlines()[0], out
    assert "it may have stopped receiving" in out, out
    code, out, _ = report(case, journal, "--format", "json")
    source = [o for o in runs_of(out)[0] if o["kind"] == "source"]
    stamp = datetime.datetime.fromtimestamp(int(old), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    assert source == [dict(kind="source", quiet=False, stale=True, newest=stamp)], out


def test_report_says_clones_that_share_a_machine_id(case, events):
    # Two hosts of one machine ID, their runs by turns: both counted, one's
    # failure not hidden by the other's success, the shared ID said.
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "failure"), ("h1", "B", 100, 29, "success", {"host": "h1b"}),
                           ("h1", "A", 200, 28, "failure"), ("h1", "B", 200, 27, "success", {"host": "h1b"})], events)
    code, out, err = report(case, journal, "--format", "json")
    assert code == 0, err
    objects, _ = runs_of(out)
    update = next(o for o in objects if o["kind"] == "update")
    assert update["machines"] == 2 and update["verdicts"]["failure"] == 1, update
    assert "is shared by h1, h1b" in err, err
    code, out, _ = report(case, journal, "--check")
    assert code == 2 and "is shared by h1, h1b" in out, out
    # Each clone's entries in a file of its own, read one file after the
    # other: still by turns.
    senders = os.path.join(case.scratch, "senders")
    make_journal(senders, [("h1", "A", 100, 30, "failure"), ("h1", "A", 200, 28, "failure")], events,
                 name="remote-h1.journal")
    make_journal(senders, [("h1", "B", 100, 29, "success", {"host": "h1b"}),
                           ("h1", "B", 200, 27, "success", {"host": "h1b"})], events, name="remote-h1b.journal")
    code, out, err = report(case, senders, "--format", "json")
    assert code == 0 and "is shared by h1, h1b" in err, err


def test_report_names_folders_it_cannot_read(case, events):
    # A folder with no journal file, the parent of a collector's folder, a
    # folder that does not exist: each named, exit 1, UNKNOWN with --check.
    empty = os.path.join(case.scratch, "empty")
    os.makedirs(empty)
    parent = os.path.join(case.scratch, "parent")
    make_journal(os.path.join(parent, "remote"), [("h1", "A", 100, 30, "success")], events)
    for folder, why in ((empty, "holds no journal file"), (parent, "holds no journal file"),
                        (os.path.join(case.scratch, "none"), "cannot be listed: No such file or directory")):
        code, out, err = report(case, folder, "--format", "json")
        assert code == 1 and f"{folder}: {why}" in err and out == "", f"{folder}: exit {code}: {out} {err}"
        code, out, err = report(case, folder, "--check")
        assert code == 3 and out.startswith("DOVUVIDU UNKNOWN - ") and len(out.split(" | ")[0]) < 80, \
            f"{folder}: exit {code}: {out}"
    # A folder the reader may list but not search: its files cannot be
    # opened, and that is said.
    if os.geteuid() != 0:
        pytest.skip("reading as another user needs root")
    dovuvidu.require_tool("setpriv", "util-linux")
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "success")], events)
    os.chmod(journal, 0o744)
    for folder in (case.scratch, os.path.dirname(case.scratch)):
        os.chmod(folder, os.stat(folder).st_mode | 0o005)
    code, out, err = report(case, journal, "--check", user=65534)
    assert code == 3 and out.startswith("DOVUVIDU UNKNOWN - ") and journal in err, f"exit {code}: {out} {err}"


def test_report_check_line_keeps_to_the_plugins_rules(case, events):
    # A path holding '|' in what the check says: never the performance
    # data's separator; the first line under 80 characters before it.
    journal = os.path.join(case.scratch, "a|b")
    make_journal(journal, [("h1", "A", 100, 30, "failure"), ("h2", "C", 200, 30, "hung"),
                           ("h2", "C", 0, 1, "logged"), ("h1", "A", 300, 20, "success", {"uid": 4001})], events)
    inventory = os.path.join(case.scratch, "fleet|.txt")
    with open(inventory, "w") as f:
        f.write("h1\nh2\nh|4\n")
    code, out, err = report(case, journal, "--check", "--machines", inventory)
    first, *rest = out.splitlines()
    assert code == 2 and first.count("|") == 1 and len(first.split(" | ")[0]) < 80, out
    assert all("|" not in line for line in rest), out
    assert all(f" {label}=" in " " + first.split(" | ")[1] for label in (
        "success", "failure", "hung", "soft_reboot", "hard_reboot", "retry", "restarted", "not_recorded",
        "no_description", "running", "missing", "silent", "untrusted")), first
    code, out, _ = report(case, os.path.join(case.scratch, "x|y"), "--check")
    assert code == 3 and out.splitlines()[0].count("|") == 1 and len(out.split(" | ")[0]) < 80, out


def test_report_reads_an_inventory_as_windows_saves_it(case, events):
    # A UTF-8 byte order mark, CR LF ends, a name of 2,000 characters.
    journal = os.path.join(case.scratch, "journal")
    make_journal(journal, [("h1", "A", 100, 30, "success"), ("h2", "C", 200, 30, "success")], events)
    inventory = os.path.join(case.scratch, "fleet.txt")
    long_name = "l" * 2000
    with open(inventory, "wb") as f:
        f.write(b"\xef\xbb\xbfh1\r\nH2\r\n" + long_name.encode() + b"\r\n")
    code, out, err = report(case, journal, "--format", "json", "--machines", inventory)
    assert code == 0, err
    missing = [o["host"] for o in map(json.loads, out.splitlines()) if o["kind"] == "missing"]
    assert missing == [long_name], missing
    # An inventory that cannot be read is said, and the check cannot be OK.
    code, out, err = report(case, journal, "--check", "--machines", os.path.join(case.scratch, "none.txt"))
    assert code == 3 and "none.txt" in err, f"exit {code}: {out} {err}"


def test_report_table_lines_up_wide_host_names(case, events):
    # Host names of wide, combining and plain characters: the columns after
    # them start at one place on a terminal.
    import unicodedata
    journal = os.path.join(case.scratch, "journal")
    hosts = ["\u6771\u4eac-\u30b5\u30fc\u30d0", "cafe\u0301-01", "a-very-long-host-name-of-a-fleet"]
    make_journal(journal, [("h1", "A", 100 + n, 30 - n, "failure", {"host": host}) for n, host in enumerate(hosts)],
                 events)
    code, table, err = report(case, journal, "--all")
    assert code == 0, err

    def columns(text):
        return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
                   for c in text)
    rows = [line for line in table.splitlines() if line.startswith(("20", "START"))]
    assert len(rows) == 4, table
    starts = {columns(row[:row.index(" recorded ") if " recorded " in row else row.index(" STATE ")]) for row in rows}
    assert len(starts) == 1, f"the state column starts at {starts}:\n" + "\n".join(rows)


# ---- doVuvidu-report.ps1, on the same sequences ------------------------------

def long_journal(case, runs, skew=None):
    """A collector's journal of `runs` runs, each a start and its outcome,
    spread over 100 machines, in one file. `skew(machine)`: seconds that
    machine's clock is off, so that the file is out of time order."""
    require_journal_tools()
    from test_fleet_queries import REMOTE
    export = []
    base = 1_700_000_000_000_000
    for n in range(runs):
        for k, (message_id, extra) in enumerate((("f5bff0b45f9a4ed5ab40e276c7427dec", "DOVUVIDU_FOLDER=/srv/u\n"),
                                                 ("4c5d7652843849b2946b5710746e7416", "DOVUVIDU_STATUS=0\n"))):
            stamp = base + (2 * n + k) * 1_000_000 + (skew(n % 100) * 1_000_000 if skew else 0)
            export.append(f"__REALTIME_TIMESTAMP={stamp}\n__MONOTONIC_TIMESTAMP={stamp // 7}\n_BOOT_ID={'b' * 32}\n"
                          f"_MACHINE_ID={n % 100 + 1:032x}\n_HOSTNAME=pc-{n % 100}\n_PID={1000 + n // 100}\n"
                          f"_UID=0\n_TRANSPORT=journal\n"
                          f"SYSLOG_IDENTIFIER=doVuvidu\nMESSAGE_ID={message_id}\nDOVUVIDU_TITLE=Long\n"
                          f"DOVUVIDU_VERSION=1\nMESSAGE=m\n{extra}\n")
    journal = os.path.join(case.scratch, "journal")
    os.makedirs(journal)
    done = subprocess.run([REMOTE, "--split-mode=none", "-o", os.path.join(journal, "c.journal"), "-"],
                          input="".join(export).encode(), capture_output=True)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return journal


@pytest.mark.parametrize("skew", [None, "hours", "days"])
def test_report_reads_every_event_once_in_any_order(case, skew):
    # A collector file of 30,000 runs, its machines' clocks in step, or a
    # third of them hours or days ahead (the file then out of time order):
    # every run comes once, whole, none twice or lost; --since takes every
    # event at or after its time, wherever it is in the file.
    runs = 30000
    ahead = {"hours": 5 * 3600, "days": 3 * 86400}.get(skew, 0)
    journal = long_journal(case, runs, skew=(lambda machine: ahead if machine % 3 == 0 else 0) if skew else None)
    code, out, err = report(case, journal, "--format", "json")
    assert code == 0, err
    _, reported = runs_of(out)
    keys = [(r["machine"], r["pid"]) for r in reported]
    assert len(keys) == runs and len(set(keys)) == runs, f"{len(keys)} runs, {len(set(keys))} apart, expected {runs}"
    assert all(r["state"] == "recorded" and r["start"] for r in reported), \
        [r for r in reported if r["state"] != "recorded" or not r["start"]][:3]
    # From the middle run's start: the runs whose start is at or after it.
    since_usec = 1_700_000_000_000_000 + runs * 1_000_000
    expected = sum(1 for n in range(runs)
                   if 1_700_000_000_000_000 + 2 * n * 1_000_000 + (ahead * 1_000_000 if n % 100 % 3 == 0 else 0)
                   >= since_usec)
    since = datetime.datetime.fromtimestamp(since_usec // 1_000_000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    code, out, err = report(case, journal, "--format", "json", "--since", since)
    assert code == 0, err
    _, reported = runs_of(out)
    started = [r for r in reported if r["start"]]
    assert len(started) == expected, f"{len(started)} runs started since {since}, expected {expected}"


def test_report_names_a_corrupt_journal_file(case):
    # 64 bits flipped in the middle of a collector's file: the journal's
    # library leaves such a file midway without a word. The report either
    # gives every run or names the file and ends 1 (3 with --check): never
    # part of the runs as the whole.
    runs = 2000
    journal = long_journal(case, runs)
    path = os.path.join(journal, "c.journal")
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        for n in range(64):
            f.seek(size // 2 + n * 4099)
            byte = f.read(1)
            f.seek(size // 2 + n * 4099)
            f.write(bytes([byte[0] ^ (1 << (n % 8))]))
    code, out, err = report(case, journal, "--format", "json")
    _, reported = runs_of(out)
    whole = sum(1 for r in reported if r["state"] == "recorded" and r["start"])
    assert (code == 0 and whole == runs) or (code == 1 and path in err and "to its end" in err), \
        f"exit {code}, {whole} of {runs} runs whole: {err}"
    assert code == 1, f"the flipped bits went unnoticed: {whole} of {runs} runs"
    code, out, err = report(case, journal, "--check")
    assert code == 3 and out.startswith("DOVUVIDU UNKNOWN - "), f"exit {code}: {out}"
