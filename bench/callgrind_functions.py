#!/usr/bin/env python3
"""The functions of one program file that ran, read from callgrind outputs.

Usage: callgrind_functions.py OBJECT OUTPUT...   prints the linker names
(valgrind run with --demangle=no) of the functions of OBJECT (a path, or its
end) that spent any instruction in any of the outputs, one a line, sorted, each
once: the union of the runs.

Only a function's own cost counts: the cost line after a "calls=" line is
what the called function spent, charged to the call, and says nothing of the
caller beyond that it ran. Names callgrind makes for code it has no symbol
for ("0x...", "(below main)") and its marks of recursion depth ("'2") are
left out.
"""
import re
import sys

RECURSION = re.compile(r"'\d+$")


def read_name(value, table):
    """A name of a "(id) name" or "(id)" field (compressed strings) or a
    plain one, keeping the table of ids up to date."""
    value = value.strip()
    m = re.match(r"\((\d+)\)(?: (.*))?$", value)
    if not m:
        return value
    if m.group(2) is not None:
        table[m.group(1)] = m.group(2)
    return table.get(m.group(1), "")


def functions(path, obj):
    found = set()
    objects, names = {}, {}
    current_object, function, function_object = "", "", ""
    call_cost_follows = False
    with open(path, errors="replace") as f:
        for line in f:
            if call_cost_follows:
                call_cost_follows = False
                continue
            if line.startswith("ob="):
                current_object = read_name(line[3:], objects)
            elif line.startswith("fn="):
                function = read_name(line[3:], names)
                function_object = current_object
            elif line.startswith("cob="):
                read_name(line[4:], objects)
            elif line.startswith("cfn="):
                read_name(line[4:], names)
            elif line.startswith("calls="):
                call_cost_follows = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                if function and function_object.endswith(obj):
                    found.add(RECURSION.sub("", function))
    return found


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    obj, outputs = sys.argv[1], sys.argv[2:]
    found = set()
    for path in outputs:
        found |= functions(path, obj)
    for name in sorted(n for n in found if n and not n.startswith(("0x", "("))):
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
