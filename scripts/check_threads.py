#!/usr/bin/env python3
"""Parses every product source file on its own with clang and its
thread-safety analysis.

Two checks in one pass: each file compiles alone (the unity batches of the
build hide a missing #include when an earlier file of the batch brought the
header in), and every access to a field GUARDED_BY a mutex, every call to a
function that REQUIRES one, holds it (base/thread_annotations.h; GCC ignores
the annotations, clang checks them).

    check_threads.py <build dir> [-j jobs] [--each-file | file...]

By default it parses the units the build compiles (its batches of a
module's files, and the files it compiles alone), with the flags the build uses (the
build dir's compile_commands.json): the thread-safety check, fast enough for
every run. --each-file parses every product file on its own, which also
checks that each compiles alone (what -DTARNWICK_UNITY=OFF needs); it takes
about five times as long.

A unit that passed is remembered in the user's cache folder
($XDG_CACHE_HOME/tarnwick/check_threads, else ~/.cache/...), keyed by a hash
of its preprocessed text (with the tree's own path taken out, so another
clone of the same source hits), of the compiler's version and of the flags
of the check: a unit whose key is known is not parsed again, since clang
would say the same of the same text. Preprocessing costs about a tenth of
the parse. A unit that failed is never remembered, so it is parsed (and
reported) on every run. --no-cache parses every unit.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRODUCT_DIRS = ("base/", "platform/", "core/", "daemon/", "bridge/", "gui/")
CLANGS = ("clang++-19", "clang++-16", "clang++-15", "clang++")
# Asio finds GCC's coroutine support by itself, clang's only when told.
# -Wthread-safety-beta adds the lock order (ACQUIRED_AFTER).
# -ferror-limit=0: every fault of a file in one run, not its first twenty.
EXTRA = ["-fsyntax-only", "-ferror-limit=0", "-Wno-everything", "-Wthread-safety", "-Wthread-safety-beta",
         "-Werror=thread-safety",
         "-DBOOST_ASIO_HAS_CO_AWAIT", "-DBOOST_ASIO_HAS_STD_COROUTINE"]
DROP = {"-c", "-o"}


def clang():
    for c in CLANGS:
        if shutil.which(c):
            return c
    sys.exit("check_threads: no clang++ found (scripts/setup installs clang-19)")


# A field read without its mutex, two mutexes taken against their order, a
# field of a recursive or a timed mutex read without it and a stop-aware wait
# without its mutex: the check must reject each, or it checks nothing.
SELF_TEST = """
#include "base/mutex.h"
#include "base/mutex_variants.h"
struct S {
    tarnwick::Mutex a;
    tarnwick::Mutex b ACQUIRED_AFTER(a);
    int x GUARDED_BY(a) = 0;
    int unguarded_read() { return x; }
    void against_the_order() { tarnwick::MutexLock l(b); tarnwick::MutexLock m(a); }
    tarnwick::RecursiveMutex r;
    int y GUARDED_BY(r) = 0;
    int unguarded_recursive() { return y; }
    tarnwick::TimedMutex t;
    int z GUARDED_BY(t) = 0;
    int read_when_not_taken() {
        if (t.try_lock_for(std::chrono::seconds(1))) t.unlock();
        return z;
    }
    tarnwick::StopCondVar cv;
    void wait_unheld(std::stop_token st) { cv.wait(a, st, [] { return true; }); }
};
"""


def self_test(cc):
    r = subprocess.run([cc, "-std=c++23", "-I", ROOT, "-x", "c++", "-"] + EXTRA,
                       input=SELF_TEST, capture_output=True, text=True)
    for expected in ("reading variable 'x' requires holding mutex 'a'", "mutex 'a' must be acquired before 'b'",
                     "reading variable 'y' requires holding mutex 'r'",
                     "reading variable 'z' requires holding mutex 't'", "requires holding mutex 'a' exclusively"):
        if expected not in r.stderr:
            sys.exit(f"check_threads: {cc} does not report \"{expected}\": the analysis is off\n{r.stderr}")


def annotated_objects(build):
    """The objects whose sources include the annotations, from the headers
    ninja recorded for them in the last build; None when it has none (the
    check then takes every unit)."""
    r = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    objects, current, seen = set(), None, 0
    for line in r.stdout.splitlines():
        if line and not line[0].isspace():
            current = line.split(":", 1)[0]
            seen += 1
        elif current and line.strip().endswith("base/thread_annotations.h"):
            objects.add(current)
    return objects if seen else None


def output_of(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    return args[args.index("-o") + 1] if "-o" in args else None


def product_batches(build):
    """The build's own units of the product (its batches, and the files it
    compiles alone) -> their compile commands."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    units = {}
    include = re.compile(r'#include "([^"]+)"')
    batches = os.path.join(os.path.abspath(build), "batches")
    for e in entries:
        src = e["file"]
        if os.path.dirname(src) == batches:
            with open(src, encoding="utf-8") as b:
                members = include.findall(b.read())
            if members and all(m.startswith(PRODUCT_DIRS) and not m.endswith("_test.cpp") for m in members):
                units[src] = e
        else:
            rel = os.path.relpath(src, ROOT)
            if rel.startswith(PRODUCT_DIRS) and not rel.endswith(("_test.cpp", "_fuzz.cpp")):
                units[rel] = e
    return units


def product_files(build):
    """Product source file (relative to the root) -> the compile command of
    the target it belongs to."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    files = {}
    include = re.compile(r'#include "([^"]+)"')
    for e in entries:
        src = e["file"]
        if os.path.dirname(src) == os.path.join(os.path.abspath(build), "batches"):
            with open(src, encoding="utf-8") as b:
                members = include.findall(b.read())
        else:
            members = [os.path.relpath(src, ROOT)]
        for m in members:
            if m.startswith(PRODUCT_DIRS) and not m.endswith(("_test.cpp", "_fuzz.cpp")):
                files.setdefault(m, e)
    return files


def command(cc, entry, rel):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = [cc]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in DROP:
            skip = True
            continue
        # Warnings, debug information, optimisation and GCC's own tuning
        # (--param) change nothing clang checks.
        if a.startswith(("-W", "-g", "-O", "--param")):
            continue
        out.append(a)
    return out + EXTRA + [os.path.join(ROOT, rel)], entry.get("directory", ROOT)


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tarnwick", "check_threads")


def compiler_id(cc):
    r = subprocess.run([cc, "--version"], capture_output=True, text=True, check=True)
    return shutil.which(cc) + "\n" + r.stdout


def unit_key(cc_id, cmd, cwd):
    """The key of a unit's result: its preprocessed text, the compiler and
    the flags, with the tree's path replaced, and the size of the text (the
    order of the parse). None when the preprocessor fails (the parse then
    reports why)."""
    # With its line marks: where each line came from, and whether from a
    # system header (where clang says nothing), is part of what it checks.
    pre = [a for a in cmd if a != "-fsyntax-only"] + ["-E", "-o", "-"]
    r = subprocess.run(pre, cwd=cwd, capture_output=True)
    if r.returncode != 0:
        return None, 0
    root = ROOT.encode()
    h = hashlib.sha256()
    h.update(cc_id.encode())
    h.update(b"\0".join(a.replace(ROOT, "@ROOT@").encode() for a in cmd[1:]))
    h.update(b"\0")
    h.update(r.stdout.replace(root, b"@ROOT@"))
    return h.hexdigest(), len(r.stdout)


KEEP_DAYS = 14


def known_pass(cache, key):
    """Whether the unit of this key passed before; a hit is marked used, so
    that the pruning keeps it."""
    if key is None:
        return False
    path = os.path.join(cache, key)
    try:
        os.utime(path)
        return True
    except FileNotFoundError:
        return False


def prune(cache):
    """Forgets keys no run used for KEEP_DAYS: the text they were made of is
    gone from every tree."""
    limit = time.time() - KEEP_DAYS * 86400
    for e in os.scandir(cache):
        try:
            if e.stat().st_mtime < limit:
                os.remove(e.path)
        except FileNotFoundError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--each-file", action="store_true",
                    help="parse every product file on its own (also checks that each compiles alone)")
    ap.add_argument("--no-cache", action="store_true", help="parse every unit, known or not")
    ap.add_argument("files", nargs="*", help="only these product files (implies --each-file)")
    a = ap.parse_intermixed_args()
    cc = clang()
    self_test(cc)
    if a.each_file or a.files:
        units = product_files(a.build)
        if a.files:
            missing = [f for f in a.files if f not in units]
            if missing:
                sys.exit(f"check_threads: not product files of this build: {' '.join(missing)}")
            units = {f: units[f] for f in a.files}
    else:
        units = product_batches(a.build)
        # A unit that includes no annotation has nothing to check: std::mutex
        # carries none. Units never built yet are all checked.
        annotated = annotated_objects(a.build)
        if annotated is not None:
            units = {u: e for u, e in units.items() if output_of(e) in annotated or output_of(e) is None}
    started = time.monotonic()
    cache = None if a.no_cache else cache_dir()
    cc_id = compiler_id(cc)

    def key(unit):
        cmd, cwd = command(cc, units[unit], unit)
        return (unit,) + unit_key(cc_id, cmd, cwd)

    def check(unit):
        cmd, cwd = command(cc, units[unit], unit)
        r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
        return unit, r.returncode, r.stderr

    known, keys, sizes = 0, {}, {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        if cache is not None:
            os.makedirs(cache, exist_ok=True)
            for unit, k, size in pool.map(key, units):
                keys[unit], sizes[unit] = k, size
            todo = [u for u in units if not known_pass(cache, keys[u])]
            known = len(units) - len(todo)
        else:
            todo = list(units)
        # The largest first (by its preprocessed text, when known), so that
        # the last to finish is a small one.
        order = sorted(todo, key=lambda u: -(sizes.get(u) or os.path.getsize(os.path.join(ROOT, u))))
        failed = []
        for unit, rc, err in pool.map(check, order):
            if rc != 0:
                failed.append(unit)
                print(f"--- {unit}\n{err}", flush=True)
            elif cache is not None and keys[unit] is not None:
                # Written whole under another name, then renamed: a run
                # stopped half-way leaves no key that was never earned.
                # The name is this run's own: other trees may check the same
                # unit at the same time.
                path = os.path.join(cache, keys[unit])
                tmp = f"{path}.{os.getpid()}.tmp"
                with open(tmp, "w", encoding="utf-8") as f:
                    f.write(unit + "\n")
                os.replace(tmp, path)
    if cache is not None:
        prune(cache)
    took = time.monotonic() - started
    what = "files" if a.each_file or a.files else "units (batches and lone files)"
    seen = f", {known} known from the cache ({cache})" if cache is not None else ""
    print(f"check_threads: {len(units)} {what} with {cc} in {took:.0f} s{seen}, {len(failed)} failed")
    for unit in sorted(failed):
        print(f"  FAILED {unit}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
