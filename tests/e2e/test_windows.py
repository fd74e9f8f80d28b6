"""The Windows program given the answers that only a real Windows gives, by
the fault injector on the Win32 debug API (helpers/fault_inject.c): every
Win32 call on the log's path made to fail once, with the rule of the native
sweep; a table of what a busy or hostile Windows answers, each with its
outcome; and what wine itself shows of inherited handles, Ctrl-Break,
sharing and the event source."""
import os
import re
import shutil
import subprocess
import time

import pytest

import dovuvidu
from dovuvidu import EARLY_MS, EVENT_WAIT_MS, HELD_FILE_WAIT_MS, LATE_MS, LOCK_WAIT_MS

pytestmark = pytest.mark.wine_only("the Win32 calls of the Windows program")

# How a call is made to fail without being made: its failure value and a
# last error that fits it.
FAILURES = {
    "NtCreateFile": "skip,ret=0xC0000022",  # STATUS_ACCESS_DENIED
    "GetSecurityInfo": "skip,ret=5",
    "WriteFile": "skip,ret=0,err=112",  # ERROR_DISK_FULL
    "FlushFileBuffers": "skip,ret=0,err=1117",  # ERROR_IO_DEVICE
    "ReadFile": "skip,ret=0,err=23",  # ERROR_CRC
}
FAIL = "skip,ret=0,err=5"  # FALSE and ERROR_ACCESS_DENIED


@pytest.fixture
def windows(case):
    case.description(dovuvidu.FAULTS_DESCRIPTION)
    return case


@pytest.fixture(scope="session")
def dry_traces(build):
    """One clean run's trace per build and fixture, made before the first
    case that needs it: every watched Win32 call."""
    if build["mode"] != "wine":
        pytest.skip(dovuvidu.UNSUPPORTED + "Windows only: the Win32 calls of the Windows program")

    def trace_run(case, fixture):
        case.inject()
        return case.run(), case.read_trace()
    scratch, traces = dovuvidu.clean_traces(build, trace_run)
    yield traces
    shutil.rmtree(scratch, ignore_errors=True)


def on_the_logs_path(call):
    """Does the traced call name the log, its folder or the drive's root?"""
    return call["call"] not in ("ReportEventA", "getenv") and \
        ("DORUZ" in call["args"] or "\\??\\C:\\\"" in call["args"] or "<\\??\\C:\\>" in call["args"])


def handles_left_open(calls):
    """Names on the log's path opened more often than closed in a run."""
    counts = {}
    for call in calls:
        m = re.match(r'[^,]*, [^,]*, "([^"]*)"', call["args"])
        if call["call"] == "NtCreateFile" and m and "DORUZ" in m.group(1) and \
                re.match(r"0x0000", call["result"]):
            counts[m.group(1)] = counts.get(m.group(1), 0) + 1
        m = re.match(r"<([^>]*)>$", call["args"])
        if call["call"] == "CloseHandle" and m and "DORUZ" in m.group(1):
            counts[m.group(1)] = counts.get(m.group(1), 0) - 1
    return {name: count for name, count in counts.items() if count > 0}


def sync_failed(call, how):
    """The log's own flush made to fail: a folder's flush is a courtesy."""
    return call["call"] == "FlushFileBuffers" and "QZ.log>" in call["args"] and "skip" in how


def check_rule(case, before, run, failed=None, how=""):
    """The rule of every fault (dovuvidu.check_fault_rule), the log's flush
    being its sync, and no handle on the log's path left open."""
    problem = dovuvidu.check_fault_rule(case, before, run, failed is not None and sync_failed(failed, how))
    left = handles_left_open(case.read_trace())
    if left:
        problem = (problem + "; " if problem else "") + f"handles left open: {left}"
    return problem


@pytest.mark.parametrize("fixture", ["existing", "fresh"])
def test_every_win32_call_on_the_logs_path_fails_once(windows, dry_traces, fixture):
    # The calls come from one clean run's trace, so a call that a change
    # adds on the log's path is made to fail too.
    case = windows
    calls = [call for call in dry_traces[fixture] if on_the_logs_path(call)]
    assert len(calls) >= 15, "too few calls on the log's path:\n" + "\n".join(c["line"] for c in calls)
    failures = []
    for call in calls:
        before = dovuvidu.prepare_log(case, fixture)
        how = FAILURES.get(call["call"], FAIL)
        case.inject(f"{call['call']}:{call['n']}:{how}")
        run = case.run()
        injected = [c for c in case.read_trace() if c["injected"]]
        problem = None if injected else "nothing was injected"
        problem = problem or check_rule(case, before, run, call, how)
        if problem:
            name = f"{fixture}-{call['call']}-{call['n']}"
            failures.append(f"{call['line'][:140]} made to fail ({how}): {problem}\n"
                            f"  its trace and log are in {dovuvidu.keep_evidence(case, name, case.trace_path)}")
    print(f"{len(calls)} Win32 calls on the log's path, each made to fail once")
    assert not failures, "\n".join(failures)


def test_clean_run(windows, dry_traces):
    # Both events go to the source doVuvidu, the start (1003) and then the
    # outcome (1000), with the run's values; no handle on the log's path is
    # left open; the installer inherits none of ours; the process ends as
    # usual, not by TerminateProcess.
    calls = dry_traces["fresh"]
    sources = [c["args"] for c in calls if c["call"] == "RegisterEventSourceA"]
    assert sources == ['NULL, "doVuvidu"'] * 2, f"event sources: {sources}"
    reports = [c["args"].split(", ") for c in calls if c["call"] == "ReportEventA"]
    assert [r[3] for r in reports] == ["0x3eb", "0x3e8"], f"events: {reports}"
    outcome = [c["args"] for c in calls if c["call"] == "ReportEventA"][1]
    assert '["Faults", "9", "0", ' in outcome, f"the outcome event: {outcome}"
    starts = [c["args"] for c in calls if c["call"] == "CreateProcessA"]
    assert len(starts) == 1 and re.match(r'NULL, "setup.exe -d KORVAL9T -f", 0x0, 0x0, 0, 0x0, 0x0, NULL',
                                         starts[0]), f"installer started with {starts}"
    assert not handles_left_open(calls), handles_left_open(calls)
    assert "TerminateProcess" not in [c["call"] for c in calls]
    # The new folder is made with its own access list, protected, which only
    # SYSTEM, Administrators and its maker may change (tests/unit checks it
    # entry by entry).
    made = [c["args"] for c in calls if c["call"] == "CreateDirectoryA"]
    assert len(made) == 1 and re.match(r'"C:\\DORUZ", D:P\(', made[0]), f"the folder made with {made}"
    # Durable before the outcome: the record in one write, the log flushed,
    # then its new name in the folder and the folder's in the drive; the
    # lock let go before the log is closed.
    def at(call, text, which=0):
        found = [i for i, c in enumerate(calls) if c["call"] == call and text in c["args"]]
        return found[which] if found else None
    order = [at("WriteFile", "QZ.log>"), at("FlushFileBuffers", "QZ.log>"),
             at("FlushFileBuffers", "DORUZ>"), at("FlushFileBuffers", "<\\??\\C:\\>"),
             at("UnlockFileEx", "QZ.log>"), at("CloseHandle", "QZ.log>", -1), at("ReportEventA", "", -1)]
    assert None not in order and order == sorted(order), \
        f"write, log flush, folder flush, drive flush, unlock, close, outcome event at {order}:\n" + \
        "\n".join(c["line"] for c in calls)


FOLDER = '@C:\\DORUZ"'  # the log folder's opens
LOG = '@QZ.log"'  # the log's opens
DESCRIPTION = '@version.id"'
TRUSTED_INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
FOREIGN = (" The log folder belongs to another user, who could rewrite the log; it was not "
           "used.")


# Where the fields that the table pokes lie in what GetFileInformationByHandleEx
# returns: FILE_STANDARD_INFO (class 1), FILE_ATTRIBUTE_TAG_INFO (9),
# FILE_ID_INFO (18). The rules name them {NumberOfLinks} and so on; the
# numbers come from the injector itself (fault_inject -O), as its build
# lays the structures out.
@pytest.fixture(scope="session")
def offsets(build):
    if build["mode"] != "wine":
        pytest.skip(dovuvidu.UNSUPPORTED + "Windows only: the Win32 calls of the Windows program")
    injector = os.path.join(build["helpers"], "fault_inject.exe")
    env = dict(os.environ, **build["env"])
    done = subprocess.run([build["wine"], injector, "-O"], capture_output=True, env=env, timeout=120)
    assert done.returncode == 0, f"fault_inject -O: {done.stderr[-500:]!r}"
    found = {}
    for line in done.stdout.decode().replace("\r", "").splitlines():
        name, offset = line.split()[:2]
        found[name] = int(offset)
    assert set(found) == {"NumberOfLinks", "DeletePending", "FileId", "FileAttributes", "ReparseTag"}, found
    return found


def row(name, fixture, rules, outcome, marks=(), **checks):
    return pytest.param(fixture, rules, outcome, checks, id=name, marks=marks)


# What a busy or hostile Windows answers | the outcome | what else holds:
# waited (the run gave up that long after the installer ended), records
# (how many the log gained), hung (events that never returned), note (what
# the not-recorded event adds), no_folder (none was made).
ANSWERS = [
    # An oplock held on each open: answered at once (with a handle to close)
    # and tried again, or for good until the held-file bound. An open
    # without FILE_COMPLETE_IF_OPLOCKED would wait for the holder: here, for
    # ever.
    row("oplock-folder-once", "existing", ["NtCreateFile:1:oplock" + FOLDER], "record"),
    row("oplock-folder-for-good", "existing", ["NtCreateFile:*:oplock" + FOLDER], "creation",
        waited=HELD_FILE_WAIT_MS),
    row("oplock-log-once", "existing", ["NtCreateFile:1:oplock" + LOG], "record"),
    row("oplock-log-for-good", "existing", ["NtCreateFile:*:oplock" + LOG], "creation",
        waited=HELD_FILE_WAIT_MS),
    # The second open of version.id is the one after the installer; the
    # first, for the start event, does not wait.
    row("oplock-description-once", "existing", ["NtCreateFile:2:oplock" + DESCRIPTION], "record"),
    row("oplock-description-for-good", "existing", ["NtCreateFile:*:oplock" + DESCRIPTION],
        "description", waited=HELD_FILE_WAIT_MS),
    # The flushes' opens of the new folder and of the drive's root too.
    row("oplock-folder-flush", "fresh", ["NtCreateFile:2+:oplock" + FOLDER], "record"),
    row("oplock-drive-flush", "fresh", ['NtCreateFile:*:oplock@C:\\"'], "record"),
    # A put-back's truncation of a log that another program has mapped.
    row("mapped-once", "fresh", ["FlushFileBuffers:1:skip,ret=0,err=1117@QZ.log>",
                                 "SetFileInformationByHandle:1:skip,ret=0,err=1224"], "write"),
    row("mapped-for-good", "fresh", ["FlushFileBuffers:1:skip,ret=0,err=1117@QZ.log>",
                                     "SetFileInformationByHandle:*:skip,ret=0,err=1224"], "partial",
        waited=HELD_FILE_WAIT_MS),
    # Deleted while open (a pending delete keeps the name): the record goes
    # once more to the log at the name, here the same file.
    row("delete-pending", "existing",
        ["GetFileInformationByHandleEx:2:poke3={DeletePending}:1:1@QZ.log>, 1,"], "record", records=2),
    row("short-write", "existing", ["WriteFile:1:arg3=10@QZ.log>"], "record"),
    row("write-then-fail", "fresh", ["WriteFile:1:ret=0,err=1117,out4=0@QZ.log>"], "partial"),
    row("flush-fails", "existing", ["FlushFileBuffers:1:skip,ret=0,err=1117@QZ.log>"], "write"),
    row("lock-violation", "existing", ["LockFileEx:*:skip,ret=0,err=33"], "write", waited=LOCK_WAIT_MS),
    # A hung Event Log service, for both events.
    row("event-source-hangs", "existing", ["RegisterEventSourceA:*:hang"], "record", hung=2),
    row("event-report-hangs", "existing", ["ReportEventA:*:hang"], "record", hung=2),
    # Who owns the log folder.
    row("owner-another-user", "existing", ["GetSecurityInfo:1:sid4=S-1-5-21-1-2-3-1001@DORUZ>"], "creation",
        note=FOREIGN),
    row("owner-system", "existing", ["GetSecurityInfo:1:sid4=S-1-5-18@DORUZ>"], "record"),
    row("owner-administrators", "existing", ["GetSecurityInfo:1:sid4=S-1-5-32-544@DORUZ>"], "record"),
    row("owner-trustedinstaller", "existing", ["GetSecurityInfo:1:sid4=" + TRUSTED_INSTALLER + "@DORUZ>"],
        "record"),
    # An owner that cannot be read is not taken for a trusted one.
    row("owner-unreadable", "existing", ["GetSecurityInfo:*:skip,ret=5@DORUZ>"], "creation",
        marks=pytest.mark.shipped),
    # An elevated administrator's token gives what it makes to
    # Administrators: the new folder's maker entry is theirs, not the user's.
    row("maker-is-the-tokens-owner", "fresh", ["GetTokenInformation:*:sid3=S-1-5-32-544@<token>, 4,"],
        "record", maker="BA"),
    # No descriptor for a new folder: no folder.
    row("no-descriptor-fresh", "fresh",
        ["ConvertStringSecurityDescriptorToSecurityDescriptorA:*:skip,ret=0,err=8"], "creation",
        no_folder=True),
    row("no-descriptor-existing", "existing",
        ["ConvertStringSecurityDescriptorToSecurityDescriptorA:*:skip,ret=0,err=8"], "record"),
    # What stands at the names, as only Windows can show it.
    row("log-reopened-another-file", "existing",
        ["GetFileInformationByHandleEx:2:poke3={FileId}:8:0x1234@QZ.log>, 18,"], "creation"),
    # FileIdInfo (18) that fails: only a Windows without it (before Windows 8)
    # falls back to the 64-bit index; any other failure refuses the log.
    row("file-id-denied", "existing", ["GetFileInformationByHandleEx:*:skip,ret=0,err=5@, 18,"], "creation"),
    row("file-id-not-supported", "existing", ["GetFileInformationByHandleEx:*:skip,ret=0,err=50@, 18,"],
        "record"),
    row("file-id-invalid-parameter", "existing", ["GetFileInformationByHandleEx:*:skip,ret=0,err=87@, 18,"],
        "record"),
    row("folder-a-junction", "existing",
        ["GetFileInformationByHandleEx:1:poke3={FileAttributes}:4:0x410,poke3={ReparseTag}:4:0xA0000003"
         "@DORUZ>, 9,"], "creation"),
    row("log-with-a-second-name", "existing",
        ["GetFileInformationByHandleEx:1:poke3={NumberOfLinks}:4:2@QZ.log>, 1,"], "creation"),
]


@pytest.mark.parametrize("fixture, rules, outcome, checks", ANSWERS)
def test_windows_answer(windows, offsets, fixture, rules, outcome, checks):
    case = windows
    before = dovuvidu.prepare_log(case, fixture)
    case.inject(*(rule.format_map(offsets) if "poke" in rule else rule for rule in rules))
    started = time.monotonic()
    process = case.start(env={"WINEDEBUG": "-all"})
    dovuvidu.wait_for(lambda: case.installer_ended() or process.poll() is not None, "the installer to end")
    installer_ended = time.monotonic()
    run = case.finish(process, timeout=30)
    ended = time.monotonic()
    calls = case.read_trace()
    assert any(c["injected"] for c in calls), "nothing was injected:\n" + "\n".join(c["line"] for c in calls)
    status, message = dovuvidu.FAULT_OUTCOMES[outcome]
    case.expect(run, status, message)
    if outcome == "record":
        log = case.read_log()
        records = checks.get("records", 1)
        assert log.startswith(before) and \
            re.fullmatch(b"(?:" + dovuvidu.FAULTS_RECORD.pattern + b"){%d}" % records, log[len(before):]), \
            f"expected the old bytes and {records} record(s):\n{dovuvidu.hexdump(log, 0, 256)}"
    elif checks.get("no_folder"):
        assert not os.path.lexists(case.logdir), "a log folder was made without its descriptor"
    else:
        problem = dovuvidu.check_fault_rule(case, before, run)
        assert problem is None, problem
    assert not handles_left_open(calls), f"handles left open: {handles_left_open(calls)}"
    if "waited" in checks:
        waited = (ended - installer_ended) * 1000
        print(f"gave up {waited:.0f} ms after the installer ended")
        assert checks["waited"] - EARLY_MS <= waited <= checks["waited"] + LATE_MS, \
            f"gave up {waited:.0f} ms after the installer ended, expected {checks['waited']}"
    hung = [c for c in calls if c["result"] == "(never returns)"]
    assert len(hung) == checks.get("hung", 0), f"calls that never returned: {hung}"
    terminated = [c for c in calls if c["call"] == "TerminateProcess"]
    if checks.get("hung"):
        # Held up by at most the bound per event, and the exit does not wait
        # for the threads left behind.
        took = (ended - started) * 1000
        print(f"the run took {took:.0f} ms with both events hung")
        assert took <= 2 * EVENT_WAIT_MS + 2 * LATE_MS + 1500, f"the run took {took:.0f} ms"
        assert (ended - installer_ended) * 1000 >= EVENT_WAIT_MS - EARLY_MS
        assert len(terminated) == 1 and terminated[0]["args"].endswith(f", 0x{status:x}"), \
            f"the run did not end itself at once with its status: {terminated}"
    else:
        assert not terminated, f"ended by TerminateProcess: {terminated}"
    if "maker" in checks:
        made = [c["args"] for c in calls if c["call"] == "CreateDirectoryA"]
        entries = re.findall(r"\(A;OICI;FA;;;([^)]*)\)", made[0] if made else "")
        assert entries == ["SY", "BA", checks["maker"]], f"full control in the new folder: {made}"
    if "note" in checks:
        outcome_event = [c["args"] for c in calls if c["call"] == "ReportEventA"][-1]
        assert checks["note"] in outcome_event, f"the not-recorded event: {outcome_event}"


def test_an_inherited_handle_is_not_passed_on(windows):
    # Whoever started us (a deployment agent) gave us an inheritable handle:
    # the installer does not get it.
    case = windows
    case.inject(inherit=True)
    case.expect(case.run(), 0)
    assert case.report().get("inherited") == "closed", case.report()


def test_ctrl_break_belongs_to_the_installer(windows):
    # Like Ctrl-C: the installer sends Ctrl-Break to its console, which we
    # share, catches it and ends; we record what it returned.
    case = windows
    case.expect(case.run(env={"FAKE_SETUP_MODE": "break", "FAKE_SETUP_EXIT": "21"}), 0)
    assert case.report().get("break") == "caught", case.report()
    case.expect_record("Faults", "9", 21)
    case.expect_log()


def test_description_held_open_for_writing_is_read(windows):
    # Another program has version.id open for writing and shares it for
    # reading: we read it as that program allows.
    case = windows
    holder = case.wine_helper("hold_file", "--write", "version.id", "60000")
    case.cleanups.append(lambda: dovuvidu.kill_quietly(holder))
    dovuvidu.wait_for(lambda: os.path.exists(case.path("held")) or holder.poll() is not None,
                      "the holder to open version.id")
    assert holder.poll() is None, "the holder could not open version.id"
    run = case.run()
    open(case.path("release"), "wb").close()
    case.expect(run, 0)
    case.expect_record("Faults", "9", 0)
    case.expect_log()


def test_without_systemdrive_the_log_is_on_the_systems_drive(windows):
    # No SystemDrive entry (the runtime's lookup answers nothing) and
    # Windows on D:: the log goes to D:, and a per-user Windows folder (a
    # Remote Desktop session host) does not move it.
    case = windows
    drive_d = os.path.join(case.scratch, "drive_d")
    os.makedirs(drive_d)
    link = os.path.join(case.build["env"]["WINEPREFIX"], "dosdevices", "d:")
    if os.path.lexists(link):
        saved = link + ".saved-by-dovuvidu"
        os.rename(link, saved)
        case.cleanups.append(lambda: os.rename(saved, link))
    os.symlink(drive_d, link)
    case.cleanups.append(lambda: os.remove(link))
    case.inject("getenv:*:skip,ret=0@systemdrive",
                "GetSystemWindowsDirectoryA:*:str1=D:\\Windows,ret=10",
                "GetWindowsDirectoryA:*:str1=C:\\Users\\someone\\WINDOWS,ret=25")
    case.expect(case.run(), 0)
    assert not os.path.exists(case.log), "the log went to C:"
    case.use_drive(drive_d)
    case.expect_record("Faults", "9", 0)
    case.expect_log()
