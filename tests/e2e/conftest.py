"""The builds the end-to-end cases run against, and each case's scratch
folder, kept with what it needs when the case fails.

    pytest tests/e2e                      every build found under build/
    pytest tests/e2e --build native       one build (a name under build/, or a folder)
    pytest tests/e2e --build native -k exact_record    one case
"""
import glob
import os
import shutil
import subprocess
import tempfile

import pytest

import dovuvidu

ROOT = os.path.dirname(os.path.dirname(dovuvidu.HERE))


def pytest_addoption(parser):
    parser.addoption("--build", action="append", default=[],
                     help="a build to run against: native, sanitize, win32, win64, or its folder "
                          "(default: every build under build/ with an e2e.json)")


def selected_builds(config):
    names = config.getoption("build")
    if not names:
        return sorted(os.path.dirname(p) for p in glob.glob(os.path.join(ROOT, "build", "*", "e2e.json")))
    dirs = []
    for name in names:
        folder = name if os.sep in name else os.path.join(ROOT, "build", name)
        if not os.path.exists(os.path.join(folder, "e2e.json")):
            raise pytest.UsageError(f"{folder} is not a configured build (no e2e.json): "
                                    f"configure and build its preset first")
        dirs.append(os.path.abspath(folder))
    return dirs


def pytest_generate_tests(metafunc):
    if "build" in metafunc.fixturenames:
        dirs = selected_builds(metafunc.config)
        metafunc.parametrize("build", dirs, ids=[os.path.basename(d) for d in dirs],
                             indirect=True, scope="session")


_wineservers = {}


@pytest.fixture(scope="session")
def build(request):
    build = dovuvidu.load_build(request.param)
    if build["mode"] == "wine":
        ensure_wine_prefix(build)
    return build


def ensure_wine_prefix(build):
    """Makes the build's wine prefix when it is missing, and keeps one wine
    server running for every case of the session. The server and wine's own
    services get nothing of ours as their output: they would keep it open
    for as long as they live."""
    env = dict(os.environ)
    env.update(build["env"])
    prefix = env["WINEPREFIX"]
    if prefix in _wineservers:
        return
    quiet = {"env": env, "stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL}
    wineserver = os.path.join(os.path.dirname(build["wine"]), "wineserver")
    os.makedirs(prefix, exist_ok=True)
    subprocess.run([wineserver, "-p60"], **quiet)
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        subprocess.run([build["wine"], "wineboot", "-i"], check=True, **quiet)
    subprocess.run([build["wine"], "cmd", "/c", "exit", "0"], **quiet)
    _wineservers[prefix] = (wineserver, env)


@pytest.fixture
def case(build, request):
    # A case that is not meant for this build is unsupported here, not
    # skipped: nothing it needs is missing.
    for marker in request.node.iter_markers("native_only"):
        if build["mode"] != "native":
            pytest.skip(f"{dovuvidu.UNSUPPORTED}native only: {marker.args[0]}")
    for marker in request.node.iter_markers("wine_only"):
        if build["mode"] == "native":
            pytest.skip(f"{dovuvidu.UNSUPPORTED}Windows only: {marker.args[0]}")
    name = request.node.name.replace("/", "_").replace("[", "-").replace("]", "")[:80]
    scratch = tempfile.mkdtemp(prefix=f"dovuvidu-{name}-", dir=os.environ.get("TMPDIR"))
    c = dovuvidu.Case(build, scratch)
    request.node.dovuvidu_case = c
    yield c
    for cleanup in getattr(c, "cleanups", []):
        cleanup()
    report = getattr(request.node, "rep_call", None)
    if report is not None and report.failed:
        # The log of a wine build lives in the prefix, which the next case
        # clears: keep a copy beside the rest.
        if c.wine and os.path.isdir(c.logdir):
            shutil.copytree(c.logdir, os.path.join(scratch, "DORUZ-at-failure"), symlinks=True)
        return
    shutil.rmtree(scratch, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)
    c = getattr(item, "dovuvidu_case", None)
    if c is not None and report.failed:
        report.sections.append(("scratch folder kept", f"{c.scratch}\n(the case folder is {c.dir}; "
                                f"the log {c.log})"))


def skip_reason(report):
    if isinstance(report.longrepr, tuple):
        return report.longrepr[2].removeprefix("Skipped: ")
    return getattr(report, "wasxfail", "").removeprefix("reason: ") or str(report.longrepr)


def is_unsupported(report):
    return report.skipped and skip_reason(report).startswith(dovuvidu.UNSUPPORTED)


def pytest_report_teststatus(report, config):
    if is_unsupported(report):
        return "unsupported", "u", "UNSUPPORTED"
    return None


def pytest_terminal_summary(terminalreporter):
    """One line per case that did not run or was expected to fail, with the
    case's name and why: UNSUPPORTED (not meant for this build), SKIPPED
    (something it needs is missing here), XFAIL."""
    for category, word in (("unsupported", "UNSUPPORTED"), ("skipped", "SKIPPED"), ("xfailed", "XFAIL")):
        reports = terminalreporter.stats.get(category, [])
        if reports:
            terminalreporter.section(word.lower(), sep="-")
        for report in reports:
            reason = skip_reason(report).removeprefix(dovuvidu.UNSUPPORTED)
            terminalreporter.write_line(f"{word} {report.nodeid}: {reason}")


# How many cases ran and how many did not: a run in which no case could run
# ends with 77, which CTest reports as a skip.
_outcomes = {"ran": 0, "skipped": 0}


def pytest_runtest_logreport(report):
    if report.when == "call" and not report.skipped:
        _outcomes["ran"] += 1
    elif report.skipped and report.when in ("setup", "call"):
        _outcomes["skipped"] += 1


def pytest_sessionfinish(session, exitstatus):
    # Under CTest the wine server is the suite's, stopped once every theme
    # has run; a run of pytest of its own stops the one it started.
    if not os.environ.get("DOVUVIDU_WINESERVER_SHARED"):
        for wineserver, env in _wineservers.values():
            subprocess.run([wineserver, "-k"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if exitstatus == 0 and _outcomes["skipped"] and not _outcomes["ran"]:
        session.exitstatus = 77
