"""The record and the description: what a run appends, from which lines of
version.id, at what time, and what it does when version.id cannot be read."""
import os
import time

import pytest

from dovuvidu import OLD_RECORD, local_stamp, record_stamps


@pytest.mark.shipped
def test_exact_record(case):
    case.description(b"Sample update\r\n7.2\r\n")
    run = case.run()
    case.expect(run, 0)
    case.expect_record("Sample update", "7.2", 0)
    case.expect_log()
    case.expect_installer_ran()


def test_appended_after_earlier_records_arguments_ignored(case):
    case.description(b"Second\n8.0\n")
    earlier = b"hand-written line\r\n[First]\r\nUpdate to 7.0 at 10:00:00 - 01-02-2026 returns= 0 \r\n\r\n"
    case.write_log(earlier)
    case.expected = earlier
    case.expect(case.run(), 0)
    case.expect_record("Second", "8.0", 0)
    case.clock = 1798761599  # 23:59:59 on the last day of the year
    case.expect(case.run("extra", "arguments", "are ignored"), 0)
    case.expect_record("Second", "8.0", 0)
    case.expect_log()
    case.expect_installer_ran()


@pytest.mark.native_only("under wine the clock runs and the record's time is compared masked")
def test_local_time_zone(case):
    case.description(b"Zoned\n1\n")
    case.expect(case.run(env={"TZ": "IST-05:30"}), 0)
    case.expect_log(b"[Zoned]\r\nUpdate to 1 at 05:30:05 - 03-04-2026 returns= 0 \r\n\r\n")


def test_time_taken_when_the_installer_ends(case):
    # A running clock and an installer that takes two seconds: the record's
    # time is at least two seconds after the run's start.
    case.description(b"Slow\n1\n")
    started = time.time()
    run = case.run(clock=None, env={"FAKE_SETUP_SLEEP": "2000"})
    case.expect(run, 0)
    stamp = record_stamps(case.read_log())[-1]
    assert stamp >= local_stamp(started + 2), \
        f"record time {stamp}, but the installer ended no earlier than {local_stamp(started + 2)}"


T127, V127 = b"T" * 127, b"V" * 127


# bytes of version.id, expected title, expected version
@pytest.mark.parametrize("data, title, version", [
    (b"", b"", b""),
    (b"only a title\r\n", b"only a title", b""),
    (b"\r\n9.9\r\n", b"", b"9.9"),
    (b"a\rb\r\nc\r\n", b"a\rb", b"c"),
    (b"ab\0cd\r\nef\0gh\r\n", b"ab", b"ef"),
    (b"a\x1a\r\nb\r\n", b"a", b""),
    (b"  Sample update  \r\n\t7.2 \r\nthird line\r\n", b"  Sample update  ", b"\t7.2 "),
    (b"[x]\n]y[", b"[x]", b"]y["),
    (T127 + b"\r\n" + V127 + b"\r\n", T127, V127),
    (T127 + b"xxxxxxxx\r\n" + V127 + b"yyyy\r\nzzz\r\n", T127, V127),
], ids=["empty", "one-line", "empty-title", "lone-cr", "nul", "ctrl-z", "spaces-kept",
        "brackets-no-line-end", "127", "longer-than-127"])
def test_description(case, data, title, version):
    case.description(data)
    case.expect(case.run(), 0)
    case.expect_record(title, version, 0)
    case.expect_log()


@pytest.mark.parametrize("kind", ["missing", "folder"])
def test_unreadable_description(case, kind):
    if kind == "folder":
        os.mkdir(case.path("version.id"))
    run = case.run()
    case.expect(run, 1, "doVuvidu: Cannot Read Version.id file")
    assert not os.path.lexists(case.logdir), "the log folder was made"
    case.expect_installer_ran()


@pytest.mark.parametrize("before", [OLD_RECORD, b""], ids=["after-records", "alone"])
def test_log_ending_in_ctrl_z(case, before):
    # The Ctrl-Z is dropped; what came before it stays.
    case.description(b"After Ctrl-Z\n3\n")
    case.write_log(before + b"\x1a")
    case.expected = before
    case.expect(case.run(), 0)
    case.expect_record("After Ctrl-Z", "3", 0)
    case.expect_log()
