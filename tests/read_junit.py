#!/usr/bin/env python3
"""Prints a JUnit file as a consumer reads it, one line a suite and a case,
for the tests to compare: junitparser parses it and xmllint checks that it is
well formed. Text is shown by repr(), so control characters are visible.

    read_junit.py FILE [--out] [--times] [--tries]

A suite: "suite TESTS FAILURES ERRORS SKIPPED". A case: its classname, its
name, each result's kind and message ("passed" when it has none), and the
length of its system-out, or with --out the system-out itself. With --times,
the suite's and each case's time follow their line. With --tries, which
junitparser does not read, an XML parser adds for each case its
system-err's length (or with --out the text), each result's type, and a
line for each flakyFailure and rerunFailure element under it: its message,
type, whether it has a time, and its system-out and system-err."""

import subprocess
import sys
import xml.etree.ElementTree as ElementTree

from junitparser import JUnitXml


def main():
    path = sys.argv[1]
    show_out = "--out" in sys.argv
    show_times = "--times" in sys.argv
    lint = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
    if lint.returncode != 0:
        sys.exit("xmllint: " + lint.stderr)
    show_tries = "--tries" in sys.argv
    parsed = ElementTree.parse(path).getroot().iter("testcase")

    def text(value):
        value = value or ""
        return repr(value) if show_out else str(len(value))

    for suite in JUnitXml.fromfile(path):
        line = f"suite {suite.tests} {suite.failures} {suite.errors} {suite.skipped}"
        print(line + (f" time={suite.time}" if show_times else ""))
        for case in suite:
            element = next(parsed)
            results = [f"{type(r).__name__.lower()} {r.message!r}" for r in case.result] or ["passed"]
            kinds = [x for x in element if x.tag in ("failure", "error", "skipped")]
            if show_tries and kinds:
                results = [f"{r} type={x.get('type')!r}" for r, x in zip(results, kinds)]
            line = f"{case.classname} {case.name!r} {' '.join(results)} {text(case.system_out)}"
            if show_tries:
                line += f" err={text(element.findtext('system-err'))}"
            print(line + (f" time={case.time}" if show_times else ""))
            if show_tries:
                for tried in element:
                    if tried.tag in ("flakyFailure", "rerunFailure"):
                        print(f"  {tried.tag} {tried.get('message')!r} type={tried.get('type')!r} "
                              f"time={'time' in tried.attrib} out={text(tried.findtext('system-out'))} "
                              f"err={text(tried.findtext('system-err'))}")


if __name__ == "__main__":
    main()
