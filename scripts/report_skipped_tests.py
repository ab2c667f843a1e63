#!/usr/bin/env python3
"""Lists the tests that did not run in a ctest JUnit report, each with the reason the test
gave, and exits with 1 when there are any. In CI every built test must run: a test that
skips because a peer or tool is missing hides exactly the fault it was written to catch."""
import sys
import xml.etree.ElementTree as ElementTree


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


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: report_skipped_tests.py JUNIT_XML", file=sys.stderr)
        return 2
    try:
        root = ElementTree.parse(sys.argv[1]).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"Cannot read the test report {sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    skipped = []
    for case in root.iter("testcase"):
        marker = case.find("skipped")
        if marker is None:
            continue
        output = case.findtext("system-out") or ""
        why = skip_reason(output) if "[  SKIPPED ]" in output else marker.get("message", "not run")
        skipped.append((case.get("name", "?"), why))
    if not skipped:
        return 0
    print(f"{len(skipped)} test(s) skipped, which CI does not allow:", file=sys.stderr)
    for name, why in skipped:
        print(f"  {name}: {why}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
