#!/usr/bin/env python3
"""Checks that a ratio printed in the table never reads as the other side
of its target from the verdict beside it."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import write_table  # noqa: E402

# Ratio, whether the target is "at least" (True) or "at most", the target,
# and the text the table must show.
CASES = [
    (1.996, True, 2.0, "1.996×"),   # a miss that two decimals round up to the target
    (2.004, True, 2.0, "2.00×"),    # a hit stays at two decimals
    (0.8049, True, 1.0, "0.80×"),
    (1.5004, False, 1.5, "1.5004×"),  # a miss of an "at most" target
    (1.4996, False, 1.5, "1.50×"),
]


def main():
    failures = 0
    for ratio, at_least, target, want in CASES:
        met = (lambda r, t=target: r >= t) if at_least else (lambda r, t=target: r <= t)
        table = write_table.Table()
        table.section("t", [])
        table.row([], (ratio, "figure"), (1.0, "peer"), lambda a, b: a / b, "target", met)
        shown, verdict = table.sections[0][2][0][2], table.sections[0][2][0][4]
        if shown != want:
            print(f"ratio {ratio} against {target}: shows {shown} ({verdict}), want {want}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
