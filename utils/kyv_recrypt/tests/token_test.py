#!/usr/bin/env python3
"""kyv_recrypt recrypt with master-key copies on tokens: the software PKCS#11
token, and the real kyv_pinpad asking for the PIN on kyv_recrypt's
pseudo-terminal (started by the key lookup through PATH). The key groups are
made by kyv_mgr; the result is checked against the same relation file
re-encrypted with the same master keys held under file keys.

Usage: token_test.py <case> --recrypt <kyv_recrypt> --mgr <kyv_mgr> --pad <kyv_pinpad>
                     --module <libkyv_softtoken.so>

Each case waits for what it expects (no fixed sleeps), kills what it started
and leaves no socket file behind. Exit status 0 passes."""

import argparse
import os
import re
import shutil
import signal
import struct
import sys
import tempfile

import pexpect

SOCKET_PATH = "/tmp/.s.kyv_pinpad.sock"
TIMEOUT = 30
PAD_READY = "Waiting for connections...\r\nPress Ctr+C for exit\r\n"
PAD_EXIT = "Exit from the kyv_pinpad\r\n"
WRONG_PIN = "Entered wrong PIN\r\n"
WARNING = ("Please do not start the DBMS server while the utility is running, it will cause irreparable data "
           "corruption\r\n")
PAGE = 8192
NODE = 16385

STARTED = []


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


def pages(count, seed):
    return bytes(((i * 7 + seed * 131) % 251 + 1) for i in range(count * PAGE))


class Token:
    def __init__(self, slot, serial, label, pin, key_id, key_seed):
        self.slot, self.serial, self.label, self.pin = slot, serial, label, pin
        self.key_id, self.key_seed = key_id, key_seed

    def text(self):
        return "\n".join([f"token {self.slot}", f"  serial {self.serial}", f"  label {self.label}",
                          f"  pin {self.pin}", "  tries 5",
                          f"  key value={key_bytes(self.key_seed).hex()} id={self.key_id}"]) + "\n"


ALPHA = Token(7, "TK0042", "Alpha", "1234", "key1", 10)
BETA = Token(8, "TK0099", "Beta", "9999", "key2", 11)


class Scratch:
    """A shut-down cluster with one recorded relation file of two pages, and
    the software token's configuration."""

    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="kyv-recrypt-token-")
        self.data = os.path.join(self.root, "data")
        os.makedirs(os.path.join(self.data, "global"))
        os.makedirs(os.path.join(self.data, "kyv"))
        os.makedirs(os.path.join(self.data, "base", "5"))
        control = bytearray(8192)
        control[16:20] = struct.pack("<i", 1)  # shut down
        self.write(os.path.join(self.data, "global", "pg_control"), bytes(control))
        self.relation = os.path.join(self.data, "base", "5", str(NODE))
        self.content = pages(2, 3)
        self.write(self.relation, self.content)
        self.write(os.path.join(self.data, "kyv", "kyv_recrypt.toml"),
                   f'[[database]]\noid = 5\nname = "db"\nlobrefs = []\n'
                   f'[[database.file]]\noid = {NODE}\npath = "{self.relation}"\n'.encode())
        self.token_conf = os.path.join(self.root, "softtoken.conf")
        with open(self.token_conf, "w", encoding="utf-8") as f:
            f.write(ALPHA.text() + BETA.text())

    def write(self, path, content):
        with open(path, "wb") as f:
            f.write(content)

    def key_file(self, name, seed):
        path = os.path.join(self.root, name)
        self.write(path, key_bytes(seed))
        return path

    def env(self):
        env = dict(os.environ)
        env["PATH"] = os.path.dirname(os.path.abspath(self.args.pad)) + os.pathsep + env.get("PATH", "")
        env["KYV_SOFTTOKEN_CONFIG"] = self.token_conf
        env["LANG"] = "C"
        for name in ["PGDATA", "LC_ALL", "HTTP_ACCEPT_LANGUAGE"]:
            env.pop(name, None)
        return env

    def spawn(self, program, *argv):
        child = pexpect.spawn(program, list(argv), env=self.env(), encoding="utf-8", timeout=TIMEOUT,
                              dimensions=(24, 300))
        STARTED.append(child)
        return child

    def mgr(self, *argv):
        return self.spawn(self.args.mgr, "-d", self.data, *argv)

    def recrypt(self):
        return self.spawn(self.args.recrypt, "--data-dir", self.data, "recrypt", "-y")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def expect(child, text):
    child.expect_exact(text)
    return child.before


def enter_pin(child, label, pin):
    expect(child, PAD_READY)
    expect(child, f"Enter PIN for token `{label}`: ")
    child.sendline(pin)


def finish(child):
    child.expect(pexpect.EOF)
    rest = child.before
    child.close()
    return child.exitstatus, rest


def mgr_ok(s, child, *pins):
    for label, pin in pins:
        enter_pin(child, label, pin)
        expect(child, PAD_EXIT)
    status, rest = finish(child)
    check_eq(status, 0, f"kyv_mgr: {rest}")


# ---------------------------------------------------------------- cases

def case_new_key_on_two_tokens(args):
    """The new group's key is on two connected tokens: the pad lists both,
    the operator picks Beta and enters its PIN; the current group's key comes
    from a file key without a question."""
    s = Scratch(args)
    try:
        mgr_ok(s, s.mgr("init", "-m", "fs", "-k", s.key_file("old.key", 2), s.key_file("old.master", 1)))
        mgr_ok(s, s.mgr("--new", "init", "--module", args.module, "--token-serial-number", ALPHA.serial,
                        "--token-key-id", ALPHA.key_id, s.key_file("new.master", 5)), ("Alpha", ALPHA.pin))
        mgr_ok(s, s.mgr("--new", "add", "-n", "0", "--token-serial-number", BETA.serial, "--token-key-id",
                        BETA.key_id), ("Alpha", ALPHA.pin), ("Beta", BETA.pin))

        child = s.recrypt()
        expect(child, WARNING)
        expect(child, PAD_READY)
        listing = expect(child, "Select token number between 1 and 2: ")
        numbers = dict((label, number) for number, label in re.findall(r"(\d)\. (\w+)\r\n", listing))
        check_eq(sorted(numbers), ["Alpha", "Beta"], "listed tokens")
        child.sendline(numbers["Beta"])
        expect(child, "Enter PIN for token `Beta`: ")
        child.sendline(BETA.pin)
        expect(child, PAD_EXIT)
        status, rest = finish(child)
        check_eq((status, rest), (0, ""), "recrypt")
        check(not os.path.lexists(SOCKET_PATH), "no socket file after the run")

        # The same master keys under file keys give the same file.
        reference = Scratch(args)
        try:
            mgr_ok(reference, reference.mgr("init", "-m", "fs", "-k", reference.key_file("old.key", 2),
                                            reference.key_file("old.master", 1)))
            mgr_ok(reference, reference.mgr("--new", "init", "-m", "fs", "-k", reference.key_file("new.key", 3),
                                            reference.key_file("new.master", 5)))
            status, rest = finish(reference.recrypt())
            check_eq(status, 0, f"recrypt with file keys: {rest}")
            with open(s.relation, "rb") as f, open(reference.relation, "rb") as g:
                now, expected = f.read(), g.read()
        finally:
            reference.close()
        check(now != s.content, "the relation file was rewritten")
        check(now == expected, "the relation file is under the new key")
    finally:
        s.close()


def case_three_wrong_pins_touch_nothing(args):
    """The current group's key is on one token: after three wrong PINs the
    run ends before any file is touched."""
    s = Scratch(args)
    try:
        mgr_ok(s, s.mgr("init", "--module", args.module, "--token-serial-number", ALPHA.serial, "--token-key-id",
                        ALPHA.key_id, s.key_file("old.master", 1)), ("Alpha", ALPHA.pin))
        mgr_ok(s, s.mgr("--new", "init", "-m", "fs", "-k", s.key_file("new.key", 6), s.key_file("new.master", 5)))

        child = s.recrypt()
        expect(child, WARNING)
        for attempt in range(3):
            if attempt == 0:
                expect(child, PAD_READY)
            expect(child, "Enter PIN for token `Alpha`: ")
            child.sendline("0000")
            if attempt < 2:
                expect(child, WRONG_PIN)
        expect(child, PAD_EXIT)
        status, rest = finish(child)
        check_eq(status, 1, "recrypt after three wrong PINs")
        check("Reencrypt database: Could not load master keys: Could not get old master key: "
              "Could not decrypt pkcs11 key: Could not ask PIN: " in rest, rest)
        check("Wrong PIN" in rest, rest)
        with open(s.relation, "rb") as f:
            check(f.read() == s.content, "the relation file is untouched")
        check(not os.path.exists(os.path.join(s.data, "kyv", "kyv_recrypt.journal")), "no journal was started")
    finally:
        s.close()


CASES = {
    "new_key_on_two_tokens": case_new_key_on_two_tokens,
    "three_wrong_pins_touch_nothing": case_three_wrong_pins_touch_nothing,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    for option in ("--recrypt", "--mgr", "--pad", "--module"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    if os.path.lexists(SOCKET_PATH):
        print(f"FAIL: {SOCKET_PATH} exists before the test: is a PIN pad running on this machine?")
        return 1
    try:
        CASES[args.case](args)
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


if __name__ == "__main__":
    sys.exit(main())
