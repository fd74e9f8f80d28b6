"""The system log: each run publishes exactly two events, its start just
before the installer and its outcome, with the run's own values, and both
carry the run's process ID, so that they pair up. Natively at stand-ins for
journald and syslog in a private mount namespace (private_log.py); under
wine through wine's trace of each ReportEvent call."""
import calendar
import difflib
import os
import re
import struct
import time

import pytest

import dovuvidu

MESSAGE_IDS = {
    "recorded": "4c5d7652843849b2946b5710746e7416",
    "not recorded": "e67ab5de23d949d4974a4296caaede28",
    "no description": "df956c95629b4867852f4d151a68a3b1",
    "started": "f5bff0b45f9a4ed5ab40e276c7427dec",
}
COMMAND = b"setup.exe -d KORVAL9T -f"


# ---- Natively ----------------------------------------------------------------------

def journal_fields(datagram):
    """journald's native protocol: NAME=VALUE\\n, or NAME\\n, a 64-bit
    little-endian length, the value and \\n. Returns (name, value, binary)."""
    fields, at = [], 0
    while at < len(datagram):
        m = re.compile(rb"[A-Z0-9_]+").match(datagram, at)
        assert m, f"bad field name at byte {at}: {datagram[at:at + 40]!r}"
        name, at = m.group().decode(), m.end()
        if datagram[at:at + 1] == b"=":
            end = datagram.index(b"\n", at)
            fields.append((name, datagram[at + 1:end], False))
            at = end + 1
        else:
            assert datagram[at:at + 1] == b"\n", f"bad field {name}"
            (length,) = struct.unpack("<Q", datagram[at + 1:at + 9])
            value = datagram[at + 9:at + 9 + length]
            assert datagram[at + 9 + length:at + 10 + length] == b"\n", f"no line end after {name}"
            fields.append((name, value, True))
            at += 10 + length
    return fields


def expect_start_and_outcome(case, datagrams, socket="journal"):
    """Exactly two events, the start and the outcome, both at the one socket
    (nothing at the other), both sent by the process that started the
    installer: the run's two events pair up by the journal's _PID. Returns
    the two datagrams."""
    assert [kind for _, _, kind in datagrams] == [socket, socket], \
        f"the run sent {len(datagrams)} datagrams, expected two to the {socket} socket: {datagrams!r}"
    (start, start_pid, _), (outcome, outcome_pid, _) = datagrams
    parent = int(case.report()["parent"])
    assert start_pid == outcome_pid == parent, \
        f"senders: start {start_pid}, outcome {outcome_pid}; the installer's parent {parent}"
    return start, outcome


def expect_journal_entry(datagram, expected):
    """The entry holds exactly the expected fields, in order; values that are
    not plain ASCII go in the binary form."""
    fields = journal_fields(datagram)
    actual = [f"{name}={value!r}" for name, value, _ in fields]
    want = [f"{name}={value!r}" for name, value in expected]
    if actual != want:
        pytest.fail("journal fields differ:\n" + "\n".join(difflib.unified_diff(want, actual, "expected",
                                                                                 "actual", lineterm="")),
                    pytrace=False)
    for name, value, binary in fields:
        plain = all(0x20 <= b < 0x7F for b in value)
        assert binary == (not plain), f"{name} went in the {'binary' if binary else 'plain'} form"


def when(case):
    """The pinned clock as the record's time text."""
    return time.strftime("%H:%M:%S - %m-%d-%Y", time.gmtime(case.clock)).encode()


def start_entry(case, title, version):
    log = case.log_path_shown.encode()
    folder = case.dir.encode()
    return [("MESSAGE", b"Update started at " + when(case) + b": " + COMMAND + b" in " + folder +
             b", to be recorded in " + log + b" (update [" + title + b"] to " + version + b")."),
            ("PRIORITY", b"6"), ("SYSLOG_IDENTIFIER", b"doVuvidu"),
            ("MESSAGE_ID", MESSAGE_IDS["started"].encode()),
            ("DOVUVIDU_TITLE", title), ("DOVUVIDU_VERSION", version),
            ("DOVUVIDU_COMMAND", COMMAND), ("DOVUVIDU_FOLDER", folder),
            ("DOVUVIDU_TIME", when(case)), ("DOVUVIDU_LOG", log)]


def entry(case, kind, title, version, status, message):
    return [("MESSAGE", message), ("PRIORITY", b"6" if kind == "recorded" else b"3"),
            ("SYSLOG_IDENTIFIER", b"doVuvidu"), ("MESSAGE_ID", MESSAGE_IDS[kind].encode()),
            ("DOVUVIDU_TITLE", title), ("DOVUVIDU_VERSION", version),
            ("DOVUVIDU_STATUS", status), ("DOVUVIDU_TIME", when(case)),
            ("DOVUVIDU_LOG", case.log_path_shown.encode())]


def outcome_message(case, kind, title, version, status, note=b""):
    log, at = case.log_path_shown.encode(), when(case)
    if kind == "recorded":
        return (b"Update [" + title + b"] to " + version + b" recorded in " + log +
                b": the installer returned " + status + b" at " + at + b"." + note)
    if kind == "not recorded":
        return (b"Update [" + title + b"] to " + version + b" NOT recorded in " + log +
                b", which could not be opened or written: the installer returned " + status +
                b" at " + at + b"." + note)
    return (b"Update NOT recorded: version.id could not be read. The installer returned " + status +
            b" at " + at + b"; log " + log + b".")


def folder_name_taken(case):
    with open(case.logdir, "wb") as f:
        f.write(b"precious\n")


def another_writer_before_a_failed_sync(case):
    # Another writer appends behind the record before the sync fails, so the
    # record cannot be cut off again.
    report = os.path.join(case.scratch, "appended")
    return ":" + os.path.join(case.helpers, "liblog_shim.so"), ["SHIM_FOREIGN_APPEND=" + report], report


def failed_put_back_in_an_open_folder(case):
    # Both sentences at once: part of the record remains, and others may
    # write in the folder; neither replaces the other.
    folder_open_to_others(case)
    return another_writer_before_a_failed_sync(case)


def folder_of_another_user(case):
    # The log folder belongs to another user, and anyone may write in it:
    # as root, one made and given away; otherwise a folder of root's, which
    # the namespace shows as nobody's, bound at the folder's name.
    os.makedirs(case.logdir)
    if os.geteuid() == 0:
        os.chmod(case.logdir, 0o777)
        os.chown(case.logdir, 65534, 65534)
        return "", [], None
    return "", ["bash", "-c", 'mount --bind /usr "$0" && exec "$@"', case.logdir], None


def folder_open_to_others(case):
    # A folder of our own that anyone may write in, as one made by hand
    # under a shared drive.
    os.makedirs(case.logdir)
    os.chmod(case.logdir, 0o777)


def log_open_to_others(case):
    case.write_log(b"")
    os.chmod(case.log, 0o664)


def made_under_umask(mask):
    # What the run makes itself is never open, whatever the umask.
    def fixture(case):
        old = os.umask(mask)
        case.cleanups.append(lambda: os.umask(old))
    fixture.__name__ = f"made_under_umask_{mask:03o}"
    return fixture


def log_of_another_user(case):
    # A log given to another user (a service account, say), mode 0644, in a
    # folder of our own that only we may write in: that user may rewrite it.
    if os.geteuid() != 0:
        pytest.skip("giving the log to another user needs root")
    os.makedirs(case.logdir, mode=0o755)
    case.write_log(b"")
    os.chmod(case.log, 0o644)
    os.chown(case.log, 65534, 65534)


# Root writes to that user's log only where it keeps its rights over it.
log_of_another_user.as_root = True


def sticky_folder(owner):
    # A sticky folder anyone may write in: only the log's owner may replace
    # or remove it, so only a log of another user is open.
    def fixture(case):
        if owner and os.geteuid() != 0:
            pytest.skip("giving the log to another user needs root")
        os.makedirs(case.logdir)
        os.chmod(case.logdir, 0o1777)
        case.write_log(b"")
        os.chmod(case.log, 0o644)
        if owner:
            os.chown(case.log, owner, owner)
    fixture.__name__ = f"sticky_folder_{owner}"
    fixture.as_root = bool(owner)
    return fixture


FOREIGN = b" The log folder belongs to another user, who could rewrite the log; it was not used."
OPEN = b" Other users can write to the log or its folder, and could rewrite the log."
PART_REMAINS = b" Part of the record may remain in the log."
# version.id | what is done to the log | the installer's exit | the run's exit
# and message | the outcome event's kind, status and note. 3010 arrives as
# 194; a record is information whatever the installer returned.
JOURNAL = [
    ("recorded-ascii", b"Sample update\r\n7.2\r\n", None, "3010", 0, "", "recorded", b"194", b""),
    ("recorded-utf-8", b"Mise \xc3\xa0 jour\r\n\xe2\x82\xac 1\r\n", None, "3010", 0, "", "recorded", b"194", b""),
    ("recorded-control-bytes", b"a\rb\x01c\xffd\\e\r\nv\x7f\r\n", None, "3010", 0, "", "recorded", b"194", b""),
    ("not-recorded", b"Held back\r\n8\r\n", folder_name_taken, "251", 1, "Log File Creation Failed!",
     "not recorded", b"251", b""),
    ("part-remains", b"Held back\r\n8\r\n", another_writer_before_a_failed_sync, "0", 1,
     "Log File Write Failed!" + PART_REMAINS.decode(), "not recorded", b"0", PART_REMAINS),
    ("part-remains-in-an-open-folder", b"Held back\r\n8\r\n", failed_put_back_in_an_open_folder, "0", 1,
     "Log File Write Failed!" + PART_REMAINS.decode(), "not recorded", b"0", PART_REMAINS + OPEN),
    ("folder-of-another-user", b"Held back\r\n8\r\n", folder_of_another_user, "0", 1,
     "Log File Creation Failed!", "not recorded", b"0", FOREIGN),
    # Used, and said: others may write in the folder, or to the log.
    ("folder-open-to-others", b"Open\r\n1\r\n", folder_open_to_others, "0", 0, "", "recorded", b"0", OPEN),
    ("log-open-to-others", b"Open\r\n1\r\n", log_open_to_others, "0", 0, "", "recorded", b"0", OPEN),
    ("log-of-another-user", b"Open\r\n1\r\n", log_of_another_user, "0", 0, "", "recorded", b"0", OPEN),
    ("sticky-folder-own-log", b"Open\r\n1\r\n", sticky_folder(0), "0", 0, "", "recorded", b"0", b""),
    ("sticky-folder-log-of-another-user", b"Open\r\n1\r\n", sticky_folder(65534), "0", 0, "", "recorded",
     b"0", OPEN),
    ("made-under-umask-000", b"Open\r\n1\r\n", made_under_umask(0o000), "0", 0, "", "recorded", b"0", b""),
    ("made-under-umask-002", b"Open\r\n1\r\n", made_under_umask(0o002), "0", 0, "", "recorded", b"0", b""),
    ("made-under-umask-027", b"Open\r\n1\r\n", made_under_umask(0o027), "0", 0, "", "recorded", b"0", b""),
    ("no-description", None, None, "7", 1, "doVuvidu: Cannot Read Version.id file", "no description", b"7", b""),
]


@pytest.mark.native_only("journald")
@pytest.mark.parametrize("description, fixture, exit_code, status, message, kind, recorded, note",
                         [row[1:] for row in JOURNAL], ids=[row[0] for row in JOURNAL])
def test_journal_entries(case, description, fixture, exit_code, status, message, kind, recorded, note):
    title, version = b"", b""
    if description is not None:
        case.description(description)
        title, version = (line.rstrip(b"\r") for line in description.split(b"\n")[:2])
    preload, extra, shim_report = "", [], None
    made = fixture(case) if fixture else None
    if made:
        preload, extra, shim_report = made
    run, datagrams = dovuvidu.run_with_log_service(case, "journal", preload=preload,
                                      extra=["FAKE_SETUP_EXIT=" + exit_code] + extra,
                                      as_root=getattr(fixture, "as_root", False))
    if shim_report:
        assert os.path.exists(shim_report), "the shim never appended to the log"
    case.expect(run, status, message)
    if kind == "recorded":
        case.expect_record(title, version, int(recorded))
        case.expect_log()
    if fixture == folder_of_another_user and os.path.isdir(case.logdir):
        assert os.listdir(case.logdir) == [], "something was made in the other user's folder"
    start, outcome = expect_start_and_outcome(case, datagrams)
    expect_journal_entry(start, start_entry(case, title, version))
    fields = entry(case, kind, title, version, recorded,
                   outcome_message(case, kind, title, version, recorded, note))
    expect_journal_entry(outcome, fields)


SYSLOG_HEAD = re.compile(rb"<(\d+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} doVuvidu\[(\d+)\]: ")


@pytest.mark.native_only("syslog")
def test_syslog_where_there_is_no_journal(case):
    # Control bytes, bytes that are not UTF-8 and the backslash go as \xHH.
    case.description(b"Sys\\log \x01\xff\r\n\xc3\xa9\r\n")
    run, datagrams = dovuvidu.run_with_log_service(case, "syslog")
    case.expect(run, 0)
    start, line = expect_start_and_outcome(case, datagrams, "syslog")
    m = SYSLOG_HEAD.match(start)
    assert m and m.group(1) == b"14" and start[m.end():].startswith(b"Update started at "), start
    m = SYSLOG_HEAD.match(line)
    assert m and m.group(1) == b"14", f"syslog head: {line!r}"
    text = (b"Update [Sys\\x5Clog \\x01\\xFF] to \xc3\xa9 recorded in " + case.log_path_shown.encode() +
            b": the installer returned 0 at " + when(case) + b".")
    assert line[m.end():] == text, f"syslog text:\nexpected {text!r}\nactual   {line[m.end():]!r}"
    os.remove(case.path("version.id"))
    run, datagrams = dovuvidu.run_with_log_service(case, "syslog")
    case.expect(run, 1, "doVuvidu: Cannot Read Version.id file")
    _, line = expect_start_and_outcome(case, datagrams, "syslog")
    m = SYSLOG_HEAD.match(line)
    assert m and m.group(1) == b"11" and line[m.end():].startswith(b"Update NOT recorded: version.id"), line


@pytest.mark.native_only("journald and syslog")
@pytest.mark.parametrize("service", ["journal-full", "journal-stopped", "none"])
def test_a_log_service_that_cannot_take_the_event_holds_nothing_up(case, service):
    case.description(b"Unheard\r\n1\r\n")
    started = time.monotonic()
    run, datagrams = dovuvidu.run_with_log_service(case, service)
    took = time.monotonic() - started
    case.expect(run, 0)
    case.expect_record("Unheard", "1", 0)
    case.expect_log()
    assert took < 10, f"the run waited {took:.1f} s for the log service"


@pytest.mark.native_only("journald")
def test_events_wait_for_room_in_a_flooded_journal(case):
    # Another sender has filled the journal's queue when the run starts, and
    # the journal catches up a second later: both events wait for room and
    # arrive, whole, rather than being dropped.
    case.description(b"Flooded\r\n1\r\n")
    run, datagrams = dovuvidu.run_with_log_service(case, "journal-flooded")
    case.expect(run, 0)
    ids = [re.search(rb"\nMESSAGE_ID=([0-9a-f]{32})\n", d).group(1) for d, _, _ in datagrams]
    assert ids == [b"f5bff0b45f9a4ed5ab40e276c7427dec", b"4c5d7652843849b2946b5710746e7416"], \
        f"the journal got {ids}, expected the start and the outcome"


# ---- Under wine -----------------------------------------------------------------------

# Wine's event log keeps nothing, but traces each ReportEvent: its type and
# event ID, then each insertion string.
EVENT_TRACE = "-all,+eventlog,fixme+advapi"


def wine_events(run):
    """Each event the run reported: (type, id, insertion strings), and
    whether it passed a user SID."""
    err = run.err.decode("latin-1").replace("\r", "")
    events = []
    for line in err.splitlines():
        m = re.search(r"fixme:advapi:ReportEventA \([^,]*,(0x[0-9a-f]+),0x0000,(0x[0-9a-f]+),([0-9A-Fa-f]+),", line)
        if m:
            events.append((m.group(1), int(m.group(2), 16), [], int(m.group(3), 16) != 0))
        m = re.search(r":eventlog:ReportEventW L\"(.*)\"$", line)
        if m and events:
            events[-1][2].append(m.group(1).replace("\\\\", "\\"))
    return events


def expect_wine_events(case, run, outcome):
    """Exactly two events: the start (information, 1003) and the outcome,
    both with the run's process ID, that of the installer's parent. Returns
    the start's insertion strings; `outcome` is (type, ID, strings) without
    the process ID and the start's two strings, which are checked here."""
    events = wine_events(run)
    assert len(events) == 2, f"the run reported {len(events)} events, expected two: {events}"
    # Each carries the account the program ran as, which a reader trusts
    # it by.
    assert all(event[3] for event in events), f"an event without its user SID: {events}"
    events = [event[:3] for event in events]
    (start_type, start_id, start), (outcome_type, outcome_id, strings) = events
    assert (start_type, start_id, len(start)) == ("0x0004", 1003, 10), f"start event: {events[0]}"
    parent = case.report()["parent"]
    assert start[6] == strings[6:7][0] == parent if len(strings) == 10 else False, \
        f"process IDs: start {start[6]}, outcome {strings[6:7]}, the installer's parent {parent}"
    # The machine's boot time, last: in UTC, before the run, and the same
    # boot for both events (a second's rounding apart at most).
    boots = [boot_time(run, start[9]), boot_time(run, strings[9])]
    assert abs(boots[0] - boots[1]) <= 1, f"boot times {start[9]} and {strings[9]}"
    want = outcome[2] + [parent, "", "", strings[9]]
    assert (outcome_type, outcome_id, strings) == (outcome[0], outcome[1], want), \
        f"outcome event:\nexpected {(outcome[0], outcome[1], want)}\nactual   {events[1]}"
    return start


def boot_time(run, text):
    """A boot time in ISO 8601 UTC, before the run: its seconds since 1970."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z", text)
    assert m, f"not a boot time: {text!r}"
    seconds = calendar.timegm(tuple(int(g) for g in m.groups()))
    assert seconds <= time.time(), f"a boot time after now: {text}"
    return seconds


def expect_wine_start(case, run, start, title, version):
    want = [title, version, "", time_within(run, start[3]), "C:\\DORUZ\\QZ.log", "",
            case.report()["parent"], COMMAND.decode(), case.windows_path(case.dir), start[9]]
    assert start == want, f"start event:\nexpected {want}\nactual   {start}"


def time_within(run, text):
    """The event's time text lies within the run."""
    m = re.fullmatch(r"(..):(..):(..) - (..)-(..)-(....)", text)
    assert m, f"not a time text: {text!r}"
    h, mi, s, mo, d, y = m.groups()
    stamp = y + mo + d + h + mi + s
    assert run.before <= stamp <= run.after, f"event time {text} outside the run {run.before}..{run.after}"
    return text


def outcome_time(run, index=1):
    events = wine_events(run)
    return time_within(run, events[index][2][3]) if len(events) > index and len(events[index][2]) > 3 else "?"


@pytest.mark.shipped
@pytest.mark.wine_only("the Windows event log")
def test_windows_events(case):
    case.description(b"Fleet update\r\n4.1\r\n")
    trace = {"WINEDEBUG": EVENT_TRACE}
    # Information whatever the installer returned: 3010 asks for a restart.
    run = case.run(env=dict(trace, FAKE_SETUP_EXIT="3010"))
    case.expect(run, 0)
    case.expect_record("Fleet update", "4.1", 3010)
    case.expect_log()
    stamp = dovuvidu.record_stamps(case.read_log())[-1]
    record_time = f"{stamp[8:10]}:{stamp[10:12]}:{stamp[12:14]} - {stamp[4:6]}-{stamp[6:8]}-{stamp[0:4]}"
    start = expect_wine_events(case, run, ("0x0004", 1000, ["Fleet update", "4.1", "3010", record_time,
                                                            "C:\\DORUZ\\QZ.log", ""]))
    expect_wine_start(case, run, start, "Fleet update", "4.1")
    # Not recorded: everything the record would have held, as an error.
    os.rename(case.log, case.path("moved.log"))
    os.mkdir(case.log)
    run = case.run(env=dict(trace, FAKE_SETUP_EXIT="5"))
    case.expect(run, 1, "Log File Creation Failed!")
    expect_wine_events(case, run, ("0x0001", 1001, ["Fleet update", "4.1", "5", outcome_time(run),
                                                    "C:\\DORUZ\\QZ.log", ""]))
    os.rmdir(case.log)
    # No description: title and version empty, at the start as after.
    os.remove(case.path("version.id"))
    run = case.run(env=dict(trace, FAKE_SETUP_EXIT="4294967295"))
    case.expect(run, 1, "doVuvidu: Cannot Read Version.id file")
    start = expect_wine_events(case, run, ("0x0001", 1002, ["", "", "-1", outcome_time(run),
                                                            "C:\\DORUZ\\QZ.log", ""]))
    expect_wine_start(case, run, start, "", "")


OPEN_NOTE = OPEN.decode()
ADMINS = "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"


# The log folder's access list | whether the outcome says that others can
# write to the log. Wine keeps no access list of its own: it makes one of a
# file's mode bits, which gives only the first two rows; the rest are the
# lists a real Windows gives, handed to the program by the fault injector.
@pytest.mark.wine_only("Windows access lists")
@pytest.mark.parametrize("acl, said", [
    pytest.param(0o777, True, id="mode-0777"),
    pytest.param(0o755, False, id="mode-0755"),
    # What a folder made by hand at the root of C: inherits.
    pytest.param("D:AI" + ADMINS + "(A;OICIID;0x1301bf;;;AU)(A;OICIID;0x1200a9;;;BU)", True,
                 id="inherited-from-the-root"),
    pytest.param("D:P" + ADMINS + "(A;OICI;0x1200a9;;;BU)", False, id="users-read"),
    # What a run gives the folder it makes, made by another user's run: that
    # user may rewrite the log.
    pytest.param("D:P" + ADMINS + "(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FR;;;WD)", True,
                 id="another-users-run-made-it"),
    # Entries the folder's files take: the log would be others' to write.
    pytest.param("D:P" + ADMINS + "(A;OIIO;FW;;;AU)", True, id="files-inherit-write"),
    # Entries that are not the folder's own nor its files': for subfolders
    # only, and for whoever makes a file.
    pytest.param("D:P" + ADMINS + "(A;CIIO;FA;;;AU)(A;OICIIO;FA;;;CO)", False, id="subfolders-and-creator-owner"),
    pytest.param("D:NO_ACCESS_CONTROL", True, id="no-access-list"),
])
def test_windows_log_folder_open_to_others_is_said(case, acl, said):
    os.makedirs(case.logdir)
    if isinstance(acl, int):
        os.chmod(case.logdir, acl)
    else:
        case.inject(f"GetSecurityInfo:1:dacl6={acl}@DORUZ>")
    case.description(b"Open\r\n1\r\n")
    run = case.run(env={"WINEDEBUG": EVENT_TRACE})
    case.expect(run, 0)
    case.expect_record("Open", "1", 0)
    case.expect_log()
    expect_wine_events(case, run, ("0x0004", 1000, ["Open", "1", "0", outcome_time(run), "C:\\DORUZ\\QZ.log",
                                                    OPEN_NOTE if said else ""]))


# What the log's own security reads (the folder's is wine's, mode 0755) |
# whether the outcome says that others can write to the log. A log keeps
# the entries it had before its folder was locked: inherited entries reach
# only files made afterwards.
@pytest.mark.wine_only("Windows access lists")
@pytest.mark.parametrize("rule, said", [
    pytest.param("sid4=S-1-5-21-1-2-3-1001", True, id="owned-by-another-user"),
    pytest.param("sid4=S-1-5-18", False, id="owned-by-system"),
    pytest.param("dacl6=D:AI" + ADMINS.replace("OICI;", "ID;") + "(A;ID;0x1301bf;;;AU)", True,
                 id="kept-the-roots-entries"),
    pytest.param("dacl6=D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)", False, id="locked"),
    pytest.param("dacl6=D:P(A;;FA;;;SY)(A;;0x100104;;;WD)", True, id="everyone-appends"),
    pytest.param("skip,ret=5", True, id="unreadable"),
])
def test_windows_log_open_to_others_is_said(case, rule, said):
    os.makedirs(case.logdir)
    os.chmod(case.logdir, 0o755)
    case.write_log(b"")
    case.inject(f"GetSecurityInfo:*:{rule}@QZ.log>")
    case.description(b"Open\r\n1\r\n")
    run = case.run(env={"WINEDEBUG": EVENT_TRACE})
    case.expect(run, 0)
    assert any(c["injected"] for c in case.read_trace()), "the log's security was never read"
    case.expect_record("Open", "1", 0)
    case.expect_log()
    expect_wine_events(case, run, ("0x0004", 1000, ["Open", "1", "0", outcome_time(run), "C:\\DORUZ\\QZ.log",
                                                    OPEN_NOTE if said else ""]))


@pytest.mark.wine_only("POSIX has no sharing modes")
def test_windows_start_event_does_not_wait_for_a_held_description(case):
    # version.id held without sharing as the run starts: the start event goes
    # without its title and version, at once; the record, read after the
    # installer once the holder has let go, has them.
    case.description(b"Held at the start\r\n2\r\n")
    holder = dovuvidu.hold_without_sharing(case, "version.id")
    started = time.monotonic()
    process = case.start(env={"WINEDEBUG": EVENT_TRACE})
    dovuvidu.wait_for(lambda: os.path.exists(case.path("setup-report.txt")) or process.poll() is not None,
                      "the installer to start")
    took = time.monotonic() - started
    open(case.path("release"), "wb").close()
    # Waiting for the held file would have taken its full 3 s bound.
    assert took < 2.5, f"the installer started {took:.1f} s after the run: the start waited for version.id"
    run = case.finish(process)
    holder.wait(timeout=30)
    case.expect(run, 0)
    case.expect_record("Held at the start", "2", 0)
    case.expect_log()
    start = expect_wine_events(case, run, ("0x0004", 1000, ["Held at the start", "2", "0",
                                                            outcome_time(run), "C:\\DORUZ\\QZ.log", ""]))
    expect_wine_start(case, run, start, "", "")
