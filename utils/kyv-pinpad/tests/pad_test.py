#!/usr/bin/env python3
"""kyv_pinpad driven through a pseudo-terminal, with clients written here from
the wire format (independently of the C++ codec), and end to end with the C++
client starting or finding the pad.

Usage: pad_test.py <case> --pad <kyv_pinpad> --probe <kyv_pinpad_probe>

Each case waits for what it expects (no fixed sleeps), always kills the pad
and removes the socket file it created. Exit status 0 passes, 77 skips."""

import argparse
import os
import pwd
import re
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time

import pexpect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kyv_pty import PAD_EXIT, PAD_READY, PAD_START, SOCKET_PATH, TIMEOUT, Failure, check, check_eq  # noqa: E402

SKIP = 77

LOCKED = "Token is locked"
FINAL_TRY = "Last PIN attempt, supplying an incorrect user PIN will cause token to become locked"
COUNT_LOW = "Previous PIN attempt was wrong"


def wait_until(condition, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.02)


# The wire format: 6-byte header (signature 0x1234, version 1, body size) and
# a body of little-endian fixed-width fields.

def frame(body):
    return struct.pack("<HHH", 0x1234, 1, len(body)) + body


def string(text):
    data = text.encode()
    return struct.pack("<Q", len(data)) + data


def single_request(label, flags=0):
    return frame(struct.pack("<I", 2) + string(label) + struct.pack("<I", flags))


def multiple_request(entries):
    body = struct.pack("<IQ", 0, len(entries))
    for key, label, flags in entries:
        body += string(key) + string(label) + struct.pack("<I", flags)
    return frame(body)


def info_request(text):
    return frame(struct.pack("<I", 4) + string(text))


def info_response():
    return frame(struct.pack("<I", 5))


def single_response(pin):
    return frame(struct.pack("<I", 3) + string(pin))


class Client:
    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT)
        self.sock.connect(SOCKET_PATH)

    def send(self, data):
        self.sock.sendall(data)

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def read_message(self):
        """The next message as a tuple, or None at the end of the stream."""
        try:
            header = self._exactly(6)
        except ConnectionResetError:
            return None
        if not header:
            return None
        signature, version, size = struct.unpack("<HHH", header)
        check_eq((signature, version), (0x1234, 1), "response header")
        body = self._exactly(size)
        check_eq(len(body), size, "response body length")
        (index,) = struct.unpack_from("<I", body)
        rest = body[4:]

        def text():
            nonlocal rest
            (length,) = struct.unpack_from("<Q", rest)
            value = rest[8:8 + length].decode()
            rest = rest[8 + length:]
            return value

        if index == 1:
            key = text()
            return ("PinMultipleResponse", key, text())
        if index == 3:
            return ("PinSingleResponse", text())
        if index == 5:
            return ("InfoResponse",)
        raise Failure(f"unexpected response variant {index}")

    def close(self):
        self.sock.close()


def stty_echo_on(stty_output):
    return re.search(r"(?<![-\w])echo(?!\w)", stty_output) is not None


def tty_lflag(child):
    # On the master side, tcgetattr reads the settings of the terminal
    # (the slave) that the pad uses.
    return termios.tcgetattr(child.child_fd)[3]


# Pads started by the running case, shown when it fails.
STARTED_PADS = []


class Pad:
    """kyv_pinpad on a fresh pseudo-terminal under a shell that reports its
    exit status and then the terminal settings (stty -a). Standard error goes
    to a file."""

    SCRIPT = 'trap : INT; "$0" 2>"$1"; echo "PAD-STATUS=$?"; stty -a'
    # The same with the pad's standard input a pipe that holds a line.
    PIPED_SCRIPT = 'trap : INT; echo 9999 | "$0" 2>"$1"; echo "PAD-STATUS=$?"; stty -a'

    def __init__(self, pad, piped_input=False):
        fd, self.err_path = tempfile.mkstemp(prefix="kyv-pinpad-stderr-")
        os.close(fd)
        script = self.PIPED_SCRIPT if piped_input else self.SCRIPT
        self.child = pexpect.spawn("/bin/bash", ["-c", script, pad, self.err_path],
                                   encoding="utf-8", timeout=TIMEOUT, dimensions=(24, 200))
        STARTED_PADS.append(self)
        self.child.expect_exact(PAD_READY)
        self.start_output = self.child.before

    def stderr(self):
        with open(self.err_path, encoding="utf-8") as f:
            return f.read()

    def wait_stderr(self, text, count=1):
        wait_until(lambda: self.stderr().count(text) >= count, f"{text!r} on standard error")

    def expect(self, text):
        """Waits for `text` and returns what came before it."""
        self.child.expect_exact(text)
        return self.child.before

    def pid(self):
        """The process id of kyv_pinpad, a child of the shell."""
        with open(f"/proc/{self.child.pid}/task/{self.child.pid}/children", encoding="ascii") as f:
            children = [int(word) for word in f.read().split()]
        check_eq(len(children), 1, "processes under the pad's shell")
        return children[0]

    def interrupt_and_finish(self, signal_number=None):
        """Ctrl+C, or `signal_number` sent to the pad; returns (status, stty output)."""
        if signal_number is None:
            self.child.sendintr()
        else:
            os.kill(self.pid(), signal_number)
        self.expect("\r\n" + PAD_EXIT)
        self.child.expect(r"PAD-STATUS=(\d+)\r\n")
        status = int(self.child.match.group(1))
        self.child.expect(pexpect.EOF)
        return status, self.child.before

    def close(self):
        if self.child.isalive():
            try:
                os.killpg(self.child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.child.close(force=True)
        self.final_stderr = self.stderr()
        os.unlink(self.err_path)


def pin_exchange(pad, client, request, prompt, pin):
    """Sends `request`, waits for the PIN prompt, types `pin` and returns
    (output before the prompt, response)."""
    client.send(request)
    before = pad.expect(prompt)
    pad.child.sendline(pin)
    response = client.read_message()
    pad.expect("\r\n")  # the newline is echoed even with echo off
    return before, response


# ---------------------------------------------------------------- cases

def case_start_texts(args):
    pad = Pad(args.pad)
    try:
        check_eq(pad.start_output, "", "output before the start texts")
        check(stat.S_ISSOCK(os.stat(SOCKET_PATH).st_mode), "the socket exists")
        status, stty = pad.interrupt_and_finish()
        check_eq(status, 0, "exit status after Ctrl+C")
        check(stty_echo_on(stty), "echo is on after the pad")
        check(not os.path.lexists(SOCKET_PATH), "the socket file is removed")
        check_eq(pad.stderr(), "", "standard error")
    finally:
        pad.close()


def case_warning_lines(args):
    cases = [
        (0, ""),
        (0x40000, f"Warning: {LOCKED}\r\n"),
        (0x20000, f"Warning: {FINAL_TRY}\r\n"),
        (0x10000, f"Warning: {COUNT_LOW}\r\n"),
        (0x30000, f"Warnings: {FINAL_TRY}; {COUNT_LOW}\r\n"),
        (0x70000, f"Warnings: {LOCKED}; {FINAL_TRY}; {COUNT_LOW}\r\n"),
        (0x80004, ""),
    ]
    pad = Pad(args.pad)
    try:
        for flags, line in cases:
            client = Client()
            before, response = pin_exchange(pad, client, single_request("tok", flags),
                                            "Enter PIN for token `tok`: ", "1")
            check_eq(before, "\r\n" + line, f"output for flags {flags:#x}")
            check_eq(response, ("PinSingleResponse", "1"), "response")
            client.close()
    finally:
        pad.close()


def case_single_request_echo_off(args):
    pad = Pad(args.pad)
    try:
        client = Client()
        client.send(single_request("abc", 0))
        check_eq(pad.expect("Enter PIN for token `abc`: "), "\r\n", "output before the prompt")
        lflag = tty_lflag(pad.child)
        check(not lflag & termios.ECHO, "echo is off at the PIN prompt")
        check(lflag & termios.ECHONL, "the newline is still echoed")
        pad.child.sendline("s3cr3t PIN")
        check_eq(client.read_message(), ("PinSingleResponse", "s3cr3t PIN"), "response")
        client.send(info_request("after the PIN"))
        shown = pad.expect("after the PIN\r\n")
        check("s3cr3t" not in shown, "the PIN is not shown")
        check_eq(shown, "\r\n\r\n", "output between the prompt and the next text")
        check_eq(client.read_message(), ("InfoResponse",), "info response")
        check(tty_lflag(pad.child) & termios.ECHO, "echo is back on after the PIN")
        client.close()
    finally:
        pad.close()


def case_empty_pin_at_end_of_input(args):
    pad = Pad(args.pad)
    try:
        client = Client()
        client.send(single_request("abc", 0))
        pad.expect("Enter PIN for token `abc`: ")
        pad.child.sendeof()
        check_eq(client.read_message(), ("PinSingleResponse", ""), "response at end of input")
        client.close()
        # The pad goes on serving.
        client = Client()
        client.send(info_request("next"))
        pad.expect("next\r\n")
        check_eq(client.read_message(), ("InfoResponse",), "next response")
        client.close()
    finally:
        pad.close()


def listed_labels(listing):
    return re.findall(r"(?m)^\d+\. (.*)\r$", listing)


def case_multiple_request_out_of_range_and_padded(args):
    entries = [("SN-A", "alpha", 0), ("SN-B", "beta", 0x40000), ("SN-C", "gamma", 0)]
    keys = {label: key for key, label, _ in entries}
    pad = Pad(args.pad)
    try:
        client = Client()
        client.send(multiple_request(entries))
        listing = pad.expect("Select token number between 1 and 3: ")
        check(listing.startswith("\r\nConnected tokens:\r\n"), f"listing {listing!r}")
        labels = listed_labels(listing)
        check_eq(sorted(labels), ["alpha", "beta", "gamma"], "listed labels")
        for answer in ["0", "4"]:
            pad.child.sendline(answer)
            pad.expect("Please, enter token number between 1 and 3: ")
        pad.child.sendline("  +2 \t")
        before = pad.expect(f"Enter PIN for token `{labels[1]}`: ")
        check_eq(f"Warning: {LOCKED}" in before, labels[1] == "beta", "warning of the chosen token")
        pad.child.sendline("pin-2")
        check_eq(client.read_message(), ("PinMultipleResponse", keys[labels[1]], "pin-2"), "response")
        client.close()
    finally:
        pad.close()


def case_multiple_request_not_a_number(args):
    cases = [
        ("-1", "invalid digit found in string"),
        ("2x", "invalid digit found in string"),
        ("", "cannot parse integer from empty string"),
        ("4294967296", "number too large to fit in target type"),
    ]
    pad = Pad(args.pad)
    try:
        for answer, cause in cases:
            client = Client()
            client.send(multiple_request([("K1", "one", 0), ("K2", "two", 0)]))
            pad.expect("Select token number between 1 and 2: ")
            pad.child.sendline(answer)
            check_eq(client.read_message(), None, f"no response after {answer!r}")
            pad.wait_stderr(f"Client handling error: Message handle error: Number read error: {cause}\n")
            client.close()
    finally:
        pad.close()


def case_multiple_request_empty_map(args):
    pad = Pad(args.pad)
    try:
        client = Client()
        client.send(multiple_request([]))
        check_eq(pad.expect("Select token number between 1 and 0: "), "\r\nConnected tokens:\r\n", "listing")
        for answer in ["1", "0"]:
            pad.child.sendline(answer)
            pad.expect("Please, enter token number between 1 and 0: ")
        pad.child.sendline("none")
        check_eq(client.read_message(), None, "no response")
        pad.wait_stderr("Client handling error: Message handle error: Number read error: "
                        "invalid digit found in string\n")
        client.close()
    finally:
        pad.close()


def case_unexpected_message(args):
    pad = Pad(args.pad)
    try:
        for name, message in [("InfoResponse", info_response()),
                              ("PinSingleResponse", single_response("1234"))]:
            client = Client()
            client.send(message)
            check_eq(client.read_message(), None, f"no response to {name}")
            pad.wait_stderr(f"Client handling error: Message handle error: Unexpected message: `{name}`\n")
            client.close()
            # The pad printed its empty line for the message.
            pad.expect("\r\n")
        client = Client()
        client.send(info_request("still serving"))
        check_eq(pad.expect("still serving\r\n"), "\r\n", "output before the next text")
        check_eq(client.read_message(), ("InfoResponse",), "next response")
        client.close()
    finally:
        pad.close()


def case_two_requests_on_one_connection(args):
    pad = Pad(args.pad)
    try:
        client = Client()
        _, response = pin_exchange(pad, client, single_request("first", 0), "Enter PIN for token `first`: ", "11")
        check_eq(response, ("PinSingleResponse", "11"), "first response")
        client.send(info_request("second request"))
        check_eq(pad.expect("second request\r\n"), "\r\n", "output before the second text")
        check_eq(client.read_message(), ("InfoResponse",), "second response")
        _, response = pin_exchange(pad, client, single_request("third", 0), "Enter PIN for token `third`: ", "33")
        check_eq(response, ("PinSingleResponse", "33"), "third response")
        client.close()
        check_eq(pad.stderr(), "", "standard error")
    finally:
        pad.close()


def case_client_disconnect_then_next_client(args):
    pad = Pad(args.pad)
    try:
        # A client that leaves after its reply: nothing to report.
        client = Client()
        client.send(info_request("one"))
        pad.expect("one\r\n")
        check_eq(client.read_message(), ("InfoResponse",), "response")
        client.close()
        # A client that leaves while the operator types: the response cannot be sent.
        client = Client()
        client.send(single_request("gone", 0))
        pad.expect("Enter PIN for token `gone`: ")
        client.close()
        pad.child.sendline("4444")
        pad.wait_stderr("Client handling error: Sending message error: IO error: ")
        check_eq(pad.stderr().count("\n"), 1, "one error line")
        client = Client()
        client.send(info_request("next client"))
        pad.expect("next client\r\n")
        check_eq(client.read_message(), ("InfoResponse",), "next response")
        client.close()
    finally:
        pad.close()


def case_ctrl_c_at_pin_prompt(args):
    pad = Pad(args.pad)
    try:
        client = Client()
        client.send(single_request("abc", 0))
        pad.expect("Enter PIN for token `abc`: ")
        check(not tty_lflag(pad.child) & termios.ECHO, "echo is off at the PIN prompt")
        pad.child.send("12")  # part of a PIN, then Ctrl+C
        status, stty = pad.interrupt_and_finish()
        check_eq(status, 0, "exit status")
        check(stty_echo_on(stty), f"echo is restored: {stty!r}")
        check(not os.path.lexists(SOCKET_PATH), "the socket file is removed")
        check_eq(client.read_message(), None, "the client sees its connection closed")
        client.close()
        check_eq(pad.stderr(), "", "standard error")
    finally:
        pad.close()


def case_ctrl_c_at_number_prompt(args):
    pad = Pad(args.pad)
    try:
        client = Client()
        client.send(multiple_request([("K1", "one", 0), ("K2", "two", 0)]))
        pad.expect("Select token number between 1 and 2: ")
        status, stty = pad.interrupt_and_finish()
        check_eq(status, 0, "exit status")
        check(stty_echo_on(stty), f"echo is on: {stty!r}")
        check(not os.path.lexists(SOCKET_PATH), "the socket file is removed")
        check_eq(client.read_message(), None, "the client sees its connection closed")
        client.close()
    finally:
        pad.close()


def leave_socket_file(owner=None):
    """A socket file at the path with nobody listening, as a pad that was
    killed leaves it; bound by the user `owner` (a name) when given. Returns
    its identity (file_identity)."""
    def bind():
        leftover = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        leftover.bind(SOCKET_PATH)
        leftover.close()
        return 0

    if owner is None:
        bind()
    else:
        check_eq(run_as_nobody(bind), 0, "binding the socket as nobody")
    return file_identity()


def file_identity():
    """What tells the file at the socket path from another one created there
    later (an inode number alone may be used again at once)."""
    status = os.lstat(SOCKET_PATH)
    return status.st_dev, status.st_ino, status.st_ctime_ns


def case_existing_socket_file(args):
    # What stays at the path, and keeps the pad from starting: anything but a
    # leftover socket of this user or root.
    def regular_file():
        with open(SOCKET_PATH, "w", encoding="ascii") as f:
            f.write("not a socket\n")
        return file_identity()

    def symbolic_link():
        target = tempfile.mktemp(prefix="kyv-pinpad-link-target-")
        os.symlink(target, SOCKET_PATH)
        return file_identity()

    cases = [("a regular file", regular_file), ("a symbolic link", symbolic_link)]
    if os.geteuid() == 0:
        cases.append(("another user's socket", lambda: leave_socket_file("nobody")))
    for what, make in cases:
        inode = make()
        child = pexpect.spawn(args.pad, encoding="utf-8", timeout=TIMEOUT)
        try:
            child.expect(pexpect.EOF)
            check_eq(child.before, "kyv_pinpad error: Creating socket `/tmp/.s.kyv_pinpad.sock` error: "
                                   "Address already in use\r\n", f"output with {what}")
            child.close()
            check_eq(child.exitstatus, 1, f"exit status with {what}")
            check_eq(file_identity(), inode, f"{what} is left in place")
        finally:
            child.close(force=True)
            os.unlink(SOCKET_PATH)


def case_leftover_socket_replaced(args):
    # A socket of a pad that was killed: nobody listens on it any more.
    inode = leave_socket_file()
    pad = Pad(args.pad)
    try:
        check_eq(pad.start_output, "", "output before the start texts")
        check(file_identity() != inode, "the pad listens on a socket of its own")
        client = Client()
        client.send(info_request("new pad"))
        pad.expect("new pad\r\n")
        check_eq(client.read_message(), ("InfoResponse",), "response")
        client.close()
        status, _ = pad.interrupt_and_finish()
        check_eq(status, 0, "exit status")
        check_eq(pad.stderr(), "", "standard error")
    finally:
        pad.close()


def case_live_socket_kept(args):
    # A second pad beside a running one fails and leaves the socket alone.
    pad = Pad(args.pad)
    try:
        inode = file_identity()
        second = pexpect.spawn(args.pad, encoding="utf-8", timeout=TIMEOUT)
        try:
            second.expect(pexpect.EOF)
            check_eq(second.before, "kyv_pinpad error: Creating socket `/tmp/.s.kyv_pinpad.sock` error: "
                                    "Address already in use\r\n", "second pad")
            second.close()
            check_eq(second.exitstatus, 1, "exit status of the second pad")
        finally:
            second.close(force=True)
        check_eq(file_identity(), inode, "the running pad's socket stays")
        client = Client()
        client.send(info_request("first pad"))
        pad.expect("first pad\r\n")
        check_eq(client.read_message(), ("InfoResponse",), "the first pad still serves")
        client.close()
    finally:
        pad.close()


def case_hangup_at_pin_prompt(args):
    # The terminal goes away while the pad asks for a PIN (an ssh session
    # that ends): the pad still removes its socket on the way out.
    pad = Pad(args.pad)
    try:
        pid = pad.pid()
        client = Client()
        client.send(single_request("abc", 0))
        pad.expect("Enter PIN for token `abc`: ")
        pad.child.close(force=False)
        wait_until(lambda: not os.path.lexists(SOCKET_PATH), "the socket file to go")
        wait_until(lambda: not pid_running(pid), "the pad to end")
        check_eq(client.read_message(), None, "the client sees its connection closed")
        client.close()
        # The PIN read may fail on the hung-up terminal before the signal is
        # seen; that is reported like any failed dialogue, and nothing else.
        lines = pad.stderr().splitlines()
        check(all(line == "Client handling error: Message handle error: PIN read error: Input/output error"
                  for line in lines), f"standard error {lines!r}")
    finally:
        pad.close()


def case_sigterm_at_pin_prompt(args):
    pad = Pad(args.pad)
    try:
        client = Client()
        client.send(single_request("abc", 0))
        pad.expect("Enter PIN for token `abc`: ")
        check(not tty_lflag(pad.child) & termios.ECHO, "echo is off at the PIN prompt")
        status, stty = pad.interrupt_and_finish(signal.SIGTERM)
        check_eq(status, 0, "exit status")
        check(stty_echo_on(stty), f"echo is restored: {stty!r}")
        check(not os.path.lexists(SOCKET_PATH), "the socket file is removed")
        check_eq(client.read_message(), None, "the client sees its connection closed")
        client.close()
        check_eq(pad.stderr(), "", "standard error")
    finally:
        pad.close()


def case_pin_from_terminal_not_from_piped_input(args):
    # Standard input is a pipe holding "9999": the PIN is read on the
    # terminal, with echo off, and the pipe is left alone.
    pad = Pad(args.pad, piped_input=True)
    try:
        client = Client()
        client.send(single_request("abc", 0x10000))
        before = pad.expect("Enter PIN for token `abc`: ")
        check_eq(before, "\r\nWarning: Previous PIN attempt was wrong\r\n", "dialogue on the terminal")
        check(not tty_lflag(pad.child) & termios.ECHO, "echo is off at the PIN prompt")
        pad.child.sendline("typed")
        check_eq(client.read_message(), ("PinSingleResponse", "typed"), "response")
        check(tty_lflag(pad.child) & termios.ECHO, "echo is back on after the PIN")
        client.send(multiple_request([("K1", "one", 0), ("K2", "two", 0)]))
        labels = listed_labels(pad.expect("Select token number between 1 and 2: "))
        pad.child.sendline("2")
        pad.expect(f"Enter PIN for token `{labels[1]}`: ")
        pad.child.sendline("typed-2")
        key = {"one": "K1", "two": "K2"}[labels[1]]
        check_eq(client.read_message(), ("PinMultipleResponse", key, "typed-2"), "multiple response")
        client.close()
        status, stty = pad.interrupt_and_finish()
        check_eq(status, 0, "exit status")
        check_eq(pad.stderr(), "", "standard error")
    finally:
        pad.close()


def pid_running(pid):
    """`pid` exists and has not ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def case_socket_file_removed_while_running(args):
    pad = Pad(args.pad)
    try:
        os.unlink(SOCKET_PATH)
        status, _ = pad.interrupt_and_finish()
        check_eq(status, 1, "exit status")
        check_eq(pad.stderr(), "kyv_pinpad error: Removing socket file error: No such file or directory\n",
                 "standard error")
    finally:
        pad.close()


def case_no_controlling_terminal(args):
    result = subprocess.run([args.pad], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            start_new_session=True, timeout=TIMEOUT)
    check_eq(result.returncode, 1, "exit status")
    check_eq(result.stdout, "", "standard output")
    check_eq(result.stderr, "kyv_pinpad error: Could not get current terminal options: No such device or address\n",
             "standard error")
    check(not os.path.lexists(SOCKET_PATH), "no socket file is created")


def run_as_nobody(action):
    """Runs `action` in a child process as the user nobody; its exit code."""
    nobody = pwd.getpwnam("nobody")
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            os.setgroups([])
            os.setresgid(nobody.pw_gid, nobody.pw_gid, nobody.pw_gid)
            os.setresuid(nobody.pw_uid, nobody.pw_uid, nobody.pw_uid)
            code = action()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def case_another_user_refused(args):
    if os.geteuid() != 0:
        print("skipped: needs root to connect as another user")
        return SKIP
    pad = Pad(args.pad)
    try:
        status = os.stat(SOCKET_PATH)
        check_eq(stat.S_IMODE(status.st_mode), 0o600, "socket file mode")
        check_eq(status.st_uid, 0, "socket file owner")

        def connect_denied():
            try:
                Client()
            except PermissionError:
                return 0
            return 1

        check_eq(run_as_nobody(connect_denied), 0, "nobody's connect is denied by the file mode")

        # Even when the file mode lets another user in, the pad refuses the
        # connection by its peer's user.
        os.chmod(SOCKET_PATH, 0o666)

        def request_refused():
            client = Client()
            try:
                client.send(single_request("stolen", 0))
            except (BrokenPipeError, ConnectionResetError):
                return 0
            return 0 if client.read_message() is None else 1

        check_eq(run_as_nobody(request_refused), 0, "nobody gets no answer")
        uid = pwd.getpwnam("nobody").pw_uid
        pad.wait_stderr(f"Accepting client error: untrusted peer: it runs as uid {uid}, "
                        "neither as uid 0 of this process nor as root\n")
        client = Client()
        client.send(info_request("own user"))
        check_eq(pad.expect("own user\r\n"), "\r\n", "nothing was shown for the refused client")
        check_eq(client.read_message(), ("InfoResponse",), "response to the own user")
        client.close()
    finally:
        pad.close()


def probe_env(args):
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(os.path.abspath(args.pad)) + os.pathsep + env.get("PATH", "")
    return env


def client_through_started_pad(args, flags, before_prompt):
    """Runs the client probe with no pad running: it starts the pad on its
    terminal, gets the typed PIN, and stops the pad when it is released.
    `before_prompt(child)` checks what comes before the PIN prompt."""
    child = pexpect.spawn(args.probe, ["single", "e2e-token", flags], env=probe_env(args),
                          encoding="utf-8", timeout=TIMEOUT)
    try:
        before_prompt(child)
        child.expect_exact("Enter PIN for token `e2e-token`: ")
        before = child.before
        child.sendline("2468")
        child.expect_exact("PIN=[2468]\r\n")
        # Released, the client stops the pad it started.
        child.expect_exact("\r\n" + PAD_EXIT)
        child.expect(pexpect.EOF)
        child.close()
        check_eq(child.exitstatus, 0, "client exit status")
        check(not os.path.lexists(SOCKET_PATH), "the socket file is removed")
        return before
    finally:
        if child.isalive():
            os.killpg(child.pid, signal.SIGKILL)
        child.close(force=True)


def case_client_starts_and_stops_pad(args):
    def started(child):
        child.expect_exact(PAD_START)
        child.expect_exact(PAD_READY)

    before = client_through_started_pad(args, "0x20000", started)
    check_eq(before, f"\r\nWarning: {FINAL_TRY}\r\n", "output before the prompt")


def case_client_finds_running_pad(args):
    pad = Pad(args.pad)
    try:
        probe = subprocess.Popen([args.probe, "single", "found", "0"], env=probe_env(args),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            pad.expect("Enter PIN for token `found`: ")
            pad.child.sendline("1357")
            out, err = probe.communicate(timeout=TIMEOUT)
        finally:
            if probe.poll() is None:
                probe.kill()
                out, err = probe.communicate()
                print(f"client output: {out!r}, standard error: {err!r}")
        check_eq(out, "Connecting to existing kyv_pinpad...\nPIN=[1357]\n", "client output")
        check_eq(err, "", "client standard error")
        check_eq(probe.returncode, 0, "client exit status")
        # The pad was not stopped: it serves the next client.
        check(pad.child.isalive(), "the pad is still running")
        client = Client()
        client.send(info_request("still here"))
        pad.expect("still here\r\n")
        check_eq(client.read_message(), ("InfoResponse",), "response")
        client.close()
        status, _ = pad.interrupt_and_finish()
        check_eq(status, 0, "pad exit status")
    finally:
        pad.close()


def case_client_replaces_leftover_socket(args):
    inode = leave_socket_file()

    def replaced(child):
        check_eq(child.expect_exact("Connecting to existing kyv_pinpad...\r\n"), 0, "connect first")
        child.expect_exact(PAD_START)
        child.expect_exact(PAD_READY)
        check(file_identity() != inode, "a new socket is at the path")

    client_through_started_pad(args, "0", replaced)


def case_client_leaves_other_files(args):
    # Not a leftover of this user's pad: the client fails as before and the
    # file stays.
    cases = [("a regular file", lambda: open(SOCKET_PATH, "w", encoding="ascii").close())]
    if os.geteuid() == 0:
        cases.append(("another user's socket", lambda: leave_socket_file("nobody")))
    for what, make in cases:
        make()
        inode = file_identity()
        result = subprocess.run([args.probe, "single", "x", "0"], env=probe_env(args), stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=TIMEOUT)
        check_eq((result.returncode, result.stdout),
                 (1, "Connecting to existing kyv_pinpad...\nERROR: Error connecting to the kyv_pinpad by the socket "
                     "'/tmp/.s.kyv_pinpad.sock', please run kyv_pinpad in a separate terminal session: "
                     "Connection refused\n"), f"client with {what}")
        check_eq(file_identity(), inode, f"{what} stays")
        os.unlink(SOCKET_PATH)


def case_client_sees_pad_exit(args):
    # No controlling terminal: the pad the client starts stops at once, and
    # the client says so instead of waiting for the socket.
    started = time.monotonic()
    result = subprocess.run([args.probe, "single", "x", "0"], env=probe_env(args), stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, start_new_session=True, timeout=TIMEOUT)
    elapsed = time.monotonic() - started
    check_eq((result.returncode, result.stdout),
             (1, "Starting kyv_pinpad...\nERROR: kyv_pinpad ended before creating the socket "
                 "\"/tmp/.s.kyv_pinpad.sock\": exit status 1\n"), "client")
    check_eq(result.stderr, "kyv_pinpad error: Could not get current terminal options: No such device or address\n",
             "the pad's own error")
    # Far below the 60 s that the client waits for a pad that keeps running.
    check(elapsed < 20, f"the client gave up after {elapsed:.1f} s")
    check(not os.path.lexists(SOCKET_PATH), "no socket file")


def case_runtime_failure_text(args):
    # The pad's signal descriptor cannot be created: the process is out of
    # descriptors (the failure is injected by strace).
    result = subprocess.run(["strace", "-o", "/dev/null", "-e", "trace=signalfd4", "-e",
                             "inject=signalfd4:error=EMFILE", args.pad], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=TIMEOUT,
                            # The leak checker of a sanitizer build cannot run under strace.
                            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    check_eq((result.returncode, result.stdout, result.stderr),
             (1, "", "Failed building the Runtime: signalfd: Too many open files\n"), "pad")


def case_command_line(args):
    def run(*argv):
        return subprocess.run([args.pad, *argv], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=TIMEOUT)

    for flag in ["-V", "--version"]:
        result = run(flag)
        check_eq((result.returncode, result.stdout, result.stderr), (0, "kyv-pinpad 1.5.1\n", ""), flag)
    for flag in ["-h", "--help"]:
        result = run(flag)
        check_eq(result.returncode, 0, f"{flag} exit status")
        for text in ["kyv-pinpad 1.5.1", "Utility for token pin input", "Usage:", "-h,--help",
                     "Prints help information", "-V,--version", "Prints version information"]:
            check(text in result.stdout, f"{flag} shows {text!r}: {result.stdout!r}")
    for argv in [["--bogus"], ["extra"], ["-x"]]:
        result = run(*argv)
        check_eq(result.returncode, 1, f"exit status for {argv}")
        check(result.stderr != "", f"an error for {argv}")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}
# Cases that never touch the socket path.
NO_SOCKET = {"command_line", "runtime_failure_text"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--pad", required=True)
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()

    uses_socket = args.case not in NO_SOCKET
    if uses_socket and os.path.lexists(SOCKET_PATH):
        print(f"FAIL: {SOCKET_PATH} exists before the test: is a PIN pad running on this machine?")
        return 1
    try:
        result = CASES[args.case](args)
    except (Failure, pexpect.ExceptionPexpect) as failure:
        print(f"FAIL: {failure}")
        for pad in STARTED_PADS:
            print(f"pad standard error: {getattr(pad, 'final_stderr', None)!r}")
            print(f"pad terminal output not yet matched: {pad.child.buffer!r}")
        return 1
    finally:
        if uses_socket and os.path.lexists(SOCKET_PATH):
            os.unlink(SOCKET_PATH)
    if result == SKIP:
        return SKIP
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
