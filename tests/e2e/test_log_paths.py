"""The log's paths: where the log goes, what a new one looks like, and the
hostile objects that may stand at its folder's name or its own."""
import os
import re
import shutil
import stat
import subprocess

import pytest

import dovuvidu

WHAT = ["file", "folder", "named-pipe", "link-to-a-folder", "link-to-a-file", "hard-link"]
# What wine can be shown: it follows a POSIX link as if it were none, makes
# no Windows links itself, and waits on a named pipe.
UNDER_WINE = {("folder", "file"), ("log", "folder")}


def plant(case, target, what):
    """Puts `what` at `target`, with whatever it leads to outside the log's
    place."""
    outside_folder = os.path.join(case.scratch, "outside")
    outside_file = os.path.join(case.scratch, "outside.txt")
    os.makedirs(outside_folder)
    with open(outside_file, "wb") as f:
        f.write(b"precious\n")
    if what == "file":
        with open(target, "wb") as f:
            f.write(b"precious\n")
    elif what == "folder":
        os.mkdir(target)
    elif what == "named-pipe":
        os.mkfifo(target)
    elif what == "link-to-a-folder":
        os.symlink(outside_folder, target)
    elif what == "link-to-a-file":
        os.symlink(outside_file, target)
    elif what == "hard-link":
        os.link(outside_file, target)


def snapshot(*paths):
    """What stands at each path: its kind, link target, bytes or entries."""
    seen = {}
    for path in paths:
        if not os.path.lexists(path):
            seen[path] = None
            continue
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            seen[path] = ("link", os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            seen[path] = ("folder", sorted(os.listdir(path)))
        elif stat.S_ISFIFO(st.st_mode):
            seen[path] = ("named pipe",)
        else:
            with open(path, "rb") as f:
                seen[path] = ("file", st.st_nlink, f.read())
    return seen


# Every object at either name, but for the folder and the file that belong
# there.
NATIVE_ONLY = pytest.mark.native_only("wine follows a POSIX link as if it were none, makes no "
                                      "Windows links, and blocks on named pipes")
HOSTILE = [pytest.param(where, what, id=f"{where}-{what}",
                        marks=() if (where, what) in UNDER_WINE else NATIVE_ONLY)
           for where in ("folder", "log") for what in WHAT
           if (where, what) not in (("folder", "folder"), ("log", "file"))]


@pytest.mark.parametrize("where, what", HOSTILE)
def test_hostile_object_refused(case, where, what):
    case.description(b"Hostile\n6\n")
    os.makedirs(os.path.dirname(case.logdir), exist_ok=True)
    if where == "log":
        os.makedirs(case.logdir)
    target = case.logdir if where == "folder" else case.log
    plant(case, target, what)
    watched = [target, os.path.join(case.scratch, "outside"), os.path.join(case.scratch, "outside.txt"),
               case.logdir]
    before = snapshot(*watched)
    run = case.run()
    case.expect(run, 1, "Log File Creation Failed!")
    after = snapshot(*watched)
    assert after == before, f"the planted {what} or what it leads to changed:\nbefore {before}\nafter  {after}"


@pytest.mark.native_only("wine makes no links")
def test_folder_swapped_for_a_link_while_runs_go_on(case):
    # The folder's name keeps being traded for a link to an outside folder:
    # each run records in the real log or refuses, both happen, and nothing
    # ever lands outside.
    case.description(b"Raced\r\n7\r\n")
    outside = os.path.join(case.scratch, "outside")
    os.makedirs(case.logdir)
    os.makedirs(outside)
    os.symlink(outside, case.logdir + ".swap")
    swapper = subprocess.Popen([os.path.join(case.helpers, "swap_names"), case.logdir, case.logdir + ".swap"])
    case.cleanups.append(lambda: dovuvidu.kill_quietly(swapper))
    outcomes = {"recorded": 0, "refused": 0}
    for i in range(300):
        run = case.run(clock=None)
        if (run.status, run.out) == (0, b""):
            outcomes["recorded"] += 1
        elif (run.status, run.out) == (1, b"Log File Creation Failed!\n"):
            outcomes["refused"] += 1
        else:
            pytest.fail(f"run {i}: {run!r}")
    dovuvidu.kill_quietly(swapper)
    assert os.listdir(outside) == [], f"written through the link: {os.listdir(outside)}"
    real = case.logdir + ".swap" if os.path.islink(case.logdir) else case.logdir
    with open(os.path.join(real, "QZ.log"), "rb") as f:
        log = f.read()
    whole = dovuvidu.record_pattern(b"Raced", b"7", b"0").findall(log)
    assert len(whole) == outcomes["recorded"] and len(log) == 61 * outcomes["recorded"], \
        f"the real log holds {len(whole)} whole records in {len(log)} bytes for {outcomes}"
    assert outcomes["recorded"] and outcomes["refused"], f"only one outcome happened: {outcomes}"


@pytest.mark.native_only("POSIX permission bits")
@pytest.mark.parametrize("mask", [0o000, 0o002, 0o022, 0o027])
def test_new_folder_and_log_let_only_their_maker_write(case, mask):
    # 0755 and 0644, less what the umask takes away: a loose umask never
    # makes a log folder that others may write in.
    case.description(b"Modes\n1\n")
    old = os.umask(mask)
    try:
        run = case.run()
    finally:
        os.umask(old)
    case.expect(run, 0)
    modes = (stat.S_IMODE(os.stat(case.logdir).st_mode), stat.S_IMODE(os.stat(case.log).st_mode))
    want = (0o755 & ~mask, 0o644 & ~mask)
    assert modes == want, f"umask {mask:03o}: folder and log {modes[0]:03o} {modes[1]:03o}, " \
                          f"expected {want[0]:03o} {want[1]:03o}"


ROOT_SCRIPT = r"""
set -eu
root=$1 work=$2 program=$3
mount -t tmpfs tmpfs "$root"
cd "$root"
mkdir usr etc proc dev work
mount --bind -o ro /usr usr
mount --bind -o ro /etc etc
mount -t proc proc proc
for dir in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$dir" ]; then
    ln -s "$(readlink "/$dir")" "$dir"
  elif [ -d "/$dir" ]; then
    mkdir "$dir"
    mount --bind -o ro "/$dir" "$dir"
  fi
done
touch dev/null
mount --bind /dev/null dev/null
cp "$program" "$work/setup.exe" "$work/version.id" work/
set +e
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 sh -c \
  'cd /work && strace -o /work/trace -y -e trace=mkdir,write,fsync ./doVuvidu'
echo "exit=$?"
cat work/trace
echo "log:"
cat DORUZ/QZ.log
"""


@pytest.mark.native_only("the POSIX root")
def test_without_systemdrive_the_log_is_at_the_root(case):
    # In a private namespace the run sees a scratch root of its own, a tmpfs
    # with the machine's /usr and /etc read-only, so nothing is made in the
    # machine's own root; nothing inside the namespace is ever deleted. The
    # folder is made at the root, and the root synced after the write.
    dovuvidu.require_tool("strace", "strace")
    case.description(b"Faults\r\n9\r\n")
    root = os.path.join(case.scratch, "root")
    os.mkdir(root)
    program = os.path.join(case.scratch, "doVuvidu")
    shutil.copy(case.program, program)
    done = subprocess.run(dovuvidu.private_namespace("--pid", "--fork") +
                          ["bash", "-c", ROOT_SCRIPT, "bash", root, case.dir, program],
                          capture_output=True)
    out = done.stdout.decode("latin-1")
    lines = out.splitlines()

    def line_of(pattern):
        return next((i for i, line in enumerate(lines) if re.search(pattern, line)), None)
    made = line_of(r'^mkdir\("/DORUZ", 0755\) += 0')
    wrote = line_of(r"^write\([0-9]+</DORUZ/QZ\.log>")
    synced = line_of(r"^fsync\([0-9]+</>\) += 0")
    assert "exit=0" in lines and made is not None and wrote is not None and synced is not None \
        and synced > wrote and dovuvidu.record_pattern(b"Faults", b"9", b"0").search(done.stdout), \
        f"folder made at line {made}, written at {wrote}, root synced at {synced}:\n{out}\n{done.stderr.decode()}"


@pytest.mark.native_only("wine sets SystemDrive itself")
def test_long_mixed_case_system_drive(case):
    case.description(b"Deep\n4\n")
    deep = os.path.join(case.scratch, "d" * 200, "e" * 200)
    os.makedirs(deep)
    run = case.run(env={"SYSTEMDRIVE": None, "SystemDrive": deep})
    case.expect(run, 0)
    case.use_drive(deep)
    case.expect_record("Deep", "4", 0)
    case.expect_log()


# Run as an ordinary user (nobody), with the system drive a folder of that
# user's: the log folder the run makes is its own, and used without a word;
# one that a third user owns (daemon's, open to all) is refused, and nothing
# is made in it.
@pytest.mark.native_only("POSIX users")
@pytest.mark.parametrize("folder_owner, status, message", [
    (None, 0, ""),
    (1, 1, "Log File Creation Failed!"),
], ids=["own-folder", "another-users-folder"])
def test_run_as_an_ordinary_user(case, folder_owner, status, message):
    if os.geteuid() != 0:
        pytest.skip("running as another user needs root")
    dovuvidu.require_tool("setpriv", "util-linux")
    user = 65534
    case.description(b"As a user\r\n3\r\n")
    # The user reaches the case's folders, runs in the update's folder, and
    # owns the system drive.
    for folder in (case.scratch, os.path.dirname(case.scratch)):
        os.chmod(folder, os.stat(folder).st_mode | 0o001)
    os.chmod(case.dir, 0o777)
    os.chown(case.drive, user, user)
    if folder_owner is not None:
        os.makedirs(case.logdir)
        os.chown(case.logdir, folder_owner, folder_owner)
        os.chmod(case.logdir, 0o777)
    # The clock as it is: the pinned one's shared memory is root's.
    run = case.run(launcher=["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"],
                   env={"FAKE_SETUP_EXIT": "0"}, clock=None)
    case.expect(run, status, message)
    if folder_owner is None:
        log = case.read_log()
        assert dovuvidu.record_pattern(b"As a user", b"3", b"0").fullmatch(log), f"the log: {log!r}"
        for path, mode in ((case.logdir, 0o755), (case.log, 0o644)):
            info = os.stat(path)
            assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (user, mode), \
                f"{path}: owner {info.st_uid}, mode {stat.S_IMODE(info.st_mode):o}"
    else:
        assert os.listdir(case.logdir) == [], f"something was made in the other user's folder: {os.listdir(case.logdir)}"
