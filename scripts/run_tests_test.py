#!/usr/bin/env python3
"""Runs scripts/run_tests.py over small ctest trees of its own (a test that
passes, one that always fails, one that fails only its first time, one that
skips itself, and one that appears before that flaky test once it has run,
as a test program built between the two runs does) and checks what it
reports and whether it fails the run."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run_tests.py")
PY = sys.executable

TESTS = f"""
add_test(passes "{PY}" -c "pass")
add_test(fails "{PY}" -c "import sys; sys.exit(1)")
if(EXISTS "@TREE@/flaky.ran")
  add_test(appears "{PY}" -c "pass")
endif()
add_test(flaky "{PY}" -c "import os, sys; m = 'flaky.ran'; first = not os.path.exists(m); open(m, 'w').close(); sys.exit(1 if first else 0)")
add_test(skips "{PY}" -c "print('[  SKIPPED ] skips: Xvfb is not installed')")
set_tests_properties(skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
"""

# name, tests run (ctest -R), known-flaky file, CI, expected exit code,
# lines the report must hold, lines it must not hold.
CASES = [
    ("every test passes", "^passes$", "", False, 0, ["run_tests: green"], ["FLAKY", "FAILED"]),
    ("a flaky test that is not listed fails the run", "^(passes|flaky)$", "", False, 1,
     ["FLAKY flaky — not in tests/known_flaky.txt", "run_tests: RED"], []),
    ("a listed flaky test is reported with its reason", "^(passes|flaky)$", "flaky  fails on its first run\n", False, 0,
     ["FLAKY flaky (known: fails on its first run)", "run_tests: green"], []),
    ("a failed test is run again by name when a test before it appeared since",
     "^(passes|appears|flaky)$", "flaky  fails on its first run\n", False, 0,
     ["FLAKY flaky (known: fails on its first run)", "run_tests: green"], ["FAILED flaky"]),
    ("a listed test that fails twice still fails the run", "^fails$", "fails  listed\n", False, 1,
     ["FAILED fails", "run_tests: RED"], ["FLAKY fails"]),
    ("a test that fails twice fails the run", "^(passes|fails)$", "", False, 1, ["FAILED fails", "run_tests: RED"], []),
    ("a skip is reported outside CI", "^skips$", "", False, 0, ["SKIPPED skips", "run_tests: green"], []),
    ("a skip fails the run in CI", "^skips$", "", True, 1, ["SKIPPED skips", "run_tests: RED"], []),
    ("a listed test without a reason fails the run", "^passes$", "passes\n", False, 1,
     ["passes has no reason", "run_tests: RED"], []),
]


def run_case(regex, known, ci):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "CTestTestfile.cmake"), "w") as f:
            f.write(TESTS.replace("@TREE@", d))
        known_file = os.path.join(d, "known_flaky.txt")
        with open(known_file, "w") as f:
            f.write("# comment line\n" + known)
        env = dict(os.environ)
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        p = subprocess.run([PY, RUNNER, "--known-flaky", known_file, d, "2", "-R", regex], env=env,
                           capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


def main():
    failures = 0
    for name, regex, known, ci, rc, want, unwanted in CASES:
        got_rc, out = run_case(regex, known, ci)
        problems = []
        if got_rc != rc:
            problems.append(f"exit code {got_rc}, expected {rc}")
        problems += [f"missing line: {w}" for w in want if w not in out]
        problems += [f"unexpected line: {u}" for u in unwanted if u in out]
        print(("ok   " if not problems else "FAIL ") + name)
        if problems:
            failures += 1
            print("\n".join("     " + p for p in problems) + "\n----\n" + out + "----")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
