#!/usr/bin/env python3
"""Runs scripts/run_tests.py over small ctest trees of its own (a test that
passes, one that always fails, one that fails only its first time, one that
skips itself, and one that appears before that flaky test once it has run,
as a test program built between the two runs does) and checks what it
reports and whether it fails the run.

The same for tests run inside their programs: a small program that answers
as a GoogleTest program does (its progress lines, --gtest_filter and its
JSON report) has tests that pass, fail, fail once, skip, crash, hang or end
the program after its last test, some only when others run beside them in
the same process."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run_tests.py")
PY = sys.executable

# A program that behaves as a GoogleTest one. Its tests, by their second
# word: pass, fail, flaky (fails its first time), skip, crash, hang, and
# crash-beside / fail-beside (only when other tests run in the process).
# A test named Exit.* passes, and the program then crashes on its way out.
PROGRAM = f"""#!{PY}
import json, os, sys, time
args = sys.argv[1:]
names = next(a for a in args if a.startswith("--gtest_filter="))[len("--gtest_filter="):].split(":")
report = next((a[len("--gtest_output=json:"):] for a in args if a.startswith("--gtest_output=json:")), None)
suites = {{}}
print(f"[==========] Running {{len(names)}} tests.", flush=True)
for name in names:
    suite, test = name.split(".")
    how = test.split("_")[1] if "_" in test else "pass"
    print(f"[ RUN      ] {{name}}", flush=True)
    if how == "flaky":
        how = "pass" if os.path.exists(name + ".ran") else "fail"
        open(name + ".ran", "w").close()
    if how.endswith("-beside"):
        how = how[:-len("-beside")] if len(names) > 1 else "pass"
    if how == "crash":
        print("about to crash", flush=True)
        os.abort()
    if how == "hang":
        time.sleep(3600)
    case = {{"name": test, "classname": suite, "status": "RUN", "result": "COMPLETED"}}
    if how == "fail":
        print(f"probe.cpp:7: Failure\\nExpected: the probe's answer, actual: none")
        case["failures"] = [{{"failure": "probe.cpp:7: Failure"}}]
        print(f"[  FAILED  ] {{name}} (3 ms)", flush=True)
    elif how == "skip":
        print("probe.cpp:9: Skipped\\nthe probe has no display\\n")
        case["result"] = "SKIPPED"
        print(f"[  SKIPPED ] {{name}} (0 ms)", flush=True)
    else:
        print(f"[       OK ] {{name}} (1 ms)", flush=True)
    suites.setdefault(suite, []).append(case)
failed = any("failures" in c for cs in suites.values() for c in cs)
if report:
    with open(report, "w") as f:
        json.dump({{"testsuites": [{{"name": s, "testsuite": cs}} for s, cs in suites.items()]}}, f)
if any(n.startswith("Exit.") for n in names):
    sys.stdout.flush()
    os.abort()
sys.exit(1 if failed else 0)
"""

PROBE_TESTS = ["Probe.Passes", "Probe.Also", "Probe.Fails_fail", "Probe.Flaky_flaky", "Probe.Skips_skip",
               "Crash.Before", "Crash.Dies_crash", "Crash.After",
               "Beside.First", "Beside.Dies_crash-beside", "Beside.Fails_fail-beside", "Beside.Last",
               "Hang.Before", "Hang.Stops_hang", "Hang.After", "Exit.Only"]

TESTS = f"""
add_test(passes "{PY}" -c "pass")
add_test(fails "{PY}" -c "import sys; sys.exit(1)")
if(EXISTS "@TREE@/flaky.ran")
  add_test(appears "{PY}" -c "pass")
endif()
add_test(flaky "{PY}" -c "import os, sys; m = 'flaky.ran'; first = not os.path.exists(m); open(m, 'w').close(); sys.exit(1 if first else 0)")
add_test(skips "{PY}" -c "print('[  SKIPPED ] skips: Xvfb is not installed')")
set_tests_properties(skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
""" + "".join(f"""add_test({n} "@TREE@/probe_tests" "--gtest_filter={n}" "--gtest_also_run_disabled_tests")
set_tests_properties({n} PROPERTIES TIMEOUT {3 if n == "Hang.Stops_hang" else 60} SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
""" for n in PROBE_TESTS)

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
    # Tests inside their program.
    ("tests in their program are each reported by name", "^Probe[.](Passes|Also|Skips_skip)$", "", False, 0,
     ["==== 3 tests, 0 failed at first, 1 skipped", "1/1 probe_tests (3 tests): passed",
      "SKIPPED Probe.Skips_skip: the probe has no display", "run_tests: green"], ["FAILED", "FLAKY", "alone"]),
    ("a skip in a program fails the run in CI", "^Probe[.](Passes|Skips_skip)$", "", True, 1,
     ["SKIPPED Probe.Skips_skip: the probe has no display", "run_tests: RED"], []),
    ("a failing test in a program is run alone again and fails twice", "^Probe[.](Passes|Fails_fail|Also)$", "",
     False, 1, ["FAILED Probe.Fails_fail", "probe.cpp:7: Failure", "run_tests: RED"],
     ["FAILED Probe.Passes", "FAILED Probe.Also", "FLAKY"]),
    ("a test of a program that passes when run alone again is flaky", "^Probe[.](Passes|Flaky_flaky)$", "", False,
     1, ["FLAKY Probe.Flaky_flaky — not in tests/known_flaky.txt", "probe.cpp:7: Failure", "run_tests: RED"],
     ["FAILED ("]),
    ("a listed flaky test of a program is reported with its reason", "^Probe[.]Flaky_flaky$",
     "Probe.Flaky_flaky  fails on its first run\n", False, 0,
     ["FLAKY Probe.Flaky_flaky (known: fails on its first run)", "run_tests: green"], ["FAILED ("]),
    ("a crash is pinned on its test and the tests after it still run", "^Crash[.]", "", False, 1,
     ["ended with signal SIGABRT in Crash.Dies_crash", "FAILED Crash.Dies_crash", "about to crash",
      "running the 1 tests of probe_tests that have no result alone", "==== 3 tests, 1 failed at first",
      "run_tests: RED"], ["FAILED Crash.Before", "FAILED Crash.After"]),
    ("a crash or failure only beside other tests is flaky, not dropped", "^Beside[.]", "", False, 1,
     ["FLAKY Beside.Dies_crash-beside — not in", "==== 4 tests, 1 failed at first", "run_tests: RED"],
     ["FAILED Beside.", "FLAKY Beside.First", "FLAKY Beside.Last"]),
    ("a hung test is failed by its time-out and the tests after it still run", "^Hang[.]", "", False, 1,
     ["timed out after 3 s in Hang.Stops_hang", "FAILED Hang.Stops_hang", "==== 3 tests, 1 failed at first",
      "run_tests: RED"], ["FAILED Hang.Before", "FAILED Hang.After"]),
    ("a program that crashes after its last test fails the run", "^Exit[.]Only$", "", False, 1,
     ["FAILED probe_tests (outside its tests)", "ended with signal SIGABRT", "run_tests: RED"], ["FAILED Exit.Only"]),
    ("tests in programs and other tests in one run", "^(passes|Probe[.]Passes)$", "", False, 0,
     ["==== 2 tests, 0 failed at first", "run_tests: green"], []),
]


# A result file of the user's own in the build dir, by the name the runner
# gives its own: it must be left as it was, and the runner leaves no file of
# its results behind.
USERS_OWN = {"first-run.xml": "<the user's own first run/>", "second-run.xml": "<the user's own second run/>"}


def run_case(regex, known, ci):
    with tempfile.TemporaryDirectory() as d:
        for name, text in USERS_OWN.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        with open(os.path.join(d, "CTestTestfile.cmake"), "w") as f:
            f.write(TESTS.replace("@TREE@", d))
        probe = os.path.join(d, "probe_tests")
        with open(probe, "w") as f:
            f.write(PROGRAM)
        os.chmod(probe, 0o755)
        known_file = os.path.join(d, "known_flaky.txt")
        with open(known_file, "w") as f:
            f.write("# comment line\n" + known)
        env = dict(os.environ)
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        p = subprocess.run([PY, RUNNER, "--known-flaky", known_file, d, "2", "-R", regex], env=env,
                           capture_output=True, text=True)
        out = p.stdout + p.stderr
        for name, text in USERS_OWN.items():
            path = os.path.join(d, name)
            if not os.path.exists(path) or open(path).read() != text:
                out += f"\nrun_tests_test: the runner changed or removed the build dir's {name}\n"
        left = sorted(f for f in os.listdir(d) if f.endswith(".xml") and f not in USERS_OWN)
        if left:
            out += f"\nrun_tests_test: the runner left {left} in the build dir\n"
        return p.returncode, out


def main():
    failures = 0
    for name, regex, known, ci, rc, want, unwanted in CASES:
        got_rc, out = run_case(regex, known, ci)
        problems = []
        if got_rc != rc:
            problems.append(f"exit code {got_rc}, expected {rc}")
        problems += [f"missing line: {w}" for w in want if w not in out]
        problems += [f"unexpected line: {u}" for u in unwanted + ["run_tests_test: the runner"] if u in out]
        print(("ok   " if not problems else "FAIL ") + name)
        if problems:
            failures += 1
            print("\n".join("     " + p for p in problems) + "\n----\n" + out + "----")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
