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
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kyv_pty import (PAD_EXIT, PAD_READY, SOCKET_PATH, WRONG_PIN, Token, check, check_eq, expect, finish,  # noqa: E402
                     key_bytes, run_case, spawn, token_env)

WARNING = ("Please do not start the DBMS server while the utility is running, it will cause irreparable data "
           "corruption\r\n")
PAGE = 8192
NODE = 16385


def pages(count, seed):
    return bytes(((i * 7 + seed * 131) % 251 + 1) for i in range(count * PAGE))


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
        return token_env(self.args.pad, self.token_conf)

    def spawn(self, program, *argv):
        return spawn(program, argv, self.env(), columns=300)

    def mgr(self, *argv):
        return self.spawn(self.args.mgr, "-d", self.data, *argv)

    def recrypt(self):
        return self.spawn(self.args.recrypt, "--data-dir", self.data, "recrypt", "-y")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def enter_pin(child, label, pin):
    expect(child, PAD_READY)
    expect(child, f"Enter PIN for token `{label}`: ")
    child.sendline(pin)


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

    return run_case(CASES[args.case], args)

if __name__ == "__main__":
    sys.exit(main())
