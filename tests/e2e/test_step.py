"""The step scripts shipped beside the program, which pass the installer's
verdict on to a deployment tool: doVuvidu-step.ps1 run by PowerShell (with
the Application log stood in by a Get-WinEvent of the tests' own), and on
Linux doVuvidu-step (with journalctl stood in), each running the built
program on a stand-in installer; doVuvidu-step.cmd run by wine's cmd, with
PowerShell stood in. Each ends with the status that the record holds (its
last line says it whole; an exit status here holds its low 8 bits), and
never with 0 on a guess."""
import os
import re
import shlex
import shutil
import subprocess
import time

import pytest

import dovuvidu

ROOT = os.path.dirname(os.path.dirname(dovuvidu.HERE))
STEP = os.path.join(ROOT, "step")
STAND_INS = os.path.join(dovuvidu.HERE, "stand-ins")
MODULES = os.path.join(dovuvidu.HERE, "powershell")
LAST_LINE = re.compile(rb"doVuvidu-step: (?P<why>.*); exit (?P<status>-?[0-9]+)\r?\n\Z")
# How long a step waits for an event that is expected: long enough for any
# machine, however loaded. It ends as soon as the event is there, so this
# costs nothing when all is well. A case that needs the event to miss the
# wait makes it late or missing on purpose, and waits a short while.
EXPECTED_EVENT_WAIT = 300
MISSED_EVENT_WAIT = 1


def find_pwsh():
    """PowerShell 7, on PATH or where `dotnet tool install --global` puts it."""
    for path in (shutil.which("pwsh"), os.path.expanduser("~/.dotnet/tools/pwsh")):
        if path and os.access(path, os.X_OK):
            return path
    why = "PowerShell is missing (dotnet tool install --global PowerShell --version 7.6.9)"
    if dovuvidu.in_ci():
        pytest.fail(why)
    pytest.skip(why)


def exit_code(status):
    """What an exit status of 8 bits makes of a status: 1 where it would read
    as 0."""
    return 1 if status != 0 and status & 0xFF == 0 else status & 0xFF


def recorded_status(case, code):
    """The status the record holds for an installer's exit code: natively
    its low 8 bits; under wine all 32, signed."""
    if case.native:
        return code & 0xFF
    return code - (1 << 32) if code >= 1 << 31 else code


class Step:
    """A step script and its program, in a folder of their own."""

    def __init__(self, case, kind):
        self.case, self.kind = case, kind
        self.folder = os.path.join(case.scratch, "program")
        os.makedirs(self.folder)
        if kind == "ps1":
            self.pwsh = find_pwsh()
            shutil.copy(os.path.join(STEP, "doVuvidu-step.ps1"), self.folder)
            self.program = os.path.join(self.folder, "doVuvidu.exe")
        else:
            self.program = os.path.join(self.folder, "doVuvidu")
        # The program as the case would run it; under wine the prefix's C:
        # is the system drive wine gives it.
        if case.native:
            command = case.command()
            drop = ""
        else:
            command = ["env"] + [f"{k}={v}" for k, v in case.build["env"].items()] + case.command()
            drop = "-u SYSTEMDRIVE "
        with open(self.program, "w") as f:
            # sh, as deployment tools start programs: dash passes on the
            # environment in an order of its own, which the program sees.
            f.write("#!/bin/sh\nexec env " + drop + shlex.join(command) + ' "$@"\n')
        os.chmod(self.program, 0o755)
        self.state = os.path.join(case.scratch, "events")

    def start(self, folder=None, events="none", status=None, delay=0, wait=None, env=None, name="step"):
        if wait is None:
            wait = MISSED_EVENT_WAIT if events in ("none", "blocked") else EXPECTED_EVENT_WAIT
        environment = dict(os.environ, TZ="UTC", LC_ALL="C", SYSTEMDRIVE=self.case.drive,
                           DOVUVIDU_EVENTS=events, DOVUVIDU_EVENT_STATUS=str(status),
                           DOVUVIDU_EVENT_DELAY=str(delay), DOVUVIDU_EVENT_STATE=self.state + "." + name,
                           DOVUVIDU_EVENT_PID_CHECK="1" if self.case.native else "0")
        if self.kind == "ps1":
            environment["PSModulePath"] = MODULES
            command = [self.pwsh, "-NoProfile", "-NonInteractive", "-File",
                       os.path.join(self.folder, "doVuvidu-step.ps1"), "-EventWaitSeconds", str(wait)]
        else:
            environment["PATH"] = STAND_INS + ":" + self.folder + ":/usr/bin:/bin"
            command = [os.path.join(STEP, "doVuvidu-step"), "--event-wait", str(wait)]
        environment.update(env or {})
        out = open(os.path.join(self.case.scratch, name + ".out"), "wb")
        err = open(os.path.join(self.case.scratch, name + ".err"), "wb")
        # Output to files, never a pipe, which an installer's leftovers
        # would hold open.
        process = subprocess.Popen(command, cwd=folder or self.case.dir, env=environment,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        out.close()
        err.close()
        process.name = name
        process.started = time.monotonic()
        return process

    def finish(self, process, timeout=120):
        try:
            code = process.wait(timeout=timeout * dovuvidu.SLOWER)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            pytest.fail(f"the step did not end within {timeout} s")
        process.took = time.monotonic() - process.started
        with open(os.path.join(self.case.scratch, process.name + ".out"), "rb") as f:
            out = f.read()
        with open(os.path.join(self.case.scratch, process.name + ".err"), "rb") as f:
            err = f.read()
        return code, out, err

    def run(self, **options):
        return self.finish(self.start(**options))

    def expect(self, result, status, source):
        """The step ended with the status, found where `source` says ("event",
        "record" or None for neither), and said so in its last line."""
        code, out, err = result
        m = LAST_LINE.search(out)
        assert m, f"no last line that says the status:\noutput {out!r}\nerrors {err[-800:]!r}"
        said = (int(m.group("status")), code)
        assert said == (status, exit_code(status)), \
            f"expected status {status} (exit {exit_code(status)}), actual {said[0]} (exit {said[1]}): {m.group('why')!r}"
        why = m.group("why").decode("latin-1")
        if source == "event":
            assert why.endswith("(outcome event)"), why
        elif source == "record":
            assert "(record in " in why, why
        return why


@pytest.fixture(params=["ps1", pytest.param("sh", marks=pytest.mark.native_only("the .deb's step"))])
def step(case, request):
    return Step(case, request.param)


# The installer's exit code (None: there is no setup.exe) | what the step
# finds it in: this run's outcome event, or, with no event (a hung event
# service), the record the run appended.
@pytest.mark.parametrize("code", [0, 1603, 3010, 1641, 3221225477, None],
                         ids=["success", "failed-1603", "soft-reboot-3010", "hard-reboot-1641",
                              "access-violation", "no-setup"])
@pytest.mark.parametrize("events", ["recorded", "none"], ids=["event", "hung-event-service"])
def test_step_ends_with_the_installer_status(case, step, code, events):
    case.description(b"Fleet step\r\n4.1\r\n")
    case.write_log(dovuvidu.OLD_RECORD)
    if code is None:
        os.remove(case.path("setup.exe"))
        status = 2
    else:
        status = recorded_status(case, code)
    result = step.run(events=events, status=status, env={"FAKE_SETUP_EXIT": str(code or 0)})
    step.expect(result, status, "event" if events == "recorded" else "record")
    log = case.read_log()
    assert log.startswith(dovuvidu.OLD_RECORD) and \
        dovuvidu.record_pattern(b"Fleet step", b"4.1", str(status).encode()).fullmatch(log[len(dovuvidu.OLD_RECORD):]), \
        f"the log: {log!r}"


# What the event log gives | what decides. An event of another process, or
# one older than the run (a process ID used again), is not this run's.
@pytest.mark.parametrize("events, source", [
    ("other-pid", "record"),
    ("before-start", "record"),
    ("late", "event"),
], ids=["another-process", "older-than-the-run", "late"])
def test_step_takes_only_this_runs_event(case, step, events, source):
    if events == "before-start" and step.kind != "ps1":
        pytest.skip(dovuvidu.UNSUPPORTED + "the journal's query filters by time itself")
    case.description(b"Which\r\n1\r\n")
    # The event says 7 where it is this run's; the record 9.
    # A late event is waited for as long as any machine needs; another
    # process's or an older one is there within the wait and passed over.
    result = step.run(events=events, status=7 if source == "event" else 8, delay=2,
                      wait=EXPECTED_EVENT_WAIT if source == "event" else 8,
                      env={"FAKE_SETUP_EXIT": "7" if source == "event" else "9"})
    step.expect(result, 7 if source == "event" else 9, source)


@pytest.mark.native_only("the .deb's step")
def test_linux_step_takes_no_event_another_user_forged(case):
    # The journal holds an outcome that says 0 for the run's process ID,
    # sent by another user: not the program's. The record decides (7).
    step = Step(case, "sh")
    case.description(b"Forged\r\n1\r\n")
    result = step.run(events="forged", status=0, wait=MISSED_EVENT_WAIT, env={"FAKE_SETUP_EXIT": "7"})
    step.expect(result, 7, "record")


@pytest.mark.parametrize("wait", [1, 0])
def test_step_bounds_an_event_query_that_blocks(case, step, wait):
    # A hung event service: the one query blocks for 15 s, past the wait
    # of 1 s, or of none. The step gives up on it and the record decides
    # (9); the event it would have given once unblocked says 7.
    case.description(b"Blocked\r\n1\r\n")
    result = step.run(events="blocked", status=7, wait=wait, env={"FAKE_SETUP_EXIT": "9"})
    step.expect(result, 9, "record")
    assert not os.path.exists(step.state + ".step.unblocked"), "the step waited for the blocked query to end"


def test_step_reads_an_event_whose_title_holds_a_control_character(case, step):
    # XML 1.0 allows no control character, which a title may hold; the
    # event is read all the same.
    if step.kind != "ps1":
        pytest.skip(dovuvidu.UNSUPPORTED + "the journal gives fields, not XML")
    case.description(b"Bell\x07\r\n1\r\n")
    result = step.run(events="recorded", status=5, env={"FAKE_SETUP_EXIT": "9", "DOVUVIDU_EVENT_TITLE": "Bell\x07"})
    step.expect(result, 5, "event")


def test_step_never_ends_with_259(case, step):
    # 259 is STILL_ACTIVE: an agent polling the step's exit code would wait
    # for ever. It ends 1, and its last line gives the installer's 259.
    if step.kind != "ps1":
        pytest.skip(dovuvidu.UNSUPPORTED + "an exit status holds 8 bits here: 259 ends 3")
    case.description(b"Still active\r\n1\r\n")
    code, out, err = step.run(events="recorded", status=259)
    m = LAST_LINE.search(out)
    assert m and m.group("status") == b"1" and code == 1 and b"returned 259" in m.group("why"), \
        f"exit {code}: {out!r} {err!r}"


def logs_open_in_other_processes(log, but=()):
    """Natively: the processes that have the log open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) in but:
            continue
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == log:
                    found.append(int(pid))
        except OSError:
            pass
    return found


# What happens to the log during the run | where the record lands. The step
# finds it without its event: after a Ctrl-Z that the run dropped; in the
# log made again after a delete; in a new log after the rotation renamed the
# old one before the run opened it; in the renamed log (QZ.log.1) when the
# rename came between the run's open and its append.
@pytest.mark.parametrize("change", ["ctrl-z", "deleted", "rotated-before-open", "rotated-while-open"])
def test_step_finds_the_record_when_the_log_changes(case, step, change):
    case.description(b"Moved\r\n1\r\n")
    case.write_log(dovuvidu.OLD_RECORD + (b"\x1a" if change == "ctrl-z" else b""))
    env = {"FAKE_SETUP_EXIT": "6"}
    release = case.path("release")
    if change in ("deleted", "rotated-before-open"):
        # The installer waits until the log has changed.
        env["FAKE_SETUP_HOLD"] = release if case.native else case.windows_path(release)
        case.cleanups.append(lambda: open(release, "wb").close())
    if change == "rotated-while-open":
        if case.wine:
            pytest.skip(dovuvidu.UNSUPPORTED + "the run is seen holding the log natively (test_locking covers wine)")
        dovuvidu.hold_lock(case)
    process = step.start(events="none", env=env)
    if change in ("deleted", "rotated-before-open"):
        dovuvidu.wait_for(lambda: os.path.exists(case.path("setup-report.txt")), "the installer to start")
        if change == "deleted":
            os.remove(case.log)
        else:
            os.rename(case.log, case.log + ".1")
        open(release, "wb").close()
    elif change == "rotated-while-open":
        holder = case.holder.pid
        dovuvidu.wait_for(lambda: logs_open_in_other_processes(case.log, (holder,)), "the run to open the log")
        os.rename(case.log, case.log + ".1")
        dovuvidu.release_lock(case)
    why = step.expect(step.finish(process), 6, "record")
    landed = case.log + ".1" if change == "rotated-while-open" else case.log
    assert why.endswith(f"(record in {landed})"), why


@pytest.mark.native_only("the .deb's step")
@pytest.mark.parametrize("names", [("sYsTeMdRiVe", "SystemDrive"), ("SystemDrive", "SYSTEMDRIVe")])
def test_linux_step_reads_the_log_the_program_writes(case, names):
    # Two entries name the system drive, in other letter cases; the first
    # the step was given decides, for the step and the program alike. (The
    # shell between may order the entries it passes on by a hash of their
    # names: the second pair is one that dash turns round.)
    step = Step(case, "sh")
    case.description(b"Two drives\r\n1\r\n")
    other = os.path.join(case.scratch, "other-drive")
    os.makedirs(other)
    for first, second in ((case.drive, other), (other, case.drive)):
        environment = dict((k, v) for k, v in os.environ.items() if k.lower() != "systemdrive")
        environment.update(TZ="UTC", LC_ALL="C", DOVUVIDU_EVENTS="none", FAKE_SETUP_EXIT="4",
                           DOVUVIDU_EVENT_STATE=step.state, PATH=STAND_INS + ":" + step.folder + ":/usr/bin:/bin")
        # The first entry of the environment the step gets, and another.
        ordered = {names[0]: first}
        ordered.update(environment)
        ordered[names[1]] = second
        done = subprocess.run([os.path.join(STEP, "doVuvidu-step"), "--event-wait", "0"], cwd=case.dir,
                              env=ordered, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        step.expect((done.returncode, done.stdout, done.stderr), 4, "record")
        assert os.path.exists(os.path.join(first, "DORUZ", "QZ.log")), f"no log under {first}"
        assert not os.path.exists(os.path.join(second, "DORUZ", "QZ.log")), f"a log under {second}"
        shutil.rmtree(os.path.join(first, "DORUZ"))


def test_two_steps_at_once_each_end_with_their_own(case, step):
    # Two update packages, stepped at once into one log, their installers
    # overlapping: each ends with its own status, by its own event; with no
    # events, their new bytes hold both records, and neither guesses.
    other = os.path.join(case.scratch, "other")
    os.makedirs(other)
    shutil.copy(case.path("setup.exe"), other)
    for folder in (case.dir, other):
        with open(os.path.join(folder, "version.id"), "wb") as f:
            f.write(b"Twin\r\n1\r\n")
    release = case.path("release")
    hold = release if case.native else case.windows_path(release)
    case.cleanups.append(lambda: open(release, "wb").close())
    for events in ("recorded", "none"):
        # Both installers run until both have started.
        for folder in (case.dir, other):
            for name in ("setup-report.txt", "release"):
                if os.path.exists(os.path.join(folder, name)):
                    os.remove(os.path.join(folder, name))
        first = step.start(events=events, status=3, name="first",
                           env={"FAKE_SETUP_EXIT": "3", "FAKE_SETUP_HOLD": hold})
        second = step.start(folder=other, events=events, status=4, name="second",
                            env={"FAKE_SETUP_EXIT": "4", "FAKE_SETUP_HOLD": hold})
        dovuvidu.wait_for(lambda: all(os.path.exists(os.path.join(folder, "setup-report.txt"))
                                      for folder in (case.dir, other)), "both installers to start")
        open(release, "wb").close()
        results = step.finish(first), step.finish(second)
        if events == "recorded":
            step.expect(results[0], 3, "event")
            step.expect(results[1], 4, "event")
        else:
            # Each sees the other's record beside its own: other statuses,
            # or one made after its own run ended.
            for result in results:
                why = step.expect(result, 1, None)
                assert "different statuses" in why or "not made during this run" in why, why


def test_step_in_a_folder_with_wildcard_characters(case, step):
    folder = case.path("a [1]")
    os.makedirs(folder)
    shutil.copy(case.path("setup.exe"), folder)
    with open(os.path.join(folder, "version.id"), "wb") as f:
        f.write(b"Brackets\r\n1\r\n")
    step.expect(step.run(folder=folder, env={"FAKE_SETUP_EXIT": "5"}), 5, "record")
    assert os.path.exists(os.path.join(folder, "setup-report.txt")), "the installer did not run in a [1]"


def test_step_reads_the_application_log_while_the_sources_move_waits(case, step):
    # The set-up moved the source from Application to the program's log,
    # and the machine has not restarted: the Event Log service still writes
    # the events to Application, where the step finds this run's (its
    # status, not the record's, tells that it was the event).
    if step.kind != "ps1":
        pytest.skip(dovuvidu.UNSUPPORTED + "the Windows event logs are the .ps1's")
    case.description(b"Moved source\r\n1\r\n")
    result = step.run(events="recorded", status=3010, env={"FAKE_SETUP_EXIT": "0", "DOVUVIDU_EVENT_LOG": "Application"})
    step.expect(result, 3010, "event")


@pytest.mark.native_only("the stand-in leaves a child behind on POSIX")
def test_step_does_not_wait_for_what_the_installer_leaves_running(case, step):
    # The installer's child holds the console (standard output) after the
    # installer ended, until the test lets it go; the step ends without it.
    case.description(b"Orphan\r\n1\r\n")
    process = step.start(events="recorded", status=6,
                         env={"FAKE_SETUP_EXIT": "6", "FAKE_SETUP_MODE": "orphan"})
    case.cleanups.append(lambda: open(case.path("orphan-release"), "wb").close())
    result = step.finish(process)
    assert not os.path.exists(case.path("orphan-done")), \
        f"the step waited {process.took:.1f} s, for the installer's child too"
    step.expect(result, 6, "event")
    open(case.path("orphan-release"), "wb").close()
    dovuvidu.wait_for(lambda: os.path.exists(case.path("orphan-done")), "the installer's child to end")


def test_step_ends_with_the_programs_failure(case, step):
    # The record is not in the log: the step ends with doVuvidu's own 1,
    # without looking for a verdict.
    case.description(b"Unlogged\r\n1\r\n")
    with open(case.logdir, "wb") as f:
        f.write(b"not a folder")
    code, out, err = step.run(events="recorded", status=0)
    assert b"Log File Creation Failed!" in out, out
    step.expect((code, out, err), 1, None)
    assert not os.path.exists(step.state + ".step.queries"), "the step looked for an event of a failed run"


def test_step_whose_program_cannot_start(case, step):
    case.description(b"Unstarted\r\n1\r\n")
    if step.kind == "ps1":
        os.remove(step.program)
    else:
        # Found on PATH, but not a program that can run.
        with open(step.program, "w") as f:
            f.write("#!/nonexistent/interpreter\n")
    code, out, err = step.run(events="recorded", status=0)
    assert code != 0, f"exit 0 though doVuvidu never ran: {out!r} {err!r}"
    assert not os.path.exists(case.path("setup-report.txt")), "the installer ran"


def test_step_never_ends_0_for_a_failure_whose_low_bits_are_0(case, step):
    # 512 would read as 0 where an exit status holds 8 bits: it ends 1, and
    # says 512.
    case.description(b"Low bits\r\n1\r\n")
    code, out, _ = step.run(events="recorded", status=512, env={"FAKE_SETUP_EXIT": "0"})
    m = LAST_LINE.search(out)
    assert m and int(m.group("status")) == 512 and code == 1, f"exit {code}: {out!r}"


@pytest.mark.parametrize("name", ["doVuvidu-step.ps1", "doVuvidu-detect.ps1", "doVuvidu-uninstall.ps1",
                                  "doVuvidu-rotate.ps1", "../report/doVuvidu-report.ps1"])
def test_shipped_script_parses_in_windows_powershell(name):
    """The script uses nothing that only PowerShell 7 parses: Windows
    PowerShell 5.1 would exit 1 on it."""
    pwsh = find_pwsh()
    checker = os.path.join(MODULES, "find-newer-syntax.ps1")
    script = os.path.normpath(os.path.join(STEP, name))
    run = subprocess.run([pwsh, "-NoProfile", "-NonInteractive", "-File", checker, script],
                         capture_output=True)
    assert run.returncode == 0, run.stdout.decode() + run.stderr.decode()
    with open(script, "rb") as f:
        text = f.read()
    assert all(b < 0x80 for b in text), "the script is not ASCII: a signature would not survive an encoding"


@pytest.mark.shipped
@pytest.mark.wine_only("cmd")
def test_step_cmd_runs_the_script_with_windows_powershell(case):
    # doVuvidu-step.cmd, run by cmd as a deployment tool runs it, with its
    # standard input a pipe that stays open, from a folder whose name holds
    # wildcard characters and a "!", with delayed expansion on and a
    # variable named ERRORLEVEL that says 0: Windows PowerShell (a stand-in
    # that reports its command line, the script's path it is given and what
    # it reads from standard input) runs the script beside the .cmd by its
    # escaped path, reads nothing but NUL, and its status, not the
    # variable's, comes back through exit /b. The 64-bit one, through
    # Sysnative where cmd is 32-bit: nothing stands in SysWOW64.
    windows = os.path.join(case.build["env"]["WINEPREFIX"], "drive_c", "windows")
    stand_in = os.path.join(windows, "system32", "WindowsPowerShell", "v1.0", "powershell.exe")
    aside = os.path.join(windows, "syswow64", "WindowsPowerShell", "v1.0", "powershell.exe")
    for path in (stand_in, aside):
        if os.path.exists(path):
            os.rename(path, path + ".wine")
            case.cleanups.append(lambda path=path: os.replace(path + ".wine", path))
        else:
            case.cleanups.append(lambda path=path: dovuvidu.remove(path))
    shutil.copy(case.helper, stand_in)
    folder = os.path.join(case.scratch, "doVuvidu [1]!")
    os.makedirs(folder)
    shutil.copy(os.path.join(STEP, "doVuvidu-step.cmd"), folder)
    script = case.windows_path(os.path.join(folder, "doVuvidu-step.cmd"))
    environment = case.environment({"FAKE_SETUP_EXIT": "1603", "FAKE_SETUP_MODE": "streams",
                                    "FAKE_SETUP_ENV": "DOVUVIDU_STEP_SCRIPT", "ERRORLEVEL": "0"}, None)
    process = subprocess.Popen([case.build["wine"], "cmd", "/V:ON", "/c", script], cwd=case.dir, env=environment,
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        code = process.wait(timeout=60 * dovuvidu.SLOWER)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail("the step waited on its standard input")
    finally:
        process.stdin.close()
    report = case.report()
    args = [report.get(f"arg{n}") for n in range(1, 8)]
    want = ["-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
            "$LASTEXITCODE = 1; & $env:DOVUVIDU_STEP_SCRIPT; exit $LASTEXITCODE", None]
    assert args == want, f"PowerShell's command line:\nexpected {want}\nactual   {args}"
    escaped = case.windows_path(folder).replace("[", "`[").replace("]", "`]") + "\\doVuvidu-step.ps1"
    assert report.get("env") == escaped, f"the script's path:\nexpected {escaped}\nactual   {report.get('env')}"
    assert report.get("cwd") == case.windows_path(case.dir), f"PowerShell ran in {report.get('cwd')}"
    assert report.get("stdin") == "(nothing)", f"PowerShell read {report.get('stdin')!r} from standard input"
    assert code == 1603 & 0xFF, f"the .cmd ended {code}, PowerShell 1603"
