"""Pieces shared by the pseudo-terminal tests (python3-pexpect) of kyv_pinpad,
kyv_mgr and kyv_recrypt: checks, the PIN pad's texts and socket path, the
software token's configuration, and a driver that runs one case and kills
every program it started."""

import os
import signal

import pexpect

SOCKET_PATH = "/tmp/.s.kyv_pinpad.sock"
TIMEOUT = 30

PAD_START = "Starting kyv_pinpad...\r\n"
PAD_READY = "Waiting for connections...\r\nPress Ctr+C for exit\r\n"
PAD_EXIT = "Exit from the kyv_pinpad\r\n"
WRONG_PIN = "Entered wrong PIN\r\n"


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def check_eq(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


def key_bytes(seed):
    return bytes((seed * 73 + i * 29 + 11) & 0xFF for i in range(32))


class Token:
    """One token of the software token's configuration file."""

    def __init__(self, slot, serial, label, pin, key_id, key_seed, flags=None, removed=False):
        self.slot, self.serial, self.label, self.pin = slot, serial, label, pin
        self.key_id, self.key_seed, self.flags, self.removed = key_id, key_seed, flags, removed

    def text(self):
        lines = [f"token {self.slot}", f"  serial {self.serial}", f"  label {self.label}", f"  pin {self.pin}",
                 "  tries 5", f"  key value={key_bytes(self.key_seed).hex()} id={self.key_id}"]
        if self.flags is not None:
            lines.append(f"  flags {self.flags}")
        if self.removed:
            lines.append("  removed")
        return "\n".join(lines) + "\n"


def token_env(pad, token_conf):
    """The environment of a program that finds kyv_pinpad (`pad`) through
    PATH and the software token's configuration, with English texts."""
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(os.path.abspath(pad)) + os.pathsep + env.get("PATH", "")
    env["KYV_SOFTTOKEN_CONFIG"] = token_conf
    env["LANG"] = "C"
    for name in ["PGDATA", "LC_ALL", "HTTP_ACCEPT_LANGUAGE"]:
        env.pop(name, None)
    return env


# Programs started by the running case; run_case kills them at the end.
STARTED = []


def spawn(program, argv, env, columns=200):
    """`program` on a fresh pseudo-terminal, killed by run_case at the end."""
    child = pexpect.spawn(program, list(argv), env=env, encoding="utf-8", timeout=TIMEOUT,
                          dimensions=(24, columns))
    STARTED.append(child)
    return child


def expect(child, text):
    """Waits for `text` and returns what came before it."""
    child.expect_exact(text)
    return child.before


def finish(child):
    """Waits for the end of the program; returns (exit status, the rest of the output)."""
    child.expect(pexpect.EOF)
    rest = child.before
    child.close()
    return child.exitstatus, rest


def run_case(case, args):
    """Runs one case with the PIN pad's socket path free before it; kills
    what the case started and removes a socket file left behind. Returns the
    exit status: 0 passes."""
    if os.path.lexists(SOCKET_PATH):
        print(f"FAIL: {SOCKET_PATH} exists before the test: is a PIN pad running on this machine?")
        return 1
    try:
        case(args)
    except (Failure, pexpect.ExceptionPexpect) as failure:
        print(f"FAIL: {failure}")
        for child in STARTED:
            print(f"terminal output not yet matched: {child.buffer!r}")
        return 1
    finally:
        for child in STARTED:
            if child.isalive():
                try:
                    os.killpg(child.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            child.close(force=True)
        if os.path.lexists(SOCKET_PATH):
            os.unlink(SOCKET_PATH)
    print("PASS")
    return 0
