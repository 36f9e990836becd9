#!/usr/bin/env python3
"""Resident memory of a group of processes, each physical page counted once.

Summed RSS counts a shared library once per process that maps it; PSS splits
each shared page among all its users on the machine, so it falls whenever
other programs happen to map the same libraries. This counts the distinct
pages the group holds in memory: the group's own RSS.

Usage: resident_union.py PID...   prints MB, or "unavailable" when the page
frame numbers cannot be read (they are shown to root only).
"""
import array
import sys

PAGE = 4096
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1


def resident_ranges(pid):
    """The address ranges of the mappings that hold resident pages."""
    ranges, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                start, end = head.split("-")
                current = (int(start, 16), int(end, 16))
            elif head == "Rss:" and current is not None and int(line.split()[1]) > 0:
                ranges.append(current)
    return ranges


def frames(pid):
    out = set()
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for start, end in resident_ranges(pid):
            pagemap.seek(start // PAGE * 8)
            left = (end - start) // PAGE
            while left > 0:
                n = min(left, 1 << 18)
                entries = array.array("Q")
                entries.frombytes(pagemap.read(n * 8))
                left -= n
                out.update(e & PFN_MASK for e in entries if e & PRESENT)
    return out


def main():
    pages = set()
    for pid in sys.argv[1:]:
        try:
            pages |= frames(pid)
        except OSError:
            pass  # the process ended meanwhile
    pages.discard(0)  # frame numbers withheld: every present page reads as 0
    if not pages:
        print("unavailable")
        return 0
    print(len(pages) * PAGE // (1024 * 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
