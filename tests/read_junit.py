#!/usr/bin/env python3
"""Prints a JUnit file as a consumer reads it, one line a suite and a case,
for the tests to compare: junitparser parses it and xmllint checks that it is
well formed. Text is shown by repr(), so control characters are visible.

    read_junit.py FILE [--out] [--times]

A suite: "suite TESTS FAILURES ERRORS SKIPPED". A case: its classname, its
name, each result's kind and message ("passed" when it has none), and the
length of its system-out, or with --out the system-out itself. With --times,
the suite's and each case's time follow their line."""

import subprocess
import sys

from junitparser import JUnitXml


def main():
    path = sys.argv[1]
    show_out = "--out" in sys.argv
    show_times = "--times" in sys.argv
    lint = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
    if lint.returncode != 0:
        sys.exit("xmllint: " + lint.stderr)
    for suite in JUnitXml.fromfile(path):
        line = f"suite {suite.tests} {suite.failures} {suite.errors} {suite.skipped}"
        print(line + (f" time={suite.time}" if show_times else ""))
        for case in suite:
            results = [f"{type(r).__name__.lower()} {r.message!r}" for r in case.result] or ["passed"]
            out = case.system_out or ""
            line = f"{case.classname} {case.name!r} {' '.join(results)} " + (repr(out) if show_out else str(len(out)))
            print(line + (f" time={case.time}" if show_times else ""))


if __name__ == "__main__":
    main()
