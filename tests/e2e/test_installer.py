"""Starting and finding the installer: what reaches it, what its exit or a
failed start is recorded as, and where "setup.exe" is looked for."""
import os
import shutil
import subprocess

import pytest


def replace_setup(case, data=None, mode=0o755):
    path = case.path("setup.exe")
    os.remove(path)
    if data is not None:
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)


def no_setup(case):
    replace_setup(case)


def setup_folder(case):
    replace_setup(case)
    os.mkdir(case.path("setup.exe"))


def not_a_program(case):
    replace_setup(case, b"not a program\n")


def no_execute_bit(case):
    os.chmod(case.path("setup.exe"), 0o644)


def missing_interpreter(case):
    replace_setup(case, b"#!/nonexistent/interpreter\n")


def open_for_writing(case):
    held = open(case.path("setup.exe"), "ab")
    case.cleanups.append(held.close)


def sigchld_ignored(case):
    # Whoever started us left SIGCHLD ignored, which would let the kernel
    # reap the installer before its status is read.
    return case.launcher("signal.signal(signal.SIGCHLD, signal.SIG_IGN)")


# fixture (what stands at setup.exe, or how we are started) | the stand-in's
# environment | status recorded natively | under wine (None: that platform
# cannot have the case).
STARTS = [
    ("exit-0", None, {}, 0, 0),
    ("exit-2", None, {"FAKE_SETUP_EXIT": "2"}, 2, 2),
    ("exit-255", None, {"FAKE_SETUP_EXIT": "255"}, 255, 255),
    # An exit code holds 8 bits on POSIX: 3010 arrives as 194, 256 as 0.
    ("exit-3010", None, {"FAKE_SETUP_EXIT": "3010"}, 194, 3010),
    ("exit-256", None, {"FAKE_SETUP_EXIT": "256"}, 0, 256),
    ("exit-top-bit", None, {"FAKE_SETUP_EXIT": "3221225477"}, 5, -1073741819),
    ("closes-its-output", None, {"FAKE_SETUP_MODE": "close-stdout", "FAKE_SETUP_EXIT": "3"}, 3, 3),
    ("missing", no_setup, {}, 2, 2),
    # A folder: access denied natively; Windows' search passes over folders.
    ("folder", setup_folder, {}, 5, 2),
    ("not-a-program", not_a_program, {}, 193, 193),
    ("no-execute-bit", no_execute_bit, {}, 5, None),
    ("killed-by-a-signal", None, {"FAKE_SETUP_MODE": "signal"}, 137, None),
    # Failures inside the spawn, reported by the exec itself.
    ("interpreter-missing", missing_interpreter, {}, 2, None),
    ("open-for-writing", open_for_writing, {}, 32, None),
    ("sigchld-ignored", sigchld_ignored, {"FAKE_SETUP_EXIT": "3"}, 3, None),
]


@pytest.mark.parametrize("fixture, env, native_status, windows_status",
                         [row[1:] for row in STARTS], ids=[row[0] for row in STARTS])
def test_installer_status_recorded(case, fixture, env, native_status, windows_status):
    status = native_status if case.native else windows_status
    if status is None:
        pytest.skip("POSIX only: Windows has no execute bits, signals or interpreter lines")
    case.description(b"Odd installer\n5\n")
    launcher = (fixture(case) if fixture else None) or ()
    case.expect(case.run(env=env, launcher=launcher), 0)
    case.expect_record("Odd installer", "5", status)
    case.expect_log()


@pytest.mark.native_only("the stand-in's child is a POSIX fork")
def test_installers_own_children_not_waited_for(case):
    case.description(b"Orphan\n1\n")
    case.expect(case.run(env={"FAKE_SETUP_MODE": "orphan", "FAKE_SETUP_EXIT": "4"}), 0)
    assert not os.path.exists(case.path("orphan-done")), "waited for the installer's child"
    case.expect_record("Orphan", "1", 4)
    case.expect_log()


def test_what_the_installer_inherits(case):
    # The folder, the environment and the standard streams; no other
    # descriptor (natively, one more is open as the run starts).
    case.description(b"Sample update\r\n7.2\r\n")
    with open(os.path.join(case.scratch, "input"), "wb") as f:
        f.write(b"typed at the console\n")
    extra = {}
    if case.native:
        fd = os.open(case.path("version.id"), os.O_RDONLY)
        extra = {"pass_fds": (fd,)}
    with open(os.path.join(case.scratch, "input"), "rb") as stdin:
        run = case.run(env={"DOVUVIDU_PROBE": "probe-42", "FAKE_SETUP_ENV": "DOVUVIDU_PROBE",
                            "FAKE_SETUP_MODE": "streams"},
                       stdin=stdin, check_stderr=False, **extra)
    if case.native:
        os.close(fd)
    assert run.status == 0, run
    assert run.out.replace(b"\r", b"") == b"the installer's standard output\n", run
    assert b"the installer's standard error" in run.err, run
    report = case.report()
    assert report.get("stdin") == "typed at the console", report
    assert report.get("env") == "probe-42", report
    case.expect_record("Sample update", "7.2", 0)
    case.expect_log()
    if case.native:
        assert report.get("cwd") == case.dir, report
        fds = {k: v for k, v in report.items() if k.startswith("fd:")}
        # libfaketime, preloaded for the pinned clock, opens its own memory.
        leaked = {k: v for k, v in fds.items()
                  if k not in ("fd:0", "fd:1", "fd:2") and not v.startswith("/dev/shm/faketime")}
        assert not leaked, f"descriptors reached the installer: {leaked}"
        streams = [fds.get(f"fd:{n}") for n in range(3)]
        assert streams == [os.path.join(case.scratch, name) for name in ("input", "stdout", "stderr")], \
            f"the installer's standard streams: {streams}"
    else:
        assert report.get("cwd", "").endswith("\\case"), report


@pytest.mark.native_only("POSIX signal actions")
@pytest.mark.parametrize("ignored", ["INT", "QUIT"])
def test_ignored_signals_stay_ignored_for_the_installer(case, ignored):
    # What whoever started us had ignored stays ignored for the installer;
    # what was at its default is at its default there.
    case.description(b"Signals\n1\n")
    launcher = case.launcher("signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
                             "signal.signal(signal.SIGQUIT, signal.SIG_DFL)\n"
                             f"signal.signal(signal.SIG{ignored}, signal.SIG_IGN)")
    case.expect(case.run(launcher=launcher), 0)
    report = case.report()
    want = {"INT": ("ignored", "default"), "QUIT": ("default", "ignored")}[ignored]
    assert (report.get("sigint"), report.get("sigquit")) == want, report


# ---- Where setup.exe is found ---------------------------------------------------

def which_ran(case):
    """Which folder the installer that ran came from."""
    self_path = case.report().get("self", "").replace("\\", "/").lower()
    os.remove(case.path("setup-report.txt"))
    folder = os.path.basename(os.path.dirname(self_path))
    return {"own": "own", "onpath": "path", "case": "current", "windows": "windows",
            "system32": "system", "syswow64": "system"}.get(folder, "unknown: " + self_path)


def search_setup(case):
    """The program copied into a folder of its own with a setup.exe beside
    it, one in the current folder and one on PATH. Returns the environment
    that puts the PATH folder on the search path."""
    own, onpath = case.path("own"), case.path("onpath")
    os.makedirs(own)
    os.makedirs(onpath)
    shutil.copy(case.program, own)
    case.program = os.path.join(own, os.path.basename(case.program))
    shutil.copy(case.helper, os.path.join(own, "setup.exe"))
    shutil.copy(case.helper, os.path.join(onpath, "setup.exe"))
    if case.native:
        return {"PATH": onpath + ":" + os.environ["PATH"]}
    windows_path = subprocess.run([case.build["wine"], "winepath", "-w", onpath],
                                  env=case.environment(None, None), capture_output=True,
                                  check=True).stdout.decode().strip()
    return {"WINEPATH": windows_path}


def test_search_order(case):
    # The program's own folder, the current folder, (on Windows the system
    # folders, then the Windows folder,) then PATH.
    case.description(b"Found\n1\n")
    env = search_setup(case)
    order = []
    planted = []
    if case.wine:
        windows = os.path.join(case.drive, "windows")
        system = os.path.join(windows, "syswow64")
        if case.build["name"] != "win32" or not os.path.isdir(system):
            system = os.path.join(windows, "system32")
        for folder in (system, windows):
            target = os.path.join(folder, "setup.exe")
            shutil.copy(case.helper, target)
            planted.append(target)
            case.cleanups.append(lambda t=target: os.path.exists(t) and os.remove(t))
    removals = [case.path("own", "setup.exe"), case.path("setup.exe")] + planted
    while True:
        case.expect(case.run(env=env), 0)
        case.expect_record("Found", "1", 0)
        order.append(which_ran(case))
        if not removals:
            break
        os.remove(removals.pop(0))
    want = ["own", "current", "system", "windows", "path"] if case.wine else ["own", "current", "path"]
    assert order == want, f"found in the order {order}, expected {want}"
    case.expect_log()


@pytest.mark.wine_only("the entry is Windows' own")
def test_no_default_current_directory_in_exe_path(case):
    case.description(b"Found\n1\n")
    env = search_setup(case)
    os.remove(case.path("own", "setup.exe"))
    env["NoDefaultCurrentDirectoryInExePath"] = "1"
    case.expect(case.run(env=env), 0)
    assert which_ran(case) == "path", "the current folder was searched"
