#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the package's pytest suite for CTest: pytest's own exit status, or 77 (skipped),
saying why, when pytest is missing or the library is a ThreadSanitizer build.

An instrumented library loads into an uninstrumented interpreter only when the sanitizer's
runtime was loaded first: for AddressSanitizer the suite runs again with it preloaded (and
without leak checking, which would report the interpreter's own memory kept until exit); the
ThreadSanitizer runtime does not start that way, and the C++ tests cover that build.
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


def asan_runtime(library):
    """The path of the AddressSanitizer runtime that the library links, or None."""
    try:
        out = subprocess.run(["ldd", library], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[0].startswith("libasan.so") and len(parts) >= 3:
            return parts[2]
    return None


def main():
    sanitizer = os.environ.get("KIV_SANITIZE", "")
    if sanitizer == "address" and "KIV_ASAN_PRELOADED" not in os.environ:
        runtime = asan_runtime(os.environ.get("KIV_CLIENT_LIB", ""))
        if runtime is None:
            print("skipped: the AddressSanitizer runtime the library needs was not found")
            return SKIP
        env = dict(os.environ, KIV_ASAN_PRELOADED="1", LD_PRELOAD=runtime,
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        os.execve(sys.executable, [sys.executable, __file__, *sys.argv[1:]], env)
    elif sanitizer and sanitizer != "address":
        print(f"skipped: the library is built with -DKIV_SANITIZE={sanitizer}, whose runtime "
              "cannot be loaded into python3 after it starts; the plain and address builds "
              "run these tests")
        return SKIP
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
