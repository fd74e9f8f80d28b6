"""Injected faults: every call on the log's path made to fail once, with
strace, and the run keeps the exit-status rule: exit 1 with a message and
the log byte for byte as it was, or exit 0 with the record in the log whole
and synced. Also a short write, a full disk, and the order of a clean run's
calls that makes a record durable."""
import os
import re
import shutil
import subprocess

import pytest

import dovuvidu

pytestmark = pytest.mark.native_only("strace and the POSIX calls")

OLD_RECORD = dovuvidu.OLD_RECORD
RECORD = dovuvidu.FAULTS_RECORD
PART_REMAINS = dovuvidu.PART_REMAINS
# The error each kind of call is made to fail with, where EIO is not the
# natural one.
ERRORS = {"mkdir": "EACCES", "mkdirat": "EACCES", "open": "EACCES", "openat": "EACCES",
          "write": "ENOSPC", "pwrite64": "ENOSPC", "writev": "ENOSPC"}


@pytest.fixture
def faults(case):
    dovuvidu.require_tool("strace", "strace")
    case.description(dovuvidu.FAULTS_DESCRIPTION)
    return case


def strace(trace, *options, calls="%file,%desc"):
    """strace as a launcher: the calls traced, each with the paths of its
    descriptors, to the file `trace`."""
    return ["strace", "-o", trace, "-y", "-e", "trace=" + calls] + list(options)


def traced_run(case, trace, *strace_options, calls="%file,%desc"):
    """One run under strace (see strace())."""
    return case.run(launcher=strace(trace, *strace_options, calls=calls), clock=None,
                    env={"ASAN_OPTIONS": "detect_leaks=0"})


@pytest.fixture(scope="session")
def dry_traces(build):
    """One clean run's trace per build and fixture, made before the first
    case that needs it: every file and descriptor call, each with the paths
    of its descriptors."""
    if build["mode"] != "native":
        pytest.skip(dovuvidu.UNSUPPORTED + "native only: strace and the POSIX calls")
    dovuvidu.require_tool("strace", "strace")

    def trace_run(case, fixture):
        trace = os.path.join(case.scratch, f"dry-{fixture}.trace")
        run = case.run(launcher=strace(trace), clock=None, env={"ASAN_OPTIONS": "detect_leaks=0"})
        with open(trace, encoding="latin-1") as f:
            return run, f.read().splitlines()
    scratch, traces = dovuvidu.clean_traces(build, trace_run)
    yield traces
    shutil.rmtree(scratch, ignore_errors=True)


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


def sync_failed(call, injected):
    """Did the injection make a sync fail with a real error? (Some file
    systems cannot sync a folder at all, with EINVAL or EROFS: no failure.)"""
    return call in ("fsync", "fdatasync") and injected.split("=")[-1] not in ("EINVAL", "EROFS")


def test_clean_run_makes_the_record_durable_in_one_write(faults):
    case = faults
    dovuvidu.prepare_log(case, "fresh")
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
def test_every_call_on_the_logs_path_fails_once(faults, dry_traces, fixture):
    # The calls come from one clean run's trace, so a call that a change
    # adds on the log's path is made to fail too.
    case = faults
    calls = calls_on_the_logs_path(dry_traces[fixture])
    assert len(calls) >= 8, f"too few calls on the log's path in the dry trace: {calls}"
    failures = []
    for call, nth, line in calls:
        before = dovuvidu.prepare_log(case, fixture)
        error = ERRORS.get(call, "EIO")
        name = f"{fixture}-{call}-{nth}"
        trace = os.path.join(case.scratch, name + ".trace")
        run = traced_run(case, trace, "-e", f"inject={call}:error={error}:when={nth}")
        with open(trace, encoding="latin-1") as f:
            injected = "INJECTED" in f.read()
        problem = None if injected else "nothing was injected"
        problem = problem or dovuvidu.check_fault_rule(case, before, run, sync_failed(call, error))
        if problem:
            failures.append(f"{call} #{nth} ({line.strip()[:100]}) failing with {error}: {problem}\n"
                            f"  the log it left is in {dovuvidu.keep_evidence(case, name)}")
    print(f"{len(calls)} calls on the log's path, each made to fail once")
    assert not failures, "\n".join(failures)


# fixture | call | a text of its line | which such call | what is injected |
# outcome
SPECIFIC = [
    ("existing", "openat", '"QZ.log"', 1, "error=EACCES", "creation"),
    ("existing", "openat", '"QZ.log"', 1, "error=ENOENT", "record"),  # then made afresh
    ("existing", "newfstatat", "QZ.log>", 1, "error=EIO", "creation"),
    ("existing", "flock", "QZ.log>", 1, "error=EIO", "write"),
    ("existing", "newfstatat", "QZ.log>", 2, "error=EIO", "write"),
    ("existing", "pread64", "QZ.log>", 1, "error=EIO", "write"),
    # The log shrank between its size and the read: no byte is no Ctrl-Z.
    ("existing", "pread64", "QZ.log>", 1, "retval=0", "write"),
    ("existing", "ftruncate", "QZ.log>", 1, "error=EIO", "write"),
    ("existing", "write", "QZ.log>", 1, "error=ENOSPC", "write"),
    ("existing", "fsync", "QZ.log>", 1, "error=EIO", "write"),
    ("existing", "close", "QZ.log>", 1, "error=EIO", "record"),
    ("fresh", "mkdir", '/DORUZ"', 1, "error=EACCES", "creation"),
    ("fresh", "openat", '/DORUZ"', 1, "error=EACCES", "creation"),
    ("fresh", "openat", '"QZ.log"', 2, "error=EACCES", "creation"),
    ("fresh", "write", "QZ.log>", 1, "error=ENOSPC", "write"),
    ("fresh", "fsync", "QZ.log>", 1, "error=EIO", "write"),
    ("fresh", "fsync", "/DORUZ>)", 1, "error=EIO", "write"),
    # The new folder's name is made durable in the drive: a drive that
    # cannot be opened for that is no durable record.
    ("fresh", "openat", '/drive"', 1, "error=EACCES", "write"),
    ("fresh", "fsync", "/drive>)", 1, "error=EIO", "write"),
    # Some file systems cannot sync a folder at all: no failure of ours.
    ("fresh", "fsync", "/DORUZ>)", 1, "error=EINVAL", "record"),
    ("fresh", "fsync", "/drive>)", 1, "error=EINVAL", "record"),
    ("fresh", "close", "QZ.log>", 1, "error=EIO", "record"),
    ("fresh", "close", "/DORUZ>)", 1, "error=EIO", "record"),
]
TRACED = "mkdir,openat,flock,newfstatat,pread64,ftruncate,write,fsync,close,exit_group"


@pytest.mark.parametrize("fixture, call, text, nth, injected, outcome", SPECIFIC,
                         ids=[f"{r[0]}-{r[1]}-{r[2].strip(chr(34))}-{r[3]}-{r[4].split('=')[1]}"
                              for r in SPECIFIC])
def test_failure_outcome(faults, dry_traces, fixture, call, text, nth, injected, outcome):
    case = faults
    lines = [line for line in dry_traces[fixture] if line.startswith(call + "(")]
    matching = [i + 1 for i, line in enumerate(lines) if text in line]
    assert len(matching) >= nth, f"no call {call} #{nth} with {text} in a clean run"
    before = dovuvidu.prepare_log(case, fixture)
    trace = os.path.join(case.scratch, "faulty.trace")
    run = traced_run(case, trace, "-e", f"inject={call}:{injected}:when={matching[nth - 1]}",
                     calls=TRACED)
    with open(trace, encoding="latin-1") as f:
        traced = f.read()
    assert "INJECTED" in traced, "nothing was injected"
    assert dovuvidu.fault_outcome(case, run) == outcome, f"expected {outcome}; got {run!r}"
    problem = dovuvidu.check_fault_rule(case, before, run, sync_failed(call, injected))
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


PART_REMAINS = "Log File Write Failed! Part of the record may remain in the log."


def test_put_back_that_fails_is_reported(faults, dry_traces):
    # The sync after the record fails, and so does cutting the record off
    # again: the run must not claim the log is as it was.
    case = faults
    syncs = [line for line in dry_traces["fresh"] if line.startswith("fsync(")]
    nth = next(i + 1 for i, line in enumerate(syncs) if "QZ.log>" in line)
    dovuvidu.prepare_log(case, "fresh")
    trace = os.path.join(case.scratch, "faulty.trace")
    run = traced_run(case, trace, "-e", f"inject=fsync:error=EIO:when={nth}",
                     "-e", "inject=ftruncate:error=EIO:when=1", calls="fsync,ftruncate")
    with open(trace, encoding="latin-1") as f:
        injected = [line for line in f.read().splitlines() if "INJECTED" in line]
    assert len(injected) == 2 and "ftruncate(" in injected[1], f"injected: {injected}"
    case.expect(run, 1, PART_REMAINS)
    assert RECORD.fullmatch(case.read_log()), f"the record is not what remains: {case.read_log()!r}"


ANOTHER = b"another writer's line\r\n"
# what the shim (tests/helpers/log_shim.c) does | the run's exit and message |
# the log after OLD_RECORD, "record" standing for the run's record (None: no
# log at the name)
SHIM = [
    # Another writer appends right after the record and then the sync
    # fails: the log is not cut back, as that would cut the other's line.
    ("SHIM_FOREIGN_APPEND", 1, PART_REMAINS, ["record", ANOTHER]),
    # Another writer appends just before the record's write, as if between
    # a seek to the end and the write: its line stays, the record follows.
    ("SHIM_APPEND_BEFORE_WRITE", 0, "", [ANOTHER, "record"]),
    # A write that the file system makes short is followed by the rest.
    ("SHIM_SHORT_WRITE", 0, "", ["record"]),
    # A write that put its bytes in and still failed: the log is looked at,
    # and what it holds now is said.
    ("SHIM_WRITE_THEN_FAIL", 1, PART_REMAINS, ["record"]),
    # The log is deleted after each write to it: the record goes once more
    # to the log made afresh at the name, which is deleted too.
    ("SHIM_DELETE_AFTER_WRITE", 1, "Log File Write Failed!", None),
]


@pytest.mark.parametrize("entry, status, message, after", SHIM,
                         ids=[row[0][5:].lower().replace("_", "-") for row in SHIM])
def test_what_the_file_system_or_another_writer_does(faults, entry, status, message, after):
    case = faults
    case.write_log(OLD_RECORD)
    report = os.path.join(case.scratch, "shim-report")
    shim = os.path.join(case.helpers, "liblog_shim.so")
    run = case.run(env={entry: report},
                   launcher=["env", f"LD_PRELOAD={dovuvidu.faketime_library()}:{shim}"])
    assert os.path.exists(report), f"the shim never acted ({entry})"
    with open(report) as f:
        print(f.read())
    case.expect(run, status, message)
    if after is None:
        assert not os.path.lexists(case.log), "a log stands at the name"
        return
    case.expected = OLD_RECORD
    for part in after:
        if part == "record":
            case.expect_record("Faults", "9", 0)
        else:
            case.expected += part
    case.expect_log()


DISK_FULL = r"""
set -u
mnt=$1 evidence=$2; shift 2
mount -t tmpfs -o size=64k tmpfs "$mnt" || exit 90
mkdir "$mnt/DORUZ"
cp "$evidence/QZ.log" "$mnt/DORUZ/QZ.log"
dd if=/dev/zero of="$mnt/filler" bs=4096 2>/dev/null
"$@"
status=$?
cp -a "$mnt/DORUZ/." "$evidence/"
exit $status
"""


def test_disk_full(faults):
    # On a small tmpfs of the case's own, in a private namespace: earlier
    # records that end 20 bytes short of a page, so that the new record's
    # start fits and its rest finds the disk full. The log stays as it was.
    # What the tmpfs held at the end is copied out before it goes.
    case = faults
    mnt = os.path.join(case.scratch, "tmpfs")
    os.mkdir(mnt)
    old = (OLD_RECORD * 100)[:4076]
    case.use_drive(os.path.join(case.scratch, "tmpfs-at-the-end"))
    case.write_log(old)
    namespace = dovuvidu.private_namespace("bash", "-c", DISK_FULL, "bash", mnt, case.logdir)
    run = case.run(clock=None, launcher=namespace, env={"SYSTEMDRIVE": mnt}, check_stderr=False)
    if run.status == 90:
        pytest.skip(f"cannot mount a tmpfs here: {run.err.decode(errors='replace').strip()}")
    assert not run.err, f"the program wrote to standard error: {run.err[:500]!r}"
    case.expect(run, 1, "Log File Write Failed!")
    case.expect_log(old)
