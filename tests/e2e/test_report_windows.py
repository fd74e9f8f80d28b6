"""doVuvidu-report.exe under wine, reading events through the tests' own
wevtapi.dll (wine's Event Log API is a stub), which serves events' XML as
Windows writes them: the Linux report's table of sequences, each with the
same states, verdicts and check level; the same JSON as the Linux report
for one fleet; the PowerShell wrapper's objects; only events of the program's own log written as SYSTEM
counted; an event it cannot read, a log it cannot query and a read that
fails midway named, never a partial answer given as whole."""
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

import dovuvidu
from test_report import SEQUENCES, assert_one_answer, runs_of

pytestmark = pytest.mark.wine_only("the Windows event log")

WRAPPER = os.path.join(os.path.dirname(os.path.dirname(dovuvidu.HERE)), "report", "doVuvidu-report.ps1")

# The rows that need what only the journal has: other programs' entries of
# the machine (a later boot, logging on in the run's boot) and a machine ID
# apart from the host name.
JOURNAL_ONLY = ("hung", "restarted-without-a-rerun", "clones-with-one-host-name")

BOOT_HOURS = {"A": 40, "B": 15, "C": 40}
# Each kind of run as the program's events: (event ID, status), start first.
KINDS = {
    "success": [(1003, ""), (1000, "0")], "success-1707": [(1003, ""), (1000, "1707")],
    "failure": [(1003, ""), (1000, "1")], "soft-reboot": [(1003, ""), (1000, "3010")],
    "hard-reboot": [(1003, ""), (1000, "1641")], "retry": [(1003, ""), (1000, "1618")],
    "not-recorded": [(1003, ""), (1001, "0")], "no-description": [(1003, ""), (1002, "0")],
    "description-gone": [(1003, ""), (1002, "0")], "no-status": [(1003, ""), (1000, "")],
    "hung": [(1003, "")], "latin1": [(1003, ""), (1000, "0")], "open-folder": [(1003, ""), (1000, "0")],
    "other-program": [(1003, ""), (1000, "0")],
}
SYSTEM = "S-1-5-18"


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("'", "&apos;")
            .replace("\x01", "&#x1;"))


def event_xml(event, record):
    record = event.get("record", record)
    """One event's XML, as wevtutil qe /f:xml gives a classic event."""
    values = [event.get("title", "Fleet step"), event.get("version", "3"), event["status"],
              "10:11:12 - 12-13-2026", "C:\\DORUZ\\QZ.log", event.get("note", ""),
              str(event.get("pid_text", event["pid"])),
              "setup.exe -d KORVAL9T -f" if event["id"] == 1003 else "", event.get("folder", ""), event["boot"]]
    count = event.get("count", len(values))
    values = values[:count] + ["x"] * (count - len(values))
    data = "".join(f"<Data>{escape(v)}</Data>" if v else "<Data></Data>" for v in values)
    user = f"<Security UserID='{event['user']}'/>" if event.get("user") else "<Security/>"
    body = "" if event.get("nodata") else f"<EventData>{data}</EventData>"
    return (f"<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
            f"<Provider Name='{event.get('provider', 'doVuvidu')}'/><EventID Qualifiers='0'>{event['id']}</EventID>"
            f"<Version>0</Version><Level>4</Level><Task>0</Task><Opcode>0</Opcode><Keywords>0x80000000000000</Keywords>"
            f"<TimeCreated SystemTime='{event['time']}'/><EventRecordID>{record}</EventRecordID><Correlation/>"
            f"<Execution ProcessID='0' ThreadID='0'/><Channel>{event.get('channel', 'doVuvidu')}</Channel>"
            f"<Computer>{event['machine']}</Computer>{user}</System>{body}</Event>\n")


def windows_events(runs, now=None):
    """The runs' events, oldest first, as the program writes them to its own
    log as SYSTEM, each with its record ID there (kept when forwarded); a
    boot's time may come a second later in a later event of it, as the
    program reckons it."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    stamp = lambda hours: (now - datetime.timedelta(hours=hours)).strftime("%Y-%m-%dT%H:%M:%S.%f0Z")
    events = []
    for machine, boot, pid, hours_ago, kind, *_ in runs:
        if kind == "logged":
            continue
        for n, (event_id, status) in enumerate(KINDS[kind]):
            boot_time = now - datetime.timedelta(hours=BOOT_HOURS[boot], seconds=-n)
            event = {"machine": machine.upper(), "pid": pid, "id": event_id, "time": stamp(hours_ago - n / 3600),
                     "status": status, "boot": boot_time.strftime("%Y-%m-%dT%H:%M:%SZ"), "user": SYSTEM,
                     "folder": "C:\\updates\\fleet" if event_id == 1003 else ""}
            if kind == "latin1":
                event["title"] = "Caf\u00e9 \x01update"
            if kind == "open-folder" and event_id == 1000:
                event["note"] = " Other users can write to the log or its folder, and could rewrite the log."
            if kind in ("no-description", "description-gone") and event_id == 1002:
                event["title"], event["version"] = "", ""
            if kind == "other-program":
                event["provider"] = "updater"
            events.append(event)
    events.sort(key=lambda e: e["time"])
    records = {}
    for event in events:
        records[event["machine"]] = event["record"] = records.get(event["machine"], 0) + 1
    return events


def write_log(case, events, name="doVuvidu", extra=""):
    folder = os.path.join(case.scratch, "logs")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".xml")
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(event_xml(e, n + 1) for n, e in enumerate(events)) + extra)
    return path


def report(case, *options):
    """The report, beside the stand-in wevtapi.dll, which wine loads in place
    of its own."""
    program = case.build.get("report")
    assert program, "doVuvidu-report.exe was not built"
    folder = os.path.join(case.scratch, "report")
    if not os.path.isdir(folder):
        os.makedirs(folder)
        shutil.copy(program, folder)
        shutil.copy(os.path.join(case.helpers, "wevtapi.dll"), folder)
    env = case.environment(None, None)
    env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "") + ";wevtapi=n"
    env["DOVUVIDU_EVENT_LOGS"] = case.windows_path(os.path.join(case.scratch, "logs"))
    done = subprocess.run([case.build["wine"], os.path.join(folder, "doVuvidu-report.exe")] + list(options),
                          capture_output=True, env=env, cwd=folder, timeout=300 * dovuvidu.SLOWER)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8", "replace")


@pytest.mark.parametrize("runs, expected, level", [p for p in SEQUENCES if p.id not in JOURNAL_ONLY])
def test_windows_reader_states_and_verdicts(case, runs, expected, level):
    write_log(case, windows_events(runs))
    code, out, err = report(case, "--format", "json")
    assert code == 0 and not err, f"exit {code}: {err}"
    _, reported = runs_of(out)
    actual = sorted((r["host"].lower(), r["state"], r["verdict"]) for r in reported)
    assert actual == sorted(expected), f"expected {sorted(expected)}\nactual   {actual}\n{out}"
    code, out, err = report(case, "--check")
    assert code == level and out.startswith("DOVUVIDU " + ["OK", "WARNING", "CRITICAL"][level] + " - "), \
        f"expected level {level}, actual exit {code}: {out} {err}"


def native_build(case):
    """The native build beside this one, whose report reads the journal."""
    folder = os.path.join(os.path.dirname(os.path.normpath(case.build["dir"])), "native")
    if not os.path.exists(os.path.join(folder, "e2e.json")):
        why = f"no native build at {folder} (cmake --preset native && cmake --build --preset native)"
        if dovuvidu.in_ci():
            pytest.fail(why)
        pytest.skip(why)
    return dovuvidu.load_build(folder)


def test_windows_reader_writes_what_the_linux_reader_writes(case):
    # One fleet, told by both readers: the Linux report on journals of the
    # program's real events (the native build's), this one on the same runs
    # as Windows events. The same run objects, field for field, but the
    # machine's identity (a machine ID, a computer name), the host's letter
    # case and the folder; the same update objects.
    from test_fleet_queries import make_journal
    from test_report import real_events
    native = dovuvidu.Case(native_build(case), tempfile.mkdtemp(prefix="native-", dir=case.scratch))
    runs = [("h1", "A", 100, 30, "success"), ("h2", "C", 200, 20, "open-folder"), ("h2", "C", 300, 10, "failure"),
            ("h1", "A", 400, 8, "hung"), ("h1", "A", 500, 1, "hung")]
    journal = os.path.join(native.scratch, "journal")
    make_journal(journal, runs, real_events(native))
    done = subprocess.run([native.build["report"], "--directory", journal, "--format", "json"],
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    linux = done.stdout.decode("utf-8")
    write_log(case, windows_events(runs))
    code, windows, err = report(case, "--format", "json")
    assert code == 0 and not err, f"exit {code}: {err}"

    def comparable(out):
        objects = [json.loads(line) for line in out.splitlines()]
        runs = sorted((o for o in objects if o["kind"] == "run"), key=lambda o: o["pid"])
        times = []
        for run in runs:
            run.pop("machine")
            run.pop("folder")
            run["host"] = run["host"].lower()
            times.append([run.pop("start"), run.pop("end")])
        return runs, [o for o in objects if o["kind"] == "update"], times
    linux_runs, linux_updates, linux_times = comparable(linux)
    windows_runs, windows_updates, windows_times = comparable(windows)
    assert (linux_runs, linux_updates) == (windows_runs, windows_updates), f"Linux:\n{linux}\nWindows:\n{windows}"
    assert len(windows_runs) == len(runs)
    # The same times but for the moment between making the two logs (a
    # minute's boundary may fall in it).
    stamp = lambda t: t and datetime.datetime.strptime(t, "%Y-%m-%dT%H:%M:%SZ")
    for a, b in zip(sum(linux_times, []), sum(windows_times, [])):
        assert (a is None) == (b is None) and (a is None or abs(stamp(a) - stamp(b)).total_seconds() < 300), \
            f"Linux {linux_times}\nWindows {windows_times}"


def test_powershell_wrapper_gives_the_reports_objects(case):
    # doVuvidu-report.ps1 runs the report beside it (here one that runs it
    # under wine) and gives its JSON lines as objects, text whole; -Check
    # gives its line and exit status.
    from test_step import find_pwsh
    runs = windows_events([("pc-1", "A", 100, 3, "latin1"), ("pc-2", "A", 200, 2, "failure")])
    write_log(case, runs)
    report(case, "--check")  # puts the program and the stand-in in place
    folder = os.path.join(case.scratch, "wrapper")
    os.makedirs(folder)
    shutil.copy(WRAPPER, folder)
    with open(os.path.join(folder, "doVuvidu-report.exe"), "w") as f:
        f.write(f"#!/bin/sh\nexec {case.build['wine']} {os.path.join(case.scratch, 'report', 'doVuvidu-report.exe')} \"$@\"\n")
    os.chmod(os.path.join(folder, "doVuvidu-report.exe"), 0o755)
    env = case.environment(None, None)
    env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "") + ";wevtapi=n"
    env["DOVUVIDU_EVENT_LOGS"] = case.windows_path(os.path.join(case.scratch, "logs"))
    script = os.path.join(folder, "doVuvidu-report.ps1")
    listing = ("& '%s' -LogName doVuvidu | Where-Object kind -eq 'run' | Sort-Object pid | "
               "ForEach-Object { '{0}|{1}|{2}|{3}' -f $_.host, $_.title, $_.state, $_.verdict }; exit $LASTEXITCODE")
    done = subprocess.run([find_pwsh(), "-NoProfile", "-NonInteractive", "-Command", listing % script],
                          capture_output=True, env=env, timeout=300 * dovuvidu.SLOWER)
    out = done.stdout.decode("utf-8")
    assert done.returncode == 0 and out.splitlines() == \
        ["PC-1|Caf\u00e9 \x01update|recorded|success", "PC-2|Fleet step|recorded|failure"], \
        f"exit {done.returncode}: {out} {done.stderr.decode()}"
    done = subprocess.run([find_pwsh(), "-NoProfile", "-NonInteractive", "-File", script, "-Check"],
                          capture_output=True, env=env, timeout=300 * dovuvidu.SLOWER)
    out = done.stdout.decode("utf-8")
    assert done.returncode == 2 and out.startswith("DOVUVIDU CRITICAL - "), f"exit {done.returncode}: {out}"


@pytest.mark.shipped
def test_windows_reader_counts_only_the_program_log_written_as_system(case):
    # A success forged in the Application log, one in the program's log by
    # another account, and one with no account, beside a real failure: the
    # failure stands, and each forgery is counted and said as such. The
    # account an administrator names is then trusted too; a machine's
    # built-in Administrator always is. Computer names are one machine in
    # any letter case, shown as its newest event spells it.
    runs = windows_events([("pc-1", "A", 100, 3, "failure"), ("pc-2", "A", 200, 2, "success"),
                           ("pc-3", "A", 300, 2, "success"), ("pc-4", "A", 400, 2, "success"),
                           ("pc-5", "A", 500, 2, "success")])
    admin = "S-1-5-21-1004336348-1177238915-682003330-1001"
    for event in runs:
        if event["pid"] == 100 and event["id"] == 1000:
            event["machine"] = "pc-1"
        if event["pid"] == 200:
            event["channel"] = "Application"
            event["pid_text"] = "two hundred"
        if event["pid"] == 300:
            event["user"] = admin
        if event["pid"] == 400:
            event["user"] = None
        if event["pid"] == 500:
            event["user"] = "S-1-5-21-1004336348-1177238915-682003330-500"
    write_log(case, runs)
    code, out, err = report(case, "--format", "json")
    assert code == 0, f"exit {code}: {err}"
    objects, reported = runs_of(out)
    assert sorted((r["host"], r["state"], r["verdict"]) for r in reported) == \
        [("PC-5", "recorded", "success"), ("pc-1", "recorded", "failure")], out
    assert [o["untrusted"] for o in objects if o["kind"] == "update"] == [6], out
    assert "6 events carry the program's marks but the system does not vouch for them (6 from another account " \
           "or channel" in err and "named: PC-2, PC-3, PC-4" in err, err
    code, out, err = report(case, "--check")
    assert code == 2 and out.startswith("DOVUVIDU CRITICAL - "), f"exit {code}: {out} {err}"
    code, out, err = report(case, "--format", "json", "--trust-user", admin)
    _, reported = runs_of(out)
    assert sorted(r["host"] for r in reported) == ["PC-3", "PC-5", "pc-1"], out


def test_windows_reader_takes_a_machines_word_only_from_what_it_vouches_for(case):
    # A forgery first spells the computer otherwise and comes from a later
    # boot: the computer keeps the spelling its own events give it, and the
    # run still running there is not made "restarted" by the forgery.
    runs = windows_events([("pc-1", "A", 100, 1, "hung")])
    forged = dict(runs[0], machine="pc-1", pid=900, id=1000, status="0", user="S-1-5-21-1-2-3-1001",
                  boot=runs[0]["boot"].replace(runs[0]["boot"][:4], str(int(runs[0]["boot"][:4]) + 1)))
    write_log(case, [forged] + runs)
    code, out, err = report(case, "--format", "json")
    assert code == 0, f"exit {code}: {err}"
    _, reported = runs_of(out)
    assert [(r["host"], r["state"]) for r in reported] == [("PC-1", "running")], out


def test_windows_reader_takes_the_newest_event_by_its_time(case):
    # A collector's log out of time order: a run cut by a restart, the
    # machine's later boot, then (read last) an older event of the first
    # boot. The machine's order is its events' record IDs, whatever the
    # order read: its newest word is the later boot's, restarted.
    events = windows_events([("pc-1", "A", 100, 30, "hung"), ("pc-1", "B", 200, 10, "success"),
                             ("pc-1", "A", 300, 20, "hung")])
    late = [e for e in events if e["pid"] == 300]
    write_log(case, [e for e in events if e["pid"] != 300] + late, name="ForwardedEvents")
    code, out, err = report(case, "--log", "ForwardedEvents", "--format", "json")
    assert code == 0, f"exit {code}: {err}"
    _, reported = runs_of(out)
    assert sorted((r["pid"], r["state"]) for r in reported) == \
        [(100, "restarted"), (200, "recorded"), (300, "restarted")], out
    # In one boot, a run left open 8 hours before the machine's newest
    # event, which is read first: hung, not silent.
    events = windows_events([("pc-1", "A", 100, 8, "hung"), ("pc-1", "A", 200, 1, "success")])
    write_log(case, events[1:] + events[:1], name="ForwardedEvents")
    code, out, err = report(case, "--log", "ForwardedEvents", "--format", "json")
    _, reported = runs_of(out)
    assert sorted((r["pid"], r["state"]) for r in reported) == [(100, "hung"), (200, "recorded")], out


def planned_event(record, pid, event_id, status, hours_ago, boot_hours_ago, now):
    """One of PC-1's events: its record ID, and its time and its boot's as
    the machine's clock gave them."""
    when = lambda hours: now - datetime.timedelta(hours=hours)
    return {"machine": "PC-1", "pid": pid, "id": event_id, "status": status, "record": record, "user": SYSTEM,
            "time": when(hours_ago).strftime("%Y-%m-%dT%H:%M:%S.%f0Z"),
            "boot": when(boot_hours_ago).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "folder": "C:\\updates\\fleet" if event_id == 1003 else ""}


# Planned histories of PC-1, each event (file, record ID, process ID,
# event ID, status, hours ago and its boot's, by the machine's clock) | the
# runs and the check's level.
WINDOWS_HISTORIES = [
    # Rebooted, and the clock set back 12 hours: a new boot, its failure
    # the latest, though its times come before the cut run's.
    pytest.param([(0, 1, 100, 1003, "", 10, 40), (1, 2, 200, 1003, "", 21, 21.5), (1, 3, 200, 1000, "1603", 21, 21.5)],
                 [(100, "restarted", None), (200, "recorded", "failure")], 2, id="a-clock-set-back-across-a-restart"),
    # The clock set 12 hours on while the installer ran: one run, one boot.
    pytest.param([(0, 1, 100, 1003, "", 14, 40), (1, 2, 100, 1000, "0", 2, 28)],
                 [(100, "recorded", "success")], 0, id="a-clock-set-on-within-a-run"),
    # Each run's start in one file, its outcome in the other, a boot
    # between the runs.
    pytest.param([(0, 1, 100, 1003, "", 30, 40), (1, 2, 100, 1000, "0", 30, 40), (0, 3, 200, 1003, "", 19, 20),
                  (1, 4, 200, 1000, "1603", 19, 20)],
                 [(100, "recorded", "success"), (200, "recorded", "failure")], 2, id="runs-split-across-files"),
]


@pytest.mark.parametrize("planned, expected, level", WINDOWS_HISTORIES)
def test_windows_reader_gives_one_answer_however_its_files_are_read(case, planned, expected, level):
    # Each history exported in two files, given in either order, and in one
    # file in reverse: one answer, that of the machine's record order.
    now = datetime.datetime.now(datetime.timezone.utc)
    events = [(file, planned_event(*rest, now=now)) for file, *rest in planned]
    files = [write_log(case, [e for f, e in events if f == n], f"part{n}") for n in (0, 1)]
    whole = write_log(case, [e for _, e in events][::-1], "reversed")
    readings = [[files[0], files[1]], [files[1], files[0]], [whole]]
    answers = {}
    for paths in readings:
        options = [x for path in paths for x in ("--file", case.windows_path(path))]
        code, out, err = report(case, *options, "--format", "json")
        assert code == 0, f"{paths}: exit {code}: {err}"
        lines = [line for line in out.splitlines() if json.loads(line)["kind"] != "source"]
        check, _, _ = report(case, *options, "--check")
        answers[tuple(os.path.basename(p) for p in paths)] = ("\n".join(lines), check)
    first = assert_one_answer(answers, expected)
    assert first[1] == level, f"expected level {level}: {first}"


def test_windows_reader_keeps_updates_apart_by_letter_case(case):
    runs = windows_events([("pc-1", "A", 100, 3, "failure"), ("pc-1", "A", 200, 2, "success")])
    for event in runs:
        event["title"] = "Patch" if event["pid"] == 100 else "PATCH"
    write_log(case, runs)
    code, out, err = report(case, "--format", "json")
    assert code == 0 and not err, f"exit {code}: {err}"
    updates = sorted((o["title"], o["machines"], o["verdicts"]["failure"]) for o in map(json.loads, out.splitlines())
                     if o["kind"] == "update")
    assert updates == [("PATCH", 1, 0), ("Patch", 1, 1)], out
    code, out, err = report(case, "--check")
    assert code == 2 and out.startswith("DOVUVIDU CRITICAL - "), f"exit {code}: {out} {err}"


@pytest.mark.parametrize("fault, said", [
    ("nodata", "doVuvidu: event record 1 could not be read: it holds no event data"),
    ("midway", "doVuvidu: could not be read to its end: "),
    ("no-log", "doVuvidu: cannot be queried: "),
    ("no-pid", "doVuvidu: event record 1 could not be read: its process ID (%7) is not a number"),
    ("no-boot", "doVuvidu: event record 1 could not be read: its boot time (%10) is not a time"),
    ("bad-boot", "doVuvidu: event record 1 could not be read: its boot time (%10) is not a time"),
    ("eight-values", "doVuvidu: event record 1 could not be read: it holds 8 values, not 9 or 10"),
    ("eleven-values", "doVuvidu: event record 1 could not be read: it holds 11 values, not 9 or 10"),
], ids=["nodata", "midway", "no-log", "no-pid", "no-boot", "bad-boot", "eight-values", "eleven-values"])
def test_windows_reader_names_what_it_cannot_read(case, fault, said):
    # Whatever could be read is reported; the report is not whole (exit 1,
    # UNKNOWN with --check).
    runs = windows_events([("pc-1", "A", 100, 3, "success"), ("pc-2", "A", 200, 2, "failure")])
    if fault == "nodata":
        runs[0]["nodata"] = True
    if fault == "no-pid":
        runs[0]["pid_text"] = "12x"
    if fault in ("no-boot", "bad-boot"):
        runs[0]["boot"] = "" if fault == "no-boot" else "2026-12-13 06:00:00"
    if fault.endswith("-values"):
        runs[0]["count"] = 8 if fault == "eight-values" else 11
    if fault != "no-log":
        write_log(case, runs, extra="<StandInError Code='1726'/>\n" if fault == "midway" else "")
    code, out, err = report(case, "--format", "json")
    assert code == 1 and said in err, f"exit {code}: {out} {err}"
    _, reported = runs_of(out)
    expected = [] if fault == "no-log" else [("PC-1", "success"), ("PC-2", "failure")]
    assert sorted((r["host"], r["verdict"]) for r in reported) == expected, out
    code, out, err = report(case, "--check")
    assert code == 3 and out.startswith("DOVUVIDU UNKNOWN - "), f"exit {code}: {out} {err}"


@pytest.mark.parametrize("status", ["4294967295", "99999999999", "-1073741819"])
def test_windows_reader_reads_statuses_of_64_bits(case, status):
    # As the Linux reader does: never clamped to the 32 bits of a long.
    runs = windows_events([("pc-1", "A", 100, 3, "failure")])
    runs[-1]["status"] = status
    write_log(case, runs)
    code, out, err = report(case, "--format", "json")
    assert code == 0 and not err, f"exit {code}: {err}"
    _, reported = runs_of(out)
    assert [(r["status"], r["verdict"]) for r in reported] == [(int(status), "failure")], out


def test_windows_reader_gives_the_outcomes_note_without_its_space(case):
    # %6 holds the added sentence after a space, as the program writes it;
    # the note is the sentence, as the Linux reader gives it.
    write_log(case, windows_events([("pc-1", "A", 100, 3, "open-folder")]))
    code, out, err = report(case, "--format", "json")
    assert code == 0 and not err, f"exit {code}: {err}"
    _, reported = runs_of(out)
    assert [r["note"] for r in reported] == \
        ["Other users can write to the log or its folder, and could rewrite the log."], out
    # And a Windows path is a path, in JSON and CSV alike.
    assert [r["folder"] for r in reported] == ["C:\\updates\\fleet"], out
    code, out, err = report(case, "--format", "csv")
    assert code == 0 and ",C:\\updates\\fleet," in out, f"exit {code}: {out} {err}"


# A value the reader cannot take is a usage error that names it.
@pytest.mark.parametrize("options, said", [
    (["--log", ""], "cannot take --log ''"),
    (["--trust-user", ""], "cannot take --trust-user ''"),
    (["--trust-user", "no-such-account-anywhere"], "cannot take --trust-user 'no-such-account-anywhere'"),
], ids=["empty-log", "empty-account", "unknown-account"])
def test_windows_reader_usage_errors_name_the_value(case, options, said):
    write_log(case, windows_events([("pc-1", "A", 100, 3, "success")]))
    code, out, err = report(case, *options)
    assert code == 2 and said in err and "usage: doVuvidu-report" in err, f"exit {code}: {out} {err}"


def test_windows_reader_reads_exported_files(case):
    # --file reads an exported log, and several are one report; a file that
    # is not there is named.
    first = write_log(case, windows_events([("pc-1", "A", 100, 3, "success")]), "one")
    second = write_log(case, windows_events([("pc-2", "A", 200, 2, "failure")]), "two")
    code, out, err = report(case, "--file", case.windows_path(first), "--file", case.windows_path(second),
                           "--format", "json")
    assert code == 0 and not err, f"exit {code}: {err}"
    _, reported = runs_of(out)
    assert sorted((r["host"], r["verdict"]) for r in reported) == [("PC-1", "success"), ("PC-2", "failure")], out
    missing = case.windows_path(os.path.join(case.scratch, "gone.evtx"))
    code, out, err = report(case, "--file", missing, "--check")
    assert code == 3 and f"cannot read {missing}: cannot be queried: " in err, f"exit {code}: {out} {err}"
    code, out, err = report(case, "--file", missing, "--log", "doVuvidu")
    assert code == 2 and "usage: doVuvidu-report" in err, f"exit {code}: {out} {err}"


@pytest.mark.parametrize("computer, state", [("this", "restarted"), ("another", "silent"),
                                             ("this-in-another-domain", "silent")])
def test_windows_reader_knows_the_boot_of_the_machine_it_runs_on(case, computer, state):
    # A run with no outcome, started in a boot before this one: on the
    # machine itself the report knows the machine restarted since; of
    # another machine, which sent nothing after it, it can say only that it
    # went silent. (wine's tick count is the host's monotonic clock.)
    import socket
    now = datetime.datetime.now(datetime.timezone.utc)
    booted = now - datetime.timedelta(seconds=time.monotonic())
    earlier_boot = booted - datetime.timedelta(hours=3)
    started = earlier_boot + datetime.timedelta(minutes=5)
    name = socket.gethostname().split(".")[0] if computer.startswith("this") else "pc-elsewhere"
    if computer == "this-in-another-domain":
        # Another computer of the same first label.
        name += ".elsewhere.example"
    write_log(case, [{"machine": name.upper(), "pid": 100, "id": 1003, "status": "", "user": SYSTEM,
                      "time": started.strftime("%Y-%m-%dT%H:%M:%S.%f0Z"),
                      "boot": earlier_boot.strftime("%Y-%m-%dT%H:%M:%SZ")}])
    code, out, err = report(case, "--format", "json", "--hours", "1")
    assert code == 0 and not err, f"exit {code}: {err}"
    _, reported = runs_of(out)
    assert [r["state"] for r in reported] == [state], out
