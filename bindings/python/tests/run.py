#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the package's pytest suite for CTest: pytest's own exit status, or 77 (skipped),
saying why, when pytest is missing.

An instrumented library loads into an uninstrumented interpreter only when the sanitizer's
runtime was loaded first, so in a sanitizer build the suite runs again with the runtime that
the library links preloaded (for AddressSanitizer without leak checking, which would report the
interpreter's own memory kept until exit).
"""
import os
import subprocess
import sys
from pathlib import Path

SKIP = 77
HERE = Path(__file__).resolve().parent
# Debian's python3-pytest installs for the system interpreter, which may not be the first
# python3 on PATH (a version manager's, say).
SYSTEM_PYTHON = "/usr/bin/python3"
SANITIZER_RUNTIMES = {"address": "libasan.so", "thread": "libtsan.so"}


def linked_runtime(library, name):
    """The path of the shared object named name* that the library links, or None."""
    try:
        out = subprocess.run(["ldd", library], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0].startswith(name):
            return parts[2]
    return None


def main():
    sanitizer = os.environ.get("KIV_SANITIZE", "")
    if sanitizer and "KIV_SANITIZER_PRELOADED" not in os.environ:
        name = SANITIZER_RUNTIMES.get(sanitizer)
        runtime = name and linked_runtime(os.environ.get("KIV_CLIENT_LIB", ""), name)
        if not runtime:
            print(f"skipped: the runtime of -DKIV_SANITIZE={sanitizer} that the library links "
                  "was not found, and python3 cannot load the library without it")
            return SKIP
        env = dict(os.environ, KIV_SANITIZER_PRELOADED="1", LD_PRELOAD=runtime)
        if sanitizer == "address":
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        os.execve(sys.executable, [sys.executable, __file__, *sys.argv[1:]], env)
    try:
        import pytest
    except ImportError:
        if (os.path.exists(SYSTEM_PYTHON) and os.path.realpath(sys.executable) !=
                os.path.realpath(SYSTEM_PYTHON) and "KIV_PYTEST_RETRIED" not in os.environ):
            os.environ["KIV_PYTEST_RETRIED"] = "1"
            os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, __file__, *sys.argv[1:]])
        print("skipped: pytest is missing; install the Debian package python3-pytest "
              "(scripts/setup.sh tests does)")
        return SKIP
    # No cache folder in the source tree; the tests' own folder is their root.
    return pytest.main(["-q", "-p", "no:cacheprovider", "--rootdir", str(HERE), str(HERE),
                        *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
