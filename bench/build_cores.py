#!/usr/bin/env python3
"""The build from scratch on a few cores, with ccache off, run by hand.

Checks the given revision out into a folder of its own, configures it as
scripts/test does and builds every target pinned to the given processors
(taskset) with as many jobs as processors, then prints:
  - the wall time of the configure and of the build, and the CPU seconds
    (user + system) of every process they ran;
  - the machine's 1-minute load while it ran (lowest, median, highest), since
    on a shared machine the figures mean little without it;
  - the compiler's own time, each compile and link timed as it runs (the
    compiler is called through a small script that records its wall and CPU
    time): on a shared machine a step may wait for a compile slot, and that
    wait is in ninja's log and in the process tree's time but not here;
  - the summed step time, the share of the test, bench and test-support
    targets, the largest steps and targets, and (from ninja's log) when the
    last object of a test target started against when the programs linked;
  - by kind of step (compiles of the product and of the tests, links,
    archives, the front-end's npm build, the embedding of its files): the
    number of steps, their summed time and the compiler's CPU.
With --ci it then runs the rest of what CI runs (the thread check, the tests
and the front-end tests: scripts/test after its build) under the same
processors, and prints its wall time too.
The folder is removed at the end unless --keep is given.

The compiler is GCC (c++, cc), the build's own; --clang builds with
clang-19 instead, whose build then does the thread check in its compiles.

Usage: bench/build_cores.py [--rev REV] [--cpus 0,1] [--dir DIR] [--ci] [--keep] [--clang]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = ("gui/tarnwick", "daemon/tarnwick_d", "bridge/tarnwick_mcp")


class LoadSampler(threading.Thread):
    """Reads /proc/loadavg every few seconds until stopped."""

    def __init__(self, every=5.0):
        super().__init__(daemon=True)
        self.every = every
        self.samples = []
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            with open("/proc/loadavg") as f:
                self.samples.append(float(f.read().split()[0]))
            self.stop.wait(self.every)

    def summary(self):
        s = self.samples or [0.0]
        return f"load {min(s):.1f} / {statistics.median(s):.1f} / {max(s):.1f} (min / median / max)"


def timed(cmd, **kw):
    """Runs cmd; returns (wall seconds, CPU seconds of its process tree)."""
    before = os.times()
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, **kw)
    wall = time.monotonic() - t0
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return wall, cpu


def step_kind(output):
    """Which part of the tree a ninja step's output belongs to."""
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    target = m.group(1) if m else os.path.basename(output)
    if target.endswith("_tests") or target == "tarnwick_testing" or target.endswith("_fuzz"):
        return "tests", target
    if "_bench" in target or output.startswith("bench/"):
        return "bench", target
    return "product", target


def read_ninja_log(path):
    """Steps of the last build in a ninja log: (start s, end s, output)."""
    steps = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            start, end, _, out = int(parts[0]), int(parts[1]), parts[2], parts[3]
            steps[out] = (start / 1000.0, end / 1000.0, out)
    return sorted(steps.values())


COMPILER = """#!/bin/bash
# Times one compile or link (wall, user, system seconds and its output).
out=; prev=
for a in "$@"; do [ "$prev" = -o ] && out="$a"; prev="$a"; done
exec /usr/bin/time -a -o "$BUILD_CORES_TIMES" -f "%e %U %S $out" {real} "$@"
"""


def write_compiler(work, name, real):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(COMPILER.replace("{real}", real))
    os.chmod(path, 0o755)
    return path


def read_times(path):
    """(wall, cpu, output) of each timed compile and link."""
    out = []
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            parts = line.split(None, 3)
            if len(parts) < 3:
                continue
            try:
                wall, user, system = float(parts[0]), float(parts[1]), float(parts[2])
            except ValueError:
                continue  # a line /usr/bin/time wrote for a compiler that failed
            out.append((wall, user + system, parts[3].strip() if len(parts) > 3 else ""))
    return out


def report_times(times, top):
    wall = sum(w for w, _, _ in times)
    cpu = sum(c for _, c, _ in times)
    by_kind, by_target = {}, {}
    for w, c, out in times:
        kind, target = step_kind(out)
        by_kind[kind] = by_kind.get(kind, 0.0) + c
        by_target[target] = by_target.get(target, 0.0) + c
    print(f"compiler: {len(times)} compiles and links, {cpu:.0f} CPU s, {wall:.0f} s summed wall "
          f"(at 2 jobs with no wait: about {wall / 2 / 60:.1f} min)")
    for kind in ("product", "tests", "bench"):
        t = by_kind.get(kind, 0.0)
        print(f"  {kind:8s} {t:7.0f} CPU s  {100 * t / cpu if cpu else 0:5.1f} %")
    print("largest steps (CPU s, wall s):")
    for w, c, out in sorted(times, key=lambda x: -x[1])[:top]:
        print(f"  {c:6.1f} {w:6.1f}  {out}")
    print("largest targets (CPU s):")
    for target, t in sorted(by_target.items(), key=lambda x: -x[1])[:top]:
        print(f"  {t:6.1f}  {target}")


def step_class(output):
    """The kind of work a ninja step is: a compile or link of which part, an
    archive, or one of the custom commands (the front-end's npm build, the
    embedding of its files)."""
    if output.endswith("frontend.stamp"):
        return "front-end build (npm)"
    if re.search(r"/tw_[a-z]+\.(cpp|S|bin)$", output):
        return "embedding (brotli)"
    kind, _ = step_kind(output)
    if output.endswith((".o", ".gch")):
        return f"compile {kind}"
    if output.endswith(".a"):
        return "archive"
    return f"link {kind}"


def report_classes(steps, times, build_cpu):
    """Summed step time (ninja) and compiler CPU by kind of step; the CPU of
    the rest (npm, the embedding tool, ar, ninja and cmake) is the build's
    CPU less the compiler's."""
    cpu_of = {out: c for _, c, out in times}
    rows = {}
    seen = set()
    for s, e, out in steps:
        k = step_class(out)
        if (s, e, k) in seen and not out.endswith((".o", ".gch")):
            continue  # one line per output of a step that writes several
        seen.add((s, e, k))
        n, wall, cpu = rows.get(k, (0, 0.0, 0.0))
        rows[k] = (n + 1, wall + (e - s), cpu + cpu_of.get(out, 0.0))
    compiler = sum(c for _, c, _ in times)
    print("by kind of step:  steps  summed step s  compiler CPU s")
    for k in sorted(rows, key=lambda k: -rows[k][1]):
        n, wall, cpu = rows[k]
        print(f"  {k:24s} {n:5d} {wall:10.0f} {cpu:12.0f}")
    if build_cpu:
        print(f"  outside the compiler and linker: {build_cpu - compiler:.0f} CPU s "
              f"(npm, the embedding tool, ar, ninja, cmake)")


def report_steps(steps, top):
    total = sum(e - s for s, e, _ in steps)
    by_kind = {}
    by_target = {}
    for s, e, out in steps:
        kind, target = step_kind(out)
        by_kind[kind] = by_kind.get(kind, 0.0) + (e - s)
        by_target[target] = by_target.get(target, 0.0) + (e - s)
    print(f"ninja: {len(steps)} steps, summed step time {total:.0f} s (waits for a compile slot included)")
    linked = [e for s, e, out in steps if out in PROGRAMS]
    test_objs = [s for s, e, out in steps if out.endswith(".o") and step_kind(out)[0] == "tests"]
    end = max((e for _, e, _ in steps), default=0.0)
    if linked and test_objs:
        print(f"programs linked by {max(linked):.0f} s; last test object started at {max(test_objs):.0f} s; "
              f"build ended at {end:.0f} s")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rev", default="HEAD")
    ap.add_argument("--cpus", default="0,1")
    ap.add_argument("--dir", help="folder for the checkout and its build (default: a new one under /tmp)")
    ap.add_argument("--ci", action="store_true", help="also run the thread check and every test")
    ap.add_argument("--keep", action="store_true", help="keep the folder")
    ap.add_argument("--top", type=int, default=15)
    ap.add_argument("--clang", action="store_true", help="build with clang-19 rather than GCC")
    args = ap.parse_args()

    cpus = args.cpus
    jobs = str(len(cpus.split(",")))
    work = args.dir or tempfile.mkdtemp(prefix="build-cores-")
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, "src")
    build = os.path.join(src, "build")
    rev = subprocess.run(["git", "-C", ROOT, "rev-parse", args.rev], check=True, capture_output=True,
                         text=True).stdout.strip()
    subprocess.run(["git", "clone", "-q", "--no-checkout", ROOT, src], check=True)
    subprocess.run(["git", "-C", src, "checkout", "-q", rev], check=True)

    times = os.path.join(work, "compiler-times.txt")
    env = dict(os.environ, CCACHE_DISABLE="1", TARNWICK_JOBS=jobs, TARNWICK_BUILD_DIR=build, BUILD_CORES_TIMES=times)
    clang = args.clang
    if clang and not (shutil.which("clang++-19") and shutil.which("clang-19")):
        sys.exit("build_cores: --clang needs clang-19 (scripts/setup installs it)")
    cxx = write_compiler(work, "c++", shutil.which("clang++-19" if clang else "c++"))
    cc = write_compiler(work, "cc", shutil.which("clang-19" if clang else "cc"))
    pin = ["taskset", "-c", cpus]
    sampler = LoadSampler()
    sampler.start()
    print(f"revision {rev[:10]}, {'clang-19' if clang else 'GCC'}, processors {cpus}, -j{jobs}, ccache off, "
          f"folder {work}", flush=True)
    try:
        sw, _ = timed(["bash", os.path.join(src, "scripts", "setup")], env=env, stdout=subprocess.DEVNULL)
        print(f"setup     {sw:.0f} s wall (the machine's packages already installed)", flush=True)
        cw, ccpu = timed(pin + ["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                                   f"-DCMAKE_CXX_COMPILER={cxx}", f"-DCMAKE_C_COMPILER={cc}"],
                       env=env, stdout=subprocess.DEVNULL)
        if os.path.exists(times):
            os.remove(times)  # the configure's own probes of the compiler
        bw, bc = timed(pin + ["cmake", "--build", build, "-j", jobs], env=env, stdout=subprocess.DEVNULL)
        print(f"configure {cw:.0f} s wall, {ccpu:.0f} CPU s")
        print(f"build     {bw:.0f} s wall ({bw / 60:.1f} min), {bc:.0f} CPU s; {sampler.summary()}")
        report_times(read_times(times), args.top)
        steps = read_ninja_log(os.path.join(build, ".ninja_log"))
        report_steps(steps, args.top)
        report_classes(steps, read_times(times), bc)
        if args.ci:
            for name, cmd, cwd in (
                    ("thread check", ["python3", "scripts/check_threads.py", build, "-j", jobs], src),
                    ("tests", ["python3", "scripts/run_tests.py", build, jobs], src)):
                w, c = timed(pin + cmd, env=dict(env, CI="true"), cwd=cwd)
                print(f"{name:12s} {w:.0f} s wall ({w / 60:.1f} min), {c:.0f} CPU s; {sampler.summary()}", flush=True)
            fe = os.path.join(src, "frontend")  # its packages: installed by scripts/setup
            w, c = timed(pin + ["npm", "run", "--silent", "test:all"], env=dict(env, CI="true"), cwd=fe)
            print(f"front-end    {w:.0f} s wall ({w / 60:.1f} min), {c:.0f} CPU s; {sampler.summary()}")
    finally:
        sampler.stop.set()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
