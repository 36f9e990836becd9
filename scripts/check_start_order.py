#!/usr/bin/env python3
"""Shows that the compiler keeps the desktop program's start-up order.

Each step of gui/app/start_steps.cpp that needs what an earlier step made
takes that step's `Ready` value, so a step moved before what it needs does
not compile. This check compiles the file as it is (it must compile) and
copies of it with one step moved before what it needs (each must fail,
naming the value not yet declared), with the build's own flags. It also
compiles copies where a moved step is handed a made-up token instead of the
value it needs (`Ready<Part::dictation>{}`, or the maker of another file's
token): each must fail on that token, since only the step that finishes a
part can make its `Ready`.

    check_start_order.py <build dir>
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = "gui/app/start_steps.cpp"

# (what is moved, the statement it is put before, the values it then names
# before they exist)
MOVES = [
    # The quib's loop, whose thread reads the dictation, before the dictation.
    ("start_field_quib_tracking(", "const auto dictation = wire_dictation(", ["dictation"]),
    # The page commands before the companion whose commands they register.
    ("const auto page_commands = register_page_commands(", "const auto companion = wire_companion(", ["companion"]),
    # The windows before the page commands and the companion.
    ("const auto windows = create_windows(", "const auto [companion, page_commands] = start_features(",
     ["companion", "page_commands"]),
    # The tray before the onboarding record it is built from.
    ("const auto tray = wire_tray(", "const auto onboarding = wire_onboarding(", ["onboarding"]),
]

# (what is moved, the statement it is put before, the text of the moved
# statement replaced, what replaces it): the value the step needs, made up.
FORGERIES = [
    ("start_field_quib_tracking(", "const auto dictation = wire_dictation(", "{quib, dictation}",
     "{quib, Ready<Part::dictation>{}}"),
    ("start_field_quib_tracking(", "const auto dictation = wire_dictation(", "{quib, dictation}",
     "{quib, Finish<Part::dictation>::done()}"),
    ("const auto tray = wire_tray(", "const auto onboarding = wire_onboarding(", "{host, onboarding}",
     "{host, Ready<Part::onboarding>()}"),
]


def compile_command(build):
    """The build's compile command for the unit holding SOURCE."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    for e in entries:
        src = e["file"]
        if os.path.relpath(src, ROOT) == SOURCE:
            return e
        if os.path.dirname(src) == os.path.join(os.path.abspath(build), "batches"):
            with open(src, encoding="utf-8") as b:
                if f'#include "{SOURCE}"' in b.read():
                    return e
    raise SystemExit(f"check_start_order: {SOURCE} is in no unit of {build}/compile_commands.json")


def syntax_only(entry, path):
    """The entry's command, parsing `path` only (no object, no dependency file)."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-O") or a.startswith("-g"):
            continue
        out.append(a)
    # The last argument is the unit itself.
    return out[:-1] + ["-fsyntax-only", path], entry.get("directory", ROOT)


def statement_at(lines, prefix):
    """The index range of the statement that begins with `prefix` (up to the
    line ending in ';')."""
    for i, line in enumerate(lines):
        if line.strip().startswith(prefix):
            j = i
            while not lines[j].rstrip().endswith(";"):
                j += 1
            return i, j + 1
    raise SystemExit(f"check_start_order: no statement beginning `{prefix}` in {SOURCE}")


def moved(text, what, before):
    """`text` with the statement beginning `what` put before the one
    beginning `before`, and where it now stands (its first line, from 0, and
    its number of lines)."""
    lines = text.split("\n")
    a, b = statement_at(lines, what)
    stmt = lines[a:b]
    rest = lines[:a] + lines[b:]
    at, _ = statement_at(rest, before)
    return "\n".join(rest[:at] + stmt + rest[at:]), at, len(stmt)


def parse(entry, text, folder, name):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    cmd, cwd = syntax_only(entry, path)
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    entry = compile_command(sys.argv[1])
    with open(os.path.join(ROOT, SOURCE), encoding="utf-8") as f:
        text = f.read()
    problems = []
    with tempfile.TemporaryDirectory(prefix="tarnwick-start-order-") as folder:
        r = parse(entry, text, folder, "start_steps.cpp")
        if r.returncode != 0:
            problems.append(f"{SOURCE} as it is does not compile:\n{r.stderr}")
        for what, before, names in MOVES:
            text_moved, at, length = moved(text, what, before)
            r = parse(entry, text_moved, folder, "start_steps.cpp")
            if r.returncode == 0:
                problems.append(f"`{what}` moved before `{before}` compiles")
                continue
            # The first error is the moved step's own: it names values no
            # statement above it has made yet.
            stmt = "\n".join(text_moved.split("\n")[at:at + length])
            first = re.search(r"start_steps\.cpp:(\d+):\d+: error: ", r.stderr)
            line = int(first.group(1)) if first else 0
            if not (at + 1 <= line <= at + length) or not all(re.search(rf"\b{n}\b", stmt) for n in names):
                problems.append(f"`{what}` moved before `{before}` fails, but not for want of {names}:\n{r.stderr}")
        for what, before, old, new in FORGERIES:
            text_moved, at, length = moved(text, what, before)
            lines = text_moved.split("\n")
            stmt = "\n".join(lines[at:at + length])
            if old not in stmt:
                problems.append(f"`{what}` no longer holds `{old}`: the forgery check is out of date")
                continue
            lines[at:at + length] = stmt.replace(old, new).split("\n")
            r = parse(entry, "\n".join(lines), folder, "start_steps.cpp")
            if r.returncode == 0:
                problems.append(f"`{what}` moved before `{before}` and handed `{new}` compiles")
                continue
            errors = [int(n) for n in re.findall(r"start_steps\.cpp:(\d+):\d+: error: ", r.stderr)]
            if not errors or not all(at + 1 <= n <= at + length for n in errors):
                problems.append(f"`{what}` handed `{new}` fails, but not only on the made-up token:\n{r.stderr}")
    for p in problems:
        print("check_start_order:", p)
    if problems:
        return 1
    print(f"check_start_order: {SOURCE} compiles, each of {len(MOVES)} steps moved before what it needs does not, "
          f"and none of {len(FORGERIES)} steps handed a made-up token does")
    return 0


if __name__ == "__main__":
    sys.exit(main())
