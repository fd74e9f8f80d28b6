"""Locking: concurrent runs keep their records whole; the log's lock is
waited for, but not for ever; a log or description held without sharing
(Windows), deleted, or moved while a run holds it."""
import os
import re
import shutil
import subprocess
import time

import pytest

import dovuvidu
from dovuvidu import OLD_RECORD

from dovuvidu import EARLY_MS, HELD_FILE_WAIT_MS, LATE_MS, LOCK_WAIT_MS


def test_concurrent_runs_keep_every_record_whole(case):
    runs = 30 if case.native else 8
    folders = []
    for i in range(1, runs + 1):
        folder = case.path(str(i))
        os.makedirs(folder)
        shutil.copy(case.helper, os.path.join(folder, "setup.exe"))
        with open(os.path.join(folder, "version.id"), "wb") as f:
            f.write(b"run %d\r\n%d.0\r\n" % (i, i))
        folders.append(folder)

    def start(folder):
        out = open(os.path.join(folder, "stdout"), "wb")
        process = subprocess.Popen(case.command(), cwd=folder, stdout=out, stderr=subprocess.STDOUT,
                                   env=case.environment({"FAKE_SETUP_SLEEP": "300"}, None))
        out.close()
        case.cleanups.append(lambda: dovuvidu.kill_quietly(process))
        return process

    processes = [start(folder) for folder in folders]
    for attempt in range(3):
        for n, (folder, process) in enumerate(zip(folders, processes)):
            status = process.wait(timeout=300)
            with open(os.path.join(folder, "stdout"), "rb") as f:
                out = f.read()
            if case.wine and status == 1 and not out and attempt < 2:
                processes[n] = start(folder)  # wine never started it: again
                continue
            assert status == 0, f"concurrent run {n + 1} exited {status}: {out!r}"
    # Under wine, an installer that wine failed to start is recorded as 1359.
    statuses = b"0" if case.native else b"(?:0|1359)"
    pattern = dovuvidu.record_pattern(rb"run (?P<run>[0-9]+)", rb"(?P=run)\.0", statuses, raw=True)
    log = case.read_log()
    seen, at = [], 0
    while at < len(log):
        m = pattern.match(log, at)
        assert m, f"a broken record at byte {at} after {len(seen)} whole ones:\n" + dovuvidu.hexdump(log, at)
        seen.append(int(m.group("run")))
        at = m.end()
    assert sorted(seen) == list(range(1, runs + 1)), f"records of runs {sorted(seen)}"


def test_lock_held_past_the_bound(case):
    # The run gives up after the bound with the log as it was, timed from
    # when it is seen inside the log; under wine, while it is there, its
    # folder can be neither renamed nor deleted (both need delete access,
    # which the held folder does not share).
    case.description(b"Locked out\n9\n")
    case.write_log(OLD_RECORD)
    process = dovuvidu.start_behind_held_lock(case)
    started = time.monotonic()
    if case.wine:
        assert case.file_op("move", "C:\\DORUZ", "C:\\DORUZ.old") != 0 and os.path.isdir(case.logdir), \
            "the held folder was renamed"
    run = case.finish(process)
    waited = (time.monotonic() - started) * 1000
    dovuvidu.release_lock(case)
    case.expect(run, 1, "Log File Write Failed!")
    case.expect_log(OLD_RECORD)
    print(f"lock held past the bound: gave up {waited:.0f} ms after it was seen waiting")
    assert LOCK_WAIT_MS - EARLY_MS <= waited <= LOCK_WAIT_MS + LATE_MS, \
        f"gave up {waited:.0f} ms after it was seen waiting, expected {LOCK_WAIT_MS}"
    if case.wine:
        # The wine server may take a moment to see the holder's handles closed.
        dovuvidu.wait_for(lambda: case.file_op("move", "C:\\DORUZ", "C:\\DORUZ.old") == 0,
                          "the folder to be renamed once the run had ended", timeout=10)
        assert case.file_op("move", "C:\\DORUZ.old", "C:\\DORUZ") == 0


def test_lock_holder_lets_go(case):
    case.description(b"Waited\n9\n")
    case.write_log(OLD_RECORD)
    case.expected = OLD_RECORD
    process = dovuvidu.start_behind_held_lock(case)
    case.expect_log(OLD_RECORD)  # nothing appended while another held the lock
    dovuvidu.release_lock(case)
    run = case.finish(process)
    case.expect(run, 0)
    if case.wine:
        case.check_record_time(run)
    case.expect_record("Waited", "9", 0)
    case.expect_log()


def test_log_deleted_while_the_run_waits(case):
    # The record goes to the log that then stands at the name, never only
    # into the deleted one.
    case.description(b"Deleted\n9\n")
    case.write_log(OLD_RECORD)
    process = dovuvidu.start_behind_held_lock(case)
    if case.native:
        os.remove(case.log)
    else:
        assert case.file_op("delete", "C:\\DORUZ\\QZ.log") == 0, "the log could not be deleted"
    dovuvidu.release_lock(case)
    run = case.finish(process)
    if case.wine and run.status == 0 and not os.path.exists(case.log):
        # Wine 8 keeps a deleted file's name until its last handle closes, as
        # Windows before 10 1903 does, but reports no pending delete on the
        # handle (FileStandardInformation.DeletePending is always false), so
        # the run cannot tell. Windows reports it; natively this case holds.
        pytest.xfail("wine does not report a pending delete, so the record went with the deleted log")
    case.expect(run, 0)
    case.expect_record("Deleted", "9", 0)
    case.expect_log()


def test_log_rotated_while_the_run_waits(case):
    # The rotation renames the log between the run's open and its append:
    # the record lands whole in the renamed file (QZ.log.1), and detection,
    # which reads the rotated logs, finds it.
    from test_fleet_scripts import Detector
    case.description(b"Rotated\n9\n")
    case.write_log(OLD_RECORD)
    process = dovuvidu.start_behind_held_lock(case)
    if case.native:
        os.rename(case.log, case.log + ".1")
    else:
        assert case.file_op("move", "C:\\DORUZ\\QZ.log", "C:\\DORUZ\\QZ.log.1") == 0, "the log could not be renamed"
    dovuvidu.release_lock(case)
    run = case.finish(process)
    case.expect(run, 0)
    with open(case.log + ".1", "rb") as f:
        rotated = f.read()
    expected = OLD_RECORD + case.record("Rotated", "9", 0)
    assert case.masked(rotated) == case.masked(expected), \
        dovuvidu.explain_bytes("the rotated log", case.masked(expected), case.masked(rotated))
    assert not os.path.exists(case.log), "a new log was made at the name, though the run had the log open"
    # The Linux detector first: it needs no PowerShell.
    for kind in (["sh"] if case.native else []) + ["ps1"]:
        detected, out, err = Detector(case, kind).run("Rotated", "9")
        assert detected, f"{kind}: the record in the rotated log was not detected: {out!r} {err!r}"


@pytest.mark.native_only("on Windows the held folder cannot be renamed (see test_lock_held_past_the_bound)")
def test_folder_renamed_while_the_run_holds_it(case):
    # The log was opened through the folder that was checked: renamed, it
    # takes the record with it, and nothing is made at the old name.
    case.description(b"Moved\n9\n")
    case.write_log(OLD_RECORD)
    process = dovuvidu.start_behind_held_lock(case)
    moved = case.logdir + ".moved"
    os.rename(case.logdir, moved)
    dovuvidu.release_lock(case)
    run = case.finish(process)
    case.expect(run, 0)
    assert not os.path.lexists(case.logdir), "something was made at the old name"
    case.use_log_folder(moved)
    case.expected = OLD_RECORD
    case.expect_record("Moved", "9", 0)
    case.expect_log()


# what is held | released once the run waits for it (else held past the
# bound) | the message then
HELD = [
    ("C:\\DORUZ\\QZ.log", True, ""),
    ("version.id", True, ""),
    ("C:\\DORUZ\\QZ.log", False, "Log File Creation Failed!"),
    ("version.id", False, "doVuvidu: Cannot Read Version.id file"),
]


@pytest.mark.wine_only("POSIX has no sharing modes")
@pytest.mark.parametrize("held, released, message", HELD,
                         ids=["log-released", "description-released", "log-past-the-bound",
                              "description-past-the-bound"])
def test_file_held_without_sharing(case, held, released, message):
    # Another program holds the file open with no sharing (a virus scanner, a
    # backup agent). Released after the installer has ended, while the run
    # is seen to wait, the record lands; held past the bound, the run gives
    # up after about three seconds with the log as it was.
    case.description(b"Held\r\n8\r\n")
    case.write_log(OLD_RECORD)
    case.expected = OLD_RECORD
    holder = dovuvidu.hold_without_sharing(case, held)
    process = case.start()
    dovuvidu.wait_for(lambda: case.installer_ended() or process.poll() is not None, "the installer to end")
    started = time.monotonic()
    if released:
        try:
            process.wait(timeout=1)
            pytest.fail("the run did not wait for the held file")
        except subprocess.TimeoutExpired:
            pass
        open(case.path("release"), "wb").close()
    run = case.finish(process)
    waited = (time.monotonic() - started) * 1000
    open(case.path("release"), "wb").close()
    holder.wait(timeout=30)
    if released:
        case.expect(run, 0)
        case.check_record_time(run)
        case.expect_record("Held", "8", 0)
    else:
        case.expect(run, 1, message)
        print(f"{held} held: refused {waited:.0f} ms after the installer ended")
        assert HELD_FILE_WAIT_MS - EARLY_MS <= waited <= HELD_FILE_WAIT_MS + LATE_MS, \
            f"refused {waited:.0f} ms after the installer ended, expected {HELD_FILE_WAIT_MS}"
    case.expect_log()
