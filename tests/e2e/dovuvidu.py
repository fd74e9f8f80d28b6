"""The end-to-end suite's library: runs the built program in a case folder
of its own, with a stand-in installer ("setup.exe", built from
tests/helpers/fake_setup.cc) and the log on a system drive of the case's
own, and compares what it wrote byte for byte.

Natively the system drive is SYSTEMDRIVE in the scratch folder and the clock
is pinned with libfaketime, so records are compared whole. Under wine the
system drive is the prefix's C: (wine sets SystemDrive itself) and the clock
runs: the time in each new record must lie within the run and not before the
installer's own end; the rest is compared byte for byte.
"""
import difflib
import filecmp
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# The program runs with TZ=UTC; this process reads its own clock in the same
# zone, whatever the host's, so that the times it compares with a record's
# are in the record's zone (as git's test library pins TZ).
os.environ["TZ"] = "UTC"
time.tzset()
# And with the usual umask, whatever the host's: a folder the program makes
# lets only its maker write (a case that is about the umask sets its own).
os.umask(0o022)
PYTHON = sys.executable

# The bounds the program keeps: how long it waits for the log's lock and for
# a file another program holds, and how far a bound's measure may stray on
# a loaded two-core machine: the moment a run is seen waiting is found by
# polling (under wine by starting a helper), which makes the measure short;
# a wine process's exit makes it long.
LOCK_WAIT_MS = 5000
HELD_FILE_WAIT_MS = 3000
EVENT_WAIT_MS = 2000
EARLY_MS, LATE_MS = 1000, 1200

# A single-digit moment just after midnight, 2026-03-04 00:00:05 UTC.
DEFAULT_CLOCK = 1772582405
OLD_RECORD = b"[Old]\r\nUpdate to 1 at 01:02:03 - 04-05-2026 returns= 0 \r\n\r\n"
# A record's time and date, between " at " and "returns=".
TIME_PATTERN = (rb" at (?P<hour>[0-9]{2}):(?P<minute>[0-9]{2}):(?P<second>[0-9]{2}) - "
                rb"(?P<month>[0-9]{2})-(?P<day>[0-9]{2})-(?P<year>[0-9]{4}) returns=")
MASKED_TIME = b" at hh:mm:ss - mm-dd-yyyy returns="


def record_pattern(title, version, status=rb"-?[0-9]+", raw=False):
    """One whole record as it goes on disk, at any time: title and version
    are literal bytes (regular expressions when raw), the status a regular
    expression."""
    if not raw:
        title, version = re.escape(title), re.escape(version)
    return re.compile(rb"\[" + title + rb"\]\r\nUpdate to " + version + TIME_PATTERN + rb" " + status +
                      rb" \r\n\r\n")


# One line of the fault injector's trace (helpers/fault_inject.c).
TRACE_LINE = re.compile(r"(?P<call>\w+) #(?P<n>[0-9]+) \((?P<args>.*)\) = (?P<result>.*?)(?P<injected> INJECTED)?$")


# How much longer than usual a run may take: 32-bit wine under qemu's
# user-mode emulator starts each Windows process in about a second with qemu
# 8 or later, in about a minute with an older one.
SLOWER = 1
EMULATOR_ENTRY = "/proc/sys/fs/binfmt_misc/qemu-i386"


def emulates_32bit():
    """Is every 32-bit program here run by qemu's user-mode emulator? Its
    binfmt_misc entry, once enabled, takes them all, whatever the kernel
    itself could run."""
    try:
        with open(EMULATOR_ENTRY) as f:
            return f.readline().strip() == "enabled"
    except OSError:
        return False


def in_ci():
    return os.environ.get("CI") == "true"


def require_tool(name, package):
    """Skips the case when a tool is missing; under CI, where the test
    command installs it, that is a failure instead."""
    if shutil.which(name):
        return
    if in_ci():
        pytest.fail(f"{name} is missing (Debian package {package}), which the test command installs")
    pytest.skip(f"{name} is missing (Debian package {package})")


# How a case that is not meant for a build says so (conftest.py reports it
# apart from one whose prerequisite is missing).
UNSUPPORTED = "not for this build: "

_user_namespaces = []


def private_namespace(*more):
    """The launcher of a private mount namespace (and whatever `more` asks
    of unshare), inside a user namespace of its own in which we are root:
    mounts of the case's own for whoever runs the suite, root or not, and
    nothing of the machine's touched."""
    require_tool("unshare", "util-linux")
    if not _user_namespaces:
        probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                               capture_output=True, text=True)
        _user_namespaces.append(probe.returncode == 0 or probe.stderr.strip() or "refused")
    if _user_namespaces[0] is not True:
        why = f"this machine refuses user namespaces ({_user_namespaces[0]})"
        if in_ci():
            pytest.fail(why)
        pytest.skip(why)
    return ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"] + list(more)


def faketime_library():
    for path in ("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                 "/usr/lib/i386-linux-gnu/faketime/libfaketime.so.1",
                 "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                 "/usr/lib/faketime/libfaketime.so.1"):
        if os.path.exists(path):
            return path
    if in_ci():
        pytest.fail("libfaketime is missing (Debian package faketime), which the test command installs")
    pytest.skip("libfaketime is missing (Debian package faketime)")


def wait_for(condition, what, timeout=120.0):
    """Polls until condition() is true; fails the case naming `what`. The
    bound is for a case that went wrong, far past what a busy machine takes."""
    timeout *= SLOWER
    deadline = time.monotonic() + timeout
    pause = 0.01
    while True:
        if condition():
            return
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {what}")
        time.sleep(pause)
        pause = min(pause * 2, 0.1)


def local_stamp(seconds=None):
    return time.strftime("%Y%m%d%H%M%S", time.localtime(seconds))


def record_stamps(log_bytes):
    """The time of each record in the log, as YYYYMMDDHHMMSS."""
    return [b"".join(m.group(name) for name in ("year", "month", "day", "hour", "minute", "second")).decode()
            for m in re.finditer(TIME_PATTERN, log_bytes)]


def hexdump(data, start=0, length=96):
    lines = []
    for offset in range(start - start % 16, min(len(data), start + length), 16):
        chunk = data[offset:offset + 16]
        hexes = " ".join(f"{b:02x}" for b in chunk)
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in chunk)
        lines.append(f"  {offset:08x}  {hexes:<47}  {text}")
    return "\n".join(lines) or "  (empty)"


def explain_bytes(what, expected, actual):
    """Expected beside actual: a diff of the lines, each shown with its
    control bytes, and a hexdump of both from where they part."""
    def shown(data):
        return [repr(line)[2:-1] + "\n" for line in data.splitlines(keepends=True)]
    diff = "".join(difflib.unified_diff(shown(expected), shown(actual),
                                        "expected", "actual", lineterm="\n"))
    first = next((i for i, (a, b) in enumerate(zip(expected, actual)) if a != b),
                 min(len(expected), len(actual)))
    return (f"{what} differs ({len(expected)} bytes expected, {len(actual)} came out; "
            f"first difference at byte {first})\n{diff}"
            f"expected from byte {first - first % 16}:\n{hexdump(expected, first)}\n"
            f"actual from byte {first - first % 16}:\n{hexdump(actual, first)}")


def load_build(build_dir):
    with open(os.path.join(build_dir, "e2e.json")) as f:
        build = json.load(f)
    build["dir"] = build_dir
    build["name"] = os.path.basename(os.path.normpath(build_dir))
    build["emulated"] = build["mode"] == "wine" and build["wine"].endswith("/wine") and emulates_32bit()
    if build["emulated"]:
        global SLOWER
        SLOWER = 10
    return build


class Run:
    """What one run of the program left: exit status, standard output and
    errors, and the local time before and after it."""

    def __init__(self, status, out, err, before, after):
        self.status, self.out, self.err = status, out, err
        self.before, self.after = before, after

    def __repr__(self):
        return f"exit {self.status}, output {self.out!r}, errors {self.err[:600]!r}"


class Case:
    """One case: a folder with the stand-in installer, the log's place, and
    the expected log built up record by record."""

    def __init__(self, build, scratch):
        self.build = build
        self.native = build["mode"] == "native"
        self.wine = not self.native
        self.scratch = scratch
        self.dir = os.path.join(scratch, "case")
        os.makedirs(self.dir)
        self.helpers = build["helpers"]
        self.helper = os.path.join(self.helpers, "fake_setup" + ("" if self.native else ".exe"))
        self.program = build["program"]
        shutil.copy(self.helper, os.path.join(self.dir, "setup.exe"))
        if self.native:
            self.use_drive(os.path.join(scratch, "drive"))
            os.makedirs(self.drive)
        else:
            self.use_drive(os.path.join(build["env"]["WINEPREFIX"], "drive_c"))
            self.log_path_shown = "C:\\DORUZ\\QZ.log"
            for stale in (self.logdir, self.logdir + ".old", self.logdir + ".moved"):
                remove(stale)
        self.injector = []
        self.clock = DEFAULT_CLOCK
        self.expected = b""
        self.line_end = b"\n" if self.native else b"\r\n"
        self.cleanups = []  # run at the case's end, pass or fail

    # ---- Fixtures of a case ---------------------------------------------------

    def use_drive(self, drive):
        """The system drive the log is expected on from here (natively the
        value SYSTEMDRIVE is given): its DORUZ and QZ.log."""
        self.drive = drive
        self.logdir = os.path.join(drive, "DORUZ")
        self.log = os.path.join(self.logdir, "QZ.log")
        self.log_path_shown = self.log

    def use_log_folder(self, folder):
        """The log is expected in this folder from here (it was moved)."""
        self.logdir = folder
        self.log = os.path.join(folder, "QZ.log")

    def place_program(self, folder):
        """Runs from here on use a copy of the program in this folder."""
        shutil.copy(self.build["program"], folder)
        self.program = os.path.join(folder, os.path.basename(self.build["program"]))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def description(self, data):
        with open(self.path("version.id"), "wb") as f:
            f.write(data)

    def write_log(self, data):
        os.makedirs(self.logdir, exist_ok=True)
        with open(self.log, "wb") as f:
            f.write(data)

    def read_log(self):
        with open(self.log, "rb") as f:
            return f.read()

    def report(self, folder=None):
        """The stand-in installer's report, as a dict; lines that repeat a key
        (fd:...) keep their own keys."""
        path = os.path.join(folder or self.dir, "setup-report.txt")
        report = {}
        with open(path, "rb") as f:
            for line in f.read().decode("latin-1").splitlines():
                key, _, value = line.partition("=")
                report[key] = value
        return report

    # ---- Runs -----------------------------------------------------------------

    def environment(self, env, clock):
        full = dict(os.environ)
        full.update({"TZ": "UTC", "LC_ALL": "C"})
        full.update(self.build.get("env", {}))
        if self.native:
            full["SYSTEMDRIVE"] = self.drive
            if clock is not None:
                full.update({"LD_PRELOAD": faketime_library(), "FAKETIME_FMT": "%s",
                             "FAKETIME": str(clock), "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
                # A sanitizer build's leak check cannot run beside libfaketime.
                full["ASAN_OPTIONS"] = full.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        for name, value in (env or {}).items():
            if value is None:
                full.pop(name, None)
            else:
                full[name] = value
        return full

    def command(self, args=(), launcher=()):
        if self.native:
            return list(launcher) + [self.program] + list(args)
        return list(launcher) + [self.build["wine"]] + self.injector + [self.program] + list(args)

    def inject(self, *rules, inherit=False):
        """Under wine: runs from here on go through the fault injector
        (helpers/fault_inject.c), which acts on the program's calls by these
        rules and lists each call in the trace that read_trace() reads;
        `inherit` gives the program an inheritable handle to pass on."""
        self.trace_path = os.path.join(self.scratch, "inject.trace")
        if os.path.exists(self.trace_path):
            os.remove(self.trace_path)
        self.injector = [os.path.join(self.helpers, "fault_inject.exe"), "-o", self.trace_path]
        for rule in rules:
            self.injector += ["-a", rule]
        self.injector += (["-i"] if inherit else []) + ["--"]

    def read_trace(self):
        """The injector's trace of the last run: one dict per call (call, n,
        args, result, injected, line)."""
        calls = []
        with open(self.trace_path, encoding="utf-8", errors="replace") as f:
            for line in f.read().splitlines():
                m = TRACE_LINE.match(line)
                if m:
                    calls.append(dict(m.groupdict(), line=line, injected=bool(m.group("injected"))))
        return calls

    def start(self, *args, env=None, clock="case", launcher=(), stdin=subprocess.DEVNULL, **popen):
        """Starts a run in the background; finish() waits for it."""
        if clock == "case":
            clock = self.clock
        before = local_stamp()  # taken first: the run may read its clock at once
        out = open(os.path.join(self.scratch, "stdout"), "wb")
        err = open(os.path.join(self.scratch, "stderr"), "wb")
        process = subprocess.Popen(self.command(args, launcher), cwd=self.dir,
                                   env=self.environment(env, clock), stdin=stdin,
                                   stdout=out, stderr=err, **popen)
        out.close()
        err.close()
        process.before = before
        return process

    def finish(self, process, timeout=120, check_stderr=True):
        timeout *= SLOWER
        try:
            status = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            pytest.fail(f"the run did not end within {timeout} s")
        after = local_stamp()
        with open(os.path.join(self.scratch, "stdout"), "rb") as f:
            out = f.read()
        with open(os.path.join(self.scratch, "stderr"), "rb") as f:
            err = f.read()
        run = Run(status, out, err, process.before, after)
        if self.native and check_stderr and err:
            pytest.fail(f"the program wrote to standard error: {err[:500]!r}")
        return run

    def run(self, *args, check_stderr=True, **options):
        """One run in the case folder, waited for. Under wine, now and then
        wine fails to start a process: the program itself (exit 1 with
        nothing said), or the installer (which the program duly records as
        ERROR_INTERNAL_ERROR, 1359). Those runs are wine's, not ours: the log
        is put back and the run made again."""
        attempts = 3 if self.wine else 1
        report = self.path("setup-report.txt")
        for attempt in range(attempts):
            before = self.read_log() if self.wine and os.path.isfile(self.log) else None
            if self.wine and os.path.exists(report):
                os.remove(report)
            run = self.finish(self.start(*args, **options), check_stderr=check_stderr)
            if self.wine and self.wine_failed_to_start(run):
                print(f"note: wine failed to start a process (attempt {attempt + 1}): {run.err[:200]!r}")
                if before is None:
                    if os.path.lexists(self.log):
                        os.remove(self.log)
                else:
                    with open(self.log, "wb") as f:
                        f.write(before)
                continue
            break
        if self.wine:
            self.check_record_time(run)
        return run

    def wine_failed_to_start(self, run):
        if run.status == 1 and not run.out:
            return True
        # The stand-in stood in the case folder and never reported.
        setup = self.path("setup.exe")
        if os.path.isfile(setup) and not os.path.exists(self.path("setup-report.txt")) and \
                filecmp.cmp(setup, self.helper, shallow=False):
            return True
        if run.status == 0 and os.path.isfile(self.log):
            return self.read_log()[-40:].find(b"returns= 1359 ") >= 0
        return False

    def check_record_time(self, run):
        """Under wine: the record this run appended was timed within the run,
        and not before the installer's own end."""
        if run.status != 0 or not os.path.isfile(self.log):
            return
        stamps = record_stamps(self.read_log())
        assert stamps, "no time in the log's last record"
        assert run.before <= stamps[-1] <= run.after, \
            f"record time {stamps[-1]} outside the run {run.before}..{run.after}"
        try:
            ended = self.report().get("local")
        except OSError:
            ended = None
        if ended:
            assert stamps[-1] >= ended, f"record time {stamps[-1]} before the installer ended at {ended}"

    # ---- Expectations -----------------------------------------------------------

    def record(self, title, version, status, clock=None):
        """A record as it goes on disk. Natively the time is that of the
        pinned clock; under wine a placeholder that the log's times become."""
        if isinstance(title, str):
            title = title.encode("latin-1")
        if isinstance(version, str):
            version = version.encode("latin-1")
        if self.native:
            moment = time.gmtime(self.clock if clock is None else clock)
            when = time.strftime(" at %H:%M:%S - %m-%d-%Y returns=", moment).encode()
        else:
            when = MASKED_TIME
        return b"[" + title + b"]\r\nUpdate to " + version + when + b" " + str(status).encode() + b" \r\n\r\n"

    def expect_record(self, title, version, status, clock=None):
        self.expected += self.record(title, version, status, clock)

    def expect(self, run, status, message=""):
        """The exit status and standard output: exactly the message and its
        line end (CR LF under wine's text-mode output), or nothing."""
        want = message.encode() + self.line_end if message else b""
        assert (run.status, run.out) == (status, want), \
            f"expected exit {status} with output {want!r}; got {run!r}"

    def masked(self, data):
        return data if self.native else re.sub(TIME_PATTERN, MASKED_TIME, data)

    def expect_log(self, expected=None):
        """The log holds exactly the expected bytes."""
        expected = self.expected if expected is None else expected
        assert os.path.isfile(self.log), f"no log at {self.log}"
        actual = self.read_log()
        if self.masked(actual) != self.masked(expected):
            pytest.fail(explain_bytes(f"the log {self.log}", self.masked(expected),
                                      self.masked(actual)), pytrace=False)

    def expect_installer_ran(self, folder=None):
        """The installer ran with the fixed command line, in the folder the
        run was started in."""
        report = self.report(folder)
        args = [report.get(f"arg{i}") for i in range(1, 4)]
        assert (report.get("argc"), args) == ("4", ["-d", "KORVAL9T", "-f"]), \
            f"installer command line: {report}"
        want = self.dir if self.native else self.windows_path(self.dir)
        assert report.get("cwd", "").lower() == want.lower(), f"the installer's folder: {report}"

    def windows_path(self, path):
        """The Windows name of a path under wine, as wine's drives map it (what
        winepath -w gives, without starting a Windows process)."""
        path = os.path.realpath(path)
        drives = os.path.join(self.build["env"]["WINEPREFIX"], "dosdevices")
        best = None
        for drive in sorted(os.listdir(drives)):
            if not re.fullmatch(r"[a-z]:", drive):
                continue
            root = os.path.realpath(os.path.join(drives, drive))
            if path == root or path.startswith(root.rstrip("/") + "/"):
                if best is None or len(root) > len(best[1]):
                    best = (drive, root)
        assert best, f"no wine drive holds {path}"
        rest = path[len(best[1]):].strip("/")
        return best[0].upper() + "\\" + rest.replace("/", "\\")

    # ---- Other programs beside a run --------------------------------------------

    def launcher(self, code):
        """A launcher that runs `code` in python and then executes the rest of
        its command line (the program), as a shell or service manager would."""
        return [PYTHON, "-c", "import os, signal, sys\n" + code + "\nos.execvp(sys.argv[1], sys.argv[1:])"]

    def wine_helper(self, name, *args, cwd=None, **popen):
        return subprocess.Popen([self.build["wine"], os.path.join(self.helpers, name + ".exe")] + list(args),
                                cwd=cwd or self.dir, env=self.environment(None, None),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **popen)

    def file_op(self, *args):
        """The Windows helper's operation on a file or folder: 0 when it
        worked, else the Windows error code."""
        return subprocess.run([self.build["wine"], os.path.join(self.helpers, "file_op.exe")] + list(args),
                              cwd=self.dir, env=self.environment(None, None),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

    def installer_ended(self):
        try:
            return "local" in self.report()
        except OSError:
            return False

    def run_holds_log(self, process):
        """Natively: has the run opened the log (it then waits for the lock, or
        writes)? Read from its open descriptors."""
        try:
            for fd in os.listdir(f"/proc/{process.pid}/fd"):
                try:
                    if os.readlink(f"/proc/{process.pid}/fd/{fd}").endswith("/QZ.log"):
                        return True
                except OSError:
                    pass
        except OSError:
            pass
        return False


def remove(path):
    """Removes whatever stands at path: a folder and all in it, or a file."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def kill_quietly(process):
    if process and process.poll() is None:
        try:
            process.send_signal(signal.SIGKILL)
        except OSError:
            pass
        process.wait()


# ---- Faults made on cue ---------------------------------------------------------

FAULTS_DESCRIPTION = b"Faults\r\n9\r\n"
FAULTS_RECORD = record_pattern(b"Faults", b"9", b"0")
PART_REMAINS = "Log File Write Failed! Part of the record may remain in the log."
# What a run may end with when a call fails: the outcome, its exit status
# and message.
FAULT_OUTCOMES = {
    "creation": (1, "Log File Creation Failed!"),
    "write": (1, "Log File Write Failed!"),
    "partial": (1, PART_REMAINS),
    "description": (1, "doVuvidu: Cannot Read Version.id file"),
    "record": (0, ""),
}


def prepare_log(case, fixture):
    """"existing": a log of one record ending in a Ctrl-Z (so that the last
    byte is read and dropped); "fresh": no log folder at all. Returns the
    log's text as a text-mode reader sees it."""
    remove(case.logdir)
    if fixture == "existing":
        case.write_log(OLD_RECORD + b"\x1a")
        return OLD_RECORD
    return b""


def clean_traces(build, trace_run):
    """One clean run's trace per fixture ("existing", "fresh"), made in a
    scratch folder of its own: trace_run(case, fixture) makes the run and
    returns it with its trace. Returns the folder and the traces."""
    scratch = tempfile.mkdtemp(prefix="dovuvidu-clean-traces-", dir=os.environ.get("TMPDIR"))
    case = Case(build, scratch)
    case.description(FAULTS_DESCRIPTION)
    traces = {}
    for fixture in ("existing", "fresh"):
        prepare_log(case, fixture)
        run, traces[fixture] = trace_run(case, fixture)
        if (run.status, run.out) != (0, b""):
            pytest.fail(f"the clean run for the {fixture} log's trace failed ({scratch} kept): {run!r}")
    remove(case.logdir)
    return scratch, traces


def fault_outcome(case, run):
    """Which of FAULT_OUTCOMES the run ended with, or None."""
    for outcome, (status, message) in FAULT_OUTCOMES.items():
        if (run.status, run.out) == (status, message.encode() + case.line_end if message else b""):
            return outcome
    return None


def check_fault_rule(case, before, run, sync_failed=False):
    """The rule a run keeps whatever call fails: exit 0 with the whole record
    after what was there; or exit 1 with the log byte for byte as it was and
    "Log File Write Failed!" or "Log File Creation Failed!" (a log that the
    run made left empty); or exit 1 with the message that part of the record
    may remain, the old bytes first. Never exit 0 once the log's sync has
    failed: the record is then not known to be durable. Returns what is
    wrong, or None."""
    outcome = fault_outcome(case, run)
    if outcome is None:
        return f"{run!r}"
    log = case.read_log() if os.path.isfile(case.log) else None
    problems = []
    if outcome == "record":
        if log is None or not log.startswith(before) or not FAULTS_RECORD.fullmatch(log[len(before):]):
            problems.append("exit 0 without the whole record after the earlier text")
        if sync_failed:
            problems.append("exit 0 after the log's sync failed")
    elif outcome == "partial":
        if log is None or not log.startswith(before):
            problems.append("part of the record may remain, but the old bytes are not first")
    elif before:
        if log != before + b"\x1a":
            problems.append("exit 1 but the log changed")
    elif log:
        problems.append("exit 1 but the log the run made is not empty")
    if problems:
        return f"{outcome}: " + "; ".join(problems) + "\n" + hexdump(log or b"", 0, 256)
    return None


def keep_evidence(case, name, *files):
    """Copies the log, and the files given, as this fault left them into the
    case's evidence folder, as the next fault rewrites them. Returns the
    folder."""
    folder = os.path.join(case.scratch, "evidence")
    os.makedirs(folder, exist_ok=True)
    for path, suffix in [(case.log, ".log")] + [(f, os.path.splitext(f)[1]) for f in files]:
        if os.path.isfile(path):
            shutil.copyfile(path, os.path.join(folder, name + suffix))
    return folder


# ---- The system's log, stood in for -----------------------------------------

def log_service_launcher(case, service, preload="", extra=(), as_root=False):
    """The launcher of a run beside a stand-in log service (private_log.py),
    in a private namespace, and the folder its datagrams go to. as_root: in
    a mount namespace alone, where root keeps its rights over every file
    (in a user namespace of its own, over none of another user's)."""
    outdir = os.path.join(case.scratch, "datagrams")
    os.makedirs(outdir, exist_ok=True)
    for old in glob.glob(os.path.join(outdir, "datagram-*")):
        os.remove(old)
    # The clock is pinned for the program alone, inside the namespace.
    if as_root:
        assert os.geteuid() == 0, "a mount namespace alone needs root"
        namespace = ["unshare", "--mount", "--propagation", "private"]
    else:
        namespace = private_namespace()
    launcher = namespace + [
        PYTHON, os.path.join(HERE, "private_log.py"), outdir, service,
        "env", "LD_PRELOAD=" + faketime_library() + preload, "FAKETIME_FMT=%s",
        f"FAKETIME={case.clock}", "FAKETIME_DONT_FAKE_MONOTONIC=1",
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"] + list(extra)
    return launcher, outdir


def read_datagrams(outdir):
    """Every datagram a run sent, each as (bytes, the sender's process ID,
    the socket it came to)."""
    datagrams = []
    for n in range(1, 100):
        path = os.path.join(outdir, f"datagram-{n}")
        if not os.path.exists(path):
            break
        with open(path, "rb") as f:
            datagram = f.read()
        with open(path + ".pid") as f:
            pid = int(f.read())
        with open(path + ".socket") as f:
            datagrams.append((datagram, pid, f.read()))
    return datagrams


def run_with_log_service(case, service, preload="", extra=(), as_root=False, **options):
    """A run beside a stand-in log service; returns the run and every
    datagram it sent (read_datagrams)."""
    launcher, outdir = log_service_launcher(case, service, preload, extra, as_root)
    run = case.run(launcher=launcher, clock=None, **options)
    return run, read_datagrams(outdir)


# ---- The log's lock, held by another program --------------------------------

def hold_lock(case):
    """Another program takes a shared lock on the log's lock, opening the log
    for reading only: natively as a user with no other right to it (nobody)
    where we are root, under wine the helper hold_file. Returns once it
    holds the lock; release_lock() lets go."""
    held = case.path("held")
    for stale in (held, case.path("release")):
        if os.path.exists(stale):
            os.remove(stale)
    if case.native:
        as_nobody = []
        if os.geteuid() == 0:
            require_tool("setpriv", "util-linux")
            for folder in (case.scratch, case.drive, case.logdir):
                os.chmod(folder, os.stat(folder).st_mode | 0o001)
            os.chmod(case.log, os.stat(case.log).st_mode | 0o004)
            as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        code = ("import fcntl, sys, time\n"
                "f = open(sys.argv[1], 'rb')\n"
                "fcntl.flock(f, fcntl.LOCK_SH)\n"
                "print('held', flush=True)\n"
                "time.sleep(120)")
        with open(held, "wb") as out:
            holder = subprocess.Popen(as_nobody + [PYTHON, "-c", code, case.log], stdout=out)
        ready = lambda: os.path.getsize(held) > 0
    else:
        holder = case.wine_helper("hold_file", "--lock", "C:\\DORUZ\\QZ.log", "60000")
        ready = lambda: os.path.exists(held)
    case.cleanups.append(lambda: kill_quietly(holder))
    wait_for(lambda: ready() or holder.poll() is not None, "the holder to take the lock")
    if not ready():
        pytest.fail(f"the lock holder ended with {holder.returncode} before it held the lock")
    case.holder = holder


def start_behind_held_lock(case):
    """Another program holds the log's lock (hold_lock); a run starts and is
    waited for until it is inside the log, behind that lock."""
    hold_lock(case)
    process = case.start()
    await_run_in_log(case, process)
    return process


def hold_without_sharing(case, path):
    """Under wine: another program (hold_file) holds PATH, a Windows path or
    one in the case folder, open with no sharing until the case folder gets a
    file "release". Returns once it holds it."""
    holder = case.wine_helper("hold_file", path, "60000")
    case.cleanups.append(lambda: kill_quietly(holder))
    wait_for(lambda: os.path.exists(case.path("held")) or holder.poll() is not None,
             f"the holder to hold {path}")
    assert holder.poll() is None, f"the holder could not hold {path}"
    return holder


def release_lock(case):
    if case.native:
        case.holder.kill()
    else:
        open(case.path("release"), "wb").close()
    case.holder.wait(timeout=30)


def await_run_in_log(case, process):
    """Waits until the run in the background has its installer behind it and
    holds the log: natively it has the log open, under wine the log's folder
    can no longer be opened for deleting."""
    wait_for(lambda: case.installer_ended() or process.poll() is not None, "the installer to end")
    if case.native:
        wait_for(lambda: case.run_holds_log(process) or process.poll() is not None,
                 "the run to open the log")
    else:
        wait_for(lambda: case.file_op("open-delete", "C:\\DORUZ") == 32 or process.poll() is not None,
                 "the run to hold the log's folder", timeout=20)
    assert process.poll() is None, "the run ended before it could be seen holding the log"
