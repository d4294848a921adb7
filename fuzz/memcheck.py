#!/usr/bin/env python3
"""Runs the whole test suite of a build directory once under Valgrind's memcheck.

    fuzz/memcheck.py BUILD_DIR [JOBS]

BUILD_DIR is a build of the `test` preset without the sanitizers and with
DWARF 4 debug information, which this Valgrind reads:

    cmake --preset test -B build/memcheck -DBATON_SANITIZE=OFF \
          -DCMAKE_CXX_FLAGS=-gdwarf-4 -DCMAKE_C_FLAGS=-gdwarf-4
    cmake --build build/memcheck
    fuzz/memcheck.py build/memcheck

Every test runs with the command, working directory and environment that
ctest gives it.  A test whose program was built in BUILD_DIR runs under
memcheck, with the processes it starts from BUILD_DIR; tests that are
scripts (python3, cmake), and the tests that fault on purpose
(DELIBERATE_FAULTS), run as they are.  A memcheck error fails the test
like a failed check.  fuzz/memcheck.supp holds the one suppression: GoogleTest
prints parameter records without a printer as raw bytes, padding included.
Prints one line per test, then "N passed, N failed"; exits 1 on any failure.
"""

import concurrent.futures
import json
import os
import re
import subprocess
import sys
import time

MEMCHECK_ERROR = 97
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memcheck.supp")
VALGRIND = ["valgrind", "--tool=memcheck", f"--error-exitcode={MEMCHECK_ERROR}",
            "--leak-check=full", "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
            "--trace-children=yes", "--trace-children-skip=/usr/*,/bin/*",
            f"--suppressions={SUPPRESSIONS}", "--quiet"]


# Tests that touch memory outside what the program owns on purpose run as
# they are, without memcheck: what memcheck would report is the test itself.
DELIBERATE_FAULTS = {
    # their misbehaving drivers read or write the simulator's guard pages
    "BatonTest.MisbehavingDriversEndTheRunWithTheFaultAndItsRva",
    "BatonTest.StrayAccessesEndTheRun",
    # reads the painted stack below the stack pointer
    "bench_smoke_stack_probe",
}


def properties(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def run(build, test):
    props = properties(test)
    command = test["command"]
    under_memcheck = (os.path.realpath(command[0]).startswith(build + os.sep)
                      and test["name"] not in DELIBERATE_FAULTS)
    env = dict(os.environ)
    for assignment in props.get("ENVIRONMENT", []):
        name, value = assignment.split("=", 1)
        env[name] = value
    # Valgrind's own memory counts in a process's peak; tests that bound a
    # child's peak leave the bound out under memcheck.
    if under_memcheck:
        env["BATON_UNDER_MEMCHECK"] = "1"
    start = time.time()
    result = subprocess.run((VALGRIND + command) if under_memcheck else command,
                            cwd=props.get("WORKING_DIRECTORY", build), env=env,
                            capture_output=True, text=True)
    output = result.stdout + result.stderr
    passed = result.returncode == 0
    if "PASS_REGULAR_EXPRESSION" in props:
        passed = any(re.search(p, output) for p in props["PASS_REGULAR_EXPRESSION"])
    if props.get("WILL_FAIL"):
        passed = not passed
    passed = passed and result.returncode != MEMCHECK_ERROR
    return test["name"], under_memcheck, passed, time.time() - start, output


def main():
    build = os.path.realpath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True).stdout
    tests = json.loads(listing)["tests"]
    # Fixture set-ups first: other tests read what they leave.
    setups = [t for t in tests if "FIXTURES_SETUP" in properties(t)]
    results = [run(build, t) for t in setups]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results += pool.map(lambda t: run(build, t), [t for t in tests if t not in setups])
    failed = 0
    for name, under_memcheck, passed, seconds, output in results:
        how = "memcheck" if under_memcheck else "plain"
        print(f"{'ok  ' if passed else 'FAIL'} {how:8} {seconds:7.1f}s {name}")
        if not passed:
            failed += 1
            print(output[-4000:])
    memchecked = sum(1 for r in results if r[1])
    print(f"{len(results) - failed} passed, {failed} failed")
    print(f"({memchecked} of {len(results)} tests under memcheck)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
