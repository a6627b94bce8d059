#!/usr/bin/env python3
"""kyv_mgr use-new killed before each flush in turn, run again, and the power
failing: right after the kill, and before each flush of the run again.

A power failure keeps of each directory the entries that its last flush saw
and, of the removals and renames made after that flush, any subset, whatever
their order (a file system need not write them in the order they were made);
a creation after it is lost. Of each file it keeps only what a flush of that
file covered; a file that no flush covered keeps nothing. The library
preloaded into kyv_mgr (power_cut_shim.cpp) records every flush and every
removal and rename, and the test builds from those records the disks that
each power failure can leave. From every such disk:
- no master key is lost and no key group lists a copy of another key or a
  missing one (the invariants of crash_test.py);
- use-new run once more finishes the switch: the new group current, the
  previous one whole in kyv/old.

Both groups hold one copy, of index 0, so that no removal of a key file that
the new group does not list flushes the current group directory by the way:
what a run relies on must be flushed because it relies on it.

One disk is also built on purpose: the power failing after use-new removed
the new group's listing (kyv/new/kyv.toml) and then its key files, keeping
the key files' removals and, unless a flush covered it, not the listing's.

Usage: power_cut_test.py --mgr <kyv_mgr> --shim <shim library>
Exit status 0 passes."""

import argparse
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile

import crash_test
from crash_test import Fail, check

# The most unflushed removals and renames at one cut whose every subset is tried.
MOST_UNFLUSHED = 4


class PowerCut(crash_test.Suite):
    """The key groups and checks of crash_test.Suite for one scenario: the
    current group holds master key A, the new group B, kyv/old the older
    group Z."""

    # crash_test.Suite's own start builds the templates of all its
    # scenarios, which this test does not need.
    def __init__(self, mgr, shim):  # pylint: disable=super-init-not-called
        self.mgr = os.path.abspath(mgr)
        self.shim = os.path.abspath(shim)
        self.root = tempfile.mkdtemp(prefix="kyv-mgr-power-")
        self.keys = os.path.join(self.root, "keys")
        os.makedirs(self.keys)
        self.mk = {name: self.write(f"mk-{name}", crash_test.key_bytes(seed))
                   for name, seed in (("Z", 1), ("A", 2), ("B", 3))}
        self.fk = {n: self.write(f"fk-{n}", crash_test.key_bytes(10 + n)) for n in (1, 2, 4)}
        pairs = [("Z", self.fk[4]), ("A", self.fk[1]), ("B", self.fk[2])]
        self.wrapped = {pair: self.wrap(pair) for pair in pairs}
        self.template = self.fresh_data("template")
        for args in (["init", "-m", "fs", "-k", self.fk[4], self.mk["Z"]],
                     ["--new", "init", "-m", "fs", "-k", self.fk[1], self.mk["A"]],
                     ["use-new"],
                     ["--new", "init", "-m", "fs", "-k", self.fk[2], self.mk["B"]]):
            self.ok(self.template, *args)

    # ------------------------------------------------------------ the disk

    def logged_run(self, data, log, kill_at=None):
        """use-new with every flush recorded in `log`, killed just before its
        kill_at-th flush when given."""
        env = dict(os.environ, LANG="C", LD_PRELOAD=self.shim, KYV_POWER_LOG=log)
        env.pop("PGDATA", None)
        prefix = []
        if kill_at is not None:
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
            # kyv_mgr flushes with fsync alone.
            prefix = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                      "-e", f"inject=fsync:signal=KILL:when={kill_at}"]
        return subprocess.run([*prefix, self.mgr, "-d", data, "use-new"], capture_output=True, env=env,
                              timeout=60, check=False)

    def record_everything(self, data, log):
        """Flushes every directory and file of the data directory through the
        shim, so that the records start from the whole disk as it is."""
        paths = [data]
        for top, dirs, files in os.walk(data):
            paths += [os.path.join(top, name) for name in dirs + files]
        env = dict(os.environ, LD_PRELOAD=self.shim, KYV_POWER_LOG=log)
        subprocess.run(["sync", *paths], env=env, check=True)

    @staticmethod
    def records(log):
        if not os.path.exists(log):
            return []
        with open(log, encoding="ascii") as f:
            return [line.split() for line in f]

    @staticmethod
    def is_flush(record):
        return record[0] in ("f", "d")

    @staticmethod
    def name_changes(record):
        """(directory id, hex name, "type:id" or None for a removal) for each
        directory that the removal or rename `record` changes."""
        if record[0] == "u":
            return [(record[1], record[2], None)]
        return [(record[1], record[2], None), (record[3], record[4], record[5])]

    @classmethod
    def unflushed(cls, records):
        """The indexes of the removals and renames in `records` that no later
        flush of a directory they change covers: each may or may not survive
        a power failure after `records`."""
        flushed_after, pending = set(), []
        for i in range(len(records) - 1, -1, -1):
            record = records[i]
            if record[0] == "d":
                flushed_after.add(record[1])
            elif not cls.is_flush(record):
                if any(dir_id not in flushed_after for dir_id, _, _ in cls.name_changes(record)):
                    pending.append(i)
        return sorted(pending)

    @classmethod
    def disk(cls, records, data_id, kept=()):
        """The kyv tree that survives a power failure after `records` when of
        the unflushed removals and renames only those at the indexes `kept`
        survive: a dict of relative paths to file contents (None for a
        directory)."""
        listings, contents = {}, {}
        for i, record in enumerate(records):
            if record[0] == "d":
                listings[record[1]] = dict(entry.split(":", 1) for entry in record[2:])
            elif record[0] == "f":
                contents[record[1]] = bytes.fromhex(record[2]) if len(record) > 2 else b""
            elif i in kept:
                # A directory that no flush saw holds only what survives.
                for dir_id, hex_name, entry in cls.name_changes(record):
                    listing = listings.setdefault(dir_id, {})
                    listing.pop(hex_name, None)
                    if entry is not None:
                        listing[hex_name] = entry

        tree = {}

        def walk(dir_id, prefix):
            for hex_name, rest in listings.get(dir_id, {}).items():
                kind, entry_id = rest.split(":", 1)
                path = os.path.join(prefix, bytes.fromhex(hex_name).decode())
                if kind == "d":
                    tree[path] = None
                    walk(entry_id, path)
                elif kind == "f":
                    # Never flushed: the content was lost.
                    tree[path] = contents.get(entry_id, b"")

        kyv = [rest.split(":", 1)[1] for hex_name, rest in listings[data_id].items()
               if bytes.fromhex(hex_name) == b"kyv"]
        tree["kyv"] = None
        walk(kyv[0], "kyv")
        return tree

    @classmethod
    def disks(cls, records, data_id):
        """Every disk that a power failure after `records` can leave: each
        subset of the unflushed removals and renames surviving. A cut leaves
        few unflushed; past MOST_UNFLUSHED only none, all, each alone, and
        all but each one are tried."""
        pending = cls.unflushed(records)
        if len(pending) <= MOST_UNFLUSHED:
            subsets = [set(c) for n in range(len(pending) + 1) for c in itertools.combinations(pending, n)]
        else:
            subsets = [set(), set(pending)] + [{i} for i in pending] + [set(pending) - {i} for i in pending]
        return [cls.disk(records, data_id, kept) for kept in subsets]

    def rebuilt(self, tree, label):
        """A data directory holding `tree` as its kyv."""
        data = self.fresh_data(label)
        for path in sorted(tree):
            full = os.path.join(data, path)
            if tree[path] is None:
                os.makedirs(full, exist_ok=True)
            else:
                with open(full, "wb") as f:
                    f.write(tree[path])
        return data

    # ---------------------------------------------------------------- cases

    def flushes_of_a_run(self):
        data = self.prepared_copy("count")
        log = os.path.join(self.root, "count.log")
        r = self.logged_run(data, log)
        check(r.returncode == 0, f"use-new: {r.stderr!r}")
        count = sum(1 for record in self.records(log) if self.is_flush(record))
        shutil.rmtree(os.path.dirname(data))
        return count

    def prepared_copy(self, label):
        top = tempfile.mkdtemp(prefix=label + "-", dir=self.root)
        data = os.path.join(top, "data")
        shutil.copytree(self.template, data, symlinks=True)
        return data

    def disks_after_kill(self, kill_at):
        """The disks that power failures leave after use-new was killed before
        its kill_at-th flush and then run again."""
        data = self.prepared_copy(f"kill-{kill_at}")
        logs = [os.path.join(os.path.dirname(data), name) for name in ("before", "killed", "again")]
        try:
            self.record_everything(data, logs[0])
            data_id = self.records(logs[0])[0][1]
            killed = self.logged_run(data, logs[1], kill_at)
            check(killed.returncode != 0, f"kill at flush {kill_at}: the run was not stopped")
            before_again = self.records(logs[0]) + self.records(logs[1])
            again = self.logged_run(data, logs[2])
            if again.returncode != 0:
                check(crash_test.again_may_refuse(again.stderr), f"kill at flush {kill_at}, run again: {again.stderr!r}")
            again_records = self.records(logs[2])
            # The power fails before a flush of the run again, or after its
            # end; a failure between two removals is one of these with fewer
            # of them kept.
            cuts = [m for m, record in enumerate(again_records) if self.is_flush(record)] + [len(again_records)]
            return [tree for m in cuts for tree in self.disks(before_again + again_records[:m], data_id)]
        finally:
            shutil.rmtree(os.path.dirname(data), ignore_errors=True)

    def listing_removal_lost(self):
        """The disk after use-new removed the new group's listing and then its
        key files, and the power failed before a flush covered the key files'
        removals: they survive, and the listing's removal only when a flush
        already covered it. The run again must finish the switch."""
        data = self.prepared_copy("listing")
        logs = [os.path.join(os.path.dirname(data), name) for name in ("before", "run")]
        try:
            self.record_everything(data, logs[0])
            before = self.records(logs[0])
            data_id = before[0][1]
            r = self.logged_run(data, logs[1])
            check(r.returncode == 0, f"use-new: {r.stderr!r}")
            records = before + self.records(logs[1])
        finally:
            shutil.rmtree(os.path.dirname(data), ignore_errors=True)

        def entry_id(dir_id, name):
            listing = [record for record in before if record[0] == "d" and record[1] == dir_id][-1]
            return next(entry.split(":", 2)[2] for entry in listing[2:] if bytes.fromhex(entry.split(":")[0]) == name)

        new_id = entry_id(entry_id(data_id, b"kyv"), b"new")

        def removed_from_new(record):
            return record[0] == "u" and record[1] == new_id and bytes.fromhex(record[2])

        listing_at = next(i for i, record in enumerate(records) if removed_from_new(record) == b"kyv.toml")
        keys_at = [i for i, record in enumerate(records)
                   if i > listing_at and re.fullmatch(rb"\d+\.key", removed_from_new(record) or b"")]
        check(keys_at, "use-new removed no key file from kyv/new after its kyv.toml")
        cut = records[:keys_at[-1] + 1]
        tree = self.disk(cut, data_id, set(self.unflushed(cut)) - {listing_at})
        check(not [p for p in tree if re.fullmatch(r"kyv/new/\d+\.key", p)], f"a key file stayed: {sorted(tree)}")
        return self.check_disk(tree, "listing-disk")

    def check_disk(self, tree, label):
        data = self.rebuilt(tree, label)
        try:
            self.use_new_checks(data, "stopped")
            again = self.run(data, "use-new")
            if again.returncode != 0:
                check(crash_test.again_may_refuse(again.stderr), f"use-new once more: {again.stderr!r}")
            self.use_new_checks(data, "done")
            return None
        except Fail as e:
            return f"{e} on the disk {sorted((p, c is not None and len(c)) for p, c in tree.items())}"
        finally:
            shutil.rmtree(os.path.dirname(data), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mgr", required=True)
    parser.add_argument("--shim", required=True)
    args = parser.parse_args()
    if shutil.which("strace") is None:
        print("strace is not installed (scripts/install-deps installs it)")
        return 1
    suite = PowerCut(args.mgr, args.shim)
    failures = []
    seen = set()
    flushes = 0
    try:
        failure = suite.listing_removal_lost()
        if failure is not None:
            failures.append(f"key files removed, the listing's removal lost: {failure}")
        flushes = suite.flushes_of_a_run()
        for kill_at in range(1, flushes + 1):
            for tree in suite.disks_after_kill(kill_at):
                key = tuple(sorted(tree.items()))
                if key in seen:
                    continue
                seen.add(key)
                failure = suite.check_disk(tree, f"disk-{len(seen)}")
                if failure is not None:
                    failures.append(f"killed before flush {kill_at}: {failure}")
    except Fail as e:
        failures.append(str(e))
    finally:
        shutil.rmtree(suite.root, ignore_errors=True)
    print(f"{flushes} flushes, {len(seen)} disks after power failures, {len(failures)} failed")
    for failure in failures:
        print("FAIL:", failure)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
