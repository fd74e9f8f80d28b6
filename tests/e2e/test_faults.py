"""Injected faults: every call on the log's path made to fail once, with
strace, and the run keeps the exit-status rule: exit 1 with a message and
the log byte for byte as it was, or exit 0 with the record in the log whole
and synced. Also a short write, a full disk, and the order of a clean run's
calls that makes a record durable."""
import os
import re
import subprocess

import pytest

import dovuvidu

pytestmark = pytest.mark.native_only("strace and the POSIX calls")

OLD = b"[Old]\r\nUpdate to 1 at 01:02:03 - 04-05-2026 returns= 0 \r\n\r\n"
RECORD = re.compile(rb"\[Faults\]\r\nUpdate to 9 at \d\d:\d\d:\d\d - \d\d-\d\d-\d{4} returns= 0 \r\n\r\n\Z")
# The error each kind of call is made to fail with, where EIO is not the
# natural one.
ERRORS = {"mkdir": "EACCES", "mkdirat": "EACCES", "open": "EACCES", "openat": "EACCES",
          "write": "ENOSPC", "pwrite64": "ENOSPC", "writev": "ENOSPC"}
OUTCOMES = {
    "creation": (1, b"Log File Creation Failed!\n"),
    "write": (1, b"Log File Write Failed!\n"),
    "record": (0, b""),
}


@pytest.fixture
def faults(case):
    dovuvidu.require_tool("strace", "strace")
    case.description(b"Faults\r\n9\r\n")
    return case


def prepare(case, fixture):
    """A log of one record ending in a Ctrl-Z (so that the last byte is read
    and dropped), or no log folder at all. Returns the log's text as a
    text-mode reader sees it."""
    if os.path.lexists(case.logdir):
        subprocess.run(["rm", "-rf", case.logdir], check=True)
    if fixture == "existing":
        case.write_log(OLD + b"\x1a")
        return OLD
    return b""


def traced_run(case, trace, *strace_options, calls="%file,%desc"):
    """One run under strace, every file and descriptor call traced with the
    paths of its descriptors."""
    launcher = ["strace", "-o", trace, "-y", "-e", "trace=" + calls] + list(strace_options)
    return case.run(launcher=launcher, clock=None, env={"ASAN_OPTIONS": "detect_leaks=0"})


# One clean run's trace per build and fixture, shared by its cases: every
# file and descriptor call, each with the paths of its descriptors.
_dry_traces = {}


def dry_trace(case, fixture):
    key = (case.build["dir"], fixture)
    if key not in _dry_traces:
        prepare(case, fixture)
        trace = os.path.join(case.scratch, f"dry-{fixture}.trace")
        case.expect(traced_run(case, trace), 0)
        with open(trace, encoding="latin-1") as f:
            _dry_traces[key] = f.read().splitlines()
    return _dry_traces[key]


def calls_on_the_logs_path(lines):
    """Each traced call that names the log, its folder or the drive: its
    name and which call of that name it is (strace's when=), with its line."""
    counts, found = {}, []
    names = ("QZ.log", "/DORUZ", "/drive>", '/drive"')
    for line in lines:
        m = re.match(r"([a-z0-9_]+)\(", line)
        if not m:
            continue
        call = m.group(1)
        counts[call] = counts.get(call, 0) + 1
        if call != "exit_group" and any(name in line for name in names):
            found.append((call, counts[call], line))
    return found


def check_rule(case, before, run):
    """Exit 1 with a message and the log as it was (a log that the run made
    left empty), or exit 0 with one whole record after what was there."""
    problems = []
    outcome = next((k for k, v in OUTCOMES.items() if v == (run.status, run.out)), None)
    if outcome is None:
        return f"{run!r}"
    log = case.read_log() if os.path.isfile(case.log) else None
    if outcome == "record":
        if log is None or not log.startswith(before) or not RECORD.match(log[len(before):]):
            problems.append("exit 0 without the whole record after the earlier text")
    elif before:
        if log != before + b"\x1a":
            problems.append("exit 1 but the log changed")
    elif log:
        problems.append("exit 1 but the log the run made is not empty")
    if problems:
        return f"{outcome}: " + "; ".join(problems) + "\n" + dovuvidu.hexdump(log or b"", 0, 256)
    return None


def test_clean_run_makes_the_record_durable_in_one_write(faults):
    case = faults
    prepare(case, "fresh")
    trace = os.path.join(case.scratch, "clean.trace")
    case.expect(traced_run(case, trace, calls="write,fsync,exit_group"), 0)
    with open(trace, encoding="latin-1") as f:
        lines = f.read().splitlines()

    def first(pattern):
        return next((i for i, line in enumerate(lines) if re.match(pattern, line)), None)
    writes = [line for line in lines if re.match(r"write\([0-9]+<[^>]*QZ\.log>", line)]
    assert len(writes) == 1, f"the record went in {len(writes)} writes:\n" + "\n".join(writes)
    write = first(r"write\([0-9]+<[^>]*QZ\.log>")
    file_sync = first(r"fsync\([0-9]+<[^>]*QZ\.log>")
    folder_sync = first(r"fsync\([0-9]+<[^>]*/DORUZ>\)")
    root_sync = first(r"fsync\([0-9]+<" + re.escape(case.drive) + r">\)")
    end = first(r"exit_group")
    assert None not in (write, file_sync, folder_sync, root_sync, end) and \
        write < file_sync < folder_sync < end and root_sync < end, \
        f"order: write {write}, file sync {file_sync}, folder sync {folder_sync}, " \
        f"root sync {root_sync}, exit {end}:\n" + "\n".join(lines)


@pytest.mark.parametrize("fixture", ["existing", "fresh"])
def test_every_call_on_the_logs_path_fails_once(faults, fixture):
    # The calls come from one clean run's trace, so a call that a change
    # adds on the log's path is made to fail too.
    case = faults
    calls = calls_on_the_logs_path(dry_trace(case, fixture))
    assert len(calls) >= 8, f"too few calls on the log's path in the dry trace: {calls}"
    failures = []
    for call, nth, line in calls:
        before = prepare(case, fixture)
        error = ERRORS.get(call, "EIO")
        trace = os.path.join(case.scratch, f"{fixture}-{call}-{nth}.trace")
        run = traced_run(case, trace, "-e", f"inject={call}:error={error}:when={nth}")
        with open(trace, encoding="latin-1") as f:
            injected = "INJECTED" in f.read()
        problem = None if injected else "nothing was injected"
        problem = problem or check_rule(case, before, run)
        if problem:
            failures.append(f"{call} #{nth} ({line.strip()[:100]}) failing with {error}: {problem}")
    print(f"{len(calls)} calls on the log's path, each made to fail once")
    assert not failures, "\n".join(failures)


# fixture | call | a text of its line | which such call | error | outcome
SPECIFIC = [
    ("existing", "openat", '"QZ.log"', 1, "EACCES", "creation"),
    ("existing", "openat", '"QZ.log"', 1, "ENOENT", "record"),  # then made afresh
    ("existing", "newfstatat", "QZ.log>", 1, "EIO", "creation"),
    ("existing", "flock", "QZ.log>", 1, "EIO", "write"),
    ("existing", "newfstatat", "QZ.log>", 2, "EIO", "write"),
    ("existing", "pread64", "QZ.log>", 1, "EIO", "write"),
    ("existing", "ftruncate", "QZ.log>", 1, "EIO", "write"),
    ("existing", "write", "QZ.log>", 1, "ENOSPC", "write"),
    ("existing", "fsync", "QZ.log>", 1, "EIO", "write"),
    ("existing", "close", "QZ.log>", 1, "EIO", "record"),
    ("fresh", "mkdir", '/DORUZ"', 1, "EACCES", "creation"),
    ("fresh", "openat", '/DORUZ"', 1, "EACCES", "creation"),
    ("fresh", "openat", '"QZ.log"', 2, "EACCES", "creation"),
    ("fresh", "write", "QZ.log>", 1, "ENOSPC", "write"),
    ("fresh", "fsync", "QZ.log>", 1, "EIO", "write"),
    ("fresh", "fsync", "/DORUZ>)", 1, "EIO", "write"),
    ("fresh", "fsync", "/drive>)", 1, "EIO", "write"),
    # Some file systems cannot sync a folder at all: no failure of ours.
    ("fresh", "fsync", "/DORUZ>)", 1, "EINVAL", "record"),
    ("fresh", "fsync", "/drive>)", 1, "EINVAL", "record"),
    ("fresh", "close", "QZ.log>", 1, "EIO", "record"),
    ("fresh", "close", "/DORUZ>)", 1, "EIO", "record"),
]
TRACED = "mkdir,openat,flock,newfstatat,pread64,ftruncate,write,fsync,close,exit_group"


@pytest.mark.parametrize("fixture, call, text, nth, error, outcome", SPECIFIC,
                         ids=[f"{r[0]}-{r[1]}-{r[2].strip(chr(34))}-{r[3]}-{r[4]}" for r in SPECIFIC])
def test_failure_outcome(faults, fixture, call, text, nth, error, outcome):
    case = faults
    lines = [line for line in dry_trace(case, fixture) if line.startswith(call + "(")]
    matching = [i + 1 for i, line in enumerate(lines) if text in line]
    assert len(matching) >= nth, f"no call {call} #{nth} with {text} in a clean run"
    before = prepare(case, fixture)
    trace = os.path.join(case.scratch, "faulty.trace")
    run = traced_run(case, trace, "-e", f"inject={call}:error={error}:when={matching[nth - 1]}",
                     calls=TRACED)
    with open(trace, encoding="latin-1") as f:
        traced = f.read()
    assert "INJECTED" in traced, "nothing was injected"
    want_status, want_out = OUTCOMES[outcome]
    assert (run.status, run.out) == (want_status, want_out), f"expected {outcome}; got {run!r}"
    problem = check_rule(case, before, run)
    assert problem is None, problem
    if outcome == "write" and call in ("write", "fsync"):
        # A log put back after a failed write (what this run wrote cut, a
        # dropped Ctrl-Z given back) is pushed to stable storage too.
        lines = traced.splitlines()
        failed = next(i for i, line in enumerate(lines) if "INJECTED" in line)
        put_back = [i for i, line in enumerate(lines) if i > failed and "QZ.log>" in line
                    and (line.startswith("ftruncate(") or line.startswith("write("))]
        synced = any(line.startswith("fsync(") and "QZ.log>" in line
                     for line in lines[put_back[-1] + 1:]) if put_back else True
        assert synced, "the log put back was not synced"
        assert put_back or (fixture == "fresh" and call == "write"), "the log was not put back"


def shim_launcher(case):
    shim = os.path.join(case.helpers, "liblog_shim.so")
    return ["env", f"LD_PRELOAD={dovuvidu.faketime_library()}:{shim}"]


PART_REMAINS = "Log File Write Failed! Part of the record may remain in the log."


def test_put_back_that_fails_is_reported(faults):
    # The sync after the record fails, and so does cutting the record off
    # again: the run must not claim the log is as it was.
    case = faults
    syncs = [line for line in dry_trace(case, "fresh") if line.startswith("fsync(")]
    nth = next(i + 1 for i, line in enumerate(syncs) if "QZ.log>" in line)
    prepare(case, "fresh")
    trace = os.path.join(case.scratch, "faulty.trace")
    run = traced_run(case, trace, "-e", f"inject=fsync:error=EIO:when={nth}",
                     "-e", "inject=ftruncate:error=EIO:when=1", calls="fsync,ftruncate")
    with open(trace, encoding="latin-1") as f:
        injected = [line for line in f.read().splitlines() if "INJECTED" in line]
    assert len(injected) == 2 and "ftruncate(" in injected[1], f"injected: {injected}"
    case.expect(run, 1, PART_REMAINS)
    assert RECORD.match(case.read_log()), f"the record is not what remains: {case.read_log()!r}"


def test_another_writers_bytes_are_not_cut(faults):
    # Another writer appends right after the record, and then the sync
    # fails: the log is not cut back, as that would cut the other's line too.
    case = faults
    case.write_log(OLD)
    report = os.path.join(case.scratch, "appended")
    run = case.run(env={"SHIM_FOREIGN_APPEND": report}, launcher=shim_launcher(case))
    assert os.path.exists(report), "the shim never appended to the log"
    case.expect(run, 1, PART_REMAINS)
    case.expected = OLD
    case.expect_record("Faults", "9", 0)
    case.expected += b"another writer's line\r\n"
    case.expect_log()


def test_the_record_goes_at_the_end_as_it_is_when_written(faults):
    # Another writer appends just before the record's write, as if between
    # a seek to the end and the write: its line stays, and the record
    # follows it.
    case = faults
    case.write_log(OLD)
    report = os.path.join(case.scratch, "appended")
    run = case.run(env={"SHIM_APPEND_BEFORE_WRITE": report}, launcher=shim_launcher(case))
    assert os.path.exists(report), "the shim never appended to the log"
    case.expect(run, 0)
    case.expected = OLD + b"another writer's line\r\n"
    case.expect_record("Faults", "9", 0)
    case.expect_log()


def test_short_write_followed_by_the_rest(faults):
    # A write that the file system makes short is followed by the rest; the
    # shim says that it shortened one.
    case = faults
    case.write_log(OLD)
    report = os.path.join(case.scratch, "shortened")
    run = case.run(env={"SHIM_SHORT_WRITE": report}, launcher=shim_launcher(case))
    case.expect(run, 0)
    assert os.path.exists(report), "the shim never shortened a write to the log"
    with open(report) as f:
        print(f.read())
    case.expected = OLD
    case.expect_record("Faults", "9", 0)
    case.expect_log()


def test_disk_full(faults):
    # On a small tmpfs of our own: earlier records that end 20 bytes short of
    # a page, so that the new record's start fits and its rest finds the disk
    # full. The log stays as it was.
    dovuvidu.require_root("mounting a tmpfs")
    case = faults
    mnt = os.path.join(case.scratch, "tmpfs")
    os.mkdir(mnt)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mnt],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    case.cleanups.append(lambda: subprocess.run(["umount", mnt]))
    os.mkdir(os.path.join(mnt, "DORUZ"))
    old = (OLD * 100)[:4076]
    with open(os.path.join(mnt, "DORUZ", "QZ.log"), "wb") as f:
        f.write(old)
    subprocess.run(["dd", "if=/dev/zero", "of=" + os.path.join(mnt, "filler"), "bs=4096"],
                   stderr=subprocess.DEVNULL)
    case.drive, case.logdir = mnt, os.path.join(mnt, "DORUZ")
    case.log = os.path.join(case.logdir, "QZ.log")
    run = case.run(clock=None)
    case.expect(run, 1, "Log File Write Failed!")
    case.expect_log(old)
