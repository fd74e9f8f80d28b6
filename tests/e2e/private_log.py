"""Runs a command with stand-ins for the system's log services, in the
private mount namespace it is started in (unshare -m --propagation private):
its own /run and /dev, so that the machine's own services are neither needed
nor touched. Every datagram the command sends is kept, one file each.

    unshare -m --propagation private python3 private_log.py OUTDIR SERVICE COMMAND...

SERVICE is what listens:
    journal          a journal at /run/systemd/journal/socket
    syslog           syslog at /dev/log, and no journal
    journal-full     a journal whose queue is full (stopped, or slow)
    journal-stopped  a journal socket that nobody listens at any more
    none             no log service at all
Each datagram goes to OUTDIR/datagram-N, and the process ID of its sender,
as the kernel tells it (the journal's _PID), to OUTDIR/datagram-N.pid.
Exits with the command's status (128 + the signal that ended it).
"""
import os
import socket
import struct
import subprocess
import sys

JOURNAL = "/run/systemd/journal/socket"


def make_private_run_and_dev():
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev"], check=True)
    # Fresh nodes of the few devices a run uses; nothing of the machine's
    # /dev is mounted anywhere.
    for name, minor in (("null", 3), ("zero", 5), ("urandom", 9)):
        os.mknod("/dev/" + name, 0o666 | 0o020000, os.makedev(1, minor))
        os.chmod("/dev/" + name, 0o666)
    os.symlink("/proc/self/fd", "/dev/fd")
    os.mkdir("/dev/shm", 0o1777)  # libfaketime keeps its state there


def listen(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    receiver.bind(path)
    return receiver


def main():
    outdir, service, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    make_private_run_and_dev()
    receiver = None
    if service in ("journal", "journal-full", "journal-stopped"):
        receiver = listen(JOURNAL)
    elif service == "syslog":
        receiver = listen("/dev/log")
    elif service != "none":
        sys.exit(f"unknown service {service}")
    if service == "journal-full":
        sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            while True:
                sender.sendto(b"x" * 1024, socket.MSG_DONTWAIT, JOURNAL)
        except BlockingIOError:
            pass
    if service == "journal-stopped":
        receiver.close()  # the name stays; nobody reads
        receiver = None
    status = subprocess.run(command).returncode
    if receiver is not None and service != "journal-full":
        n = 0
        while True:
            try:
                datagram, ancillary, _, _ = receiver.recvmsg(
                    1 << 20, socket.CMSG_SPACE(struct.calcsize("3i")), socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
            n += 1
            with open(os.path.join(outdir, f"datagram-{n}"), "wb") as f:
                f.write(datagram)
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid, _, _ = struct.unpack("3i", data[:struct.calcsize("3i")])
                    with open(os.path.join(outdir, f"datagram-{n}.pid"), "w") as f:
                        f.write(str(pid))
    sys.exit(128 - status if status < 0 else status)


if __name__ == "__main__":
    main()
