#!/usr/bin/env python3
"""The software token loaded by a program that never unloads it (pkcs11-tool
from OpenSC): the module is unloaded at process exit, after its static
objects are gone, and its "unload" line must still reach the configured log.

Usage: unload_log_test.py <pkcs11-tool> <libkyv_softtoken.so>"""

import os
import shutil
import subprocess
import sys
import tempfile


def main():
    tool, module = sys.argv[1], os.path.abspath(sys.argv[2])
    root = tempfile.mkdtemp(prefix="kyv-softtoken-unload-")
    try:
        # A path longer than any inline string buffer, so that it lives on the heap.
        log = os.path.join(root, "a-log-file-with-a-long-name-" + "x" * 40 + ".log")
        config = os.path.join(root, "softtoken.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"log {log}\ntoken 7\n  serial TK0042\n  label Alpha\n  pin 1234\n")
        env = dict(os.environ, KYV_SOFTTOKEN_CONFIG=config)
        result = subprocess.run([tool, "--module", module, "-L"], env=env, cwd=root, capture_output=True,
                                text=True, timeout=60)
        if result.returncode != 0 or "(0x7)" not in result.stdout:
            print(f"FAIL: pkcs11-tool: {result.returncode} {result.stdout!r} {result.stderr!r}")
            return 1
        with open(log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        if not lines or lines[-1] != "unload" or lines.count("unload") != 1:
            print(f"FAIL: the log does not end with one unload line: {lines!r}")
            return 1
        stray = sorted(set(os.listdir(root)) - {os.path.basename(log), os.path.basename(config)})
        if stray:
            print(f"FAIL: files written beside the log: {stray!r}")
            return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
