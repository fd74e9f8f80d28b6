"""What fleets run beside the program, from the files that ship: detection
of an update step's record (doVuvidu-detect.ps1 under PowerShell, and on
Linux doVuvidu-detect), in the log and in the logs the rotation made;
the rotation itself (doVuvidu-rotate.ps1, and the .deb's logrotate file run
by logrotate); the uninstall script, with msiexec and the installer's COM
object stood in, is run beside the guide's blocks (test_guide_powershell)."""
import os
import shutil
import subprocess

import pytest

import dovuvidu
from test_step import MODULES, ROOT, STEP, find_pwsh


class detect:
    """The detection scripts, run as a deployment tool runs them, with the
    system drive the case's."""

    @staticmethod
    def kinds(case):
        return ["ps1", "sh"] if case.native else ["ps1"]

    @staticmethod
    def run(case, kind, title, version):
        """(detected, output, errors); each script's own contract is checked:
        the .ps1 always exits 0 and writes a line only when detected; the
        Linux one exits 0 with a line when detected and 1 without one."""
        env = dict(os.environ, SYSTEMDRIVE=case.drive, LC_ALL="C")
        env.pop("SystemDrive", None)
        if kind == "ps1":
            command = [find_pwsh(), "-NoProfile", "-NonInteractive", "-File",
                       os.path.join(STEP, "doVuvidu-detect.ps1"), "-Title", title, "-Version", version]
        else:
            command = [os.path.join(STEP, "doVuvidu-detect"), "--title", title, "--version", version]
        done = subprocess.run(command, env=env, capture_output=True, timeout=120 * dovuvidu.SLOWER)
        lines = done.stdout.splitlines()
        if kind == "ps1":
            assert done.returncode == 0, f"the .ps1 exited {done.returncode}: {done.stdout!r} {done.stderr!r}"
            detected = bool(lines)
        else:
            assert done.returncode in (0, 1), f"exited {done.returncode}: {done.stdout!r} {done.stderr!r}"
            detected = done.returncode == 0
            assert bool(lines) == detected, f"exit {done.returncode} with output {done.stdout!r}"
        assert len(lines) <= 1, f"more than one line: {done.stdout!r}"
        return detected, done.stdout, done.stderr


def record(title, version, status):
    return b"[" + title + b"]\r\nUpdate to " + version + b" at 09:05:07 - 06-04-2026 returns= " + status + b" \r\n\r\n"


SAMPLE_OK = record(b"Sample update", b"7.2", b"0")

# The logs (QZ.log and the rotated ones; a folder where a log cannot be
# read) | what the .ps1 and the Linux script detect for "Sample update" 7.2.
# The Linux one takes only 0 as a success: a status holds 8 bits there.
@pytest.mark.parametrize("logs, ps1, sh", [
    pytest.param({"QZ.log": dovuvidu.OLD_RECORD + SAMPLE_OK}, True, True, id="recorded"),
    pytest.param({"QZ.log": record(b"Sample update", b"7.2", b"1603")}, False, False, id="failed"),
    pytest.param({"QZ.log": record(b"Sample update", b"7.2", b"3010") + record(b"Sample update", b"7.2", b"1")},
                 True, False, id="soft-reboot-3010"),
    pytest.param({"QZ.log": record(b"Sample update", b"7.2", b"1707")}, True, False, id="1707"),
    pytest.param({"QZ.log": record(b"SAMPLE UPDATE", b"7.2", b"0")}, False, False, id="other-letter-case"),
    pytest.param({"QZ.log": record(b"Sample update", b"7.20", b"0")}, False, False, id="longer-version"),
    pytest.param({"QZ.log": b"[Old]" + SAMPLE_OK}, False, False, id="inside-another-line"),
    pytest.param({"QZ.log": SAMPLE_OK[:-2]}, False, False, id="record-cut-short"),
    pytest.param({"QZ.log": dovuvidu.OLD_RECORD, "QZ.log.2": SAMPLE_OK}, True, True, id="in-a-rotated-log"),
    pytest.param({"QZ.log.1": dovuvidu.OLD_RECORD, "QZ-2026.log": SAMPLE_OK}, False, False,
                 id="not-a-rotated-name"),
    pytest.param({"QZ.log": dovuvidu.OLD_RECORD, "QZ.log.1": None, "QZ.log.3": SAMPLE_OK}, True, True,
                 id="past-an-unreadable-log"),
    pytest.param({"QZ.log": None}, False, False, id="unreadable"),
    pytest.param({}, False, False, id="no-log"),
])
def test_detection(case, logs, ps1, sh):
    os.makedirs(case.logdir, exist_ok=True)
    for name, data in logs.items():
        if data is None:
            os.makedirs(os.path.join(case.logdir, name))
        else:
            with open(os.path.join(case.logdir, name), "wb") as f:
                f.write(data)
    for kind, want in (("ps1", ps1), ("sh", sh)):
        if kind not in detect.kinds(case):
            continue
        detected, out, err = detect.run(case, kind, "Sample update", "7.2")
        assert detected == want, f"{kind}: expected {'detected' if want else 'not detected'}: {out!r} {err!r}"
        if None in logs.values():
            assert b"cannot be read" in err or b"is not a file" in err, f"{kind} did not say which log it could not read: {err!r}"


def test_detection_of_real_runs(case):
    # Records that real runs appended, a title with wildcard and regular
    # expression characters among them: detected once one holds a success.
    title = "Patch [1] (x86) *.*"
    case.description(title.encode() + b"\r\n7.2\r\n")
    for exit_code, detected in ((None, False), (1603, False), (0, True)):
        if exit_code is not None:
            case.expect(case.run(env={"FAKE_SETUP_EXIT": str(exit_code)}), 0)
        for kind in detect.kinds(case):
            found, out, err = detect.run(case, kind, title, "7.2")
            assert found == detected, f"{kind}, after an installer that returned {exit_code}: {out!r} {err!r}"


@pytest.fixture
def rotate(case):
    if case.wine:
        pytest.skip(dovuvidu.UNSUPPORTED + "the rotation is a script; it runs once, beside the native build")
    pwsh = find_pwsh()

    def run(*args):
        env = dict(os.environ, SYSTEMDRIVE=case.drive)
        done = subprocess.run([pwsh, "-NoProfile", "-NonInteractive", "-File",
                               os.path.join(STEP, "doVuvidu-rotate.ps1")] + list(args),
                              env=env, capture_output=True, timeout=120)
        return done.returncode, done.stdout.decode(), done.stderr.decode()
    return run


def logs_in(folder):
    found = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            found[name] = f.read()
    return found


def test_rotation_script(case, rotate):
    # Below the size nothing moves; at it, QZ.log becomes QZ.log.1 (the same
    # file, renamed, not copied), the older ones move up, and the oldest past
    # the count kept goes.
    os.makedirs(case.logdir)
    logs = {"QZ.log": b"a" * 100, "QZ.log.1": b"b", "QZ.log.2": b"c"}
    for name, data in logs.items():
        with open(os.path.join(case.logdir, name), "wb") as f:
            f.write(data)
    code, out, err = rotate("-MaxBytes", "101", "-Keep", "2")
    assert code == 0 and not err, f"exit {code}: {out} {err}"
    assert logs_in(case.logdir) == logs, "a log below the size was rotated"
    inode = os.stat(case.log).st_ino
    code, out, err = rotate("-MaxBytes", "100", "-Keep", "2")
    assert code == 0 and not err, f"exit {code}: {out} {err}"
    assert logs_in(case.logdir) == {"QZ.log.1": b"a" * 100, "QZ.log.2": b"b"}, logs_in(case.logdir)
    assert os.stat(case.log + ".1").st_ino == inode, "the log was copied, not renamed"
    # No log: nothing to do.
    code, out, err = rotate()
    assert code == 0 and not err, f"exit {code}: {out} {err}"


def test_rotation_script_that_cannot_rename_ends_1(case, rotate):
    os.makedirs(case.logdir)
    with open(case.log, "wb") as f:
        f.write(b"a" * 10)
    # Where QZ.log.1 should go there is a folder with something in it.
    os.makedirs(os.path.join(case.logdir, "QZ.log.1"))
    code, out, err = rotate("-MaxBytes", "1", "-Keep", "3")
    assert code == 1 and "was not rotated" in out, f"exit {code}: {out} {err}"
    with open(case.log, "rb") as f:
        assert f.read() == b"a" * 10, "the log changed though the rotation failed"


@pytest.mark.native_only("the .deb's logrotate file")
def test_logrotate_file(case):
    # The .deb's file, with the case's log in place of /DORUZ/QZ.log, run by
    # logrotate: renamed at 10 MiB, never copied, no new log made.
    logrotate = shutil.which("logrotate") or shutil.which("/usr/sbin/logrotate")
    if not logrotate:
        if dovuvidu.in_ci():
            pytest.fail("logrotate is missing (Debian package logrotate)")
        pytest.skip("logrotate is missing (Debian package logrotate)")
    with open(os.path.join(ROOT, "packaging", "debian", "logrotate")) as f:
        text = f.read()
    assert text.count("/DORUZ/QZ.log {") == 1, text
    config = os.path.join(case.scratch, "dovuvidu")
    with open(config, "w") as f:
        f.write(text.replace("/DORUZ/QZ.log {", case.log + " {"))
    os.makedirs(case.logdir)
    state = os.path.join(case.scratch, "state")

    def run():
        done = subprocess.run([logrotate, "-s", state, config], capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr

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
