#!/usr/bin/env python3
"""Reads a ctest JUnit report and exits with 1, naming each test, when a test that ctest
counted as skipped also failed, or (unless --allow-skips) when any test skipped at all.

ctest marks a test skipped whenever googletest's skip marker is in its output, whatever the
test's exit status: a test that skips in SetUp and then fails in a suite's set-up or
tear-down passes as skipped. In CI every built test must run: a test that skips because a
peer or tool is missing hides exactly the fault it was written to catch."""
import argparse
import sys
import xml.etree.ElementTree as ElementTree

# googletest's summary line when no test failed; every other "[  FAILED  ]" line names a
# failed test or test suite.
NO_FAILED_TESTS = "[  FAILED  ] 0 tests, listed below:"


def skip_reason(output: str) -> str:
    """The message of a skipped test: the lines after googletest's "Skipped" marker."""
    lines = output.splitlines()
    for index, line in enumerate(lines):
        if line.endswith(": Skipped") or line == "Skipped":
            reason = []
            for text in lines[index + 1:]:
                if text.startswith("[  SKIPPED ]") or not text.strip():
                    break
                reason.append(text.strip())
            if reason:
                return " ".join(reason)
    return "no reason given"


def failures(output: str) -> list:
    """googletest's failure reports in the output: the "file:line: Failure" lines and the
    "[  FAILED  ]" lines that name a test or test suite."""
    found = []
    for line in output.splitlines():
        if line.endswith(": Failure") or (line.startswith("[  FAILED  ]") and line != NO_FAILED_TESTS):
            found.append(line.strip())
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description="Fails for skipped tests in a ctest JUnit report.")
    parser.add_argument("report", help="ctest's JUnit report (ctest --output-junit)")
    parser.add_argument("--allow-skips", action="store_true",
                        help="fail only for skipped tests that also failed")
    arguments = parser.parse_args()
    try:
        root = ElementTree.parse(arguments.report).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"Cannot read the test report {arguments.report}: {error}", file=sys.stderr)
        return 1
    skipped = []
    skipped_but_failed = []
    for case in root.iter("testcase"):
        marker = case.find("skipped")
        if marker is None:
            continue
        name = case.get("name", "?")
        output = case.findtext("system-out") or ""
        failed = failures(output)
        if failed:
            skipped_but_failed.append((name, "; ".join(failed)))
        why = skip_reason(output) if "[  SKIPPED ]" in output else marker.get("message", "not run")
        skipped.append((name, why))
    status = 0
    if skipped_but_failed:
        print(f"{len(skipped_but_failed)} test(s) counted as skipped failed:", file=sys.stderr)
        for name, what in skipped_but_failed:
            print(f"  {name}: {what}", file=sys.stderr)
        status = 1
    if skipped and not arguments.allow_skips:
        print(f"{len(skipped)} test(s) skipped, which CI does not allow:", file=sys.stderr)
        for name, why in skipped:
            print(f"  {name}: {why}", file=sys.stderr)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
