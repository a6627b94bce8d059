#!/usr/bin/env python3
"""kyv_mgr with token copies end to end: the software PKCS#11 token, and the
real kyv_pinpad asking for the PINs on kyv_mgr's pseudo-terminal (started by
kyv_mgr through PATH), or running in a terminal of its own.

Usage: token_test.py <case> --mgr <kyv_mgr> --pad <kyv_pinpad> --module <libkyv_softtoken.so>

Each case waits for what it expects (no fixed sleeps), kills what it started
and leaves no socket file behind. Exit status 0 passes."""

import argparse
import os
import shutil
import signal
import struct
import sys
import tempfile

import pexpect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kyv_pty import (PAD_EXIT, PAD_READY, PAD_START, SOCKET_PATH, WRONG_PIN, Token, check, check_eq,  # noqa: E402
                     expect, finish, key_bytes, run_case, spawn, token_env)


class Scratch:
    """A data directory with a cleanly shut down control file, key material,
    and the software token's configuration."""

    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="kyv-mgr-token-")
        self.data = os.path.join(self.root, "data")
        os.makedirs(os.path.join(self.data, "global"))
        control = bytearray(8192)
        control[16:20] = struct.pack("<i", 1)  # shut down
        with open(os.path.join(self.data, "global", "pg_control"), "wb") as f:
            f.write(control)
        self.master = self.write("master.key", key_bytes(1))
        self.file_key = self.write("file.key", key_bytes(2))
        self.token_conf = os.path.join(self.root, "softtoken.conf")
        self.log = os.path.join(self.root, "softtoken.log")
        self.tokens = [Token(7, "TK0042", "Alpha", "1234", "key1", 10),
                       Token(8, "TK0099", "Beta", "9999", "key2", 11)]
        self.write_tokens()

    def write(self, name, content):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def write_tokens(self):
        text = f"log {self.log}\n" + "".join(t.text() for t in self.tokens)
        with open(self.token_conf, "w", encoding="utf-8") as f:
            f.write(text)

    def env(self):
        return token_env(self.args.pad, self.token_conf)

    def spawn(self, *argv):
        """kyv_mgr -d <data> argv... on a fresh pseudo-terminal."""
        return spawn(self.args.mgr, ["-d", self.data, *argv], self.env())

    def kyv(self, *parts):
        return os.path.join(self.data, "kyv", *parts)

    def config(self):
        with open(self.kyv("kyv.toml"), encoding="utf-8") as f:
            return f.read()

    def calls(self, prefix):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f if line.startswith(prefix)]

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def enter_pin(child, label, pin, started=True):
    """The pad that kyv_mgr starts asks for the PIN of `label`; returns what
    came before the prompt since the pad was ready."""
    if started:
        expect(child, PAD_START)
        expect(child, PAD_READY)
    before = expect(child, f"Enter PIN for token `{label}`: ")
    child.sendline(pin)
    return before


def key_line(index, status):
    label = f"Key {index}"
    return label + " " * (40 - len(label)) + status + "\r\n"


# ---------------------------------------------------------------- cases

def case_init_add_verify_del(args):
    s = Scratch(args)
    try:
        # init: a token copy on Alpha.
        child = s.spawn("init", "--module", args.module, "--token-serial-number", "TK0042",
                        "--token-key-id", "key1", s.master)
        enter_pin(child, "Alpha", "1234")
        expect(child, PAD_EXIT)  # the pad that this request started is stopped again
        status, rest = finish(child)
        check_eq((status, rest.strip()), (0, "kyv_mgr: Initialized with key #0"), "init")
        check(not os.path.lexists(SOCKET_PATH), "no socket file after init")
        check_eq(os.path.getsize(s.kyv("0.key")), 36, "key file size")
        with open(s.kyv("0.key"), "rb") as f:
            check_eq(f.read(2), b"\x01\x02", "key file version and mode")
        check_eq(s.config(), f'[options]\npkcs11_module_path = "{args.module}"\n\n[[keys]]\nindex = 0\n'
                             'mode = "pkcs11"\ntoken_serial_number = "TK0042"\nkey_id = "key1"\n', "kyv.toml")
        # Two logins on Alpha: the PIN check and the wrapping.
        check_eq(len(s.calls("C_Login")), 2, "logins of init")
        check_eq(s.calls("unload"), ["unload"], "the module was unloaded")

        # add -n 0 onto Beta: unwrap on Alpha, then wrap on Beta, each with its own pad.
        child = s.spawn("add", "-n", "0", "--token-serial-number", "TK0099", "--token-key-id", "key2")
        enter_pin(child, "Alpha", "1234")
        expect(child, PAD_EXIT)
        enter_pin(child, "Beta", "9999")
        expect(child, PAD_EXIT)
        status, rest = finish(child)
        check_eq((status, rest.strip()), (0, "kyv_mgr: Added key #1"), "add onto Beta")

        # A second copy on the same token is refused before any PIN request.
        child = s.spawn("add", "-n", "0", "--token-serial-number", "TK0099", "--token-key-id", "key2")
        enter_pin(child, "Alpha", "1234")
        expect(child, PAD_EXIT)
        status, rest = finish(child)
        check_eq(status, 1, "second copy on Beta")
        check('Already has key for token with serial number "TK0099"' in rest, rest)

        # A file-key copy unwrapped from the token copy 1.
        child = s.spawn("add", "-n", "1", "-m", "fs", "-k", s.file_key)
        enter_pin(child, "Beta", "9999")
        expect(child, PAD_EXIT)
        status, rest = finish(child)
        check_eq((status, rest.strip()), (0, "kyv_mgr: Added key #2"), "add fs from the token copy")

        # verify: the file-key copy first, then both token copies; a wrong PIN
        # is asked again on the pad.
        child = s.spawn("verify")
        head = expect(child, PAD_START)
        check_eq(head, "Found 1 fs keys, checking:\r\n" + key_line(2, "PASS") + "Found 2 pkcs11 keys, checking:\r\n",
                 "verify head")
        expect(child, PAD_READY)
        expect(child, "Enter PIN for token `Alpha`: ")
        child.sendline("0000")
        expect(child, WRONG_PIN)
        before = expect(child, "Enter PIN for token `Alpha`: ")
        check("Warning: Previous PIN attempt was wrong" not in before, "flags are those read before the first attempt")
        child.sendline("1234")
        expect(child, PAD_EXIT)
        expect(child, key_line(0, "PASS"))
        enter_pin(child, "Beta", "9999")
        expect(child, PAD_EXIT)
        expect(child, key_line(1, "PASS"))
        status, rest = finish(child)
        check_eq((status, rest), (0, ""), "verify end")

        # Beta removed: its copy is not inserted, and no PIN is asked for it.
        s.tokens[1].removed = True
        s.write_tokens()
        child = s.spawn("verify")
        enter_pin(child, "Alpha", "1234")
        expect(child, PAD_EXIT)
        expect(child, key_line(0, "PASS"))
        status, rest = finish(child)
        check_eq((status, rest), (0, key_line(1, "NOT INSERTED")), "verify without Beta")

        # del needs no token.
        child = s.spawn("del", "-n", "1")
        status, rest = finish(child)
        check_eq((status, rest.strip()), (0, "kyv_mgr: Deleted key #1"), "del")
        check("TK0099" not in s.config(), "the copy on Beta is gone from kyv.toml")
        check(not os.path.exists(s.kyv("1.key")), "its key file is gone")
    finally:
        s.close()


def case_new_group_and_use_new(args):
    s = Scratch(args)
    try:
        child = s.spawn("init", "-m", "fs", "-k", s.file_key, s.master)
        status, _ = finish(child)
        check_eq(status, 0, "init of the current group")
        new_master = s.write("new-master.key", key_bytes(5))
        child = s.spawn("--new", "init", "--module", args.module, "--token-serial-number", "TK0099",
                        "--token-key-id", "key2", new_master)
        enter_pin(child, "Beta", "9999")
        expect(child, PAD_EXIT)
        status, rest = finish(child)
        check_eq((status, rest.strip()), (0, "kyv_mgr: Initialized new group with key #0"), "init of the new group")
        child = s.spawn("use-new")
        status, rest = finish(child)
        check_eq((status, rest), (0, ""), "use-new")
        check('token_serial_number = "TK0099"' in s.config(), "the token copy is in the current group")
        child = s.spawn("verify")
        expect(child, "Found 0 fs keys\r\nFound 1 pkcs11 keys, checking:\r\n")
        enter_pin(child, "Beta", "9999")
        expect(child, PAD_EXIT)
        status, rest = finish(child)
        check_eq((status, rest), (0, key_line(0, "PASS")), "verify after use-new")
    finally:
        s.close()


def case_three_wrong_pins(args):
    s = Scratch(args)
    try:
        # The token's PIN is already low on tries: the pad warns.
        s.tokens[0].flags = 0x1040D
        s.write_tokens()
        child = s.spawn("init", "--module", args.module, "--token-serial-number", "TK0042",
                        "--token-key-id", "key1", s.master)
        expect(child, PAD_START)
        expect(child, PAD_READY)
        for attempt in range(3):
            before = expect(child, "Enter PIN for token `Alpha`: ")
            check("Warning: Previous PIN attempt was wrong" in before, f"warning before attempt {attempt + 1}")
            child.sendline("000" + str(attempt))
            expect(child, WRONG_PIN)
        expect(child, PAD_EXIT)
        status, rest = finish(child)
        check_eq(status, 1, "exit status")
        check_eq(rest.lstrip("\r\n"), "Cannot add key\r\nCaused by:\r\n"
                                      "  -> Error for key with index 0: Could not ask PIN: Wrong PIN\r\n"
                                      "  -> Could not ask PIN: Wrong PIN\r\n"
                                      "  -> Could not ask PIN: Wrong PIN\r\n"
                                      "  -> Wrong PIN\r\n", "error chain")
        check(not os.path.exists(s.kyv("kyv.toml")), "no kyv.toml")
        check(not os.path.exists(s.kyv("0.key")), "no key file")
        check_eq(len(s.calls("C_Login")), 3, "three logins")
    finally:
        s.close()


def case_token_not_inserted(args):
    s = Scratch(args)
    try:
        child = s.spawn("init", "--module", args.module, "--token-serial-number", "TK7777",
                        "--token-key-id", "key1", s.master)
        status, rest = finish(child)
        check_eq(status, 1, "exit status")
        check("kyv_pinpad" not in rest, "no PIN pad was started")
        check_eq(rest, "Cannot add key\r\nCaused by:\r\n"
                       "  -> Error for key with index 0: Could not find token with serial number \"TK7777\"\r\n"
                       "  -> Could not find token with serial number \"TK7777\"\r\n"
                       "  -> Could not find token with serial number \"TK7777\"\r\n", "error chain")
        check(not os.path.lexists(SOCKET_PATH), "no socket file")
    finally:
        s.close()


def case_pad_in_its_own_terminal_ends(args):
    s = Scratch(args)
    pad = None
    try:
        pad = spawn(args.pad, [], s.env(), columns=80)
        pad.expect_exact(PAD_READY)
        child = s.spawn("init", "--module", args.module, "--token-serial-number", "TK0042",
                        "--token-key-id", "key1", s.master)
        expect(child, "Connecting to existing kyv_pinpad...\r\n")
        pad.expect_exact("Enter PIN for token `Alpha`: ")
        pad.sendintr()  # Ctrl+C in the pad's terminal
        pad.expect_exact(PAD_EXIT)
        pad.expect(pexpect.EOF)
        status, rest = finish(child)
        check_eq(status, 1, "exit status")
        check_eq(rest, "Cannot add key\r\nCaused by:\r\n"
                       "  -> Error for key with index 0: Could not ask PIN: No pin returned\r\n"
                       "  -> Could not ask PIN: No pin returned\r\n"
                       "  -> Could not ask PIN: No pin returned\r\n"
                       "  -> No pin returned\r\n", "error chain")
        check(not os.path.exists(s.kyv("kyv.toml")), "nothing written")
    finally:
        s.close()


def case_interrupted_at_the_pin_prompt(args):
    # Ctrl+C while the pad that init started asks for the PIN: the run ends
    # before anything was wrapped, and leaves nothing in the data directory,
    # neither a key group directory nor a marker of an unfinished init.
    s = Scratch(args)
    try:
        child = s.spawn("init", "--module", args.module, "--token-serial-number", "TK0042",
                        "--token-key-id", "key1", s.master)
        expect(child, PAD_START)
        expect(child, PAD_READY)
        expect(child, "Enter PIN for token `Alpha`: ")
        child.sendintr()
        child.expect(pexpect.EOF)
        child.close()
        check(child.signalstatus == signal.SIGINT or child.exitstatus == 130,
              f"status {child.exitstatus}, signal {child.signalstatus}")
        check(not os.path.lexists(s.kyv()), f"left behind: {os.listdir(s.kyv()) if os.path.isdir(s.kyv()) else s.kyv()}")
        # The init is made afresh, as if the first had never been started.
        child = s.spawn("init", "--module", args.module, "--token-serial-number", "TK0042",
                        "--token-key-id", "key1", s.master)
        enter_pin(child, "Alpha", "1234")
        expect(child, PAD_EXIT)
        status, rest = finish(child)
        check_eq((status, rest.strip()), (0, "kyv_mgr: Initialized with key #0"), "init again")
    finally:
        s.close()


def case_master_key_from_pipe(args):
    # The master key comes through a pipe on kyv_mgr's standard input, which
    # the pad it starts inherits: the pad still asks on the terminal, and the
    # token sees only logins with the PIN typed there.
    s = Scratch(args)
    try:
        command = (f'cat "$0" | "$1" -d "$2" init --module "$3" --token-serial-number TK0042 --token-key-id key1; '
                   'echo "MGR-STATUS=$?"')
        child = spawn("/bin/bash", ["-c", command, s.master, args.mgr, s.data, args.module], s.env())
        before = enter_pin(child, "Alpha", "1234")
        check_eq(before, "\r\n", "the pad asks once, on the terminal")
        expect(child, PAD_EXIT)
        child.expect(r"MGR-STATUS=(\d+)\r\n")
        check_eq((int(child.match.group(1)), child.before.strip()), (0, "kyv_mgr: Initialized with key #0"), "init")
        logins = s.calls("C_Login")
        # One login proves the typed PIN, one wraps the key; the PIN is right
        # in both, so none of the token's tries was spent.
        check_eq(len(logins), 2, f"logins {logins}")
        check(all(line.endswith(" pin_len=4 -> CKR_OK") for line in logins), f"logins {logins}")
    finally:
        s.close()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--mgr", required=True)
    parser.add_argument("--pad", required=True)
    parser.add_argument("--module", required=True)
    args = parser.parse_args()

    return run_case(CASES[args.case], args)

if __name__ == "__main__":
    sys.exit(main())
