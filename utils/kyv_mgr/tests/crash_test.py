#!/usr/bin/env python3
"""kyv_mgr killed, or failed by an injected I/O error, at each of its file
system calls in turn, then run again as an administrator would; and two
writers started at the same time.

Usage: crash_test.py <case> --mgr <kyv_mgr>
Cases: kill (SIGKILL at each call), error (EIO at each call), concurrent,
rerun (use-new killed after its marker, then run again without a source).

Every call of the data directory's lock and after it is hit in turn, one call
per run, with strace's injection (-e inject=SYSCALL:signal=KILL:when=N,
counted per system call). The calls before the lock (the loader's and the
sanitizer's start-up) are left alone. After each run, and after the run
again, the invariants must hold:
- no key group lists a copy that unwraps to another master key, or a missing
  copy (the group opens and every listed copy is its group's master key);
- no master key is ever lost: the current group's (and with use-new the new
  group's) master key is held complete by some group directory;
- after the run again, the command's work is done: init made the group, add
  added the copy, del removed it, use-new made the new group current and
  kept the previous one complete in kyv/old (never anything else there).
A run whose flush fails reports the failure (status 1): no flush's result is
passed over. The error case also fails chosen flushes on purpose: use-new's
flush of kyv/new after it removed the new group's listing, which must stop it
before any key file goes, and the flushes of the tidy-ups that start a run.

A copy's key file is checked against the file that wrapping the same master
key under the same file key gives (the wrapping is deterministic), so "unwraps
to master key X" is a byte comparison. Exit status 0 passes."""

import argparse
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import tomllib

SYSCALLS = ["openat", "open", "creat", "write", "pwrite64", "fsync", "fdatasync", "ftruncate", "fchmod",
            "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir", "flock"]
LINE = re.compile(r"^(?:\d+\s+)?([a-z0-9_]+)\((.*)$")
FLUSHES = ("fsync", "fdatasync")


def key_bytes(seed):
    return bytes((seed * 73 + i * 29 + 11) & 0xFF for i in range(32))


class Fail(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Fail(what)


class Suite:
    def __init__(self, mgr):
        self.mgr = os.path.abspath(mgr)
        self.root = tempfile.mkdtemp(prefix="kyv-mgr-crash-")
        self.keys = os.path.join(self.root, "keys")
        os.makedirs(self.keys)
        # Master keys: Z before A before B; file keys 1 to 4.
        self.mk = {name: self.write(f"mk-{name}", key_bytes(seed)) for name, seed in (("Z", 1), ("A", 2), ("B", 3))}
        self.fk = {n: self.write(f"fk-{n}", key_bytes(10 + n)) for n in range(1, 5)}
        self.wrapped = {}
        # The copies that the scenarios and the races make.
        pairs = [("Z", self.fk[4]), ("A", self.fk[1]), ("A", self.fk[2]), ("A", self.fk[3]), ("A", self.fk[4]),
                 ("B", self.fk[3]), ("B", self.fk[4])]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for pair, wrapped in zip(pairs, pool.map(self.wrap, pairs)):
                self.wrapped[pair] = wrapped
            self.scenarios = self.make_scenarios()
            for name, scenario in self.scenarios.items():
                scenario.template = pool.submit(self.build_template, scenario)
            for scenario in self.scenarios.values():
                scenario.template = scenario.template.result()

    def wrap(self, pair):
        """The key file of a copy of master key `pair[0]` under file key `pair[1]`."""
        mk_name, fk = pair
        data = self.fresh_data("ref")
        self.ok(data, "--new", "init", "-m", "fs", "-k", fk, self.mk[mk_name])
        with open(os.path.join(data, "kyv", "new", "0.key"), "rb") as f:
            wrapped = f.read()
        shutil.rmtree(os.path.dirname(data))
        return wrapped

    def build_template(self, scenario):
        data = self.fresh_data("template")
        for args in scenario.setup:
            self.ok(data, *args)
        return data

    errors_injected = False

    def write(self, name, content):
        path = os.path.join(self.keys, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def fresh_data(self, label):
        top = tempfile.mkdtemp(prefix=label + "-", dir=self.root)
        data = os.path.join(top, "data")
        os.makedirs(os.path.join(data, "global"))
        control = bytearray(8192)
        control[16:20] = struct.pack("<i", 1)  # shut down
        with open(os.path.join(data, "global", "pg_control"), "wb") as f:
            f.write(control)
        return data

    def run(self, data, *args, prefix=()):
        env = dict(os.environ, LANG="C")
        env.pop("PGDATA", None)
        if prefix:
            # The leak checker of a sanitizer build cannot work under ptrace;
            # the runs again without strace keep it.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        return subprocess.run([*prefix, self.mgr, "-d", data, *args], capture_output=True, env=env,
                              timeout=60, check=False)

    def ok(self, data, *args):
        r = self.run(data, *args)
        check(r.returncode == 0, f"{args}: {r.returncode} {r.stderr!r}")
        return r

    # ------------------------------------------------------------ key groups

    def group(self, directory):
        """The master key that every listed copy of the group in `directory`
        wraps, or None when the group is missing or not whole."""
        try:
            with open(os.path.join(directory, "kyv.toml"), "rb") as f:
                config = tomllib.load(f)
        except (OSError, tomllib.TOMLDecodeError):
            return None
        found = set()
        keys = config.get("keys", [])
        if not keys:
            return None
        for entry in keys:
            try:
                with open(os.path.join(directory, f"{entry['index']}.key"), "rb") as f:
                    content = f.read()
            except OSError:
                return None
            names = [mk for (mk, fk), wrapped in self.wrapped.items() if fk == entry.get("path") and wrapped == content]
            if len(names) != 1:
                return None
            found.add(names[0])
        return found.pop() if len(found) == 1 else None

    def indexes(self, directory):
        with open(os.path.join(directory, "kyv.toml"), "rb") as f:
            return sorted(entry["index"] for entry in tomllib.load(f)["keys"])

    def listed_copies_sound(self, directory):
        """No listed copy in `directory` is missing or of another master key
        than its fellows (a directory without kyv.toml lists nothing)."""
        path = os.path.join(directory, "kyv.toml")
        if not os.path.exists(path):
            return True
        return self.group(directory) is not None

    # -------------------------------------------------------------- commands

    def make_scenarios(self):
        fk1, fk2, fk3, fk4 = (self.fk[n] for n in range(1, 5))
        mk = self.mk
        return {
            "init": Scenario(setup=[], command=["init", "-m", "fs", "-k", fk1, mk["A"]], checks=self.init_checks),
            "add": Scenario(setup=[["init", "-m", "fs", "-k", fk1, mk["A"]]],
                            command=["add", "-n", "0", "-m", "fs", "-k", fk2], checks=self.add_checks),
            "del": Scenario(setup=[["init", "-m", "fs", "-k", fk1, mk["A"]], ["add", "-n", "0", "-m", "fs", "-k", fk2]],
                            command=["del", "-n", "1"], checks=self.del_checks),
            # kyv/old already holds an older group Z, which use-new replaces by A.
            "use-new": Scenario(setup=[["init", "-m", "fs", "-k", fk4, mk["Z"]],
                                       ["--new", "init", "-m", "fs", "-k", fk1, mk["A"]],
                                       ["--new", "add", "-n", "0", "-m", "fs", "-k", fk2],
                                       ["use-new"],
                                       ["--new", "init", "-m", "fs", "-k", fk3, mk["B"]]],
                                command=["use-new"], checks=self.use_new_checks),
        }

    def init_checks(self, data, stage):
        kyv = os.path.join(data, "kyv")
        check(self.listed_copies_sound(kyv), "kyv lists a copy of another key or a missing one")
        if stage == "done":
            check(self.group(kyv) == "A", "kyv does not hold master key A")

    def add_checks(self, data, stage):
        kyv = os.path.join(data, "kyv")
        check(self.group(kyv) == "A", "kyv does not hold master key A")
        if stage == "done":
            check(len(self.indexes(kyv)) >= 2, "the copy was not added")

    def del_checks(self, data, stage):
        kyv = os.path.join(data, "kyv")
        check(self.group(kyv) == "A", "kyv does not hold master key A")
        if stage == "done":
            check(self.indexes(kyv) == [0], f"copy 1 still listed: {self.indexes(kyv)}")

    def use_new_checks(self, data, stage):
        kyv = os.path.join(data, "kyv")
        old = os.path.join(kyv, "old")
        new = os.path.join(kyv, "new")
        for d in (kyv, old, new):
            check(self.listed_copies_sound(d), f"{d} lists a copy of another key or a missing one")
        groups = {d: self.group(d) for d in (kyv, old, new)}
        check("A" in groups.values(), f"master key A lost: {groups}")
        check("B" in groups.values(), f"master key B lost: {groups}")
        check(groups[old] in ("A", "Z", None), f"kyv/old holds {groups[old]}")
        if stage == "done":
            check(groups[kyv] == "B", f"kyv holds {groups[kyv]}, not B")
            check(groups[old] == "A", f"kyv/old holds {groups[old]}, not A")
            check(not os.listdir(new), f"kyv/new still holds {os.listdir(new)}")
            check(not os.path.exists(os.path.join(kyv, ".use-new.pending")), "the marker stayed")
            check(self.indexes(kyv) == [0], "kyv lists other copies")
            leftovers = [n for n in os.listdir(kyv) if n not in ("kyv.toml", "0.key", "old", "new")]
            if self.errors_injected:
                # A previous key file stays unlisted beside its copy in kyv/old
                # when kyv/old could not be read to tell which files the
                # previous group had; it harms nothing.
                leftovers = [n for n in leftovers if not same_file_content(os.path.join(kyv, n), os.path.join(old, n))]
            check(not leftovers, f"kyv holds {leftovers}")
            hidden = [n for d in (old, new) for n in os.listdir(d) if n.startswith(".")]
            check(not hidden, f"kyv/old or kyv/new holds {hidden}")

    # --------------------------------------------------------------- traces

    def prepared(self, scenario, label):
        """A copy of the scenario's data directory before its command (the
        key groups name the file keys by absolute paths outside it)."""
        top = tempfile.mkdtemp(prefix=label + "-", dir=self.root)
        data = os.path.join(top, "data")
        shutil.copytree(scenario.template, data, symlinks=True)
        return data

    def calls_after_lock(self, scenario, name):
        """(syscall, N): every call from the lock's openat of the data
        directory on, N counted per system call from the start."""
        data = self.prepared(scenario, name + "-trace")
        trace = os.path.join(os.path.dirname(data), "trace")
        r = self.run(data, *scenario.command,
                     prefix=["strace", "-f", "-qq", "-o", trace, "-e", "trace=close," + ",".join(SYSCALLS)])
        check(r.returncode == 0, f"traced {name}: {r.stderr!r}")
        counts = {}
        events = []
        started = False
        # Descriptors of files the program opened itself, to tell its writes
        # from a sanitizer's writes into its own pipes.
        own_fds = {1, 2}
        with open(trace, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = LINE.match(line.strip())
                if not m or m.group(1) not in SYSCALLS + ["close"]:
                    continue
                call, args = m.groups()
                if call == "close":
                    closed = re.match(r"(\d+)\)", args)
                    if closed:
                        own_fds.discard(int(closed.group(1)))
                    continue
                counts[call] = counts.get(call, 0) + 1
                if call in ("openat", "open", "creat"):
                    opened = re.search(r"= (\d+)$", args)
                    if opened:
                        own_fds.add(int(opened.group(1)))
                # The data directory is opened one name at a time from "/":
                # the run starts where its own name is opened.
                if not started and call == "openat" and f'"{os.path.basename(data)}", O_RDONLY' in args \
                        and "O_DIRECTORY" in args:
                    started = True
                written = re.match(r"(\d+),", args) if call in ("write", "pwrite64") else None
                if started and not (written and int(written.group(1)) not in own_fds):
                    events.append((call, counts[call], changes_files(call, args)))
        shutil.rmtree(os.path.dirname(data))
        check(started, f"{name}: the lock of the data directory was not seen")
        return events

    def hit(self, scenario, name, call, n, injection):
        data = self.prepared(scenario, f"{name}-{call}-{n}")
        try:
            spec = f"inject={call}:{injection}:when={n}"
            r = self.run(data, *scenario.command, prefix=["strace", "-f", "-qq", "-o", "/dev/null",
                                                          "-e", "trace=" + call, "-e", spec])
            if injection.startswith("signal"):
                check(r.returncode != 0, "the run was not stopped")
            else:
                check(r.returncode in (0, 1), f"status {r.returncode}: {r.stderr!r}")
                if call in FLUSHES:
                    # A failed flush is never passed over.
                    check(r.returncode == 1 and b"Input/output error" in r.stderr,
                          f"the failed flush was not reported: status {r.returncode}, {r.stderr!r}")
            scenario.checks(data, "stopped")
            again = self.run(data, *scenario.command)
            check(again.returncode in (0, 1), f"run again: status {again.returncode}")
            if again.returncode != 0:
                check(again_may_refuse(again.stderr), f"run again: {again.stderr!r}")
            scenario.checks(data, "done")
            return None
        except Fail as e:
            return f"{name} with {spec}: {e}"
        finally:
            shutil.rmtree(os.path.dirname(data), ignore_errors=True)

    def injections(self, injection):
        failures = []
        runs = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            futures = []
            for name, scenario in self.scenarios.items():
                events = self.calls_after_lock(scenario, name)
                if injection.startswith("signal") or name != "use-new":
                    # A kill before a call that changes nothing on disk leaves
                    # what a kill before the next changing call leaves: the
                    # lock's call and the changing calls cover every state.
                    # Errors are injected into every call of use-new, whose
                    # reads decide how it goes on, and into every flush.
                    errors = not injection.startswith("signal")
                    events = events[:1] + [e for e in events[1:] if e[2] or (errors and e[0] in FLUSHES)]
                print(f"{name}: {len(events)} calls")
                for call, n, _ in events:
                    futures.append(pool.submit(self.hit, scenario, name, call, n, injection))
            for future in futures:
                runs += 1
                if (failure := future.result()) is not None:
                    failures.append(failure)
        print(f"{runs} runs, {len(failures)} failed")
        for failure in failures:
            print("FAIL:", failure)
        return not failures

    def failed_restore(self):
        """use-new whose copies into kyv fail (to flush) from the first one
        on, so that putting the previous group back fails too: both failures are
        reported, and running again finishes the job."""
        scenario = self.scenarios["use-new"]
        data = self.prepared(scenario, "restore-trace")
        trace = os.path.join(os.path.dirname(data), "trace")
        r = self.run(data, "use-new", prefix=["strace", "-f", "-qq", "-o", trace,
                                              "-e", "trace=fsync,rename,renameat,renameat2"])
        check(r.returncode == 0, f"traced use-new: {r.stderr!r}")
        with open(trace, encoding="utf-8") as f:
            calls = [LINE.match(line.strip()) for line in f]
        marker_at = next(i for i, m in enumerate(calls)
                         if m and m.group(1).startswith("rename") and ".use-new.pending\"" in m.group(2))
        # The flushes that put the new group into kyv come after the marker's
        # rename and the flush of its directory.
        first = sum(1 for m in calls[:marker_at] if m and m.group(1) == "fsync") + 2
        shutil.rmtree(os.path.dirname(data))

        data = self.prepared(scenario, "restore")
        try:
            r = self.run(data, "use-new", prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                                  "-e", f"inject=fsync:error=EIO:when={first}+"])
            err = r.stderr.decode("utf-8", "replace")
            check(r.returncode == 1, f"status {r.returncode}")
            check(err.startswith("Cannot make new keys to current\nCaused by:\n  -> Could not move current keys: "
                                 "Could not copy file to "), err)
            check("\nCannot put the current keys back; run use-new again to finish the replacement\nCaused by:\n"
                  in err, err)
            check(err.count("Input/output error") >= 2, err)
            self.use_new_checks(data, "stopped")
            again = self.run(data, "use-new")
            check(again.returncode == 0, f"run again: {again.stderr!r}")
            self.use_new_checks(data, "done")
        except Fail as e:
            print("FAIL: failed restore:", e)
            return False
        finally:
            shutil.rmtree(os.path.dirname(data), ignore_errors=True)
        print("failed restore reported and finished by running again")
        return True

    def failed_listing_flush(self):
        """use-new whose flush of kyv/new after the removal of the new group's
        kyv.toml fails: it stops, naming that file, before any key file of the
        new group goes; running again finishes the job."""
        scenario = self.scenarios["use-new"]
        data = self.prepared(scenario, "listing-trace")
        new = os.path.join(data, "kyv", "new")
        trace = os.path.join(os.path.dirname(data), "trace")
        # -y names the directory of each descriptor.
        r = self.run(data, "use-new", prefix=["strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,unlinkat"])
        check(r.returncode == 0, f"traced use-new: {r.stderr!r}")
        with open(trace, encoding="utf-8") as f:
            calls = [m for m in (LINE.match(line.strip()) for line in f) if m]
        listing_at = next(i for i, m in enumerate(calls)
                          if m.group(1) == "unlinkat" and f'<{new}>, "kyv.toml"' in m.group(2))
        when = sum(1 for m in calls[:listing_at] if m.group(1) == "fsync") + 1
        shutil.rmtree(os.path.dirname(data))

        data = self.prepared(scenario, "listing")
        new = os.path.join(data, "kyv", "new")
        with open(os.path.join(new, "0.key"), "rb") as f:
            key = f.read()
        try:
            r = self.run(data, "use-new", prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                                  "-e", f"inject=fsync:error=EIO:when={when}"])
            err = r.stderr.decode("utf-8", "replace")
            check(r.returncode == 1, f"status {r.returncode}: {err!r}")
            check(err == "Cannot make new keys to current\nCaused by:\n  -> Could not move current keys: Could not delete "
                         f"file {os.path.join(new, 'kyv.toml')}: Input/output error\n  -> Could not delete file "
                         f"{os.path.join(new, 'kyv.toml')}: Input/output error\n  -> Input/output error\n", err)
            check(not os.path.exists(os.path.join(new, "kyv.toml")), "kyv/new/kyv.toml stayed")
            check(os.path.exists(os.path.join(data, "kyv", ".use-new.pending")), "the marker went")
            with open(os.path.join(new, "0.key"), "rb") as f:
                check(f.read() == key, "kyv/new/0.key changed")
            self.use_new_checks(data, "stopped")
            again = self.run(data, "use-new")
            check(again.returncode == 0, f"run again: {again.stderr!r}")
            self.use_new_checks(data, "done")
        except (Fail, OSError) as e:
            print("FAIL: failed flush of the new group's listing removal:", e)
            return False
        finally:
            shutil.rmtree(os.path.dirname(data), ignore_errors=True)
        print("failed flush of the new group's listing removal reported before any key file went")
        return True

    def failed_tidy_flushes(self):
        """The first flush of a run fails while it removes what a killed run
        left (a temporary file, an init marker beside kyv.toml): the run stops
        with the failure before it changes anything else, and running again
        removes the leftover and does the work."""
        add = ["add", "-n", "0", "-m", "fs", "-k", self.fk[2]]
        # (scenario, command, planted file, the failure's text beneath kyv)
        cases = [
            ("add", add, ".kyv.toml.tmp-1-1", "Cannot write {kyv}\nCaused by:\n  -> Input/output error\n"),
            ("add", add, ".kyv-init.pending",
             "Cannot write {kyv}/.kyv-init.pending\nCaused by:\n  -> Input/output error\n"),
            ("use-new", ["use-new"], "..use-new.pending.tmp-1-1",
             "Cannot make new keys to current\nCaused by:\n  -> Could not move current keys: Could not copy file to "
             "{kyv}/.use-new.pending: Input/output error\n  -> Could not copy file to {kyv}/.use-new.pending: "
             "Input/output error\n  -> Input/output error\n"),
        ]
        failures = []
        for name, command, planted, text in cases:
            scenario = self.scenarios[name]
            data = self.prepared(scenario, "tidy")
            kyv = os.path.join(data, "kyv")
            try:
                with open(os.path.join(kyv, planted), "wb"):
                    pass
                r = self.run(data, *command, prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                                     "-e", "inject=fsync:error=EIO:when=1"])
                err = r.stderr.decode("utf-8", "replace")
                check(r.returncode == 1 and err == text.format(kyv=kyv), f"status {r.returncode}: {err!r}")
                scenario.checks(data, "stopped")
                check(name != "add" or self.indexes(kyv) == [0], "the copy was added")
                check(name != "use-new" or self.group(kyv) == "A", "the groups changed")
                again = self.run(data, *command)
                check(again.returncode == 0, f"run again: {again.stderr!r}")
                check(not os.path.exists(os.path.join(kyv, planted)), f"{planted} stayed")
                scenario.checks(data, "done")
            except Fail as e:
                failures.append(f"{name} with {planted}: {e}")
            finally:
                shutil.rmtree(os.path.dirname(data), ignore_errors=True)
        for failure in failures:
            print("FAIL: failed tidy-up flush:", failure)
        if not failures:
            print(f"{len(cases)} failed tidy-up flushes reported, and finished by running again")
        return not failures

    def rerun_without_a_source(self):
        """use-new killed right after it wrote its marker (at its next removal),
        then a key file of the new group removed before it runs again: the rerun
        must not take the previous group's file of that name for the new
        group's. It refuses, naming the file, and the previous group is current
        and whole again; once the file is back, use-new finishes."""
        fk1, fk3, fk4 = self.fk[1], self.fk[3], self.fk[4]
        setup = [["init", "-m", "fs", "-k", fk1, self.mk["A"]], ["add", "-n", "0", "-m", "fs", "-k", fk4],
                 ["--new", "init", "-m", "fs", "-k", fk3, self.mk["B"]], ["--new", "add", "-n", "0", "-m", "fs", "-k", fk4]]
        scenario = Scenario(setup=setup, command=["use-new"], checks=None)
        scenario.template = self.build_template(scenario)
        removals = ("unlink", "unlinkat")
        data = self.prepared(scenario, "rerun-trace")
        trace = os.path.join(os.path.dirname(data), "trace")
        r = self.run(data, "use-new", prefix=["strace", "-f", "-qq", "-o", trace,
                                              "-e", "trace=rename,renameat,renameat2," + ",".join(removals)])
        check(r.returncode == 0, f"traced use-new: {r.stderr!r}")
        with open(trace, encoding="utf-8") as f:
            calls = [m for m in (LINE.match(line.strip()) for line in f) if m]
        marker_at = next(i for i, m in enumerate(calls)
                         if m.group(1).startswith("rename") and ".use-new.pending\"" in m.group(2))
        # The first removal after the marker is written; a build removes with
        # one of the two calls only, so one count serves both.
        when = sum(1 for m in calls[:marker_at] if m.group(1) in removals) + 1
        shutil.rmtree(os.path.dirname(data))

        data = self.prepared(scenario, "rerun")
        kyv = os.path.join(data, "kyv")
        new = os.path.join(kyv, "new")
        try:
            r = self.run(data, "use-new", prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + ",".join(removals),
                                                  "-e", f"inject={','.join(removals)}:signal=KILL:when={when}"])
            check(r.returncode != 0, "the run was not stopped")
            check(os.path.exists(os.path.join(kyv, ".use-new.pending")), "no marker after the kill")
            with open(os.path.join(new, "1.key"), "rb") as f:
                source = f.read()
            os.unlink(os.path.join(new, "1.key"))

            again = self.run(data, "use-new")
            err = again.stderr.decode("utf-8", "replace")
            check(again.returncode == 1, f"run again without 1.key: status {again.returncode}, {err!r}")
            check(err.startswith("Cannot make new keys to current\nCaused by:\n") and os.path.join(kyv, "1.key") in err,
                  err)
            check(self.group(kyv) == "A", f"kyv holds {self.group(kyv)}, not the previous group A")
            check(self.indexes(kyv) == [0, 1], "kyv does not list both copies of A")
            check(not os.path.exists(os.path.join(kyv, ".use-new.pending")), "the marker stayed")
            check(os.path.exists(os.path.join(new, "kyv.toml")) and os.path.exists(os.path.join(new, "0.key")),
                  "the new group's files went")

            with open(os.path.join(new, "1.key"), "wb") as f:
                f.write(source)
            self.ok(data, "use-new")
            check(self.group(kyv) == "B" and self.indexes(kyv) == [0, 1], f"kyv holds {self.group(kyv)}, not B")
            check(self.group(os.path.join(kyv, "old")) == "A", "kyv/old does not hold A")
        except Fail as e:
            print("FAIL: rerun without a source:", e)
            return False
        finally:
            shutil.rmtree(os.path.dirname(data), ignore_errors=True)
        print("rerun without a source refused and finished once the source was back")
        return True

    # ----------------------------------------------------------- concurrency

    def concurrent(self):
        """Two writers started together, many times: each either does its
        work and reports it, or stops at once on the lock and writes nothing;
        a reported copy is listed; the groups stay whole."""
        failures = []
        fk = self.fk
        busy = re.compile(rb"^Data directory .* is in use by another run of kyv_mgr or kyv_recrypt; try again when "
                          rb"it has finished\n$")
        scenarios = self.scenarios
        # (scenario, first, second, an error the second may meet after the first ran)
        pairs = [
            ("add", ["add", "-n", "0", "-m", "fs", "-k", fk[3]], ["add", "-n", "0", "-m", "fs", "-k", fk[4]], None),
            ("del", ["del", "-n", "1"], ["add", "-n", "0", "-m", "fs", "-k", fk[3]], None),
            ("use-new", ["use-new"], ["add", "-n", "0", "-m", "fs", "-k", fk[4]], None),
            ("use-new", ["use-new"], ["--new", "add", "-n", "0", "-m", "fs", "-k", fk[4]], b"Cannot open config"),
        ]
        rounds = 5
        refused = 0
        for name, first, second, allowed in pairs:
            for round_ in range(rounds):
                data = self.prepared(scenarios[name], f"race-{name}")
                env = dict(os.environ, LANG="C")
                procs = [subprocess.Popen([self.mgr, "-d", data, *args], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=env) for args in (first, second)]
                results = [(args, p, *p.communicate(timeout=60)) for args, p in zip((first, second), procs)]
                kyv = os.path.join(data, "kyv")
                try:
                    refused += sum(1 for _, p, _, err in results if p.returncode != 0 and busy.match(err))
                    for args, p, out, err in results:
                        if p.returncode != 0:
                            check(busy.match(err) or (allowed and err.startswith(allowed)),
                                  f"{args}: {p.returncode} {err!r}")
                            check(out == b"", f"{args}: a refused run printed {out!r}")
                    switched = name == "use-new" and results[0][1].returncode == 0
                    check(self.group(kyv) == ("B" if switched else "A"), f"kyv holds {self.group(kyv)}")
                    if switched:
                        check(self.group(os.path.join(kyv, "old")) == "A", "kyv/old does not hold A")
                    for args, p, out, _ in results:
                        m = re.match(rb"kyv_mgr: Added (?:new )?key #(\d+)", out)
                        if p.returncode == 0 and m:
                            places = [kyv, os.path.join(kyv, "old"), os.path.join(kyv, "new")]
                            check(any(self.listed(d, int(m.group(1))) == args[-1] for d in places),
                                  f"{args}: the reported copy #{m.group(1)} is not listed")
                except Fail as e:
                    failures.append(f"{name} round {round_}: {e}")
                shutil.rmtree(os.path.dirname(data), ignore_errors=True)
        print(f"{len(pairs) * rounds} races ({refused} runs stopped on the lock), {len(failures)} failed")
        for failure in failures:
            print("FAIL:", failure)
        return not failures

    def listed(self, directory, index):
        try:
            with open(os.path.join(directory, "kyv.toml"), "rb") as f:
                for entry in tomllib.load(f)["keys"]:
                    if entry["index"] == index:
                        return entry.get("path")
        except OSError:
            return None
        return None


def same_file_content(a, b):
    try:
        with open(a, "rb") as fa, open(b, "rb") as fb:
            return fa.read() == fb.read()
    except OSError:
        return False


def changes_files(call, args):
    """Whether a traced call can change what is on disk."""
    if call in ("openat", "open"):
        return any(flag in args for flag in ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"))
    return call not in ("fsync", "fdatasync", "flock")


def again_may_refuse(stderr):
    """What the run again may say when the stopped run had already done the
    work: the group exists (init), the copy is gone (del), no new group is
    left to use (use-new)."""
    return (b"already holds a key group (kyv.toml)" in stderr or b"Key with index 1 is not exists" in stderr
            or (b"Cannot open config" in stderr and b"kyv/new/kyv.toml" in stderr))


class Scenario:
    def __init__(self, setup, command, checks):
        self.setup = setup
        self.command = command
        self.checks = checks
        self.template = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["kill", "error", "concurrent", "rerun"])
    parser.add_argument("--mgr", required=True)
    args = parser.parse_args()
    if shutil.which("strace") is None:
        print("strace is not installed (scripts/install-deps installs it)")
        return 1
    suite = Suite(args.mgr)
    try:
        suite.errors_injected = args.case == "error"
        if args.case == "kill":
            passed = suite.injections("signal=KILL")
        elif args.case == "error":
            passed = (suite.injections("error=EIO") and suite.failed_restore() and suite.failed_listing_flush()
                      and suite.failed_tidy_flushes())
        elif args.case == "rerun":
            passed = suite.rerun_without_a_source()
        else:
            passed = suite.concurrent()
    finally:
        shutil.rmtree(suite.root, ignore_errors=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
