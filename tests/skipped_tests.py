#!/usr/bin/env python3
"""Lists the tests that ctest skipped in its last run, one line each with
the reason, from the JUnit file that the test preset makes ctest write.

    skipped_tests.py JUNIT_FILE

ctest itself only says "Skipped"; the reason is in each test's output,
which the JUnit file keeps: the line "SKIP: <reason>" of a test script, or
the message of GoogleTest's GTEST_SKIP() after "<file>:<line>: Skipped".
"""

import sys
import xml.etree.ElementTree as ET


def reason(output: str) -> str:
    lines = output.splitlines()
    for line in lines:
        if line.startswith("SKIP: "):
            return line[len("SKIP: "):].strip()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for follow in lines[i + 1:]:
                if not follow.strip() or follow.startswith("[  SKIPPED ]"):
                    break
                message.append(follow.strip())
            if message:
                return " ".join(message)
    return "no reason given"


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        suite = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"no test results to list skipped tests from: {e}", file=sys.stderr)
        return 1
    cases = suite.iter("testcase")
    skipped = []
    total = 0
    for case in cases:
        total += 1
        mark = case.find("skipped")
        # Tests that ctest could not run at all are failures, reported by
        # ctest; only the tests that skipped themselves are listed here.
        if mark is None or not mark.get("message", "").startswith("SKIP_"):
            continue
        skipped.append((case.get("name"), reason(case.findtext("system-out") or "")))
    if not skipped:
        print(f"No test skipped (of {total}).")
        return 0
    print(f"Skipped {len(skipped)} of {total} tests:")
    for name, why in skipped:
        print(f"  {name}: {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
