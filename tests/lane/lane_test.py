"""The test command's lane for 32-bit programs leaves the machine as it
found it: a run interrupted once it registered its emulator's entry leaves
no entry of the project's, and every other entry as it was; an entry that
works already is used and left alone. Runs scripts/i386.sh and
scripts/cleanup.sh as scripts/test.sh does, against the kernel's own
binfmt_misc, as root.

    lane_test.py     exit 0 passed, 1 failed, 77 skipped (with the reason)
"""
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINFMT = "/proc/sys/fs/binfmt_misc"
EMULATOR = "/usr/bin/qemu-i386-static"
# A driver as scripts/test.sh is: the two libraries, the lane prepared,
# then a long wait in which it is interrupted.
DRIVER = """
set -euo pipefail
cd "$1"
source scripts/cleanup.sh
source scripts/i386.sh
cleanups+=(i386_undo)
i386_prepare
echo "$I386_MODE $I386_MADE_ENTRY $I386_WHY"
sleep 60
"""
OTHER = ("other-i386", ":other-i386:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02"
         "\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff"
         "\\xff\\xff:" + EMULATOR + ":F")


def entries():
    """Every entry of binfmt_misc and what it says, when it is mounted."""
    if not os.path.exists(os.path.join(BINFMT, "register")):
        return None
    found = {}
    for name in sorted(os.listdir(BINFMT)):
        if name not in ("register", "status"):
            with open(os.path.join(BINFMT, name)) as f:
                found[name] = f.read()
    return found


def interrupted_run(how):
    """Runs the driver until it prints its lane, then interrupts it as a
    terminal's Ctrl-C or a job runner's stop does, its whole process group;
    returns what it printed, the entries meanwhile and its exit status."""
    driver = subprocess.Popen(["bash", "-c", DRIVER, "driver", ROOT], stdout=subprocess.PIPE, text=True,
                              start_new_session=True)
    line = driver.stdout.readline().strip()
    during = entries()
    # Once it waits in its sleep, as a run waits in its tests.
    for _ in range(100):
        if subprocess.run(["pgrep", "-g", str(driver.pid), "-x", "sleep"], capture_output=True).returncode == 0:
            break
        time.sleep(0.05)
    os.killpg(driver.pid, how)
    status = driver.wait(timeout=30)
    return line, during, status


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def main():
    if os.geteuid() != 0:
        print("SKIPPED the lane's own test: it registers entries of binfmt_misc, which needs root")
        sys.exit(77)
    probe = subprocess.run(["bash", "-c", 'source scripts/i386.sh; i386_probe'], cwd=ROOT,
                           capture_output=True, text=True).stdout.strip()
    if probe:
        print(f"SKIPPED the lane's own test: this machine runs 32-bit programs already ({probe}), "
              "and the lane registers nothing")
        sys.exit(77)
    if not os.access(EMULATOR, os.X_OK):
        fail(f"no {EMULATOR} to register")
    # Mounted for the test's whole length, so that every entry is seen: the
    # kernel keeps entries that are not, where the lane would unmount it.
    mounted = os.path.exists(os.path.join(BINFMT, "register"))
    if not mounted:
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT], check=True)
    try:
        check_lane()
    finally:
        if not mounted:
            subprocess.run(["umount", BINFMT], check=True)


def check_lane():
    before = entries()

    # Interrupted, as by Ctrl-C and by SIGTERM, once it has made its entry.
    for how in (signal.SIGINT, signal.SIGTERM):
        line, during, status = interrupted_run(how)
        if not line.startswith("emulated 1 dovuvidu-i386"):
            fail(f"the lane did not register its own entry: {line!r}")
        if "dovuvidu-i386" not in (during or {}):
            fail(f"no dovuvidu-i386 entry while the lane ran: {during}")
        if entries() != before:
            fail(f"after {how.name} (exit {status}), binfmt_misc holds {entries()}, before it held {before}")
        print(f"interrupted by {how.name} (exit {status}): its entry gone, every other as it was")

    # An entry that works already, of another name: used, and left as it was.
    try:
        with open(os.path.join(BINFMT, "register"), "w") as f:
            f.write(OTHER[1])
        other = entries()
        line, _, status = interrupted_run(signal.SIGTERM)
        if not line.startswith("emulated 0 "):
            fail(f"a working entry was there, and the lane did not use it: {line!r}")
        if entries() != other:
            fail(f"the lane changed the entries it found: {entries()}, they were {other}")
        print("an entry that works already: used, and left as it was")
    finally:
        with open(os.path.join(BINFMT, OTHER[0]), "w") as f:
            f.write("-1")
    if entries() != before:
        fail(f"the test itself left binfmt_misc holding {entries()}, before {before}")
    print("the lane leaves binfmt_misc as it found it")


if __name__ == "__main__":
    main()
