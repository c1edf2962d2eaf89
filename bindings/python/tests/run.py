#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the package's pytest suite for CTest: exits 77 (skipped), saying why, when pytest is
missing or the library is a sanitizer build; else pytest's own exit status.

An instrumented library does not load into an uninstrumented interpreter unless the
sanitizer's runtime is loaded before it; the C++ tests cover those builds.
"""
import os
import sys
from pathlib import Path

SKIP = 77
HERE = Path(__file__).resolve().parent
# Debian's python3-pytest installs for the system interpreter, which may not be the first
# python3 on PATH (a version manager's, say).
SYSTEM_PYTHON = "/usr/bin/python3"


def main():
    sanitizer = os.environ.get("KIV_SANITIZE", "")
    if sanitizer:
        print(f"skipped: the library is built with -DKIV_SANITIZE={sanitizer}, and a python3 "
              "without the sanitizer's runtime cannot load it; the plain build runs these tests")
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
