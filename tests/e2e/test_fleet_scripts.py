"""What fleets run beside the program, from the files that ship: detection
of an update step's record (doVuvidu-detect.ps1 under PowerShell, and on
Linux doVuvidu-detect), in the log and in the logs the rotation made;
the rotation itself (doVuvidu-rotate.ps1, and the .deb's logrotate file run
by logrotate); the uninstall script, with msiexec and the installer's COM
object stood in, is run beside the guide's blocks (test_guide_powershell)."""
import fcntl
import glob
import os
import shutil
import subprocess

import pytest

import dovuvidu
from test_step import MODULES, ROOT, STEP, find_pwsh


class Detector:
    """A detection script, run as a deployment tool runs it, with the system
    drive the case's: the .ps1 under PowerShell, or the Linux one."""

    def __init__(self, case, kind):
        self.case, self.kind = case, kind
        if kind == "ps1":
            self.pwsh = find_pwsh()

    def run(self, title, version, env=None, user=None, script=None, launcher=None):
        """(detected, output, errors); each script's own contract is checked:
        the .ps1 always exits 0 and writes a line only when detected; the
        Linux one exits 0 with a line when detected and 1 without one."""
        environment = dict(os.environ, SYSTEMDRIVE=self.case.drive, LC_ALL="C")
        environment.pop("SystemDrive", None)
        environment.update(env or {})
        if self.kind == "ps1":
            command = [self.pwsh, "-NoProfile", "-NonInteractive", "-File",
                       os.path.join(STEP, "doVuvidu-detect.ps1"), "-Title", title, "-Version", version]
        else:
            command = [script or os.path.join(STEP, "doVuvidu-detect"), "--title", title, "--version", version]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
        command = (launcher or []) + command
        done = subprocess.run(command, env=environment, capture_output=True, timeout=120 * dovuvidu.SLOWER)
        # Lines end in LF alone: a title may hold a CR.
        lines = done.stdout.split(b"\n")[:-1] if done.stdout.endswith(b"\n") else done.stdout.split(b"\n")
        lines = [line for line in lines if line]
        if self.kind == "ps1":
            assert done.returncode == 0, f"the .ps1 exited {done.returncode}: {done.stdout!r} {done.stderr!r}"
            detected = bool(lines)
        else:
            assert done.returncode in (0, 1), f"exited {done.returncode}: {done.stdout!r} {done.stderr!r}"
            detected = done.returncode == 0
            assert bool(lines) == detected, f"exit {done.returncode} with output {done.stdout!r}"
        assert len(lines) <= 1, f"more than one line: {done.stdout!r}"
        return detected, done.stdout, done.stderr


# The .ps1 everywhere (it reads the case's log as it is); the Linux one
# beside the native builds. Each needs only its own interpreter.
@pytest.fixture(params=["ps1", pytest.param("sh", marks=pytest.mark.native_only("the .deb's detector"))])
def detector(case, request):
    return Detector(case, request.param)


def record(title, version, status):
    return b"[" + title + b"]\r\nUpdate to " + version + b" at 09:05:07 - 06-04-2026 returns= " + status + b" \r\n\r\n"


SAMPLE_OK = record(b"Sample update", b"7.2", b"0")
BOM = b"\xef\xbb\xbf"
LONG_TITLE = "Cumulative update " + "x" * 150 + " (KB5000001)"
LONG_VERSION = "10.0." + "1" * 140


class Link:
    """A symbolic link in the log folder, to a name that may be nothing."""

    def __init__(self, target):
        self.target = target


def write_logs(case, logs):
    os.makedirs(case.logdir, exist_ok=True)
    for name, data in logs.items():
        if data is None:
            os.makedirs(os.path.join(case.logdir, name))
        elif isinstance(data, Link):
            os.symlink(data.target, os.path.join(case.logdir, name))
        else:
            with open(os.path.join(case.logdir, name), "wb") as f:
                f.write(data)


# The logs (QZ.log and the rotated ones; a folder where a log cannot be
# read) | what the .ps1 and the Linux script detect for "Sample update" 7.2.
# The Linux one takes only 0 as a success: a status holds 8 bits there.
@pytest.mark.parametrize("logs, ps1, sh", [
    pytest.param({"QZ.log": dovuvidu.OLD_RECORD + SAMPLE_OK}, True, True, id="recorded"),
    pytest.param({"QZ.log": record(b"Sample update", b"7.2", b"1603")}, False, False, id="failed"),
    pytest.param({"QZ.log": record(b"Sample update", b"7.2", b"3010") + record(b"Sample update", b"7.2", b"1")},
                 True, False, id="soft-reboot-3010"),
    pytest.param({"QZ.log": record(b"Sample update", b"7.2", b"1707")}, True, False, id="1707"),
    pytest.param({"QZ.log": record(b"Sample update", b"7.2", b"1641")}, True, False, id="hard-reboot-1641"),
    pytest.param({"QZ.log": record(b"SAMPLE UPDATE", b"7.2", b"0")}, False, False, id="other-letter-case"),
    pytest.param({"QZ.log": record(b"Sample update", b"7.20", b"0")}, False, False, id="longer-version"),
    pytest.param({"QZ.log": b"[Old]" + SAMPLE_OK}, False, False, id="inside-another-line"),
    pytest.param({"QZ.log": SAMPLE_OK[:-2]}, False, False, id="record-cut-short"),
    pytest.param({"QZ.log": BOM + SAMPLE_OK}, True, True, id="after-a-byte-order-mark"),
    # What a record cut short by a power cut left: part of its second line,
    # or of its empty third one.
    pytest.param({"QZ.log": b"[Old]\r\nUpdate to 1 at 01:0" + SAMPLE_OK}, True, True,
                 id="after-a-cut-second-line"),
    pytest.param({"QZ.log": dovuvidu.OLD_RECORD[:-1] + SAMPLE_OK}, True, True, id="after-a-cut-third-line"),
    pytest.param({"QZ.log": dovuvidu.OLD_RECORD, "QZ.log.2": SAMPLE_OK}, True, True, id="in-a-rotated-log"),
    pytest.param({"QZ.log": dovuvidu.OLD_RECORD, "QZ.log.0": SAMPLE_OK}, True, True, id="in-a-log-being-rotated"),
    pytest.param({"QZ.log.9": dovuvidu.OLD_RECORD, "QZ.log.10": SAMPLE_OK}, True, True, id="in-rotated-log-10"),
    pytest.param({"QZ.log.99999999999999999999": dovuvidu.OLD_RECORD, "QZ.log.2": SAMPLE_OK}, True, True,
                 id="past-a-number-that-does-not-fit"),
    pytest.param({"QZ.log.99999999999999999999": SAMPLE_OK}, False, False, id="a-number-that-does-not-fit"),
    pytest.param({"QZ.log.1": dovuvidu.OLD_RECORD, "QZ-2026.log": SAMPLE_OK}, False, False,
                 id="not-a-rotated-name"),
    pytest.param({"QZ.log": dovuvidu.OLD_RECORD, "QZ.log.1": None, "QZ.log.3": SAMPLE_OK}, True, True,
                 id="past-an-unreadable-log"),
    pytest.param({"QZ.log": None}, False, False, id="unreadable"),
    pytest.param({"QZ.log": dovuvidu.OLD_RECORD, "QZ.log.1": Link("gone"), "QZ.log.2": SAMPLE_OK}, True, True,
                 id="past-a-dangling-link"),
    pytest.param({"QZ.log": dovuvidu.OLD_RECORD, "QZ.log.1": Link("gone")}, False, False, id="a-dangling-link"),
    pytest.param({}, False, False, id="no-log"),
])
def test_detection(case, detector, logs, ps1, sh):
    write_logs(case, logs)
    want = ps1 if detector.kind == "ps1" else sh
    detected, out, err = detector.run("Sample update", "7.2")
    assert detected == want, f"expected {'detected' if want else 'not detected'}: {out!r} {err!r}"
    if any(data is None or isinstance(data, Link) for data in logs.values()):
        assert b"cannot be read" in err or b"is not a file" in err, f"it did not say which log it could not read: {err!r}"
    else:
        # Nothing to say: Configuration Manager reads any word on standard
        # error as a failed detection.
        assert err == b"", f"it said something with every log readable: {err!r}"


def test_detection_without_the_log_folder_says_nothing(case, detector):
    # Nothing installed yet, nothing run: not detected, and not a word.
    detected, out, err = detector.run("Sample update", "7.2")
    assert (detected, out, err) == (False, b"", b""), (out, err)


def test_detection_streams_a_large_log(case, detector):
    # A log of 64 MiB whose record straddles the last megabyte boundary
    # (the detectors read a megabyte at a time): found, the Linux one in
    # memory that does not grow with the log.
    mib = 1 << 20
    log = dovuvidu.OLD_RECORD * (63 * mib // len(dovuvidu.OLD_RECORD))
    log += b"." * ((mib - 30 - len(log) % mib) % mib) + b"\r\n" + SAMPLE_OK
    write_logs(case, {"QZ.log": log})
    if detector.kind == "sh":
        measure = ("import resource, subprocess, sys; done = subprocess.run(sys.argv[1:]); "
                   "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr); "
                   "sys.exit(done.returncode)")
        done = subprocess.run([dovuvidu.PYTHON, "-c", measure, os.path.join(STEP, "doVuvidu-detect"),
                               "--title", "Sample update", "--version", "7.2"],
                              env=dict(os.environ, SYSTEMDRIVE=case.drive), capture_output=True, timeout=300)
        assert done.returncode == 0, (done.stdout, done.stderr)
        peak_kib = int(done.stderr.splitlines()[-1])
        assert peak_kib < 32 * 1024, f"the detector peaked at {peak_kib} KiB for a 64 MiB log"
    else:
        detected, out, err = detector.run("Sample update", "7.2")
        assert detected, (out, err)


@pytest.mark.native_only("the .deb's detector")
@pytest.mark.parametrize("args", [
    [], ["--title", "T"], ["--version", "1"], ["--title", "T", "--version"], ["--title", "T", "--version", "1", "-x"],
], ids=["nothing", "no-version", "no-title", "version-without-value", "unknown-option"])
def test_linux_detection_usage_error_ends_2(case, args):
    done = subprocess.run([os.path.join(STEP, "doVuvidu-detect")] + args, capture_output=True,
                          env=dict(os.environ, SYSTEMDRIVE=case.drive), timeout=60)
    assert (done.returncode, done.stdout) == (2, b"") and b"usage:" in done.stderr, done


@pytest.mark.native_only("the .deb's detector")
@pytest.mark.parametrize("perl", [None, "kill -KILL $$", "echo 'Out of memory!' >&2; exit 255"],
                         ids=["no-perl", "perl-killed", "perl-dies"])
def test_linux_detection_without_a_working_perl_is_no_answer(case, perl):
    # The record is there, but perl cannot search for it: never "detected",
    # and said on standard error.
    write_logs(case, {"QZ.log": SAMPLE_OK})
    bin_dir = os.path.join(case.scratch, "bin")
    os.makedirs(bin_dir)
    for tool in ("bash", "cat"):
        os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
    if perl is not None:
        with open(os.path.join(bin_dir, "perl"), "w") as f:
            f.write("#!/bin/sh\n" + perl + "\n")
        os.chmod(os.path.join(bin_dir, "perl"), 0o755)
    done = subprocess.run([os.path.join(STEP, "doVuvidu-detect"), "--title", "Sample update", "--version", "7.2"],
                          env={"PATH": bin_dir, "SYSTEMDRIVE": case.drive}, capture_output=True, timeout=60)
    assert (done.returncode, done.stdout) == (1, b"") and b"could not be searched" in done.stderr, done


def direct_pwsh(pwsh):
    """PowerShell started so that its environment comes in the order given:
    the .NET tool's launcher (build/tools/pwsh) starts PowerShell as a child
    of its own, which gets the entries in the order of .NET's table of them.
    A launcher's PowerShell is started as dotnet pwsh.dll instead."""
    found = glob.glob(os.path.join(os.path.dirname(os.path.realpath(pwsh)), ".store", "powershell", "*",
                                   "powershell", "*", "tools", "*", "any", "unix", "pwsh.dll"))
    dotnet = shutil.which("dotnet")
    return [dotnet, found[0]] if found and dotnet else [pwsh]


@pytest.mark.native_only("names that differ in letter case are two entries on POSIX alone")
def test_detection_reads_the_first_system_drive(case, detector):
    # Two entries name the system drive, in other letter cases: the first
    # decides, as it does for the program (the .ps1's hashtable has no
    # order of its own).
    other = os.path.join(case.scratch, "other-drive")
    os.makedirs(os.path.join(other, "DORUZ"))
    with open(os.path.join(other, "DORUZ", "QZ.log"), "wb") as f:
        f.write(SAMPLE_OK)
    base = dict((k, v) for k, v in os.environ.items() if k.lower() != "systemdrive")
    if detector.kind == "ps1":
        command = direct_pwsh(detector.pwsh) + ["-NoProfile", "-NonInteractive", "-File",
                                                os.path.join(STEP, "doVuvidu-detect.ps1"),
                                                "-Title", "Sample update", "-Version", "7.2"]
    else:
        command = [os.path.join(STEP, "doVuvidu-detect"), "--title", "Sample update", "--version", "7.2"]
    for names in (("SystemDrive", "SYSTEMDRIVe"), ("SYSTEMDRIVe", "SystemDrive")):
        for first, second, detected in ((other, case.drive, True), (case.drive, other, False)):
            env = {names[0]: first}
            env.update(base)
            env[names[1]] = second
            done = subprocess.run(command, env=env, capture_output=True, timeout=120 * dovuvidu.SLOWER)
            found = done.returncode == 0 and done.stdout != b""
            assert found == detected, f"{names[0]}={first} first, then {names[1]}={second}: {done}"


@pytest.mark.native_only("POSIX users")
def test_linux_detection_in_a_folder_that_cannot_be_listed(case):
    # DORUZ 0711: QZ.log is read by its name; the rotated logs cannot be
    # found, and that is said.
    if os.geteuid() != 0:
        pytest.skip("reading as another user needs root")
    dovuvidu.require_tool("setpriv", "util-linux")
    for folder in (case.scratch, os.path.dirname(case.scratch), case.drive):
        os.chmod(folder, os.stat(folder).st_mode | 0o001)
    write_logs(case, {"QZ.log": dovuvidu.OLD_RECORD, "QZ.log.1": SAMPLE_OK})
    os.chmod(case.log, 0o644)
    os.chmod(case.logdir, 0o711)
    # A copy the user can reach, wherever the checkout is.
    script = os.path.join(case.scratch, "doVuvidu-detect")
    shutil.copy(os.path.join(STEP, "doVuvidu-detect"), script)
    os.chmod(script, 0o755)
    detected, out, err = Detector(case, "sh").run("Sample update", "7.2", user=65534, script=script)
    assert not detected and b"cannot be listed" in err, (out, err)
    os.chmod(case.logdir, 0o755)
    detected, out, err = Detector(case, "sh").run("Sample update", "7.2", user=65534, script=script)
    assert detected and err == b"", (out, err)


@pytest.mark.native_only("POSIX permissions")
def test_detection_in_a_folder_that_can_be_listed_but_not_entered(case, detector):
    # DORUZ another user's, 0744, read by root without its power to pass
    # permissions (wherever the checkout is): the record's name, QZ.log.1,
    # is seen, its file cannot be opened. Not detected, and said, so that
    # Configuration Manager reads Unknown, not "not installed".
    if os.geteuid() != 0:
        pytest.skip("a folder of another user's needs root")
    dovuvidu.require_tool("setpriv", "util-linux")
    write_logs(case, {"QZ.log": dovuvidu.OLD_RECORD, "QZ.log.1": SAMPLE_OK})
    os.chown(case.logdir, 65534, 65534)
    os.chmod(case.logdir, 0o744)
    bound = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all"]
    detected, out, err = detector.run("Sample update", "7.2", launcher=bound)
    assert not detected and b"QZ.log.1 cannot be read" in err, (out, err)
    os.chmod(case.logdir, 0o745)
    detected, out, err = detector.run("Sample update", "7.2", launcher=bound)
    assert detected and err == b"", (out, err)


@pytest.mark.parametrize("title, version", [
    ("Patch [1] (x86) *.*", "7.2"),
    (LONG_TITLE, LONG_VERSION),
], ids=["wildcards", "longer-than-recorded"])
def test_detection_of_real_runs(case, detector, title, version):
    # Records that real runs appended: detected once one holds a success.
    # A title with wildcard and regular expression characters; a title and
    # a version longer than the 127 bytes the program records, given whole.
    case.description(title.encode() + b"\r\n" + version.encode() + b"\r\n")
    for exit_code, detected in ((None, False), (1603, False), (0, True)):
        if exit_code is not None:
            case.expect(case.run(env={"FAKE_SETUP_EXIT": str(exit_code)}), 0)
        found, out, err = detector.run(title, version)
        assert found == detected, f"after an installer that returned {exit_code}: {out!r} {err!r}"
    # Another title that shares the first 127 bytes is the same record to
    # the program, and so to detection; one that differs within them is not.
    if len(title) > 127:
        assert detector.run(title[:127] + "y", version)[0]
        assert not detector.run("y" + title[1:], version)[0]


# version.id | the title and version the program records: each way it
# records an empty one, which a deployment tool must still detect.
@pytest.mark.parametrize("description, title, version", [
    (b"Sample update\r\n", "Sample update", ""),
    (b"Sample update\r7.2\r", None, ""),
    (b"Sample update\x1a\r\n7.2\r\n", "Sample update", ""),
    (b"\r\n7.2\r\n", "", "7.2"),
], ids=["one-line", "cr-only", "ctrl-z-on-the-first-line", "empty-title"])
def test_detection_of_an_empty_title_or_version(case, detector, description, title, version):
    case.description(description)
    case.expect(case.run(env={"FAKE_SETUP_EXIT": "0"}), 0)
    with open(case.log, "rb") as f:
        first, second = f.read().split(b"\r\n")[:2]
    recorded_title = first[1:-1].decode("latin-1")
    recorded_version = second[len(b"Update to "):second.index(b" at ")].decode("latin-1")
    assert (recorded_version == version and (title is None or recorded_title == title)), \
        f"expected [{title}] {version!r}, the program recorded [{recorded_title}] {recorded_version!r}"
    detected, out, err = detector.run(recorded_title, recorded_version)
    assert detected and not err, f"[{recorded_title}] {recorded_version!r} not detected: {out!r} {err!r}"
    # And an empty one is no wildcard: another version is not detected.
    assert not detector.run(recorded_title, recorded_version + "1")[0]


# The title as given | the bytes it is looked for as, in the system's ANSI
# code page (None: that code page cannot hold it, an error, never a
# look-alike). Read from the script's own conversion, as Windows would run
# it with each code page.
@pytest.mark.parametrize("code_page, title, expected", [
    (1252, "Caf\u00e9", b"Caf\xe9"),
    (1252, "\u0141atka", None),
    (1250, "\u0141atka", b"\xa3atka"),
    (65001, "\u0141atka", "\u0141atka".encode()),
    (1252, "x" * 130, b"x" * 127),
])
def test_detection_turns_the_title_into_the_logs_bytes(case, code_page, title, expected):
    if case.wine:
        pytest.skip(dovuvidu.UNSUPPORTED + "the conversion runs once, beside the native build")
    pwsh = find_pwsh()
    script = os.path.join(STEP, "doVuvidu-detect.ps1")
    command = (
        "$ast = [Management.Automation.Language.Parser]::ParseFile($env:SCRIPT, [ref] $null, [ref] $null); "
        "$found = $ast.FindAll({ param($n) $n -is [Management.Automation.Language.FunctionDefinitionAst] -and "
        "$n.Name -eq 'ConvertTo-LogText' }, $true); "
        ". ([scriptblock]::Create($found[0].Extent.Text)); "
        "try { $text = ConvertTo-LogText $env:TITLE ([int] $env:CODE_PAGE) } catch { 'refused'; exit 0 }; "
        "[BitConverter]::ToString([Text.Encoding]::GetEncoding(28591).GetBytes($text))")
    done = subprocess.run([pwsh, "-NoProfile", "-NonInteractive", "-Command", command],
                          env=dict(os.environ, SCRIPT=script, TITLE=title, CODE_PAGE=str(code_page)),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    got = done.stdout.strip()
    want = "refused" if expected is None else expected.hex("-").upper()
    assert got == want, f"expected {want}, actual {got}"


@pytest.fixture
def rotate(case):
    if case.wine:
        pytest.skip(dovuvidu.UNSUPPORTED + "the rotation is a script; it runs once, beside the native build")
    pwsh = find_pwsh()

    def run(*args, failing=None, error="EBUSY", calls="link,linkat,rename,renameat,renameat2", trace=None,
            wait=True):
        """The rotation's exit, output and errors; `failing`, a path whose
        renames fail (EBUSY), as they do on Windows while a program holds
        that file without sharing delete, or whose `calls` fail with
        `error`; `trace`, (calls, file): those calls written to the file."""
        env = dict(os.environ, SYSTEMDRIVE=case.drive)
        command = [pwsh, "-NoProfile", "-NonInteractive", "-File",
                   os.path.join(STEP, "doVuvidu-rotate.ps1")] + list(args)
        if failing or trace:
            dovuvidu.require_tool("strace", "strace")
            traced = trace[0] if trace else calls
            strace = ["strace", "-f", "-qq", "-o", trace[1] if trace else "/dev/null", "-e", "trace=" + traced]
            if failing:
                strace += ["-P", failing, "-e", f"inject={calls}:error={error}"]
            command = strace + command
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if not wait:
            return process
        out, err = process.communicate(timeout=120 * dovuvidu.SLOWER)
        return process.returncode, out.decode(), err.decode()
    return run


def logs_in(folder):
    """The logs, by name: the rotation's lock is none."""
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name == "QZ.log.lock":
            continue
        if os.path.isdir(path):
            found[name] = None
            continue
        with open(path, "rb") as f:
            found[name] = f.read()
    return found


def test_rotation_script(case, rotate):
    # Below the size nothing moves; at it, QZ.log becomes QZ.log.1 (the same
    # file, renamed, not copied), the older ones move up, and those past the
    # count kept go.
    write_logs(case, {"QZ.log": b"a" * 100, "QZ.log.1": b"b", "QZ.log.2": b"c"})
    code, out, err = rotate("-MaxBytes", "101", "-Keep", "2")
    assert code == 0 and not err, f"exit {code}: {out} {err}"
    assert logs_in(case.logdir) == {"QZ.log": b"a" * 100, "QZ.log.1": b"b", "QZ.log.2": b"c"}, \
        "a log below the size was rotated"
    inode = os.stat(case.log).st_ino
    code, out, err = rotate("-MaxBytes", "100", "-Keep", "2")
    assert code == 0 and not err, f"exit {code}: {out} {err}"
    assert logs_in(case.logdir) == {"QZ.log.1": b"a" * 100, "QZ.log.2": b"b"}, logs_in(case.logdir)
    assert os.stat(case.log + ".1").st_ino == inode, "the log was copied, not renamed"
    # No log: nothing to do.
    code, out, err = rotate()
    assert code == 0 and not err, f"exit {code}: {out} {err}"


OLD_LOGS = {f"QZ.log.{n}": b"old-%d" % n for n in range(1, 9)}


def test_rotation_that_cannot_rename_loses_nothing(case, rotate):
    # A program holds QZ.log without sharing delete: each run ends 1 and
    # every log stays where it was, however often; once let go, one run
    # rotates, and only the oldest past the eight kept goes.
    write_logs(case, dict(OLD_LOGS, **{"QZ.log": b"current"}))
    for attempt in range(3):
        code, out, err = rotate("-MaxBytes", "1", failing=case.log)
        assert code == 1 and "was not rotated" in out, f"attempt {attempt + 1}: exit {code}: {out} {err}"
        assert logs_in(case.logdir) == dict(OLD_LOGS, **{"QZ.log": b"current"}), \
            f"attempt {attempt + 1} moved or lost logs: {sorted(logs_in(case.logdir))}"
    code, out, err = rotate("-MaxBytes", "1")
    assert code == 0, f"exit {code}: {out} {err}"
    want = {f"QZ.log.{n + 1}": b"old-%d" % n for n in range(1, 8)}
    want["QZ.log.1"] = b"current"
    assert logs_in(case.logdir) == want, sorted(logs_in(case.logdir).items())


def test_rotation_cut_short_is_taken_up_by_the_next(case, rotate):
    # QZ.log.1 held while the older logs move up: the run ends 1 with QZ.log
    # as QZ.log.0 and a gap where QZ.log.2 was; the next run fills the gap
    # from below and deletes nothing more than the count asks.
    write_logs(case, {"QZ.log": b"current", "QZ.log.1": b"old-1", "QZ.log.2": b"old-2", "QZ.log.3": b"old-3"})
    code, out, err = rotate("-MaxBytes", "1", "-Keep", "3", failing=case.log + ".1")
    assert code == 1 and "was not rotated" in out, f"exit {code}: {out} {err}"
    assert sorted(logs_in(case.logdir).values()) == [b"current", b"old-1", b"old-2", b"old-3"], \
        f"a log was lost: {logs_in(case.logdir)}"
    code, out, err = rotate("-MaxBytes", "1", "-Keep", "3")
    assert code == 0, f"exit {code}: {out} {err}"
    assert logs_in(case.logdir) == {"QZ.log.1": b"current", "QZ.log.2": b"old-1", "QZ.log.3": b"old-2"}, \
        logs_in(case.logdir)


def test_rotation_with_a_lower_count_deletes_past_it(case, rotate):
    # -Keep lowered from 8 to 3: the logs past it go, the log below the size
    # stays; a number that is no rotation's stays too.
    write_logs(case, dict(OLD_LOGS, **{"QZ.log": b"small", "QZ.log.99999999999999999999": b"odd"}))
    code, out, err = rotate("-Keep", "3")
    assert code == 0, f"exit {code}: {out} {err}"
    assert sorted(logs_in(case.logdir)) == ["QZ.log", "QZ.log.1", "QZ.log.2", "QZ.log.3",
                                            "QZ.log.99999999999999999999"], sorted(logs_in(case.logdir))


def test_two_rotations_at_once_shift_once(case, rotate):
    # Started together, round after round: one rotates, the other waits for
    # the lock and then finds the log below the size. Nothing is lost or
    # moved twice.
    write_logs(case, {"QZ.log.1": b"old-1"})
    for n in range(4):
        with open(case.log, "wb") as f:
            f.write(b"round-%d" % n)
        both = [rotate("-MaxBytes", "1", wait=False) for _ in range(2)]
        results = [(p.wait(timeout=120 * dovuvidu.SLOWER), p.stdout.read().decode()) for p in both]
        for p in both:
            p.stdout.close()
            p.stderr.close()
        assert [code for code, _ in results] == [0, 0], results
        assert sum("renamed" in out for _, out in results) == 1, results
        want = {f"QZ.log.{k + 1}": b"round-%d" % (n - k) for k in range(n + 1)}
        want[f"QZ.log.{n + 2}"] = b"old-1"
        assert logs_in(case.logdir) == want, f"round {n}: {sorted(logs_in(case.logdir).items())}"


def test_rotation_waits_for_a_rotation_that_holds_the_lock(case, rotate):
    # Another rotation holds the lock (here the test, as a run that took it
    # shared would): this one waits, moving nothing, until it is let go,
    # then rotates once.
    dovuvidu.require_tool("strace", "strace")
    write_logs(case, {"QZ.log": b"current", "QZ.log.1": b"old-1"})
    held = os.open(case.log + ".lock", os.O_RDWR | os.O_CREAT, 0o644)
    case.cleanups.append(lambda: os.close(held))
    fcntl.flock(held, fcntl.LOCK_SH)
    trace = os.path.join(case.scratch, "flock.trace")
    process = rotate("-MaxBytes", "1", wait=False, trace=("flock", trace))
    case.cleanups.append(lambda: dovuvidu.kill_quietly(process))

    def refused():
        if not os.path.exists(trace):
            return False
        with open(trace) as f:
            return "EAGAIN" in f.read()
    dovuvidu.wait_for(lambda: refused() or process.poll() is not None, "the rotation to try the lock")
    assert process.poll() is None, f"the rotation did not wait for the lock: exit {process.returncode}"
    assert logs_in(case.logdir) == {"QZ.log": b"current", "QZ.log.1": b"old-1"}, logs_in(case.logdir)
    fcntl.flock(held, fcntl.LOCK_UN)
    out, err = process.communicate(timeout=120 * dovuvidu.SLOWER)
    assert process.returncode == 0 and b"renamed" in out, (process.returncode, out, err)
    assert logs_in(case.logdir) == {"QZ.log.1": b"current", "QZ.log.2": b"old-1"}, logs_in(case.logdir)


def test_rotation_in_a_read_only_folder_ends_at_once(case, rotate):
    # The lock cannot be made (a read-only file system): the run ends 1 with
    # the reason at its first try, and does not wait as for another run.
    write_logs(case, {"QZ.log": b"current"})
    trace = os.path.join(case.scratch, "open.trace")
    code, out, err = rotate("-MaxBytes", "1", failing=case.log + ".lock", error="EROFS", calls="openat",
                            trace=("openat", trace))
    assert code == 1 and "Read-only file system" in out, f"exit {code}: {out} {err}"
    with open(trace) as f:
        tries = [line for line in f if "QZ.log.lock" in line]
    assert len(tries) == 1, "the lock was tried again:\n" + "".join(tries)
    assert logs_in(case.logdir) == {"QZ.log": b"current"}, logs_in(case.logdir)


def test_rotation_whose_rename_fails_leaves_one_name(case, rotate):
    # QZ.log cannot be renamed, nor unlinked (a rename refused, and then
    # .NET's link and unlink, whose unlink fails): each log stays under one
    # name, never two.
    write_logs(case, {"QZ.log": b"current", "QZ.log.1": b"old-1"})
    code, out, err = rotate("-MaxBytes", "1", failing=case.log, error="EPERM",
                            calls="rename,renameat,renameat2,unlink,unlinkat")
    assert code == 1 and "was not rotated" in out, f"exit {code}: {out} {err}"
    inodes = {}
    for name in os.listdir(case.logdir):
        inodes.setdefault(os.stat(os.path.join(case.logdir, name)).st_ino, []).append(name)
    assert all(len(names) == 1 for names in inodes.values()), f"a log under two names: {inodes}"
    assert sorted(logs_in(case.logdir).values()) == [b"current", b"old-1"], logs_in(case.logdir)


def test_rotation_script_that_cannot_rename_ends_1(case, rotate):
    write_logs(case, {"QZ.log": b"a" * 10})
    # Where the older logs would move there is a folder with something in it.
    os.makedirs(os.path.join(case.logdir, "QZ.log.1", "x"))
    code, out, err = rotate("-MaxBytes", "1", "-Keep", "3")
    assert code == 1 and "was not rotated" in out, f"exit {code}: {out} {err}"
    assert logs_in_files(case.logdir) == {"QZ.log.0": b"a" * 10}, logs_in_files(case.logdir)


def logs_in_files(folder):
    """The logs that are files, by name."""
    return {name: data for name, data in logs_in(folder).items() if data is not None}


@pytest.mark.native_only("the .deb's logrotate file")
@pytest.mark.parametrize("mode, group, globals", [
    (0o755, 0, ""), (0o775, 100, ""), (0o1777, 0, ""),
    (0o755, 0, "olddir old\ncreateolddir\nextension .log\ncopy\ncompress\ndateext\n"),
], ids=["private", "group-writable", "sticky-open", "global-settings"])
def test_logrotate_file(case, mode, group, globals):
    # The .deb's file, with the case's log in place of /DORUZ/QZ.log, run by
    # logrotate: renamed at 10 MiB, never copied, no new log made; also in a
    # folder its group or everyone may write, which the program accepts and
    # logrotate skips unless told whom to rotate as; and under global
    # settings (logrotate.conf's, before the included file) that would move
    # the logs where detection does not look.
    logrotate = shutil.which("logrotate") or shutil.which("/usr/sbin/logrotate")
    if not logrotate:
        if dovuvidu.in_ci():
            pytest.fail("logrotate is missing (Debian package logrotate)")
        pytest.skip("logrotate is missing (Debian package logrotate)")
    if os.geteuid() != 0:
        pytest.skip("the file rotates as root (su root root)")
    with open(os.path.join(ROOT, "packaging", "debian", "logrotate")) as f:
        text = f.read()
    assert text.count("/DORUZ/QZ.log {") == 1, text
    config = os.path.join(case.scratch, "dovuvidu")
    with open(config, "w") as f:
        f.write(globals + text.replace("/DORUZ/QZ.log {", case.log + " {"))
    os.makedirs(case.logdir)
    os.chown(case.logdir, 0, group)
    os.chmod(case.logdir, mode)
    state = os.path.join(case.scratch, "state")

    def run():
        done = subprocess.run([logrotate, "-s", state, config], capture_output=True, text=True)
        assert done.returncode == 0 and not done.stderr, done.stdout + done.stderr

    with open(case.log, "wb") as f:
        f.write(b"x" * (10 * 1024 * 1024 - 1))
    run()
    assert sorted(os.listdir(case.logdir)) == ["QZ.log"], "a log below 10 MiB was rotated"
    with open(case.log, "ab") as f:
        f.write(b"x" * 2)
    with open(case.log + ".1", "wb") as f:
        f.write(b"older")
    inode = os.stat(case.log).st_ino
    run()
    assert sorted(os.listdir(case.logdir)) == ["QZ.log.1", "QZ.log.2"], os.listdir(case.logdir)
    assert os.stat(case.log + ".1").st_ino == inode, "the log was copied, not renamed"
    with open(case.log + ".2", "rb") as f:
        assert f.read() == b"older"
