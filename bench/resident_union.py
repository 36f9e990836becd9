#!/usr/bin/env python3
"""Resident memory of a group of processes, each physical page counted once.

Summed RSS counts a shared library once per process that maps it; PSS splits
each shared page among all its users on the machine, so it falls whenever
other programs happen to map the same libraries. This counts the distinct
pages the group holds in memory: the group's own RSS.

Usage: resident_union.py [--by-mapping] PID...   prints MB, or "unavailable"
when the page frame numbers cannot be read (they are shown to root only).
With --by-mapping it prints, after the total, the group's distinct pages by
what maps them (a file's name; a process's own [anon] and [heap] under its
name), the largest first: where two groups' totals differ, the lines say
what makes the difference.
"""
import array
import sys

PAGE = 4096
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1


def resident_ranges(pid):
    """The address ranges of the mappings that hold resident pages, each
    with the name of what it maps (a process's own memory under its name)."""
    ranges, current = [], None
    with open(f"/proc/{pid}/comm") as f:
        comm = f.read().strip()
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            head = fields[0]
            if "-" in head and not head.endswith(":"):
                start, end = head.split("-")
                name = " ".join(fields[5:]) if len(fields) > 5 else "[anon]"
                if name.startswith("["):
                    name = f"{comm} {name}"
                current = (int(start, 16), int(end, 16), name)
            elif head == "Rss:" and current is not None and int(fields[1]) > 0:
                ranges.append(current)
    return ranges


def frames(pid, names=None):
    """The present frames of a process; with names, a dict filled with the
    mapping name of each frame (the first seen keeps it)."""
    out = set()
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for start, end, name in resident_ranges(pid):
            pagemap.seek(start // PAGE * 8)
            left = (end - start) // PAGE
            while left > 0:
                n = min(left, 1 << 18)
                entries = array.array("Q")
                entries.frombytes(pagemap.read(n * 8))
                left -= n
                got = [e & PFN_MASK for e in entries if e & PRESENT]
                out.update(got)
                if names is not None:
                    for frame in got:
                        names.setdefault(frame, name)
    return out


def main():
    args = sys.argv[1:]
    by_mapping = bool(args) and args[0] == "--by-mapping"
    if by_mapping:
        args = args[1:]
    pages, names = set(), ({} if by_mapping else None)
    for pid in args:
        try:
            pages |= frames(pid, names)
        except OSError:
            pass  # the process ended meanwhile
    pages.discard(0)  # frame numbers withheld: every present page reads as 0
    if not pages:
        print("unavailable")
        return 0
    print(len(pages) * PAGE // (1024 * 1024))
    if by_mapping:
        sizes = {}
        for frame in pages:
            name = names.get(frame, "?")
            if name.startswith("/memfd:") or name.startswith("/dev/shm/"):
                name = name.split(" (deleted)")[0]
            sizes[name] = sizes.get(name, 0) + 1
        for name, n in sorted(sizes.items(), key=lambda kv: -kv[1]):
            if n * PAGE >= 256 * 1024:
                print(f"  {n * PAGE / (1024 * 1024):7.1f} MB  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
