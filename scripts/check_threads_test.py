#!/usr/bin/env python3
"""Runs scripts/check_threads.py with clang over a small tree of its own: a
module batch of two files, one of which reads a guarded field through a
header of its own, a file compiled alone, and a file that includes no
annotation. It checks that a lock mistake planted in each kind of unit (a
batch member, a header a batch includes, a lone file, a file that newly
includes the annotations) is reported, that a unit whose files hold the text
of a remembered pass is not parsed again, that a change to a header the unit
includes only through another one is not taken for a known pass, and that a
second clone of the same text finds the first one's passes. And that a
batch member which compiles only thanks to the member before it (a call of
a function whose header only that one includes) passes the batches' parse
but fails the parse of each file alone, the mode scripts/test runs."""
import contextlib
import importlib.util
import io
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REAL_ROOT = os.path.dirname(HERE)

GUARDED_H = """#pragma once
#include "base/mutex.h"
struct Counter {
    tarnwick::Mutex m;
    int n GUARDED_BY(m) = 0;
    int read() { tarnwick::MutexLock l(m); return n; }
};
"""
# The same header with a read that does not take the mutex.
GUARDED_H_FAULT = GUARDED_H.replace("int read() { tarnwick::MutexLock l(m); return n; }", "int read() { return n; }")
# A header the unit sees only through core/guarded.h.
DEEP_H = "#pragma once\ninline int deep() { return 1; }\n"
A_CPP = '#include "core/via.h"\nint a() { Counter c; return c.read() + deep(); }\n'
VIA_H = '#pragma once\n#include "core/guarded.h"\n#include "core/deep.h"\n'
B_CPP = '#include "base/mutex.h"\nnamespace { tarnwick::Mutex bm; int bn GUARDED_BY(bm) = 0; }\nint b() { tarnwick::MutexLock l(bm); return bn; }\n'
LONE_CPP = '#include "base/mutex.h"\nnamespace { tarnwick::Mutex lm; int ln GUARDED_BY(lm) = 0; }\nint lone() { tarnwick::MutexLock l(lm); return ln; }\n'
PLAIN_CPP = "int plain() { return 2; }\n"
PLAIN_CPP_FAULT = '#include "base/mutex.h"\nnamespace { tarnwick::Mutex pm; int pn GUARDED_BY(pm) = 0; }\nint plain() { return pn; }\n'


def load_checker():
    spec = importlib.util.spec_from_file_location("check_threads", os.path.join(HERE, "check_threads.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


class Tree:
    """A source tree with a build folder as the build leaves it: its
    compile commands, its batch and the headers each object read."""

    def __init__(self, root):
        self.root = root
        self.build = os.path.join(root, "build")
        os.makedirs(os.path.join(self.build, "batches"))
        shutil.copytree(os.path.join(REAL_ROOT, "base"), os.path.join(root, "base"),
                        ignore=lambda d, names: [n for n in names if not n.endswith(".h")])
        for rel, text in (("core/guarded.h", GUARDED_H), ("core/deep.h", DEEP_H), ("core/via.h", VIA_H),
                          ("core/a.cpp", A_CPP), ("core/b.cpp", B_CPP), ("daemon/lone.cpp", LONE_CPP),
                          ("gui/plain.cpp", PLAIN_CPP)):
            self.write(rel, text)
        self.batch = os.path.join(self.build, "batches", "core_mod_0.cpp")
        with open(self.batch, "w", encoding="utf-8") as f:
            f.write('#include "core/a.cpp"\n#include "core/b.cpp"\n')
        self.objects = {self.batch: "mod.o", os.path.join(root, "daemon/lone.cpp"): "lone.o",
                        os.path.join(root, "gui/plain.cpp"): "plain.o"}
        entries = [{"directory": self.build, "file": src,
                    "command": f"/usr/bin/c++ -std=c++23 -I{root} -Wall -O2 -g1 -o {obj} -c {src}"}
                   for src, obj in self.objects.items()]
        with open(os.path.join(self.build, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(entries, f)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def deps(self):
        """What a build would have recorded: each object's own files and
        the base headers whenever one of them includes base/mutex.h."""
        def own(src):
            files, todo = [], [src]
            while todo:
                path = todo.pop()
                files.append(path)
                with open(path, encoding="utf-8") as f:
                    for line in f:
                        if line.startswith('#include "'):
                            todo.append(os.path.join(self.root, line.split('"')[1]))
            return files
        out = {}
        for src, obj in self.objects.items():
            files = own(src)
            out[obj] = files + ([os.path.join(self.root, "base/thread_annotations.h")]
                                if any(f.endswith("base/mutex.h") for f in files) else [])
        return out


def run(checker, tree, cache, *flags):
    checker.ROOT = tree.root
    checker.recorded_deps = lambda build: tree.deps()
    os.environ["XDG_CACHE_HOME"] = cache
    out = io.StringIO()
    saved = sys.argv
    sys.argv = ["check_threads.py", tree.build, "-j", "2", *flags]
    try:
        with contextlib.redirect_stdout(out):
            rc = checker.main()
    finally:
        sys.argv = saved
    return rc, out.getvalue()


def main():
    checker = load_checker()
    failures = []

    def expect(what, ok, output):
        print(f"{'ok' if ok else 'FAILED'}: {what}")
        if not ok:
            failures.append(what)
            print(output)

    with tempfile.TemporaryDirectory(prefix="check_threads_test.") as tmp:
        # The checker's self-test reads its headers from the tree's root
        # (-I), and a quoted include looks in the working folder first.
        os.chdir(tmp)
        cache = os.path.join(tmp, "cache")
        tree = Tree(os.path.join(tmp, "one"))
        rc, out = run(checker, tree, cache)
        expect("a clean tree passes, its two annotated units parsed",
               rc == 0 and "2 units" in out and "0 known" in out, out)
        # The compiler passed the checker's own self-test in that run; the
        # runs below test what the tree's changes do, not the compiler again.
        checker.self_test = lambda cc: None
        rc, out = run(checker, tree, cache)
        expect("the same text again is known", rc == 0 and "2 known" in out, out)

        # (what, file, faulty text, clean text, the unit the report names)
        plants = [
            ("a batch member's own read", "core/b.cpp", B_CPP.replace("tarnwick::MutexLock l(bm); ", ""), B_CPP,
             "core_mod_0.cpp"),
            ("a read in a header the batch includes through another", "core/guarded.h", GUARDED_H_FAULT,
             GUARDED_H, "core_mod_0.cpp"),
            ("a lone file's read", "daemon/lone.cpp", LONE_CPP.replace("tarnwick::MutexLock l(lm); ", ""),
             LONE_CPP, "daemon/lone.cpp"),
            ("a file that newly includes the annotations", "gui/plain.cpp", PLAIN_CPP_FAULT, PLAIN_CPP,
             "gui/plain.cpp"),
        ]
        for what, rel, faulty, clean, unit in plants:
            tree.write(rel, faulty)
            rc, out = run(checker, tree, cache)
            expect(f"{what} is reported", rc == 1 and f"FAILED {unit}" in out.replace(tree.build + "/batches/", "")
                   and "requires holding mutex" in out, out)
            tree.write(rel, clean)
        rc, out = run(checker, tree, cache)
        expect("the text of the first pass is known again", rc == 0 and "2 known" in out, out)

        # A header the batch sees only through core/via.h: a change to it is
        # a new text, parsed again, even though no file the batch names changed.
        tree.write("core/deep.h", DEEP_H.replace("return 1", "return 3"))
        rc, out = run(checker, tree, cache)
        expect("a change to a header included through another is parsed again",
               rc == 0 and "1 known" in out, out)

        # core/b.cpp calls deep() without including its header: inside the
        # batch, core/a.cpp before it brought the header in.
        tree.write("core/b.cpp", B_CPP + "int b2() { return deep(); }\n")
        rc, out = run(checker, tree, cache)
        expect("a member that compiles only in its batch passes the batches' parse", rc == 0, out)
        rc, out = run(checker, tree, cache, "--each-file")
        expect("a member that compiles only in its batch fails the parse of each file alone",
               rc == 1 and "FAILED core/b.cpp" in out and "undeclared identifier 'deep'" in out
               and "FAILED core/a.cpp" not in out, out)
        tree.write("core/b.cpp", B_CPP)
        rc, out = run(checker, tree, cache, "--each-file")
        expect("each file of the clean tree compiles alone", rc == 0 and "4 files" in out, out)

        other = Tree(os.path.join(tmp, "two"))
        rc, out = run(checker, other, cache)
        expect("another clone of the first text finds its passes", rc == 0 and "2 known" in out, out)
    if failures:
        print(f"{len(failures)} failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
