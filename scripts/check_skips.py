#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads a CTest log and the list of known skips (tests/known_skips): prints every test that was
skipped with the reason the list gives, and fails (status 1) when one of them is not on the list
for this build.

    check_skips.py BUILD LOG KNOWN     (BUILD: plain, asan or tsan)
"""
import re
import sys


def known_skips(path, build):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            parts = line.split(None, 2)
            if len(parts) < 3:
                sys.exit(f"check_skips: a row of {path} needs a build, a pattern and a reason: {line!r}")
            where, pattern, reason = parts
            if where in ("any", build):
                rows.append((re.compile(pattern), reason))
    return rows


def skipped_tests(log):
    # CTest lists the tests it did not run at the end: "\t382 - julia_runtests_t1 (Skipped)".
    names = []
    for line in log.splitlines():
        m = re.match(r"^\s*\d+ - (.+) \(Skipped\)\s*$", line)
        if m:
            names.append(m.group(1).split("  #")[0].strip())
    return names


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    build, log_path, known_path = sys.argv[1:]
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    rows = known_skips(known_path, build)
    unknown = []
    for name in skipped_tests(log):
        reason = next((r for p, r in rows if p.search(name)), None)
        if reason is None:
            unknown.append(name)
            print(f"skipped, NOT a known skip: {name}")
        else:
            print(f"skipped: {name}: {reason}")
    if unknown:
        print(f"check_skips: {len(unknown)} test(s) skipped that must run or pass ({build} build); "
              "a skip the list does not name counts as a failure", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
