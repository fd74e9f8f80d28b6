"""Interrupts: Ctrl-C (and on POSIX the quit key) during the installer is the
installer's; once the installer has ended, and for a hangup or a terminate
signal, the program ends as usual; what whoever started us ignored stays
ignored for the installer."""
import os
import signal

import pytest

import dovuvidu
from dovuvidu import OLD_RECORD


def start_as_foreground_job(case, **options):
    """Runs the program as a terminal runs a foreground job: in a process
    group of its own, with Ctrl-C's and the quit key's default actions."""
    group = case.launcher("signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
                          "signal.signal(signal.SIGQUIT, signal.SIG_DFL)\n"
                          "os.setpgrp()")
    process = case.start(launcher=group, **options)
    case.cleanups.append(lambda: dovuvidu.kill_quietly(process))
    return process


def wait_until_interruptible(case, process):
    dovuvidu.wait_for(lambda: os.path.exists(case.path("interruptible")) or process.poll() is not None,
                      "the installer to get ready for Ctrl-C")
    assert process.poll() is None, "the run ended before the installer got ready"


# the stand-in's mode and exit code | the key | status recorded natively |
# under wine (a set where wine's default handler may give either)
KEYS = [
    pytest.param({"FAKE_SETUP_MODE": "catch-interrupt", "FAKE_SETUP_EXIT": "102"}, "INT", 102, {102},
                 id="caught"),
    # One that Ctrl-C ends: 128 + SIGINT natively. Under wine the default
    # handler ends the installer with 0 (Windows itself gives 0xC000013A).
    pytest.param({"FAKE_SETUP_MODE": "await-interrupt"}, "INT", 130, {0, -1073741510},
                 id="ends-the-installer"),
    pytest.param({"FAKE_SETUP_MODE": "catch-interrupt", "FAKE_SETUP_EXIT": "103"}, "QUIT", 103, None,
                 id="quit-key", marks=pytest.mark.native_only("Windows has no quit key")),
]


@pytest.mark.parametrize("env, key, native_status, windows_statuses", KEYS)
def test_interrupt_belongs_to_the_installer(case, env, key, native_status, windows_statuses):
    case.description(b"Cancelled\r\n3.1\r\n")
    process = start_as_foreground_job(case, env=env)
    wait_until_interruptible(case, process)
    os.killpg(process.pid, getattr(signal, "SIG" + key))
    run = case.finish(process)
    case.expect(run, 0)
    if case.wine:
        case.check_record_time(run)
        records = dovuvidu.record_pattern(b"Cancelled", b"3.1", rb"(?P<status>-?[0-9]+)").finditer(case.read_log())
        status = int(list(records)[-1].group("status"))
        assert status in windows_statuses, f"the installer that Ctrl-C ended gave {status}"
    else:
        status = native_status
    case.expect_record("Cancelled", "3.1", status)
    case.expect_log()


@pytest.mark.native_only("POSIX signals")
def test_interrupt_after_the_installer_ends_the_program(case):
    # Here while it waits for the log's lock: the log stays untouched.
    case.description(b"Stopped\n9\n")
    case.write_log(OLD_RECORD)
    dovuvidu.hold_lock(case)
    process = start_as_foreground_job(case)
    dovuvidu.await_run_in_log(case, process)
    os.killpg(process.pid, signal.SIGINT)
    run = case.finish(process)
    dovuvidu.release_lock(case)
    assert run.status == -signal.SIGINT, f"expected death by SIGINT; got {run!r}"
    case.expect_log(OLD_RECORD)


@pytest.mark.native_only("POSIX signals; on Windows closing the console, log-off and shutdown")
@pytest.mark.parametrize("name", ["HUP", "TERM"])
def test_hangup_and_terminate_end_the_program(case, name):
    # As documented: only the keys are the installer's. A hangup (the
    # terminal closed) or a terminate signal to the group ends us too.
    case.description(b"Ended\n1\n")
    process = start_as_foreground_job(case, env={"FAKE_SETUP_MODE": "await-interrupt"})
    wait_until_interruptible(case, process)
    os.killpg(process.pid, getattr(signal, "SIG" + name))
    run = case.finish(process)
    sig = getattr(signal, "SIG" + name)
    assert run.status == -sig, f"expected death by SIG{name}; got {run!r}"
    assert not os.path.exists(case.log), "a record was written"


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
