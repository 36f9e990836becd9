#!/usr/bin/env python3
"""Compiles the product's units with GCC at -O2 with the build's warnings as
errors.

The build is clang's where clang is installed, but Debian's own packages
build with GCC, whose optimiser reports what clang's warnings do not (a
value maybe used uninitialized, a string operation past its buffer, a
dangling reference): those come only from an optimised compile, not from a
parse (-fsyntax-only), so each unit is compiled to an object that is thrown
away. The units are the build's own (its batches of a module's files and the
files it compiles alone, as scripts/check_threads.py takes them: the test
programs are left out), with the build's flags but clang's own, and without
debug information, which changes no warning.

    check_gcc.py <build dir> [-j jobs]
    check_gcc.py --self-test

The build's compiler cache (its CMAKE_CXX_COMPILER_LAUNCHER) is used when
it has one, so a unit compiled before with the same text is not compiled
again.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_threads  # noqa: E402  (the build's product units)

GCCS = ("g++-12", "g++")
# GCC's own view of a batch (cmake/modules.cmake): every anonymous-namespace
# type of a batch's member reads as a header's.
GCC_ONLY = ["-Wno-subobject-linkage", "-g0"]
# Flags of clang's that GCC does not take: the thread-safety analysis (the
# build's own compiles do it), clang's own precompiled headers, and the
# warning clang needs turned off against GCC's standard library.
CLANG_ONLY = ("-Wthread-safety", "-Wthread-safety-beta", "-Werror=thread-safety", "-fno-pch-timestamp",
              "-Wno-deprecated-declarations", "-fcolor-diagnostics")


def gcc():
    for c in GCCS:
        if shutil.which(c):
            return c
    sys.exit("check_gcc: no g++ found (scripts/setup installs build-essential)")


def launcher(build):
    """The build's compiler cache (CMakeLists.txt finds it as CCACHE_PROGRAM),
    with the build's own settings of it, if it has one."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                m = re.match(r"CCACHE_PROGRAM:\w+=(.+)", line.strip())
                if m and os.path.exists(m.group(1)):
                    return ["env", "CCACHE_SLOPPINESS=pch_defines,time_macros",
                            "CCACHE_IGNOREOPTIONS=--param=ggc-min-heapsize=*", m.group(1)]
    except OSError:
        pass
    return []


def gcc_command(cc, args, out):
    """The unit's compile with GCC: the build's flags but clang's own, the
    object to `out`."""
    cmd = [cc]
    i = 1
    while i < len(args):
        a = args[i]
        if a == "-o":
            i += 2
            continue
        if a == "-Xclang":
            i += 2  # with its argument (-fno-pch-timestamp, -include-pch ...)
            continue
        if a == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            i += 2  # the precompiled header is clang's
            continue
        if a in CLANG_ONLY or a.startswith("-g"):
            i += 1
            continue
        cmd.append(a)
        i += 1
    return cmd + GCC_ONLY + ["-o", out]


def compile_unit(cmd, cwd):
    t0 = time.monotonic()
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stderr, time.monotonic() - t0


def run(build, jobs):
    cc = gcc()
    units = check_threads.product_batches(build)
    if not units:
        print("check_gcc: the build has no product units (is compile_commands.json there?)")
        return 1
    wrap = launcher(build)
    failed = []
    t0 = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="check_gcc-") as tmp:
        work = []
        for n, (name, e) in enumerate(sorted(units.items())):
            cmd = wrap + gcc_command(cc, check_threads.arguments(e), os.path.join(tmp, f"{n}.o"))
            work.append((name, cmd, e.get("directory", build)))
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = {pool.submit(compile_unit, cmd, cwd): name for name, cmd, cwd in work}
            for f in concurrent.futures.as_completed(futures):
                rc, err, secs = f.result()
                name = os.path.relpath(futures[f], build) if os.path.isabs(futures[f]) else futures[f]
                if rc != 0:
                    failed.append(name)
                    print(f"FAIL {name} ({secs:.0f} s)\n{err}", flush=True)
    secs = time.monotonic() - t0
    print(f"check_gcc: {len(units)} units with {cc} -O2 in {secs:.0f} s on {jobs} jobs, {len(failed)} failed"
          + (" (" + ", ".join(sorted(failed)) + ")" if failed else ""))
    return 1 if failed else 0


# A warning only GCC's optimiser gives (a value maybe used uninitialized),
# in a unit of a planted build: the check must fail on it, and pass the same
# unit without the fault. The flags are a clang build's own.
PLANTED = """
extern void use(int);
void read_back(bool set, int n) {
    int value;
    for (int i = 0; i < n; ++i)
        if (set) value = i;
    use(value);
}
"""


def self_test():
    cc = gcc()
    problems = []
    with tempfile.TemporaryDirectory() as d:
        for name, text, want_fail in (("fault", PLANTED, True), ("sound", PLANTED.replace("int value;", "int value = 0;"), False)):
            src = os.path.join(d, name + ".cpp")
            with open(src, "w") as f:
                f.write(text)
            clang_args = ["/usr/bin/clang++-19", "-O2", "-g1", "-Wall", "-Wextra", "-Werror", "-Wthread-safety",
                          "-Werror=thread-safety", "-Wno-deprecated-declarations", "-Xclang", "-fno-pch-timestamp",
                          "-std=c++2b", "-o", "x.o", "-c", src]
            rc, err, _ = compile_unit(gcc_command(cc, clang_args, os.path.join(d, name + ".o")), d)
            if want_fail and (rc == 0 or "may be used uninitialized" not in err):
                problems.append(f"the planted fault was not reported (exit {rc}):\n{err}")
            if not want_fail and rc != 0:
                problems.append(f"the sound unit failed:\n{err}")
    for p in problems:
        print("FAIL " + p)
    print("check_gcc self-test: " + ("ok" if not problems else f"{len(problems)} problems"))
    return 1 if problems else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?")
    ap.add_argument("-j", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--self-test", action="store_true")
    a = ap.parse_args()
    if a.self_test:
        return self_test()
    if not a.build:
        ap.error("the build dir is needed")
    return run(os.path.abspath(a.build), max(1, a.j))


if __name__ == "__main__":
    sys.exit(main())
