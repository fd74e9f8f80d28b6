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
            f.write("#!/bin/bash\nexec env " + drop + shlex.join(command) + ' "$@"\n')
        os.chmod(self.program, 0o755)
        self.state = os.path.join(case.scratch, "events")

    def start(self, folder=None, events="none", status=None, delay=0, wait=1, env=None, name="step"):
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
    result = step.run(events=events, status=7 if source == "event" else 8, delay=2, wait=8,
                      env={"FAKE_SETUP_EXIT": "7" if source == "event" else "9"})
    step.expect(result, 7 if source == "event" else 9, source)


def test_two_steps_at_once_each_end_with_their_own(case, step):
    # Two update packages, stepped at once into one log, their installers
    # overlapping: each ends with its own status, by its own event; with no
    # events, their new bytes hold both records, which differ, and neither
    # guesses.
    other = os.path.join(case.scratch, "other")
    os.makedirs(other)
    shutil.copy(case.path("setup.exe"), other)
    for folder in (case.dir, other):
        with open(os.path.join(folder, "version.id"), "wb") as f:
            f.write(b"Twin\r\n1\r\n")
    for events in ("recorded", "none"):
        first = step.start(events=events, status=3, wait=1, name="first",
                           env={"FAKE_SETUP_EXIT": "3", "FAKE_SETUP_SLEEP": "2000"})
        second = step.start(folder=other, events=events, status=4, wait=1, name="second",
                            env={"FAKE_SETUP_EXIT": "4", "FAKE_SETUP_SLEEP": "2000"})
        results = step.finish(first), step.finish(second)
        if events == "recorded":
            step.expect(results[0], 3, "event")
            step.expect(results[1], 4, "event")
        else:
            for result in results:
                why = step.expect(result, 1, None)
                assert "different statuses" in why, why


def test_step_in_a_folder_with_wildcard_characters(case, step):
    folder = case.path("a [1]")
    os.makedirs(folder)
    shutil.copy(case.path("setup.exe"), folder)
    with open(os.path.join(folder, "version.id"), "wb") as f:
        f.write(b"Brackets\r\n1\r\n")
    step.expect(step.run(folder=folder, env={"FAKE_SETUP_EXIT": "5"}), 5, "record")
    assert os.path.exists(os.path.join(folder, "setup-report.txt")), "the installer did not run in a [1]"


@pytest.mark.native_only("the stand-in leaves a child behind on POSIX")
def test_step_does_not_wait_for_what_the_installer_leaves_running(case, step):
    # The installer's child holds the console (standard output) for 3 s
    # after the installer ended; the step ends without it.
    case.description(b"Orphan\r\n1\r\n")
    process = step.start(events="recorded", status=6,
                         env={"FAKE_SETUP_EXIT": "6", "FAKE_SETUP_MODE": "orphan"})
    result = step.finish(process)
    assert not os.path.exists(case.path("orphan-done")), \
        f"the step waited {process.took:.1f} s, for the installer's child too"
    step.expect(result, 6, "event")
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


def test_step_script_parses_in_windows_powershell():
    """The script uses nothing that only PowerShell 7 parses: Windows
    PowerShell 5.1 would exit 1 on it."""
    pwsh = find_pwsh()
    checker = os.path.join(MODULES, "find-newer-syntax.ps1")
    script = os.path.join(STEP, "doVuvidu-step.ps1")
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
    # standard input a pipe that stays open: Windows PowerShell (a stand-in
    # that reports its command line and reads standard input) gets -File and
    # the script beside the .cmd, reads nothing but NUL, and its status comes
    # back through exit /b. The 64-bit one, through Sysnative where cmd is
    # 32-bit: nothing stands in SysWOW64.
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
    folder = os.path.join(case.scratch, "program files")
    os.makedirs(folder)
    shutil.copy(os.path.join(STEP, "doVuvidu-step.cmd"), folder)
    script = case.windows_path(os.path.join(folder, "doVuvidu-step.cmd"))
    environment = case.environment({"FAKE_SETUP_EXIT": "1603", "FAKE_SETUP_MODE": "streams"}, None)
    process = subprocess.Popen([case.build["wine"], "cmd", "/c", script], cwd=case.dir, env=environment,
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
    want = ["-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
            case.windows_path(folder) + "\\doVuvidu-step.ps1", None]
    assert args == want, f"PowerShell's command line:\nexpected {want}\nactual   {args}"
    assert report.get("stdin") == "(nothing)", f"PowerShell read {report.get('stdin')!r} from standard input"
    assert code == 1603 & 0xFF, f"the .cmd ended {code}, PowerShell 1603"
