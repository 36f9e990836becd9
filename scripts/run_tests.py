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

The tests are those ctest lists for the arguments given. A GoogleTest test
that is not an end-to-end one is run inside its program, which runs all its
selected tests in one process: a process per test cost about as much again
as the tests themselves (its start, ctest's bookkeeping and the listing of
every program's tests before each one). The programs run as many at once as
<jobs> allows, longest first, and every test is still reported by its own
name. A test that failed there is run once more alone, as its own process.
A program that crashes, exits without its results or runs a test past that
test's time-out (ctest's TIMEOUT, read from the program's own progress
lines; the program is then killed with everything it started) has its tests
without a result run one by one, each as its own process, so that a crash is
pinned on its test and no test goes unreported. A test that hung is reported
as failed by its time-out and run alone once more, as ctest would. The
end-to-end tests, those labelled process_per_test and the tests that are not
GoogleTest ones run under ctest, a process each.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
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
    # In a folder of this run's own, never in the build dir: scripts/test
    # runs two runners at once in one build dir, and a file of that name
    # there may be the user's own (a `ctest --output-junit first-run.xml`
    # of theirs), which a runner must neither overwrite nor remove.
    with tempfile.TemporaryDirectory(prefix="run_tests-") as d:
        path = os.path.join(d, junit)
        cmd = ["ctest", "--output-on-failure", "-j", str(jobs), "--timeout", TIMEOUT,
               "--output-junit", path] + extra
        print("+ " + " ".join(cmd), flush=True)
        subprocess.run(cmd, cwd=build, check=False)
        if not os.path.exists(path):
            sys.exit(f"run_tests: ctest wrote no results ({path})")
        results = {}
        for case in ET.parse(path).getroot().iter("testcase"):
            out = case.findtext("system-out") or ""
            results[case.get("name")] = (case.get("status"), case.find("skipped"), out)
    return results


def list_tests(build, extra):
    """The tests ctest would run for these arguments, as it describes them."""
    cmd = ["ctest", "--show-only=json-v1"] + extra
    p = subprocess.run(cmd, cwd=build, capture_output=True, text=True, check=False)
    if p.returncode != 0:
        sys.exit(f"run_tests: ctest could not list the tests ({' '.join(cmd)}):\n{p.stderr}")
    tests = []
    for t in json.loads(p.stdout).get("tests", []):
        props = {q["name"]: q["value"] for q in t.get("properties", [])}
        tests.append({
            "name": t["name"],
            "command": t.get("command") or [],
            "cwd": props.get("WORKING_DIRECTORY", build),
            "timeout": float(props.get("TIMEOUT") or TIMEOUT),
            "labels": props.get("LABELS", []),
            "skip": props.get("SKIP_REGULAR_EXPRESSION", []),
            "disabled": bool(props.get("DISABLED")),
        })
    return tests


def runs_in_its_program(test):
    """A GoogleTest test that gtest_discover_tests registered (its command is
    its program filtered to it), not an end-to-end one, and not one whose
    program's tests each need a process of their own (`process_per_test`)."""
    cmd = test["command"]
    return (len(cmd) >= 2 and cmd[1] == "--gtest_filter=" + test["name"] and not test["disabled"]
            and not {"end_to_end", "process_per_test"} & set(test["labels"]))


# GoogleTest's progress lines: a test's start and its end with its result.
# Searched for, not matched at the line's start: a test's own output that
# ends without a newline runs into them.
RUN_LINE = re.compile(r"\[ RUN      \] (\S+)$")
END_LINE = re.compile(r"\[ +(OK|FAILED|SKIPPED) +\] (\S+?)(?:, where .*)? \((\d+) ms\)$")


class Process:
    """A program run in its own process group, its output (stderr with
    stdout) read line by line as it comes. It is killed, with every process
    it started, when `limit()` (seconds since its last progress mark) runs
    out, and everything left in its group is killed once it has
    exited: a helper it leaked (an X server, a daemon) must not hold the run
    up by keeping its output open."""

    def __init__(self, cmd, cwd, on_line=None):
        self.lines, self.on_line = [], on_line
        self.mark = time.monotonic()
        self.proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            if self.on_line:
                self.on_line(self, line)

    def wait(self, limit):
        """The exit code, or None if it was killed for running past its limit."""
        timed_out = False
        while True:
            left = limit() - (time.monotonic() - self.mark)
            if left <= 0:
                timed_out = True
                break
            try:
                self.proc.wait(timeout=min(left, 1.0))
                break
            except subprocess.TimeoutExpired:
                continue
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait()
        # A process that left the group keeps the pipe open: stop reading.
        self.reader.join(10)
        self.proc.stdout.close()
        return None if timed_out else self.proc.returncode


def run_alone(test):
    """One test as its own process, as ctest runs it: (status, None, output)."""
    proc = Process(test["command"], test["cwd"])
    code = proc.wait(lambda: test["timeout"])
    out = "\n".join(proc.lines) + "\n"
    if code is None:
        return ("fail", None, out + f"run_tests: {test['name']} timed out after {test['timeout']:g} s\n")
    if any(re.search(r, out) for r in test["skip"]):
        return ("notrun", None, out)
    if code != 0:
        out += f"run_tests: {test['name']} exited with {exit_text(code)}\n"
    return ("run" if code == 0 else "fail", None, out)


def exit_text(code):
    if code is None:
        return "no exit code"
    if code < 0:
        try:
            return f"signal {signal.Signals(-code).name}"
        except ValueError:
            return f"signal {-code}"
    return f"exit code {code}"


def read_costs(path):
    """ctest's record of each test's time (its CTestCostData.txt)."""
    costs = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip() == "---":
                    break
                parts = line.split()
                if len(parts) == 3:
                    costs[parts[0]] = (int(parts[1]), float(parts[2]))
    except (OSError, ValueError):
        pass
    return costs


def write_costs(path, measured):
    """Records the tests' times where ctest keeps its own, so that the next
    run starts the longest programs first (and scripts/test keeps them for a
    fresh build dir). ctest keeps the lines of tests it did not run."""
    if not measured:
        return
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read().splitlines()
    except OSError:
        text = []
    head, tail = text, []
    if "---" in text:
        i = text.index("---")
        head, tail = text[:i], text[i:]
    out, seen = [], set()
    for line in head:
        parts = line.split()
        if len(parts) == 3 and parts[0] in measured:
            n = int(parts[1]) if parts[1].isdigit() else 0
            out.append(f"{parts[0]} {n + 1} {measured[parts[0]]:g}")
            seen.add(parts[0])
        else:
            out.append(line)
    out += [f"{name} 1 {cost:g}" for name, cost in measured.items() if name not in seen]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = f"{path}.{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(out + tail) + "\n")
    os.replace(tmp, path)


class Pool:
    """Runs work items, as many at once as there are jobs; a running item
    may add more (a program's tests to run alone). Items are taken in the
    order they are given."""

    def __init__(self, jobs):
        self.jobs, self.items, self.busy = jobs, [], 0
        self.cond = threading.Condition()

    def add(self, item, first=False):
        with self.cond:
            self.items.insert(0, item) if first else self.items.append(item)
            self.cond.notify_all()

    def run(self):
        def worker():
            while True:
                with self.cond:
                    while not self.items and self.busy:
                        self.cond.wait()
                    if not self.items:
                        self.cond.notify_all()
                        return
                    item = self.items.pop(0)
                    self.busy += 1
                try:
                    item()
                finally:
                    with self.cond:
                        self.busy -= 1
                        self.cond.notify_all()
        threads = [threading.Thread(target=worker) for _ in range(self.jobs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


# The longest --gtest_filter one process is given (Linux takes 128 KiB for
# one argument); a program with more selected tests runs in parts.
FILTER_LIMIT = 100_000


def program_groups(tests):
    """The tests to run together: each program's tests, in ctest's order, in
    as few parts as the filter's length allows."""
    by_program = {}
    for t in tests:
        by_program.setdefault((t["command"][0], t["cwd"], tuple(t["command"][2:])), []).append(t)
    groups = []
    for (_, _, _), members in by_program.items():
        part, size = [], 0
        for t in members:
            if part and size + len(t["name"]) + 1 > FILTER_LIMIT:
                groups.append(part)
                part, size = [], 0
            part.append(t)
            size += len(t["name"]) + 1
        groups.append(part)
    return groups


def run_programs(build, jobs, tests, costs, beside=None):
    """Runs the tests inside their programs; returns {name: (status,
    skipped, output)} and each test's time in seconds. `beside`, when
    given, is (the names of the other tests, a function that runs them a
    process at a time and returns their results): it takes one of the jobs,
    started in the order of those tests' times among the programs'."""
    results, measured = {}, {}
    lock = threading.Lock()
    pool = Pool(jobs)
    # Absolute: each program runs in its own working directory.
    tmp = tempfile.mkdtemp(prefix="whole-", dir=os.path.abspath(build))
    groups = program_groups(tests)

    def cost(group):
        known = [costs[t["name"]][1] for t in group if t["name"] in costs]
        # A program that never ran: its number of tests, at the median time.
        return sum(known) + (len(group) - len(known)) * 0.05
    done = [0]

    def say(text):
        with lock:
            print(text, flush=True)

    def alone(test):
        def item():
            r = run_alone(test)
            with lock:
                results[test["name"]] = r
            if r[0] == "fail":
                say(f"run_tests: {test['name']} failed when run alone:\n{r[2]}")
        return item

    def whole(group):
        def item():
            exe = group[0]["command"][0]
            by_name = {t["name"]: t for t in group}
            out_json = os.path.join(tmp, f"{os.path.basename(exe)}-{id(group)}.json")
            cmd = [exe, "--gtest_filter=" + ":".join(by_name), f"--gtest_output=json:{out_json}"] + group[0]["command"][2:]
            state = {"current": None, "start": {}, "end": {}}
            limit_between = max(t["timeout"] for t in group)

            def on_line(proc, line):
                m = RUN_LINE.search(line)
                if m and m.group(1) in by_name:
                    state["current"] = m.group(1)
                    state["start"][m.group(1)] = len(proc.lines) - 1
                    proc.mark = time.monotonic()
                    return
                m = END_LINE.search(line)
                if m and m.group(2) in by_name and m.group(2) == state["current"]:
                    state["end"][m.group(2)] = (m.group(1).strip(), len(proc.lines), int(m.group(3)))
                    state["current"] = None
                    proc.mark = time.monotonic()

            def limit():
                cur = state["current"]
                return by_name[cur]["timeout"] if cur else limit_between
            began = time.monotonic()
            proc = Process(cmd, group[0]["cwd"], on_line)
            code = proc.wait(limit)
            took = time.monotonic() - began

            def output(name):
                start = state["start"].get(name)
                if start is None:
                    return ""
                end = state["end"].get(name, (None, len(proc.lines)))[1]
                return "\n".join(proc.lines[start:end]) + "\n"

            # The program's own account of each test, when it wrote one.
            reported = {}
            try:
                with open(out_json, encoding="utf-8") as f:
                    data = json.load(f)
                for suite in data.get("testsuites", []):
                    for case in suite.get("testsuite", []):
                        name = f"{case.get('classname')}.{case.get('name')}"
                        if name in by_name and case.get("status") == "RUN":
                            failed = bool(case.get("failures"))
                            reported[name] = ("fail" if failed else
                                              "notrun" if case.get("result") == "SKIPPED" else "run")
                os.remove(out_json)
            except (OSError, ValueError):
                data = None
            prog = os.path.basename(exe)
            current = state["current"]  # started, and its end never printed
            # A program that wrote its report ran every test to its end.
            normal = code in (0, 1) and data is not None
            outside = None  # what went wrong outside every test
            if normal:
                mine = {n: (r, None, output(n)) for n, r in reported.items()}
                if (code == 1) != any(r[0] == "fail" for r in mine.values()):
                    outside = f"{prog} exited with {exit_text(code)} and its tests' results say otherwise"
            else:
                # Only the tests whose end the program printed keep a result;
                # the one it was running when it ended is failed by the end.
                mine = {n: ({"OK": "run", "FAILED": "fail"}.get(mark, "notrun"), None, output(n))
                        for n, (mark, _, _) in state["end"].items()}
                why = (f"timed out after {limit():g} s" if code is None else
                       f"ended with {exit_text(code)}" + (", without its results" if data is None and not current else ""))
                if current:
                    mine[current] = ("fail", None, output(current) + f"run_tests: {prog} {why} in {current}\n")
                else:
                    outside = f"{prog} {why}, outside its tests"
            if outside:
                # Not a test's fault as far as can be told, but never dropped.
                tail = "\n".join(proc.lines[-30:])
                mine[f"{prog} (outside its tests)"] = ("fail", None, f"{tail}\nrun_tests: {outside}\n")
            for n, (mark, _, ms) in state["end"].items():
                measured[n] = ms / 1000.0
            missing = [t for t in group if t["name"] not in mine]
            with lock:
                results.update(mine)
                done[0] += 1
            failed = [n for n, r in mine.items() if r[0] == "fail"]
            how = ("passed" if not failed else f"{len(failed)} failed") if normal else (
                f"{why} in {current}" if current else why)
            say(f"{done[0]:3}/{len(groups)} {prog} ({len(group)} tests): {how}, {took:.1f} s")
            for n in failed:
                say(f"---- {n} failed:\n{mine[n][2]}----")
            if not normal and missing:
                say(f"run_tests: running the {len(missing)} tests of {prog} that have no result alone, one by one")
            for t in reversed(missing):
                pool.add(alone(t), first=True)
        return item

    items = [(cost(g), whole(g)) for g in groups]
    if beside:
        names, run = beside

        def others():
            try:
                got = run()
            except SystemExit as e:  # ctest wrote no results
                got = {}
                say(str(e))
            with lock:
                results.update(got)
        items.append((sum(costs.get(n, (0, 0.05))[1] for n in names), others))
    for _, item in sorted(items, key=lambda i: i[0], reverse=True):
        pool.add(item)
    pool.run()
    try:
        os.rmdir(tmp)
    except OSError:
        pass
    return results, measured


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

    tests = list_tests(build, extra)
    own = {t["name"]: t for t in tests if runs_in_its_program(t)}
    others = [t["name"] for t in tests if t["name"] not in own]
    first = {}
    if own:
        costs_path = os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")
        print(f"+ {len(own)} tests in their programs, {jobs} at once", flush=True)
        # The others (a process each under ctest) beside the programs, on
        # one of the jobs.
        beside = (others, lambda: run_ctest(build, 1, "first-run.xml", extra + ["-R", names_regex(others)])) \
            if others else None
        got, measured = run_programs(build, int(jobs), list(own.values()), read_costs(costs_path), beside)
        first.update(got)
        write_costs(costs_path, measured)
    else:
        first.update(run_ctest(build, jobs, "first-run.xml", extra))
    for t in tests:
        if t["name"] not in first:
            first[t["name"]] = ("fail", None, f"run_tests: {t['name']} ran without a result\n")
    failed = sorted(n for n, (status, _, _) in first.items() if status == "fail")
    skipped = sorted(n for n, (status, _, _) in first.items() if status in ("notrun", "disabled"))

    flaky, broken = [], failed
    if failed:
        print(f"\nrun_tests: {len(failed)} failed; running each once more\n", flush=True)
        # By name, not by ctest's --rerun-failed: that takes the tests' numbers
        # from the first run, and a test program rebuilt since with tests
        # added moves every number after its own.
        second = {}
        alone = [n for n in failed if n in own]
        if alone:
            pool = Pool(int(jobs))
            for n in alone:
                def item(n=n):
                    second[n] = run_alone(own[n])
                pool.add(item)
            pool.run()
        again = [n for n in failed if n in others]
        if again:
            second.update(run_ctest(build, jobs, "second-run.xml", extra + ["-R", names_regex(again)]))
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
