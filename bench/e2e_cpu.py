#!/usr/bin/env python3
"""Where an end-to-end test's CPU goes, by process, run by hand.

    e2e_cpu.py CPUS TEST... [--binary build/tests/tests_tests] [--json FILE] [--logs DIR]

Runs each test (a GoogleTest name) in a process of its own, as ctest does,
pinned to the processors CPUS (taskset syntax: "12,13"), and prints its wall
time, the CPU seconds (user + system) of everything it started, and those
seconds by process name (the desktop program, its page processes, the bus
daemons, the X server or compositor, the programs under test, the driver).

The runner makes itself the subreaper of what the test starts, so a daemon
that detaches (the accessibility bus, a dbus-launch) is still counted: the
total is what the kernel gives the waits for every process of the tree;
the names come from sampling /proc ten times a second, so a process that
lives less than a tenth of a second counts in the total, not by name. The
machine's load is printed with each test, since on a shared machine a wall
time means little without it.
"""
import argparse
import collections
import ctypes
import json
import os
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
HZ = os.sysconf("SC_CLK_TCK")


def family(root):
    """pid -> (name, CPU seconds so far) of every process below root."""
    kids, info = collections.defaultdict(list), {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        close = s.rfind(")")
        fields = s[close + 2:].split()
        kids[int(fields[1])].append(int(d))
        info[int(d)] = (s[s.find("(") + 1:close], (int(fields[11]) + int(fields[12])) / HZ)
    found, todo = {}, [root]
    while todo:
        for c in kids.get(todo.pop(), []):
            found[c] = info[c]
            todo.append(c)
    return found


def account(cpus, argv, log):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.sched_setaffinity(0, cpus)
        os.execv(argv[0], argv)
    me, seen, total, status, ended = os.getpid(), {}, 0.0, None, None
    while True:
        for p, (name, cpu) in family(me).items():
            if p not in seen or seen[p][1] <= cpu:
                seen[p] = (name, cpu)
        while True:
            try:
                w, st, ru = os.wait4(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if w <= 0:
                break
            total += ru.ru_utime + ru.ru_stime
            if w == pid:
                status, ended = st, time.monotonic()
        # After the test, what it left behind is waited for a while.
        if status is not None and (not family(me) or time.monotonic() - ended > 10):
            break
        time.sleep(0.1)
    by = collections.Counter()
    count = collections.Counter()
    for name, cpu in seen.values():
        by[name] += cpu
        count[name] += 1
    return {"wall": ended - start, "cpu": total, "status": status,
            "by": {n: [round(c, 2), count[n]] for n, c in by.most_common()}}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("cpus")
    ap.add_argument("tests", nargs="+")
    ap.add_argument("--binary", default="build/tests/tests_tests")
    ap.add_argument("--json")
    ap.add_argument("--logs", default=".", help="where each test's output is written")
    a = ap.parse_args()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("e2e_cpu: cannot become the subreaper of the tests")
    cpus = set()
    for part in a.cpus.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    results = {}
    for test in a.tests:
        load = os.getloadavg()[0]
        log = os.path.join(a.logs, test + ".log")
        r = account(cpus, [os.path.abspath(a.binary), f"--gtest_filter={test}"], log)
        r["load"] = load
        results[test] = r
        code = os.waitstatus_to_exitcode(r["status"])
        print(f"{test}: {r['wall']:.1f} s wall, {r['cpu']:.1f} CPU-s, exit {code}, load {load:.1f}"
              + (f" (its output: {log})" if code != 0 else ""))
        for name, (cpu, n) in list(r["by"].items())[:12]:
            print(f"  {cpu:7.2f}  {name} ({n})")
        sys.stdout.flush()
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
