"""Runs a command with stand-ins for the system's log services, in the
private mount namespace it is started in (unshare --user --map-root-user
--mount --propagation private, which any user may make): its own /run and
/dev, so that the machine's own services are neither needed nor touched.
Every datagram the command sends is kept, one file each.

    unshare ... python3 private_log.py OUTDIR SERVICE COMMAND...

SERVICE is what listens:
    journal          a journal at /run/systemd/journal/socket, and syslog at
                     /dev/log beside it, as on a machine with both
    syslog           syslog at /dev/log, and no journal
    journal-full     a journal whose queue is full (stopped, or slow)
    journal-flooded  a journal whose queue another sender has filled, and
                     which catches up a second after the run starts
    journal-stopped  a journal socket that nobody listens at any more
    none             no log service at all
Each datagram goes to OUTDIR/datagram-N, the socket it came to ("journal" or
"syslog") to OUTDIR/datagram-N.socket, and the process ID of its sender, as
the kernel tells it (the journal's _PID), to OUTDIR/datagram-N.pid. Exits
with the command's status (128 + the signal that ended it).
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

JOURNAL = "/run/systemd/journal/socket"


def make_private_run_and_dev():
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    # The few devices a run uses, bound from the machine's own (a user
    # namespace may not make device nodes) into a folder that then becomes
    # /dev; nothing else of the machine's /dev is seen.
    dev = "/run/private-dev"
    os.mkdir(dev, 0o755)
    for name in ("null", "zero", "urandom"):
        open(os.path.join(dev, name), "w").close()
        subprocess.run(["mount", "--bind", "/dev/" + name, os.path.join(dev, name)], check=True)
    os.symlink("/proc/self/fd", os.path.join(dev, "fd"))
    os.mkdir(os.path.join(dev, "shm"), 0o1777)  # libfaketime keeps its state there
    subprocess.run(["mount", "--rbind", dev, "/dev"], check=True)


def listen(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    receiver.bind(path)
    return receiver


def receive(receiver, outdir, kind, n, skip=None):
    """Keeps every datagram waiting at the receiver (but those equal to
    `skip`); returns the count so far."""
    while True:
        try:
            datagram, ancillary, _, _ = receiver.recvmsg(
                1 << 20, socket.CMSG_SPACE(struct.calcsize("3i")), socket.MSG_DONTWAIT)
        except BlockingIOError:
            return n
        if datagram == skip:
            continue
        n += 1
        with open(os.path.join(outdir, f"datagram-{n}"), "wb") as f:
            f.write(datagram)
        with open(os.path.join(outdir, f"datagram-{n}.socket"), "w") as f:
            f.write(kind)
        for level, ctype, data in ancillary:
            if level == socket.SOL_SOCKET and ctype == socket.SCM_CREDENTIALS:
                pid, _, _ = struct.unpack("3i", data[:struct.calcsize("3i")])
                with open(os.path.join(outdir, f"datagram-{n}.pid"), "w") as f:
                    f.write(str(pid))


def main():
    outdir, service, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    make_private_run_and_dev()
    receivers = {}
    if service in ("journal", "journal-full", "journal-flooded", "journal-stopped"):
        receivers["journal"] = listen(JOURNAL)
    if service in ("journal", "syslog"):
        receivers["syslog"] = listen("/dev/log")
    elif service not in ("none", "journal-full", "journal-flooded", "journal-stopped"):
        sys.exit(f"unknown service {service}")
    if service in ("journal-full", "journal-flooded"):
        sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            while True:
                sender.sendto(b"x" * 1024, socket.MSG_DONTWAIT, JOURNAL)
        except BlockingIOError:
            pass
    drainer = None
    if service == "journal-flooded":
        # The flood stays a second, on purpose past the run's start, then
        # the journal catches up with it.
        stop = threading.Event()

        def drain():
            stop.wait(1.0)
            n = 0
            while not stop.is_set():
                n = receive(receivers["journal"], outdir, "journal", n, skip=b"x" * 1024)
                time.sleep(0.01)
            receive(receivers["journal"], outdir, "journal", n, skip=b"x" * 1024)
        drainer = threading.Thread(target=drain)
        drainer.start()
    if service == "journal-stopped":
        receivers.pop("journal").close()  # the name stays; nobody reads
    status = subprocess.run(command).returncode
    if drainer:
        stop.set()
        drainer.join()
    elif service != "journal-full":
        n = 0
        for kind, receiver in receivers.items():
            n = receive(receiver, outdir, kind, n)
    sys.exit(128 - status if status < 0 else status)


if __name__ == "__main__":
    main()
