#!/usr/bin/env python3
"""Finds a bench or a test that starts a display, a bus, a browser or one of
our programs before it has set a private HOME and XDG_RUNTIME_DIR.

A program started with the user's own HOME writes into the user's own
folders (a session bus's accessibility bus into ~/.cache/at-spi, WebKit its
caches, the daemon its store), and one started with the user's
XDG_RUNTIME_DIR finds the user's own sockets there. So every bench and test
sets both to folders of its own before it starts anything.

    check_private_home.py [source root]     exits 1 and names each fault
    check_private_home.py --self-test       the check against planted faults

Shell scripts (bench/, tests/, testing/, scripts/) are read in the order
they run: the top level line by line, a call of a function defined in the
script or in a file it sources (`. "$root/bench/x_session.sh"`) read as that
function's body at the call. HOME counts as private once `export HOME=...`
(or `use_private_home`) ran and XDG_RUNTIME_DIR once it was exported too; a
command whose own assignments set HOME and XDG_RUNTIME_DIR (or `env -i` with
HOME) is private by itself.

C++ tests (*_test.cpp, tests/, testing/) that exec one of those programs
themselves (the others go through testing::DesktopSession, which makes its
folders first) must set HOME in the same file before that exec.
"""
import os
import re
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHELL_DIRS = ("bench", "tests", "testing", "scripts")
CPP_DIRS = ("base", "platform", "core", "daemon", "bridge", "gui", "tests", "testing")

# The programs that write to a home or a runtime folder, or start a bus or
# a desktop that others then write through.
STARTERS = {"Xvfb", "Xorg", "Xwayland", "openbox", "xcompmgr", "sway", "weston", "phoc", "cage", "kwin_wayland",
            "gnome-shell", "mutter", "dbus-daemon", "dbus-run-session", "dbus-launch", "gnome-keyring-daemon",
            "chromium", "firefox", "firefox-esr", "pluma", "gedit", "soffice", "libreoffice", "thunderbird",
            "tarnwick", "tarnwick_d", "tarnwick_mcp"}
# Variables the benches keep our programs in.
PROGRAM_VARS = {"program", "daemon", "real", "binary"}
# Words that run the command after them (with their own options).
WRAPPERS = {"exec", "setsid", "nohup", "command"}
ASSIGN = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)=(\"[^\"]*\"|'[^']*'|\S*)\s*")
FUNC = re.compile(r"^(\s*)(?:function\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*\(\)\s*\{(.*)$")
SOURCE = re.compile(r"^\s*(?:\.|source)\s+\"?\$(?:root|bench_dir|here)[}]?/(?:\.\./)?([\w/]+\.sh)\"?")


def strip_comment(line):
    out, quote = [], None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t;"):
            break
        out.append(c)
    return "".join(out)


def segments(line):
    """The simple commands of a line, split at ; && || | & and at the
    opening of a subshell, a command substitution or a group. An array's
    words are no command, and ${name...} is read as $name."""
    line = re.sub(r"\b[A-Za-z_][A-Za-z0-9_]*\+?=\([^)]*\)", "", line)
    line = re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)[^}]*\}", r"$\1", line)
    line = re.sub(r"\$\{[^}]*\}", "$_", line)
    parts, cur, quote, i = [], [], None, 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == quote:
                quote = None
            cur.append(c)
        elif c in "\"'":
            quote = c
            cur.append(c)
        elif c in ";&|(){}`" or line.startswith("$(", i):
            parts.append("".join(cur))
            cur = []
            if line.startswith("$(", i):
                i += 1
        else:
            cur.append(c)
        i += 1
    parts.append("".join(cur))
    return [p.strip() for p in parts if p.strip()]


def command_of(seg):
    """(command word, assignments before it, env -i given) of a simple command."""
    assigns, clean = set(), False
    words = seg
    while True:
        m = ASSIGN.match(words)
        if m:
            assigns.add(m.group(1))
            words = words[m.end():]
            continue
        first = words.split(None, 1)
        if not first:
            return "", assigns, clean
        w = first[0]
        rest = first[1] if len(first) > 1 else ""
        if w in WRAPPERS or w == "coproc":
            if w == "coproc" and rest and re.match(r"^[A-Z_]+\s", rest):
                rest = rest.split(None, 1)[1] if len(rest.split(None, 1)) > 1 else ""
            words = rest
        elif w == "env":
            words = rest
            while words.startswith("-"):
                opt, _, words = words.partition(" ")
                clean = clean or opt in ("-i", "--ignore-environment")
        elif w in ("nice", "timeout", "taskset"):
            # Their options and their one argument (a niceness, a limit, a mask).
            parts = rest.split()
            while parts and (parts[0].startswith("-") or re.match(r"^[\d.,x]+[smh]?$", parts[0])):
                parts.pop(0)
            words = " ".join(parts)
        else:
            return w.strip("\"'"), assigns, clean


def starter(word):
    m = re.match(r"^\$\{?([A-Za-z_]+)\}?$", word)
    if m:
        return m.group(1) in PROGRAM_VARS
    return os.path.basename(word) in STARTERS


class Script:
    def __init__(self, root, path, seen=None):
        self.root = root
        self.path = path
        self.functions = {}     # name -> [(line number, text)]
        self.top = []           # [(line number, text)]
        seen = seen if seen is not None else set()
        seen.add(os.path.abspath(path))
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        i = 0
        while i < len(lines):
            line = lines[i]
            m = FUNC.match(line)
            if m:
                indent, name, after = m.group(1), m.group(2), m.group(3)
                body = []
                if after.rstrip().endswith("}"):
                    body.append((i + 1, after.rstrip()[:-1]))
                else:
                    body.append((i + 1, after))
                    i += 1
                    while i < len(lines) and not re.match(r"^" + indent + r"\}\s*(;.*)?$", lines[i]):
                        body.append((i + 1, lines[i]))
                        i += 1
                self.functions[name] = body
            else:
                s = SOURCE.match(line)
                if s:
                    base = os.path.dirname(path) if s.group(1).count("/") == 0 else root
                    other = os.path.join(base, s.group(1))
                    if not os.path.exists(other):
                        other = os.path.join(root, s.group(1))
                    if os.path.exists(other) and os.path.abspath(other) not in seen:
                        sourced = Script(root, other, seen)
                        for k, v in sourced.functions.items():
                            self.functions.setdefault(k, v)
                self.top.append((i + 1, line))
            i += 1

    def faults(self):
        state = {"HOME": False, "XDG_RUNTIME_DIR": False}
        found = []
        self._walk(self.top, state, found, [], set(), None)
        return found

    def _walk(self, lines, state, found, stack, active, at):
        for n, raw in lines:
            line_no = at if at is not None else n
            line = strip_comment(raw)
            for seg in segments(line):
                word, assigns, clean = command_of(seg)
                if word == "export":
                    for name in ("HOME", "XDG_RUNTIME_DIR"):
                        if re.search(r"(^|\s)" + name + r"=", seg):
                            state[name] = True
                    continue
                if word in ("local", "declare", "readonly"):
                    continue
                if word in self.functions and word not in active:
                    self._walk(self.functions[word], state, found, stack + [word], active | {word}, line_no)
                    continue
                if not starter(word):
                    continue
                private = state["HOME"] and state["XDG_RUNTIME_DIR"]
                own = "HOME" in assigns and ("XDG_RUNTIME_DIR" in assigns or clean)
                if not (private or own):
                    where = " via " + " > ".join(stack) if stack else ""
                    missing = [k for k in ("HOME", "XDG_RUNTIME_DIR") if not state[k]]
                    found.append(f"{os.path.relpath(self.path, self.root)}:{line_no}: starts {word}{where} "
                                 f"before it sets a private {' and '.join(missing)}")


EXEC = re.compile(r"\bexec[lv]p?e?\s*\(\s*\"([^\"]+)\"")
HOME_SET = re.compile(r"(setenv\s*\(\s*\"HOME\"|\.set\s*\(\s*\"HOME\"|\{\s*\"HOME\"\s*,|\[\s*\"HOME\"\s*\]\s*=)")


def cpp_faults(root, path):
    found = []
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    home_at = None
    for m in HOME_SET.finditer(text):
        home_at = m.start()
        break
    for m in EXEC.finditer(text):
        if os.path.basename(m.group(1)) not in STARTERS:
            continue
        if home_at is None or home_at > m.start():
            n = text.count("\n", 0, m.start()) + 1
            found.append(f"{os.path.relpath(path, root)}:{n}: execs {m.group(1)} before it sets a private HOME")
    return found


def shell_files(root):
    for d in SHELL_DIRS:
        base = os.path.join(root, d)
        for dirpath, dirs, files in os.walk(base):
            dirs[:] = [x for x in dirs if x not in ("node_modules", "build")]
            for f in files:
                p = os.path.join(dirpath, f)
                if f.endswith(".sh"):
                    yield p
                elif "." not in f:
                    try:
                        with open(p, encoding="utf-8", errors="replace") as fh:
                            first = fh.readline()
                    except OSError:
                        continue
                    if re.match(r"^#!.*\b(ba)?sh\b", first):
                        yield p


def cpp_files(root):
    for d in CPP_DIRS:
        for dirpath, dirs, files in os.walk(os.path.join(root, d)):
            for f in files:
                if f.endswith(".cpp") and (f.endswith("_test.cpp") or d in ("tests", "testing")):
                    yield os.path.join(dirpath, f)


# scripts/setup installs packages, scripts/run starts the product for the
# user as the user: both are meant to run with the user's own home.
USERS_OWN = {"scripts/setup", "scripts/run", "scripts/test"}


def check(root):
    found = []
    for p in sorted(shell_files(root)):
        if os.path.relpath(p, root) in USERS_OWN:
            continue
        found += Script(root, p).faults()
    for p in sorted(cpp_files(root)):
        found += cpp_faults(root, p)
    return found


# Each planted tree: files, and the faults the check must name (a part of
# each line), none when it must pass.
SELF_CASES = [
    ("a session before the home", {"bench/a.sh": '. "$root/bench/x_session.sh"\nstart_x_session\nexport HOME="$work/h" XDG_RUNTIME_DIR="$work/r"\n"$program" &\n',
                                    "bench/x_session.sh": 'start_x_session() {\n  Xvfb :9 &\n  dbus-daemon --session &\n}\n'},
     ["bench/a.sh:2: starts Xvfb via start_x_session before it sets a private HOME and XDG_RUNTIME_DIR",
      "bench/a.sh:2: starts dbus-daemon via start_x_session"]),
    ("the home before the session", {"bench/a.sh": '. "$root/bench/x_session.sh"\nexport HOME="$work/h" XDG_RUNTIME_DIR="$work/r"\nstart_x_session\n"$program" &\n',
                                      "bench/x_session.sh": 'start_x_session() {\n  Xvfb :9 &\n}\n'}, []),
    ("HOME without XDG_RUNTIME_DIR", {"bench/a.sh": 'export HOME="$work/h"\nchromium --headless &\n'},
     ["bench/a.sh:2: starts chromium before it sets a private XDG_RUNTIME_DIR"]),
    ("a home set in a function called later", {"bench/a.sh": 'one() {\n  export HOME=/t/h XDG_RUNTIME_DIR=/t/r\n}\nXvfb :3 &\none\n"$program" &\n'},
     ["bench/a.sh:4: starts Xvfb"]),
    ("a command's own home", {"bench/a.sh": 'HOME="$h" XDG_RUNTIME_DIR="$h" "$daemon" &\nenv -i HOME="$h" PATH=/usr/bin nice -n 5 Xvfb :4 &\n'}, []),
    ("a command with only HOME of its own", {"bench/a.sh": 'x=1; HOME="$h" exec "$daemon" >/dev/null &\n'},
     ["bench/a.sh:1: starts $daemon"]),
    ("a comment, a test of a program or an array is no start",
     {"bench/a.sh": '# Xvfb and openbox\n[ -x "$program" ] || exit 1\necho "Xvfb"\nall+=("$program")\nl=(setsid dbus-run-session --)\nb=${2:-$r/tarnwick_d}\n'}, []),
    ("a C++ test that execs Xvfb before its home", {"gui/x/a_test.cpp": 'void f() {\n  execl("/usr/bin/Xvfb", "Xvfb", nullptr);\n}\nvoid g() { setenv("HOME", "/t", 1); }\n'},
     ["gui/x/a_test.cpp:2: execs /usr/bin/Xvfb before it sets a private HOME"]),
    ("a C++ test that sets its home first", {"gui/x/a_test.cpp": 'void f() {\n  setenv("HOME", "/t", 1);\n  execl("/usr/bin/Xvfb", "Xvfb", nullptr);\n}\n'}, []),
]


def self_test():
    failures = 0
    for name, files, want in SELF_CASES:
        with tempfile.TemporaryDirectory() as d:
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
                with open(os.path.join(d, rel), "w") as f:
                    f.write(text)
            got = check(d)
        problems = [f"not found: {w}" for w in want if not any(w in g for g in got)]
        if not want and got:
            problems.append(f"found in a sound tree: {got}")
        if want and len(got) < len(want):
            problems.append(f"found only {got}")
        print(("ok   " if not problems else "FAIL ") + name)
        for p in problems:
            print("     " + p)
            failures += 1
    print(f"{len(SELF_CASES)} cases, {failures} problems")
    return 1 if failures else 0


def main():
    if sys.argv[1:2] == ["--self-test"]:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else ROOT
    found = check(root)
    for f in found:
        print(f)
    if found:
        print(f"check_private_home: {len(found)} starts before a private home")
        return 1
    print("check_private_home: every bench and test sets its private home before it starts anything")
    return 0


if __name__ == "__main__":
    sys.exit(main())
