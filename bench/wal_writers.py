#!/usr/bin/env python3
"""What the daemon's commits write: reads a store's write-ahead log beside
the running daemon and counts its frames (one page each) by the table or
index the page belongs to, and the commits by the set of tables they touch,
so that a steady trickle of writes (while the user types, say) can be told
apart by its source. Every commit costs at least one page in the log, the
page again when the log is copied back into the file, and the log index's
page: the number of commits an hour matters more than their size.

Run by hand, while the daemon runs:
  bench/wal_writers.py ~/.local/share/tarnwick/tarnwick.db [seconds]
With seconds, the log is read again after that long; frames written before
a checkpoint started the log over are not seen, so keep the span short.
"""
import collections
import sqlite3
import struct
import sys
import time


def frames(db):
    with open(db + "-wal", "rb") as f:
        w = f.read()
    if len(w) < 32:
        return []
    _, _, page_size, _, salt1, salt2, _, _ = struct.unpack(">IIIIIIII", w[:32])
    out, off = [], 32
    while off + 24 + page_size <= len(w):
        page, commit, s1, s2 = struct.unpack(">IIII", w[off:off + 16])
        if (s1, s2) != (salt1, salt2):
            break
        out.append((page, commit != 0))
        off += 24 + page_size
    return out


def main():
    db = sys.argv[1]
    before = len(frames(db)) if len(sys.argv) > 2 else 0
    if len(sys.argv) > 2:
        time.sleep(float(sys.argv[2]))
    seen = frames(db)
    if len(seen) < before:
        print("the log started over meanwhile: counted from its start")
        before = 0
    seen = seen[before:]
    con = sqlite3.connect("file:" + db + "?mode=ro", uri=True)
    names = dict((p, n) for n, p in con.execute("SELECT name, pageno FROM dbstat"))
    commits = sum(1 for _, c in seen if c)
    print(f"{len(seen)} frames, {commits} commits")
    for name, n in collections.Counter(names.get(p, f"page {p}") for p, _ in seen).most_common(20):
        print(f"{n:7d}  {name}")
    shapes, touched = collections.Counter(), set()
    for page, commit in seen:
        touched.add(names.get(page, "?"))
        if commit:
            shapes[", ".join(sorted(touched))] += 1
            touched = set()
    print("commits by the tables they touch:")
    for shape, n in shapes.most_common(12):
        print(f"{n:7d}  {shape}")


if __name__ == "__main__":
    main()
