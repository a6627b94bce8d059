#!/usr/bin/env python3
"""The programs that hold keys or PINs are not dumpable while they run: no
core file, no ptrace or /proc memory access by other processes of the user.

The kernel shows it in the owner of /proc/<pid>: the process's user for a
dumpable process, root for one that is not. So each program runs as the user
nobody, waiting on its input (kyv_pinpad for a client on a pseudo-terminal,
kyv_mgr for the master key on standard input, kyv_recrypt for the answer to
its question), and the owner of its /proc entries is looked at. A plain program
run the same way is the control.

Usage: dumpable_test.py <case> --pad <kyv_pinpad> --mgr <kyv_mgr> --recrypt <kyv_recrypt>
Needs root (to run the programs as nobody); exit status 0 passes, 77 skips."""

import argparse
import os
import pwd
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import pexpect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from kyv_pty import PAD_READY, SOCKET_PATH, TIMEOUT, Failure, check, check_eq  # noqa: E402

SKIP = 77
NOBODY = pwd.getpwnam("nobody")


def as_nobody():
    os.setgroups([])
    os.setresgid(NOBODY.pw_gid, NOBODY.pw_gid, NOBODY.pw_gid)
    os.setresuid(NOBODY.pw_uid, NOBODY.pw_uid, NOBODY.pw_uid)


def wait_until(condition, what):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.02)


def process_state(pid):
    """The user the process runs as, and the owner of its /proc entries."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        uid = next(int(line.split()[1]) for line in f if line.startswith("Uid:"))
    return uid, os.stat(f"/proc/{pid}/status").st_uid


def check_not_dumpable(pid, name):
    uid, owner = process_state(pid)
    check_eq(uid, NOBODY.pw_uid, f"{name} runs as nobody")
    check_eq(owner, 0, f"owner of /proc/{pid} of {name} (root: not dumpable)")


class Scratch:
    """A directory that nobody may use, with a cleanly shut down data directory."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kyv-dumpable-")
        self.data = os.path.join(self.root, "data")
        os.makedirs(os.path.join(self.data, "global"))
        control = bytearray(8192)
        control[16:20] = struct.pack("<i", 1)  # shut down
        with open(os.path.join(self.data, "global", "pg_control"), "wb") as f:
            f.write(control)
        self.file_key = os.path.join(self.root, "file.key")
        with open(self.file_key, "wb") as f:
            f.write(bytes(range(32)))
        for directory, _, files in os.walk(self.root):
            os.chown(directory, NOBODY.pw_uid, NOBODY.pw_gid)
            for name in files:
                os.chown(os.path.join(directory, name), NOBODY.pw_uid, NOBODY.pw_gid)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait()


def case_control(args):
    # A dumpable program: its /proc entries belong to its user.
    process = subprocess.Popen(["cat"], stdin=subprocess.PIPE, preexec_fn=as_nobody)
    try:
        wait_until(lambda: process_state(process.pid)[0] == NOBODY.pw_uid, "cat to run as nobody")
        check_eq(process_state(process.pid)[1], NOBODY.pw_uid, "owner of /proc of a dumpable process")
    finally:
        stop(process)


def case_pad(args):
    if os.path.lexists(SOCKET_PATH):
        raise Failure(f"{SOCKET_PATH} exists before the test: is a PIN pad running on this machine?")
    pad = pexpect.spawn(args.pad, encoding="utf-8", timeout=TIMEOUT, preexec_fn=as_nobody)
    try:
        pad.expect_exact(PAD_READY)
        check_not_dumpable(pad.pid, "kyv_pinpad")
    finally:
        pad.close(force=True)
        if os.path.lexists(SOCKET_PATH):
            os.unlink(SOCKET_PATH)


def case_mgr(args):
    s = Scratch()
    try:
        # The master key comes on standard input, a pipe that the test holds
        # open without writing: kyv_mgr waits in its read.
        process = subprocess.Popen([args.mgr, "-d", s.data, "init", "-m", "fs", "-k", s.file_key],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=as_nobody)
        try:
            wait_until(lambda: process.poll() is not None or reading_standard_input(process.pid),
                       "kyv_mgr to wait for the master key")
            if process.poll() is not None:
                raise Failure(f"kyv_mgr ended: {process.communicate()!r}")
            check_not_dumpable(process.pid, "kyv_mgr")
        finally:
            stop(process)
    finally:
        s.close()


def reading_standard_input(pid):
    """Whether the process sleeps in a read of its standard input."""
    try:
        with open(f"/proc/{pid}/syscall", encoding="ascii") as f:
            fields = f.read().split()
    except (FileNotFoundError, PermissionError):
        return False
    # read is system call 0 on x86_64, 63 on arm64; its first argument is the descriptor.
    return len(fields) > 1 and fields[0] in ("0", "63") and int(fields[1], 16) == 0


def case_recrypt(args):
    s = Scratch()
    try:
        process = subprocess.Popen([args.recrypt, "--data-dir", s.data, "recrypt"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=as_nobody)
        try:
            line = process.stdout.readline()
            while line and b"Y" not in line:
                line = process.stdout.readline()
            if line == b"":
                raise Failure(f"kyv_recrypt ended without asking: {process.communicate()!r}")
            check_not_dumpable(process.pid, "kyv_recrypt")
        finally:
            stop(process)
    finally:
        s.close()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--pad", required=True)
    parser.add_argument("--mgr", required=True)
    parser.add_argument("--recrypt", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root to run the programs as nobody")
        return SKIP
    try:
        CASES[args.case](args)
    except (Failure, pexpect.ExceptionPexpect) as failure:
        print(f"FAIL: {failure}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
