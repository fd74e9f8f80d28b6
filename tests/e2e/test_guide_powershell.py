"""Every PowerShell block of the administrator's guide and of the README,
run by PowerShell from the documents' text, with stand-ins for what only
Windows has: msiexec (a script that ends with a chosen code), the
WindowsInstaller.Installer COM object (powershell/DoVuvidu.InstallerStandIn)
and the event log (Get-WinEvent, powershell/DoVuvidu.EventStandIn, with
events in a real event's XML). A block that looks like PowerShell and is
run by no case here fails the suite."""
import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading

import pytest

import dovuvidu
from test_step import MODULES, ROOT, find_pwsh

GUIDE = os.path.join(ROOT, "doc", "admin-guide.md")
README = os.path.join(ROOT, "README.md")
UPGRADE_CODE = "{37FCFCF9-491F-4EF5-B6AD-02D5ACBAABD4}"
POWERSHELL = re.compile(r"\b(Get|Set|Start|New|Test|Join|Where|ForEach|Select)-[A-Z][A-Za-z]+\b|\$env:|\[pscustomobject\]")


def blocks(path):
    """Each code block of a document, indented four spaces or more after an
    empty line: (the line before it, its text without the indent)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found, block, before, indent = [], [], "", 0
    for i, line in enumerate(lines + [""]):
        if block and (line.startswith(" " * indent) or not line.strip()):
            block.append(line[indent:])
            continue
        if block:
            found.append((before, "\n".join(block).strip() + "\n"))
            block = []
        if line.startswith("    ") and i > 0 and not lines[i - 1].strip():
            indent = len(line) - len(line.lstrip(" "))
            block = [line[indent:]]
        elif line.strip():
            before = line
    return found


def powershell_blocks(path):
    return [text for _, text in blocks(path) if POWERSHELL.search(text)]


# How each block that a case here runs begins.
INSTALL = "$install = Start-Process msiexec.exe"
DETECT = "$installer = New-Object -ComObject WindowsInstaller.Installer\n$upgradeCode = '" + UPGRADE_CODE + "'\n$minimum"
STEP_DETECTION = "$folder = ${env:ProgramFiles(x86)}"
LAST_20 = "Get-WinEvent -LogName doVuvidu"
FAILED = "Get-WinEvent -LogName ForwardedEvents"
QUICK_RUN = "& \"${env:ProgramFiles(x86)}"
REPORT_OBJECTS = "& \"${env:ProgramFiles(x86)}\\doVuvidu\\doVuvidu-report.ps1\""
RUN = {GUIDE: (INSTALL, DETECT, STEP_DETECTION, LAST_20, FAILED, REPORT_OBJECTS), README: (QUICK_RUN,)}


def block_starting(path, first):
    """The one PowerShell block of the document whose first line starts so."""
    found = [text for text in powershell_blocks(path) if text.startswith(first)]
    assert len(found) == 1, f"{len(found)} PowerShell blocks of {os.path.basename(path)} start with {first!r}"
    return found[0]


class PowerShellHost:
    """One PowerShell for the whole theme (powershell/run-blocks.ps1), which
    runs each block as a script with the environment and folder given: a
    PowerShell started afresh for each block took most of the theme's time
    on a busy machine."""

    def __init__(self):
        self.pwsh = find_pwsh()
        self.process = None

    def start(self):
        # Its own standard error to a file, which no amount fills.
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [self.pwsh, "-NoProfile", "-NonInteractive", "-File", os.path.join(MODULES, "run-blocks.ps1")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True, encoding="utf-8",
            env=dict(os.environ, PSModulePath=MODULES))

    def run(self, script, env, cwd, as_json):
        if self.process is None or self.process.poll() is not None:
            self.start()
        request = {"script": script, "env": env, "cwd": cwd, "json": as_json}
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        # A generous bound, for a block that went wrong: its answer or the
        # host's end, whichever comes first.
        answer = []
        reader = threading.Thread(target=lambda: answer.append(self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(600 * dovuvidu.SLOWER)
        if not answer or not answer[0]:
            self.stop()
            self.errors.seek(0)
            pytest.fail(f"PowerShell gave no answer for {script}: {self.errors.read().decode('utf-8', 'replace')}")
        done = json.loads(answer[0])
        return done["status"], done["out"], done["err"]

    def stop(self):
        if self.process is not None:
            dovuvidu.kill_quietly(self.process)
            self.process.stdin.close()
            self.process.stdout.close()
            self.process.wait()
            self.process = None


@pytest.fixture(scope="module")
def powershell_host():
    host = PowerShellHost()
    yield host
    host.stop()


class Shell:
    """A PowerShell that runs a block as a script, with the stand-ins."""

    def __init__(self, case, host):
        self.host = host
        self.case = case
        self.msiexec_log = os.path.join(case.scratch, "msiexec.log")

    def run(self, text, env=None, cwd=None, as_json=False):
        script = os.path.join(self.case.scratch, "block.ps1")
        with open(script, "w") as f:
            f.write(text)
        environment = dict(os.environ, PSModulePath=MODULES, DOVUVIDU_MSIEXEC_LOG=self.msiexec_log, TEMP=self.case.scratch,
                           DOVUVIDU_EVENT_STATE=os.path.join(self.case.scratch, "events"))
        environment.update(env or {})
        if os.path.exists(self.msiexec_log):
            os.remove(self.msiexec_log)
        # What the block writes, as it is shown or, as_json, as JSON objects;
        # its status as PowerShell's exit status would be, all its bits.
        return self.host.run(script, environment, cwd or self.case.scratch, as_json)

    def msiexec_calls(self):
        if not os.path.exists(self.msiexec_log):
            return []
        with open(self.msiexec_log) as f:
            return f.read().splitlines()


@pytest.fixture
def shell(case, powershell_host):
    if case.wine:
        pytest.skip(dovuvidu.UNSUPPORTED + "the documents' PowerShell runs once, beside the native build")
    return Shell(case, powershell_host)


@pytest.mark.parametrize("code", [0, 3010, 1603, 1618, 1619])
def test_install_block_ends_with_msiexecs_code(shell, code):
    status, out, err = shell.run(block_starting(GUIDE, INSTALL),
                                 env={"DOVUVIDU_MSIEXEC_EXIT": str(code)})
    assert (status, out.strip()) == (code, f"msiexec exited {code}"), f"exit {status}: {out!r} {err!r}"
    calls = shell.msiexec_calls()
    assert calls[:3] == ["/i", "doVuvidu-1.0.0-win32.msi", "/qn"] and calls[3] == "/l*v", calls


# The version deployed, as typed in the script (four parts, as the file
# rule has it, or three, as the product's) | the products Windows Installer
# knows | what the detection script writes.
@pytest.mark.parametrize("minimum", ["1.0.0.0", "1.0.0"])
@pytest.mark.parametrize("products, detected", [
    ([], None),
    ([("{11111111-1111-1111-1111-111111111111}", "0.9.0")], None),
    ([("{22222222-2222-2222-2222-222222222222}", "1.0.0")], "doVuvidu 1.0.0 ({22222222-2222-2222-2222-222222222222})"),
    ([("{33333333-3333-3333-3333-333333333333}", "1.2.7")], "doVuvidu 1.2.7 ({33333333-3333-3333-3333-333333333333})"),
], ids=["none", "older", "the-version", "newer"])
def test_detection_by_upgrade_code(shell, products, detected, minimum):
    listed = "\n".join(f"{UPGRADE_CODE} {code} {version}" for code, version in products)
    block = block_starting(GUIDE, DETECT)
    assert "$minimum = '1.0.0.0'\n" in block, block
    status, out, err = shell.run(block.replace("$minimum = '1.0.0.0'", f"$minimum = '{minimum}'"),
                                 env={"DOVUVIDU_PRODUCTS": listed})
    assert status == 0 and not err, f"exit {status}: {err}"
    assert out.strip() == (detected or ""), out


# What each msiexec /x ends with | the shipped uninstall script's status: a
# failure before a restart started (1641), that before another installation
# running (1618, retried: a restart would leave that product installed),
# that before a restart needed (3010), and that before success (0 or 1707),
# in any order; each pair both ways.
@pytest.mark.parametrize("codes, status", [
    ([0], 0), ([3010], 3010), ([0, 1603], 1603), ([3010, 1605], 1605), ([1641, 0], 1641),
    ([1641, 3010], 1641), ([3010, 1641], 1641), ([1603, 1641], 1603),
    ([1707, 3010], 3010), ([3010, 1707], 3010), ([1618, 1603], 1603), ([1603, 1618], 1603),
    ([1618, 3010], 1618), ([3010, 1618], 1618), ([1707, 1618], 1618), ([0, 1618], 1618),
    ([1641, 1618], 1641), ([1707], 0), ([1707, 0], 0),
])
def test_uninstall_by_upgrade_code(shell, codes, status):
    products = [f"{{{n}{n}{n}{n}{n}{n}{n}{n}-0000-0000-0000-000000000000}}" for n in range(1, len(codes) + 1)]
    msiexec = "\n".join(f"{p}={c}" for p, c in zip(products, codes))
    listed = "\n".join(f"{UPGRADE_CODE} {p} 1.0.{n}" for n, p in enumerate(products))
    with open(os.path.join(ROOT, "step", "doVuvidu-uninstall.ps1")) as f:
        script = f.read()
    code, out, err = shell.run(script, env={"DOVUVIDU_PRODUCTS": listed, "DOVUVIDU_MSIEXEC_CODES": msiexec})
    assert code == status, f"exit {code}, expected {status}: {out!r} {err!r}"
    # Never a restart by Windows Installer behind the tool's back.
    assert shell.msiexec_calls() == [arg for p in products for arg in ("/x", p, "/qn", "/norestart")], \
        shell.msiexec_calls()
    assert out.splitlines() == [f"msiexec /x {p} exited {c}" for p, c in zip(products, codes)], out


def test_uninstall_with_nothing_installed_says_so(shell):
    with open(os.path.join(ROOT, "step", "doVuvidu-uninstall.ps1")) as f:
        script = f.read()
    code, out, err = shell.run(script, env={"DOVUVIDU_PRODUCTS": ""})
    assert (code, err) == (0, ""), f"exit {code}: {out!r} {err!r}"
    assert len(out.splitlines()) == 1 and "no doVuvidu product found" in out, out
    assert shell.msiexec_calls() == []


def test_step_detection_script_calls_the_installed_one(shell, case):
    # The script to upload calls the installed doVuvidu-detect.ps1 with the
    # update's title and version: records of real runs, detected once one
    # holds a success.
    case.description(b"Sample update\r\n7.2\r\n")
    program_files = os.path.join(case.scratch, "Program Files (x86)")
    os.makedirs(os.path.join(program_files, "doVuvidu"))
    # Natively the path's separators are the other way round.
    block = block_starting(GUIDE, STEP_DETECTION).replace("\\", "/")
    # doVuvidu not installed yet (the step's app is detected before its
    # dependency): not installed, and not a word on standard error, which
    # Configuration Manager would read as a failed detection.
    status, out, err = shell.run(block, env={"ProgramFiles(x86)": program_files, "SYSTEMDRIVE": case.drive})
    assert (status, out, err) == (0, "", ""), f"exit {status}: {out!r} {err!r}"
    shutil.copy(os.path.join(ROOT, "step", "doVuvidu-detect.ps1"), os.path.join(program_files, "doVuvidu"))
    for exit_code, detected in ((None, False), (1603, False), (0, True)):
        if exit_code is not None:
            case.expect(case.run(env={"FAKE_SETUP_EXIT": str(exit_code)}), 0)
        status, out, err = shell.run(block, env={"ProgramFiles(x86)": program_files, "SYSTEMDRIVE": case.drive})
        assert status == 0 and not err, f"exit {status}: {err}"
        assert out.startswith("[Sample update] 7.2 is recorded in ") == detected and \
            len(out.splitlines()) == (1 if detected else 0), f"after an installer that returned {exit_code}: {out!r}"


def event(machine, pid, event_id, hours_ago, forwarded=True):
    when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=hours_ago)
    message = (f"Update started at 10:11:12 - 12-13-2026: setup.exe -d KORVAL9T -f in C:\\updates\\{pid}, to be recorded"
               f" in C:\\DORUZ\\QZ.log (update [Fleet step] to 3)." if event_id == 1003 else
               "Update [Fleet step] to 3 recorded in C:\\DORUZ\\QZ.log: the installer returned 0 at 10:11:12 - 12-13-2026.")
    return {"machine": machine, "pid": pid, "id": event_id, "forwarded": forwarded,
            "time": when.strftime("%Y-%m-%dT%H:%M:%S.%f0Z"), "message": message}


@pytest.mark.parametrize("first, events", [
    (LAST_20, [("PC1", 100, 1003, 2, False), ("PC1", 100, 1000, 1.9, False)]),
    (FAILED, [("PC1", 100, 1003, 2), ("PC1", 100, 1000, 1.9)]),
], ids=["last-20", "failed-on-a-collector"])
def test_event_queries_run(shell, case, first, events):
    path = os.path.join(case.scratch, "events.json")
    with open(path, "w") as f:
        json.dump([event(*e) for e in events], f)
    status, out, err = shell.run(block_starting(GUIDE, first),
                                 env={"DOVUVIDU_EVENTS": "file", "DOVUVIDU_EVENT_FILE": path})
    assert status == 0 and not err, f"exit {status}: {err}"
    with open(os.path.join(case.scratch, "events.queries")) as f:
        query = f.read()
    assert "Provider[@Name='doVuvidu']" in query, query


def test_readme_quick_run(shell, case):
    # The program as the README's PowerShell lines run it, from where the
    # MSI puts it: they print its exit status and the log.
    case.description(b"Quick\r\n1\r\n")
    program_files = os.path.join(case.scratch, "Program Files (x86)")
    os.makedirs(os.path.join(program_files, "doVuvidu"))
    os.symlink(case.program, os.path.join(program_files, "doVuvidu", "doVuvidu.exe"))
    block = block_starting(README, QUICK_RUN)
    # Natively the path's separators are the other way round.
    status, out, err = shell.run(block.replace("\\", "/"), cwd=case.dir,
                                 env={"ProgramFiles(x86)": program_files, "SystemDrive": case.drive,
                                      "SYSTEMDRIVE": case.drive})
    assert status == 0 and not err, f"exit {status}: {err}"
    assert out.splitlines()[0] == "0" and "[Quick]" in out, out


def test_guide_report_objects_run(shell, case):
    # The guide's line that filters the report's objects: the wrapper where
    # the MSI puts it, beside a stand-in for doVuvidu-report.exe that says
    # what it was given and prints two runs' JSON lines, one a failure.
    program_files = os.path.join(case.scratch, "Program Files (x86)")
    folder = os.path.join(program_files, "doVuvidu")
    os.makedirs(folder)
    shutil.copy(os.path.join(ROOT, "report", "doVuvidu-report.ps1"), folder)
    given = os.path.join(case.scratch, "given")
    run = '{"kind": "run", "host": "%s", "machine": "%s", "pid": 7, "verdict": "%s", "state": "recorded"}'
    with open(os.path.join(folder, "doVuvidu-report.exe"), "w") as f:
        f.write(f"#!/bin/sh\necho \"$*\" >'{given}'\n"
                f"echo '{run % ('PC-1', 'PC-1', 'success')}'\necho '{run % ('PC-2', 'PC-2', 'failure')}'\n")
    os.chmod(os.path.join(folder, "doVuvidu-report.exe"), 0o755)
    block = block_starting(GUIDE, REPORT_OBJECTS)
    # Natively the path's separators are the other way round.
    status, out, err = shell.run(block.replace("\\", "/"), env={"ProgramFiles(x86)": program_files}, as_json=True)
    assert status == 0 and not err, f"exit {status}: {err}"
    assert [json.loads(line)["host"] for line in out.splitlines()] == ["PC-2"], out
    with open(given) as f:
        assert f.read().split() == ["--log", "ForwardedEvents", "--since", "-30d", "--format", "json"]


def wrapper_beside_a_stand_in(case, lines):
    """doVuvidu-report.ps1 in a folder of its own, beside a stand-in for
    doVuvidu-report.exe that writes down its arguments, one a line, and
    prints the lines given; the file its arguments go to."""
    folder = os.path.join(case.scratch, "wrapper")
    os.makedirs(folder)
    shutil.copy(os.path.join(ROOT, "report", "doVuvidu-report.ps1"), folder)
    given = os.path.join(case.scratch, "given")
    with open(os.path.join(folder, "lines"), "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines))
    with open(os.path.join(folder, "doVuvidu-report.exe"), "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >'{given}'\ncat '{folder}/lines'\n")
    os.chmod(os.path.join(folder, "doVuvidu-report.exe"), 0o755)
    return os.path.join(folder, "doVuvidu-report.ps1"), given


def test_report_wrapper_gives_the_reports_text_as_text(shell, case):
    # A run whose title looks like a time and whose folder is a Windows
    # path: every value is the report's own text, of type String, on
    # PowerShell 7 too (whose ConvertFrom-Json makes dates of such text).
    run = {"kind": "run", "host": "PC-1", "machine": "PC-1", "pid": 7, "start": "2026-12-13T10:00:00Z",
           "end": "2026-12-13T10:01:00Z", "title": "2026-12-13T09:00:00Z", "version": "1", "folder": "C:\\upd\\x",
           "state": "recorded", "status": 4294967295, "verdict": "failure", "note": None}
    update = {"kind": "update", "title": "T", "version": "1", "machines": 1, "verdicts": {"success": 0},
              "states": {"recorded": 1}, "untrusted": 0}
    script, given = wrapper_beside_a_stand_in(case, [json.dumps(run), "", json.dumps(update)])
    block = (f"& '{script}' | ForEach-Object {{ $_.PSObject.Properties | ForEach-Object {{ "
             "'{0}={1}:{2}' -f $_.Name, $(if ($null -eq $_.Value) { 'null' } else { $_.Value.GetType().Name }), "
             "$(if ($_.Value -is [psobject] -and $_.Value -isnot [string]) { $_.Value.success } else { $_.Value }) } }")
    status, out, err = shell.run(block)
    assert status == 0 and not err, f"exit {status}: {err}"
    lines = out.splitlines()
    for want in ("start=String:2026-12-13T10:00:00Z", "end=String:2026-12-13T10:01:00Z",
                 "title=String:2026-12-13T09:00:00Z", "folder=String:C:\\upd\\x", "pid=Int64:7",
                 "status=Int64:4294967295", "note=null:", "verdicts=PSCustomObject:0"):
        assert want in lines, f"no {want!r} in:\n{out}"
    with open(given) as f:
        assert f.read().split() == ["--format", "json"]


# The wrapper's parameters | the report's arguments, or None: refused
# before the report runs.
@pytest.mark.parametrize("parameters, arguments", [
    ("-TrustUser 'DOM\\a','DOM\\b' -Since -2d", ["--since", "-2d", "--trust-user", "DOM\\a", "--trust-user", "DOM\\b",
                                               "--format", "json"]),
    ("-Format csv -LogName ForwardedEvents", ["--log", "ForwardedEvents", "--format", "csv"]),
    ("-Format table", ["--format", "table"]),
    ("-Check", ["--check"]),
    ("-Inventory fleet.txt", None),
    ("-Format xml", None),
], ids=["several-trusted-users", "csv", "table", "check", "an-unknown-parameter", "an-unknown-format"])
def test_report_wrapper_parameters(shell, case, parameters, arguments):
    line = '{"kind": "missing", "host": "PC-1"}'
    script, given = wrapper_beside_a_stand_in(case, [line])
    status, out, err = shell.run(f"& '{script}' {parameters}")
    if arguments is None:
        assert status != 0 and err and not os.path.exists(given), f"exit {status}: {out!r} {err!r}"
        return
    assert status == 0 and not err, f"exit {status}: {err}"
    with open(given) as f:
        assert f.read().splitlines() == arguments
    if "-Format csv" in parameters:
        # Passed through as the report's lines, not made objects.
        assert out.splitlines() == [line], out


def test_every_powershell_block_is_run():
    """Each PowerShell block of the documents is one that a case above
    runs."""
    for path, firsts in RUN.items():
        for text in powershell_blocks(path):
            assert any(text.startswith(first) for first in firsts), \
                f"a PowerShell block of {os.path.basename(path)} that no case runs:\n{text}"
