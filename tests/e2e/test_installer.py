"""Starting and finding the installer: what reaches it, what its exit or a
failed start is recorded as, and where "setup.exe" is looked for."""
import os
import shutil

import pytest

import dovuvidu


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


def start_fails_cross_device(case):
    # The installer's exec fails with an error that Windows has no word for
    # (strace makes it so): a general failure, never a success. The
    # installer is found on PATH, by the absolute name strace watches.
    dovuvidu.require_tool("strace", "strace")
    onpath = case.path("onpath")
    os.mkdir(onpath)
    os.rename(case.path("setup.exe"), os.path.join(onpath, "setup.exe"))
    return ["env", f"PATH={onpath}:{os.environ['PATH']}", "strace", "-f", "-o",
            os.path.join(case.scratch, "exec.trace"), "-e", "trace=execve",
            "-e", "inject=execve:error=EXDEV", "-P", os.path.join(onpath, "setup.exe")]


POSIX_ONLY = pytest.mark.native_only("Windows has no execute bits, signals or interpreter lines")


def posix_only(*row):
    return pytest.param(*row[1:], id=row[0], marks=POSIX_ONLY)


# fixture (what stands at setup.exe, or how we are started) | the stand-in's
# environment | status recorded natively | under wine.
STARTS = [
    pytest.param(None, {}, 0, 0, id="exit-0"),
    pytest.param(None, {"FAKE_SETUP_EXIT": "2"}, 2, 2, id="exit-2"),
    pytest.param(None, {"FAKE_SETUP_EXIT": "255"}, 255, 255, id="exit-255"),
    # An exit code holds 8 bits on POSIX: 3010 arrives as 194, 256 as 0.
    pytest.param(None, {"FAKE_SETUP_EXIT": "3010"}, 194, 3010, id="exit-3010"),
    pytest.param(None, {"FAKE_SETUP_EXIT": "256"}, 0, 256, id="exit-256"),
    pytest.param(None, {"FAKE_SETUP_EXIT": "3221225477"}, 5, -1073741819, id="exit-top-bit",
                 marks=pytest.mark.shipped),
    pytest.param(None, {"FAKE_SETUP_MODE": "close-stdout", "FAKE_SETUP_EXIT": "3"}, 3, 3,
                 id="closes-its-output"),
    pytest.param(no_setup, {}, 2, 2, id="missing"),
    # A folder: access denied natively; Windows' search passes over folders.
    pytest.param(setup_folder, {}, 5, 2, id="folder"),
    pytest.param(not_a_program, {}, 193, 193, id="not-a-program"),
    posix_only("no-execute-bit", no_execute_bit, {}, 5, None),
    posix_only("killed-by-a-signal", None, {"FAKE_SETUP_MODE": "signal"}, 137, None),
    # Failures inside the spawn, reported by the exec itself.
    posix_only("interpreter-missing", missing_interpreter, {}, 2, None),
    posix_only("open-for-writing", open_for_writing, {}, 32, None),
    posix_only("no-windows-counterpart", start_fails_cross_device, {}, 31, None),
    posix_only("sigchld-ignored", sigchld_ignored, {"FAKE_SETUP_EXIT": "3"}, 3, None),
]


@pytest.mark.parametrize("fixture, env, native_status, windows_status", STARTS)
def test_installer_status_recorded(case, fixture, env, native_status, windows_status):
    status = native_status if case.native else windows_status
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
        # Descriptor 3, the first that a deployment agent's pipe would take,
        # and one far above it.
        fd = os.open(case.path("version.id"), os.O_RDONLY)
        extra = {"pass_fds": (fd,), "launcher": case.launcher(
            "os.dup2(os.open('version.id', os.O_RDONLY), 3, inheritable=True)")}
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
    case.place_program(own)
    shutil.copy(case.helper, os.path.join(own, "setup.exe"))
    shutil.copy(case.helper, os.path.join(onpath, "setup.exe"))
    if case.native:
        return {"PATH": onpath + ":" + os.environ["PATH"]}
    return {"WINEPATH": case.windows_path(onpath)}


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
