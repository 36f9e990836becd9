#!/usr/bin/env python3
"""The layer check: every #include stays inside the modules its module may use,
no include cycle exists, and every namespace matches its folder.

Usage: check_layers.py <layers.txt written by CMake> <source root>

layers.txt lines:  "module <name> <dir> <dep>...", "aggregate <name> <module>..."
or "free <dir>".
A module may include its own headers and those of the modules it depends on,
directly or through others. Test code (unit tests and their fixtures) may
also use any module that does not itself depend on the module under test
(other modules' fixtures, testing/, the simulated desktop), never the layers
above it. Free folders (end-to-end tests,
benchmarks) may include anything; only cycles are checked there.

Desktop layers: ARCHITECTURE.md's table "The desktop program's layers"
names every folder of gui/ in one row; a gui module may use only gui modules
of rows below its own (the table lists the top row first). A gui folder the
table does not name, or a dependency that points sideways or up, fails.

Test code in the product: a product module's file named as test code (a
word "test" in its name, the test-control seam aside) or including a test
helper fails; such code lives in testing/ or a test-only module.

Namespaces: code in folder <f> is declared in tarnwick::<f> or a namespace
nested in it; a file may instead use the namespace of its own module, named
by the file's name (webmail.h -> tarnwick::webmail, recipient_names.cpp ->
tarnwick::recipient), or the folder's name joined with a word
(work/ -> tarnwick::work_evidence). base/ is the root namespace itself.
"""
import os
import re
import sys

ROOTS_WITHOUT_NAMESPACE = {"core", "daemon"}
SOURCE_DIRS = ("base", "core", "daemon", "platform", "bridge", "testing", "tests", "bench", "gui", "glass")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
NS_OPEN = re.compile(r"^namespace (tarnwick(?:::\w+)*) \{\s*$")
FORWARD = re.compile(r"^\s*(?:(?:class|struct|union)\s+\w+\s*;|enum\s+(?:class\s+)?\w+(?:\s*:\s*[\w:]+)?\s*;|//.*|)$")


TEST_CODE = re.compile(r"(_test\.cpp|test_support\.h|test_util\.h|_fixture\.h|/test_[a-z_]+\.h|/fault_vfs\.h)$")


def is_test_code(rel):
    return bool(TEST_CODE.search(rel))


# Test code stays out of the shipped modules: a product file named as a test
# server, helper or stand-in (a word "test" in its name) belongs in testing/
# or a test-only module, and product code never includes a test helper. The
# test-control seam of end-to-end mode (gui/e2e, *test_control*) is product
# code that only runs under a harness: it keeps its name.
TEST_WORD_ALLOWED = ("test_control",)


def test_code_in_product(rel, own, testing_module, includes):
    """Errors for test code in a product module (`own`, not testing/)."""
    if own is None or own == testing_module or is_test_code(rel):
        return []
    errors = []
    stem = os.path.basename(rel).rsplit(".", 1)[0]
    if "test" in stem.split("_") and not any(w in stem for w in TEST_WORD_ALLOWED):
        errors.append(f"{rel}: test code in a product module; move it to testing/ or a test-only module")
    for inc in includes:
        if is_test_code(inc):
            errors.append(f"{rel}: product code includes the test helper {inc}")
    return errors


def load(table):
    modules, free = {}, []
    for line in open(table):
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "module":
            modules[parts[1]] = (parts[2], parts[3:])
        elif parts[0] == "aggregate":
            modules[parts[1]] = (None, parts[2:])
        elif parts[0] == "free":
            free.append(parts[1])
    return modules, free


def closure(modules):
    out = {}

    def visit(m, stack):
        if m in out:
            return out[m]
        if m in stack:
            raise SystemExit("layers: modules depend on each other in a cycle: " + " -> ".join(stack + [m]))
        deps = set()
        for d in modules.get(m, ("", []))[1]:
            if d not in modules:
                continue  # third-party target or aggregate
            deps.add(d)
            deps |= visit(d, stack + [m])
        out[m] = deps
        return deps

    for m in modules:
        visit(m, [])
    return out


def expected_namespace(dir_):
    parts = dir_.split("/")
    if parts[0] in ROOTS_WITHOUT_NAMESPACE:
        parts = parts[1:]
    if parts and parts[0] == "base":
        parts = parts[1:]
    return parts


def namespace_ok(ns, dir_, stem):
    comps = ns.split("::")[1:]
    exp = expected_namespace(dir_)
    if comps[: len(exp)] == exp:
        return True
    # Below a root with a namespace of its own (gui/, platform/), the
    # folder's own name may be left out: gui/host may declare tarnwick::gui.
    if comps and comps == exp[: len(comps)]:
        return True
    # The last folder may be replaced by the file's own module name.
    head, last = exp[:-1], (exp[-1] if exp else None)
    if comps[: len(head)] != head or len(comps) <= len(head):
        return False
    name = comps[len(head)]
    if name == stem or stem.startswith(name + "_"):
        return True
    return last is not None and name.startswith(last + "_")


def declared_namespaces(text):
    lines = text.split("\n")
    found = []
    for i, line in enumerate(lines):
        m = NS_OPEN.match(line)
        if not m:
            continue
        j, forward_only = i + 1, True
        while j < len(lines) and not lines[j].startswith("}"):
            if not FORWARD.match(lines[j]):
                forward_only = False
            j += 1
        if not forward_only:
            found.append((i + 1, m.group(1)))
    return found


GUI_TABLE_HEADING = "## The desktop program's layers"
GUI_FOLDER = re.compile(r"`(gui/[a-z0-9_]+)/`")


def gui_layers(root):
    """Folder -> row number (0 is the bottom row) from ARCHITECTURE.md."""
    path = os.path.join(root, "ARCHITECTURE.md")
    if not os.path.exists(path):
        return None
    text = open(path, encoding="utf-8").read()
    at = text.find(GUI_TABLE_HEADING)
    if at < 0:
        return None
    rows = []
    for line in text[at:].split("\n")[1:]:
        if line.startswith("## "):
            break
        if not line.startswith("|") or line.startswith("|---"):
            continue
        cells = line.split("|")
        if len(cells) < 3:
            continue
        folders = GUI_FOLDER.findall(cells[2])
        if folders:
            rows.append(folders)
    ranks = {}
    for i, folders in enumerate(reversed(rows)):
        for f in folders:
            ranks[f] = i
    return ranks


# The desktop program reads its settings through the one settings source and
# builds daemon clients only through the one client factory; the application
# (gui/app) owns both and hands them to every service.
SETTINGS_READ = re.compile(r"\bconfig::load_config\s*\(|\bread_\w+\s*\(\s*(?:config::)?config_path\s*\(")
CLIENT_BUILD = re.compile(r"\bclient::(?:build_client|client_for_port|build_client_with_token)\s*\(")


# The application (gui/app) is the program's composition root: it stays
# small, and a step that grows long is a sign that behaviour belongs in the
# feature's module.
APP_MAX_FUNCTION_LINES = 60
APP_ROOT_FILE = "gui/app/application.cpp"
APP_ROOT_MAX_LINES = 800


def strip_comments_and_literals(text):
    """The text with comments and string/char literals blanked, lines kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i)
            delim = text[i + 2:open_paren]
            j = text.find(")" + delim + '"', open_paren)
            j = n if j < 0 else j + len(delim) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_initialiser(head):
    """A namespace-scope `... = {` or `... = [] {`: a variable, not a function."""
    outer = head
    while True:
        inner = re.sub(r"\([^()]*\)", "", outer)
        if inner == outer:
            break
        outer = inner
    outer = re.sub(r"\boperator\s*\S+", "", outer)
    return "=" in outer


def function_lengths(text):
    """(first line, line count) of each function defined at namespace scope."""
    code = strip_comments_and_literals(text)
    stack, found = [], []
    line, stmt_start, stmt_text = 1, None, []
    for c in code:
        if c == "{":
            head = "".join(stmt_text)
            if all(k == "ns" for k in stack):
                if re.search(r"\bnamespace\b", head):
                    kind = "ns"
                elif re.search(r"\b(struct|class|enum|union)\b", head) and not re.search(r"\)\s*(const\s*)?(->[^{]*)?$", head.strip()):
                    kind = "type"
                elif not head.strip() or is_initialiser(head):
                    kind = "init"
                else:
                    kind = ("fn", stmt_start if stmt_start is not None else line)
            else:
                kind = "inner"
            stack.append(kind)
            stmt_text, stmt_start = [], None
        elif c == "}":
            kind = stack.pop() if stack else None
            if isinstance(kind, tuple):
                found.append((kind[1], line - kind[1] + 1))
            stmt_text, stmt_start = [], None
        elif c == ";" and all(k == "ns" for k in stack):
            stmt_text, stmt_start = [], None
        else:
            if not c.isspace() and stmt_start is None and all(k == "ns" for k in stack):
                stmt_start = line
            stmt_text.append(c)
        if c == "\n":
            line += 1
    return found


def check_app_size(rel, text, errors):
    if not rel.startswith("gui/app/") or is_test_code(rel):
        return
    if rel == APP_ROOT_FILE and text.count("\n") > APP_ROOT_MAX_LINES:
        errors.append(f"{rel}: {text.count(chr(10))} lines; the composition root stays under {APP_ROOT_MAX_LINES} "
                      "(put a feature's wiring in its *_wiring.cpp)")
    for first, count in function_lengths(text):
        if count > APP_MAX_FUNCTION_LINES:
            errors.append(f"{rel}:{first}: a function of {count} lines in gui/app (at most {APP_MAX_FUNCTION_LINES}); "
                          "split the wiring, or move the behaviour into the feature's module")


def check_gui_sources(rel, text, errors):
    if not rel.startswith("gui/") or is_test_code(rel):
        return
    check_app_size(rel, text, errors)
    if not rel.startswith("gui/settings/") and SETTINGS_READ.search(text):
        errors.append(f"{rel}: reads the settings files itself; take the program's settings source (gui/settings)")
    if not rel.startswith("gui/client/") and CLIENT_BUILD.search(text):
        errors.append(f"{rel}: builds a daemon client itself; take the program's client factory (gui/client/factory.h)")


def check_gui_layers(root, modules, errors):
    ranks = gui_layers(root)
    if ranks is None:
        errors.append(f"ARCHITECTURE.md: no table under {GUI_TABLE_HEADING!r}")
        return
    for name, (dir_, deps) in modules.items():
        if dir_ is None or not dir_.startswith("gui/"):
            continue
        if dir_ not in ranks:
            errors.append(f"{dir_}: not named in ARCHITECTURE.md's desktop layers")
            continue
        for dep in deps:
            target = modules.get(dep, (None, []))[0]
            if target is None or not target.startswith("gui/") or target not in ranks:
                continue
            if ranks[target] >= ranks[dir_]:
                errors.append(f"{dir_}: uses {target}, which is not in a lower desktop layer (ARCHITECTURE.md)")


# What function_lengths must find in known pieces of C++: (first line, count)
# of each function at namespace scope, and nothing for types, initialisers
# or braces inside comments and literals.
SELF_TEST_CASES = [
    ("one function", "int f() {\n    return 1;\n}\n", [(1, 3)]),
    ("in a namespace, after a declaration",
     "namespace a::b {\n\nint g();\n\nvoid f(int x)\n{\n    if (x) {\n    }\n}\n\n}  // namespace a::b\n", [(5, 5)]),
    ("braces in comments and literals",
     "void f() {\n    // } {\n    auto s = \"}\";\n    char c = '{';\n    /* }\n } */\n    auto r = R\"x({)x\";\n}\n", [(1, 8)]),
    ("a type and its inline member", "struct S {\n    int f() {\n        return 1;\n    }\n};\n", []),
    ("an initialiser", "const int a[] = {\n    1,\n    2,\n};\nauto l = [] {\n    return 0;\n};\n", []),
    ("a member defined outside its class, with a lambda",
     "Result<int> A::f(const std::string& s) const {\n    auto g = [&] {\n        return 1;\n    };\n    return g();\n}\n", [(1, 6)]),
    ("a signature over two lines", "void long_name(int a,\n               int b) {\n}\n", [(1, 3)]),
    ("a trailing return type", "auto f() -> std::vector<int> {\n    return {};\n}\n", [(1, 3)]),
]


# What test_code_in_product must say of a file: (name, path, includes, number of errors).
TEST_CODE_CASES = [
    ("a test server in a product module", "gui/transcription/realtime_test_server.cpp", [], 1),
    ("its header", "gui/transcription/realtime_test_server.h", [], 1),
    ("a product file that includes a test helper", "core/llm/provider.cpp", ["core/llm/llm_test_util.h"], 1),
    ("the test-control seam", "gui/app/test_control_wiring.cpp", ["gui/e2e/control.h"], 0),
    ("a word that only contains test", "gui/host/xtest_click.h", [], 0),
    ("a unit test", "gui/transcription/link_test.cpp", ["core/llm/llm_test_util.h"], 0),
    ("a fixture header", "daemon/db/test_support.h", ["testing/temp_dir.h"], 0),
    ("testing/ itself", "testing/realtime_test_server.cpp", [], 0),
]


def self_test():
    failed = 0
    for name, rel, includes, want in TEST_CODE_CASES:
        own = "testing" if rel.startswith("testing/") else "product"
        got = len(test_code_in_product(rel, own, "testing", includes))
        if got != want:
            print(f"test_code_in_product, {name}: {got} errors, expected {want}")
            failed += 1
    for name, text, want in SELF_TEST_CASES:
        got = function_lengths(text)
        if got != want:
            print(f"function_lengths, {name}: found {got}, expected {want}")
            failed += 1
    total = len(SELF_TEST_CASES) + len(TEST_CODE_CASES)
    print(f"layers self-test: {total - failed} of {total} cases")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    table, root = sys.argv[1], sys.argv[2]
    modules, free = load(table)
    reach = closure(modules)
    dir_module = {d: m for m, (d, _) in modules.items() if d is not None}
    testing_module = dir_module.get("testing")
    errors = []
    graph = {}

    files = []
    for top in SOURCE_DIRS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            rel_dir = os.path.relpath(dirpath, root)
            if "/node_modules" in "/" + rel_dir or rel_dir.startswith(("frontend",)):
                continue
            for n in names:
                if n.endswith((".h", ".cpp", ".hpp")):
                    files.append(os.path.join(rel_dir, n))

    for rel in sorted(files):
        d = os.path.dirname(rel)
        own = dir_module.get(d)
        is_free = any(d == f or d.startswith(f + "/") for f in free)
        if own is None and not is_free:
            errors.append(f"{rel}: folder {d} is not a module: declare it with tarnwick_module() and its allowed dependencies")
            continue
        text = open(os.path.join(root, rel), encoding="utf-8", errors="replace").read()
        check_gui_sources(rel, text, errors)
        if not is_free:
            errors.extend(test_code_in_product(rel, own, testing_module, INCLUDE.findall(text)))
        graph[rel] = []
        for inc in INCLUDE.findall(text):
            if not os.path.exists(os.path.join(root, inc)):
                continue  # a generated or third-party header
            graph[rel].append(inc)
            if is_free:
                continue
            target = dir_module.get(os.path.dirname(inc))
            if target is None or target == own or target in reach[own]:
                continue
            if is_test_code(rel) and (target == testing_module or own not in reach[target]):
                continue
            errors.append(f"{rel}: includes {inc} of module {target}, which {own} may not use")
        if not is_free and os.path.basename(rel) != "main.cpp":
            stem = os.path.basename(rel).rsplit(".", 1)[0]
            stem = re.sub(r"_(test|fuzz)$", "", stem)
            for line, ns in declared_namespaces(text):
                if not namespace_ok(ns, d, stem):
                    errors.append(f"{rel}:{line}: namespace {ns} does not match its folder {d}")

    # Include cycles between files (Tarjan's strongly connected components).
    index, low, on, stack, cycles = {}, {}, set(), [], []
    counter = [0]
    sys.setrecursionlimit(100000)

    def strong(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in graph:
                continue
            if w not in index:
                strong(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1 or v in graph.get(v, ()):
                cycles.append(sorted(comp))

    for v in graph:
        if v not in index:
            strong(v)
    for c in cycles:
        errors.append("include cycle: " + " <-> ".join(c))
    check_gui_layers(root, modules, errors)

    for e in errors:
        print(e)
    if errors:
        print(f"layers: {len(errors)} problem(s); see ARCHITECTURE.md for the rules")
        return 1
    print(f"layers: {len(graph)} files in {len(modules)} modules follow the layer rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
