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
about five times as long (744 files: 16 CPU minutes with clang-19 from an
empty cache; a change that reaches few files, seconds). scripts/test runs
this mode. The files a clang build compiled first in their unit (alone, or
first of a batch) it does not parse again: that compile was the same parse.

A build made by clang compiles the product's units with the check's own
flags (cmake/modules.cmake): its compiles are the check, and a default run
then parses only the units the build did not check that way (none, when
every product unit is built by clang), after the same self-test of the
build's compiler. --each-file still parses every file.

A unit that passed is remembered in the user's cache folder
($XDG_CACHE_HOME/tarnwick/check_threads, else ~/.cache/...) with the list
of every file clang read to parse it (its own -MD record, the precompiled
header's files among them) and a hash of each file's text; the entry's name
holds a hash of the compiler's version, of the flags and of the unit's name
(with the tree's own path taken out, so another clone of the same source
hits). A unit is not parsed again while every file of one of its entries
still holds the text it had then, since clang would say the same of the
same text. Only files are read for that, no unit is preprocessed. A unit
that failed is never remembered, so it is parsed (and reported) on every
run. --no-cache parses every unit.

Units of the same flags that are not known share a precompiled header of
the standard and third-party headers most of them include (SHARED_HEADERS),
built for the run in a temporary folder: a unit that fails with it is parsed
again without it, and that parse's verdict is the unit's.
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
import tempfile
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


def recorded_deps(build):
    """Object -> the files ninja recorded it read in the last build; None
    when it has none (the check then takes every unit)."""
    r = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    deps, current = {}, None
    for line in r.stdout.splitlines():
        if line and not line[0].isspace():
            current = line.split(":", 1)[0]
            deps[current] = []
        elif current and line.strip():
            deps[current].append(line.strip())
    return deps or None


def annotated(files):
    return any(f.endswith("base/thread_annotations.h") for f in files)


BUILD_CHECK = ("-Wthread-safety", "-Wthread-safety-beta", "-Werror=thread-safety")


def arguments(entry):
    return shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])


def checked_by_build(entry):
    """The build's compiler of the unit when the build compiled it with the
    analysis as an error (a clang build), else None."""
    args = arguments(entry)
    if not args or "clang" not in os.path.basename(args[0]):
        return None
    return args[0] if all(f in args for f in BUILD_CHECK) else None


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


def first_of_their_units(build):
    """The product files the build's own compile reads before any other
    product file: the files it compiles alone and the first member of each
    batch. A clang build's compile of such a unit (with the check's flags)
    is the parse --each-file would make of the file."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    first = {}
    include = re.compile(r'#include "([^"]+)"')
    batches = os.path.join(os.path.abspath(build), "batches")
    for e in entries:
        src = e["file"]
        if os.path.dirname(src) == batches:
            with open(src, encoding="utf-8") as b:
                members = include.findall(b.read())
            lead = members[0] if members else None
        else:
            lead = os.path.relpath(src, ROOT)
        if lead and lead.startswith(PRODUCT_DIRS) and not lead.endswith(("_test.cpp", "_fuzz.cpp")):
            first[lead] = e
    return first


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


def unit_name(cc_id, cmd):
    """The name of a unit's entries: the compiler and the flags (the unit's
    own file last among them), with the tree's path replaced."""
    h = hashlib.sha256()
    h.update(cc_id.encode())
    h.update(b"\0".join(a.replace(ROOT, "@ROOT@").encode() for a in cmd[1:]))
    return h.hexdigest()


class FileHashes:
    """The hash of each file's text, each file read once a run; None for a
    file that is gone."""

    def __init__(self):
        self.known = {}

    def __call__(self, path):
        if path not in self.known:
            try:
                with open(path, "rb") as f:
                    self.known[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                self.known[path] = None
        return self.known[path]


def read_depfile(path):
    """The files of a make-style dependency record (clang's -MD)."""
    with open(path, encoding="utf-8") as f:
        text = f.read().replace("\\\n", " ")
    _, _, files = text.partition(": ")
    out, word = [], ""
    i = 0
    while i < len(files):
        c = files[i]
        if c == "\\" and i + 1 < len(files) and files[i + 1] == " ":
            word += " "
            i += 2
            continue
        if c.isspace():
            if word:
                out.append(word)
            word = ""
        else:
            word += c
        i += 1
    if word:
        out.append(word)
    return out


def manifest(files, hashes, cwd, skip):
    """The lines of an entry: each file's hash and its path (the tree's path
    replaced); None when a file cannot be read."""
    lines = set()
    for f in files:
        path = os.path.normpath(os.path.join(cwd, f))
        if skip and path.startswith(skip):
            continue
        h = hashes(path)
        if h is None:
            return None
        lines.add(f"{h} {path.replace(ROOT, '@ROOT@', 1) if path.startswith(ROOT + os.sep) else path}")
    return sorted(lines)


def entry_holds(path, hashes):
    """Whether every file of the entry still holds the text it had."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return False
    if not lines or lines[0] != ENTRY_MARK:
        return False
    for line in lines[1:]:
        digest, _, name = line.partition(" ")
        if not name or hashes(name.replace("@ROOT@", ROOT, 1)) != digest:
            return False
    return len(lines) > 1


ENTRY_MARK = "check_threads entry 2"


def remember(cache, name, lines):
    """Writes the entry whole under another name, then renames it: a run
    stopped half-way leaves no entry that was never earned. The temporary
    name is this run's own: other trees may check the same unit at once."""
    text = ENTRY_MARK + "\n" + "".join(l + "\n" for l in lines)
    path = os.path.join(cache, f"{name}.{hashlib.sha256(text.encode()).hexdigest()[:32]}")
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


# Third-party and standard headers most units include. Units of the same
# flags parse the ones most of them include from one precompiled header of
# the group instead of each on its own (these headers are up to half of a
# small unit's parse; the large ones spend it on our own code).
# Only headers of other projects: our own code, where the annotations are,
# is always parsed from its text. Each unit's key stays that of its own
# preprocessed text, which holds these headers wherever the unit includes
# them.
SHARED_HEADERS = (
    "algorithm", "array", "atomic", "chrono", "condition_variable", "cstdint", "cstring", "deque",
    "filesystem", "fstream", "functional", "future", "map", "memory", "mutex", "optional", "set",
    "sstream", "string", "string_view", "thread", "unordered_map", "utility", "variant", "vector",
    "boost/asio/awaitable.hpp", "boost/asio/co_spawn.hpp", "boost/asio/detached.hpp",
    "boost/asio/io_context.hpp", "boost/asio/post.hpp", "boost/asio/steady_timer.hpp",
    "boost/asio/this_coro.hpp", "boost/asio/use_awaitable.hpp",
    "date/tz.h", "fmt/format.h", "nlohmann/json.hpp", "spdlog/spdlog.h")
# A precompiled header for a group this small saves less than it costs.
SHARED_GROUP_MIN = 3


def shared_headers_in(files):
    """The SHARED_HEADERS among the files a unit read (the build's record)."""
    found = set()
    for h in SHARED_HEADERS:
        if "/" in h:
            if any(f.endswith("/include/" + h) for f in files):
                found.add(h)
        elif any(re.search(r"/c\+\+/\d+/" + re.escape(h) + "$", f) for f in files):
            found.add(h)
    return frozenset(found)


def build_shared_header(cmd, cwd, headers, folder, n):
    """Precompiles the headers with the unit's flags; the -include-pch
    arguments that use it, or [] when clang could not build it."""
    hdr = os.path.join(folder, f"shared{n}.hxx")
    with open(hdr, "w", encoding="utf-8") as f:
        f.writelines(f"#include <{h}>\n" for h in SHARED_HEADERS if h in headers)
    pch = hdr + ".pch"
    flags = [a for a in cmd[1:-1] if a != "-fsyntax-only"]
    r = subprocess.run([cmd[0]] + flags + ["-x", "c++-header", hdr, "-o", pch], cwd=cwd, capture_output=True)
    return ["-include-pch", pch] if r.returncode == 0 else []


KEEP_DAYS = 14


def entries_of(cache):
    """The cache's entries by the name of their unit."""
    by_name = {}
    try:
        for e in os.scandir(cache):
            name, dot, rest = e.name.partition(".")
            if dot and not rest.endswith(".tmp"):
                by_name.setdefault(name, []).append(e.path)
    except FileNotFoundError:
        pass
    return by_name


def known_pass(entries, hashes):
    """Whether the unit passed before with the text its files hold now; the
    entry that says so is marked used, so that the pruning keeps it."""
    for path in entries:
        if entry_holds(path, hashes):
            try:
                os.utime(path)
            except FileNotFoundError:
                continue
            return True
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
    # What each object read in the last build: which units can hold an
    # annotation, which shared headers each includes, and roughly how large
    # each parse is.
    deps = recorded_deps(a.build)
    if a.each_file or a.files:
        units = product_files(a.build)
        if a.files:
            missing = [f for f in a.files if f not in units]
            if missing:
                sys.exit(f"check_threads: not product files of this build: {' '.join(missing)}")
            units = {f: units[f] for f in a.files}
        else:
            # What a clang build compiled as the first file of its unit it
            # compiled alone, with the analysis: no second parse.
            by_build = {f: checked_by_build(e) for f, e in first_of_their_units(a.build).items() if f in units}
            for build_cc in sorted(set(c for c in by_build.values() if c)):
                self_test(build_cc)
            alone = [f for f, c in by_build.items() if c]
            units = {f: e for f, e in units.items() if f not in alone}
            if alone:
                print(f"check_threads: {len(alone)} files compiled alone by the build's own compiles")
    else:
        units = product_batches(a.build)
        # A unit that includes no annotation has nothing to check: std::mutex
        # carries none. Units never built yet are all checked.
        if deps is not None:
            units = {u: e for u, e in units.items() if output_of(e) not in deps or annotated(deps[output_of(e)])}
        # What the build's own compiles checked needs no second parse; the
        # compiler that did is held to the same self-test.
        by_build = {u: checked_by_build(e) for u, e in units.items()}
        for build_cc in sorted(set(c for c in by_build.values() if c)):
            self_test(build_cc)
        built = sum(1 for c in by_build.values() if c)
        units = {u: e for u, e in units.items() if not by_build[u]}
        if not units:
            print(f"check_threads: {built} units (batches and lone files) checked by the build's own compiles "
                  f"({' '.join(BUILD_CHECK)}), none left to parse")
            return 0
        if built:
            print(f"check_threads: {built} units checked by the build's own compiles")
    started = time.monotonic()
    cache = None if a.no_cache else cache_dir()
    cc_id = compiler_id(cc)

    hashes = FileHashes()
    sizes = {}

    def recorded(unit):
        return (deps or {}).get(output_of(units[unit])) or []

    def size(unit):
        # The order of the parse: the text it reads, by the build's record.
        if unit not in sizes:
            total = 0
            for f in recorded(unit) or [os.path.join(ROOT, unit)]:
                try:
                    total += os.path.getsize(os.path.join(a.build, f))
                except OSError:
                    pass
            sizes[unit] = total
        return sizes[unit]

    pch_args = {}

    def check(unit, folder):
        cmd, cwd = command(cc, units[unit], unit)
        pch = pch_args.get(unit, [])
        record = os.path.join(folder, f"unit{order.index(unit)}.d")
        dep = ["-MD", "-MF", record] if cache is not None else []
        r = subprocess.run(cmd[:-1] + pch + dep + cmd[-1:], cwd=cwd, capture_output=True, text=True)
        if r.returncode != 0 and pch:
            # The unit's verdict is the one of its own text: a fault is
            # reported as a parse without the shared header finds it.
            r = subprocess.run(cmd[:-1] + dep + cmd[-1:], cwd=cwd, capture_output=True, text=True)
        lines = None
        if r.returncode == 0 and cache is not None:
            try:
                # Every file clang read, the shared header's own among them;
                # the temporary header itself is this run's alone.
                lines = manifest(read_depfile(record), hashes, cwd, folder + os.sep)
            except OSError:
                lines = None
        return unit, r.returncode, r.stderr, lines

    # Not for single files: the shared header would hide a missing #include.
    share = not (a.each_file or a.files)
    known, names = 0, {}
    headers = {u: shared_headers_in(recorded(u)) for u in units}
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool, \
            tempfile.TemporaryDirectory(prefix="check_threads.") as folder:
        if cache is not None:
            os.makedirs(cache, exist_ok=True)
            entries = entries_of(cache)
            for u in units:
                names[u] = unit_name(cc_id, command(cc, units[u], u)[0])
            todo = [u for u in units if not known_pass(entries.get(names[u], []), hashes)]
            known = len(units) - len(todo)
        else:
            todo = list(units)
            share = False
        groups = {}
        for u in todo if share else []:
            cmd, cwd = command(cc, units[u], u)
            groups.setdefault((tuple(cmd[:-1]), cwd), []).append(u)
        big = [(flags, members) for flags, members in groups.items() if len(members) >= SHARED_GROUP_MIN]

        def prepare(n):
            # The headers at least half the group includes; the units that
            # include all of them take the precompiled header, the others
            # parse every header of their own.
            (flags, cwd), members = big[n]
            common = frozenset(h for h in SHARED_HEADERS
                               if 2 * sum(h in headers[u] for u in members) >= len(members))
            users = [u for u in members if common <= headers[u]]
            if not common or len(users) < SHARED_GROUP_MIN:
                return users, []
            return users, build_shared_header(list(flags) + [users[0]], cwd, common, folder, n)

        for members, args in pool.map(prepare, range(len(big))):
            for u in members:
                pch_args[u] = args
        # The largest first, so that the last to finish is a small one.
        order = sorted(todo, key=lambda u: -size(u))
        failed = []
        for unit, rc, err, lines in pool.map(lambda u: check(u, folder), order):
            if rc != 0:
                failed.append(unit)
                print(f"--- {unit}\n{err}", flush=True)
            elif lines:
                remember(cache, names[unit], lines)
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
