#!/usr/bin/env python3
"""Runs every test once and says what it saw.

A test that fails is run once more. If it then passes it is FLAKY: the run
still fails unless the test is listed, with its reason, in
tests/known_flaky.txt (the goal is an empty list: a flaky test is a fault to
fix, not to retry). A test that skips itself (GTEST_SKIP) is reported under
SKIPPED with its reason; in CI (CI=true), where scripts/setup has installed
everything the tests need, a skip fails the run.

    run_tests.py [--known-flaky FILE] [--summary FILE] <build dir> <jobs> [ctest argument...]

With --summary the closing summary is also written to FILE, so that a caller
that prints other logs after the run can repeat it at the very end.
"""
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KNOWN_FLAKY = os.path.join(ROOT, "tests", "known_flaky.txt")
TIMEOUT = "600"


def read_known_flaky(path):
    """Test name -> reason. A line is `<test name>  <reason>`; '#' starts a comment."""
    known, bad = {}, []
    if not os.path.exists(path):
        return known, bad
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split(None, 1)
            if len(parts) < 2 or not parts[1].strip():
                bad.append(f"{path}:{n}: {parts[0]} has no reason")
                continue
            known[parts[0]] = parts[1].strip()
    return known, bad


def run_ctest(build, jobs, junit, extra):
    cmd = ["ctest", "--output-on-failure", "-j", str(jobs), "--timeout", TIMEOUT,
           "--output-junit", junit] + extra
    print("+ " + " ".join(cmd), flush=True)
    subprocess.run(cmd, cwd=build, check=False)
    path = os.path.join(build, junit)
    if not os.path.exists(path):
        sys.exit(f"run_tests: ctest wrote no results ({path})")
    results = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        out = case.findtext("system-out") or ""
        results[case.get("name")] = (case.get("status"), case.find("skipped"), out)
    os.remove(path)
    return results


def names_regex(names):
    """A ctest -R expression that matches exactly the tests named."""
    special = set(".[]()*+?^$|\\{}")
    return "^(" + "|".join("".join("\\" + c if c in special else c for c in n) for n in names) + ")$"


def skip_reason(skipped, out):
    """What the test said when it skipped: GoogleTest prints it between its
    'Skipped' line and the '[  SKIPPED ]' mark."""
    if skipped is not None and skipped.get("message") not in (None, "", "SKIP_REGULAR_EXPRESSION_MATCHED"):
        return skipped.get("message")
    m = re.search(r": Skipped\n(.*?)\[  SKIPPED \]", out, re.S)
    if m and m.group(1).strip():
        return " ".join(m.group(1).split())
    return "(no reason given)"


def failure_lines(out, limit=12):
    """The lines of a test's output that say where it failed, and what follows
    each, for the closing summary."""
    lines = out.splitlines()
    picked = []
    for i, line in enumerate(lines):
        if "Failure" in line or "FAILED  ]" in line or "Exception" in line or "terminate called" in line:
            picked.extend(lines[i:i + 4])
        if len(picked) >= limit:
            break
    if not picked:
        picked = lines[-6:]
    return [l[:300] for l in picked[:limit]]


def main():
    args = sys.argv[1:]
    known_path, summary_path = KNOWN_FLAKY, None
    while len(args) > 1 and args[0] in ("--known-flaky", "--summary"):
        if args[0] == "--known-flaky":
            known_path = args[1]
        else:
            summary_path = args[1]
        args = args[2:]
    if len(args) < 2:
        sys.exit(__doc__)
    build, jobs, extra = args[0], args[1], args[2:]
    known, bad = read_known_flaky(known_path)

    first = run_ctest(build, jobs, "first-run.xml", extra)
    failed = sorted(n for n, (status, _, _) in first.items() if status == "fail")
    skipped = sorted(n for n, (status, _, _) in first.items() if status in ("notrun", "disabled"))

    flaky, broken = [], failed
    if failed:
        print(f"\nrun_tests: {len(failed)} failed; running each once more\n", flush=True)
        # By name, not by ctest's --rerun-failed: that takes the tests' numbers
        # from the first run, and a test program built since (scripts/test
        # builds the unit tests' programs while the desktop tests run) adds
        # tests that move every number after its own.
        second = run_ctest(build, jobs, "second-run.xml", extra + ["-R", names_regex(failed)])
        flaky = [n for n in failed if second.get(n, ("fail",))[0] == "run"]
        broken = [n for n in failed if n not in flaky]

    ci = os.environ.get("CI", "").lower() == "true"
    red = False
    lines = []

    def say(text=""):
        lines.append(text)
        sys.stdout.write(text + "\n")
    say(f"\n==== {len(first)} tests, {len(failed)} failed at first, {len(skipped)} skipped ====")
    for line in bad:
        say(f"KNOWN-FLAKY LIST: {line}")
        red = True
    if skipped:
        say(f"\nSKIPPED ({len(skipped)}){' — a skip fails the run in CI' if ci else ''}:")
        for n in skipped:
            _, sk, out = first[n]
            say(f"  SKIPPED {n}: {skip_reason(sk, out)}")
        red = red or ci
    if flaky:
        say(f"\nFLAKY ({len(flaky)}): failed, then passed when run again:")
        for n in flaky:
            if n in known:
                say(f"  FLAKY {n} (known: {known[n]})")
            else:
                say(f"  FLAKY {n} — not in tests/known_flaky.txt: fix it")
                for l in failure_lines(first[n][2]):
                    say(f"      {l}")
                red = True
    if broken:
        say(f"\nFAILED ({len(broken)}): failed twice:")
        for n in broken:
            say(f"  FAILED {n}")
            for l in failure_lines(first[n][2]):
                say(f"      {l}")
        red = True
    say("\nrun_tests: " + ("RED" if red else "green"))
    sys.stdout.flush()
    if summary_path:
        with open(summary_path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    return 1 if red else 0


if __name__ == "__main__":
    sys.exit(main())
