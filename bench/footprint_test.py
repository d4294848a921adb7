#!/usr/bin/env python3
"""Checks footprint.py's call graph on a small object of the image's
compiler: a function reached by a call, by a tail jump and by a conditional
tail jump (which -Oz makes of a call in tail position) counts in the depth
of each caller.

    footprint_test.py --clang CLANG --objdump OBJDUMP --work DIR
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import footprint  # noqa: E402

SOURCE = """
__attribute__((noinline)) void Deep(char* p) {
  volatile char buffer[512];
  buffer[p[0]] = 1;
  p[1] = buffer[p[2]];
}
void Calls(char* p) { Deep(p); p[3] = 0; }
void Jumps(char* p) { Deep(p); }
void JumpsIf(char* p, int x) { if (x) Deep(p); }
"""
DEEP = "?Deep@@YAXPEAD@Z"
# Caller, the branch that reaches Deep, and whether the caller's frame is
# still on the stack below it.
CALLERS = [("?Calls@@YAXPEAD@Z", "call", True),
           ("?Jumps@@YAXPEAD@Z", "jmp", False),
           ("?JumpsIf@@YAXPEADH@Z", "jne", False)]


def main():
    parser = argparse.ArgumentParser()
    for flag in ("--clang", "--objdump", "--work"):
        parser.add_argument(flag, required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    source = os.path.join(args.work, "graph.cpp")
    with open(source, "w") as f:
        f.write(SOURCE)
    subprocess.run([args.clang, "--target=x86_64-unknown-windows", "-Oz", "-ffreestanding",
                    "-fstack-usage", "-c", source, "-o", os.path.join(args.work, "graph.obj")],
                   check=True)
    symbols = {name: (0, "graph.obj") for name in [DEEP] + [c for c, _, _ in CALLERS]}
    graph = footprint.CallGraph(symbols, args.work, args.objdump)
    code = footprint.read_code(args.objdump, os.path.join(args.work, "graph.obj"))
    deep, _ = graph.deepest(DEEP)
    failures = 0
    for caller, branch, keeps_frame in CALLERS:
        # The compiler still makes the branch this case is about.
        if not any(m.startswith(branch) and t == DEEP for m, _, t in code[caller]):
            sys.exit(f"footprint_test: {caller} reaches Deep by no {branch}; the fixture needs updating")
        want = deep + (footprint.RETURN_ADDRESS + graph.frames[caller] if keeps_frame else 0)
        got, path = graph.deepest(caller)
        if got != want:
            print(f"{caller} ({branch} Deep): depth {got}, path {path}; want {want}")
            failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
