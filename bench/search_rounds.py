#!/usr/bin/env python3
"""What one kind of search costs through the daemon the user runs: GET
/search, a connection per request as the program and the bridge make them,
on a store that is there already, with the daemon binaries given taking
turns (alternated rounds, so a trend on a busy machine weighs on each), and
for each round the wall time per request (p50 / p95) and the daemon's CPU
time per request (user and system, steadier than wall time under load)
and how often its threads were woken per request;
each round starts with the raw FTS5 query for the same searches (wall
p50 / p95), and each binary's p50 is also given over (raw + 1 ms).

The queries come from the store itself, read once beforehand: `rare` takes
words of more than five letters held by 3 to 40 rows (from the full-text
index's vocabulary; shorter ones where there are none), `common`
words held by at least a twentieth of the rows, `phrases` quotes runs of 2
to 4 words cut from random rows, `common-phrases` two neighbouring words
of a random row each held by at least a twentieth of the rows. Each binary gets the same list.

Run by hand:
  bench/search_rounds.py HOME KIND BINARY [BINARY...]
HOME holds the store at .local/share/tarnwick/tarnwick.db and is used as the
daemon's home: the daemon writes there (log, markers, the write-ahead log),
so give it a store of its own, never one that another run or a person is
using. ROUNDS (default 3) passes over the binaries, QUERIES (default 300 rare
words, 40 common words or phrases), SETTLE seconds after "ok" before the searches (default
15), PERF=file records the last binary's last round with `perf record`.
CPUS=list (as taskset takes it: "10-12" or "3,5,7") keeps this process, the
raw queries and every daemon on those cores, so that what else runs on the
machine disturbs each binary alike. The first daemon of a round tends to be
the slowest of it: give two binaries as A B B A to even that out.

Each round also counts the reads the daemon logged as holding a connection
long (`slow DB connection access lane=read`, written for a hold of half a
second or more) while the searches ran, with the longest of them.
"""
import http.client
import json
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.parse


def queries(db, kind, n):
    c = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    rnd = random.Random(3)
    if kind == "rare":
        c.execute("CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, snapshots_fts, row)")
        rows = c.execute("SELECT term FROM temp.v WHERE doc BETWEEN 3 AND 40 AND length(term) > 5").fetchall()
        # In a large store every longer word is in more rows: shorter ones then.
        if not rows:
            rows = c.execute("SELECT term FROM temp.v WHERE doc BETWEEN 3 AND 40 AND length(term) > 2").fetchall()
        return [t for (t,) in rnd.sample(rows, min(n, len(rows)))]
    if kind == "common":
        c.execute("CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, snapshots_fts, row)")
        total = c.execute("SELECT count(*) FROM snapshots_fts_docsize").fetchone()[0]
        rows = c.execute("SELECT term FROM temp.v WHERE doc >= ? AND length(term) > 2", (max(1, total // 20),)).fetchall()
        return [t for (t,) in rnd.sample(rows, min(n, len(rows)))]
    top = c.execute("SELECT max(rowid) FROM snapshots").fetchone()[0] or 0
    common = set()
    if kind == "common-phrases":
        c.execute("CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, snapshots_fts, row)")
        total = c.execute("SELECT count(*) FROM snapshots_fts_docsize").fetchone()[0]
        common = {t for (t,) in c.execute("SELECT term FROM temp.v WHERE doc >= ?", (max(1, total // 20),))}
    out = []
    for _ in range(n * 50):
        if len(out) == n or top == 0:
            break
        row = c.execute("SELECT content FROM snapshots WHERE rowid = ?", (rnd.randint(1, top),)).fetchone()
        words = re.findall(r"[a-z]+", row[0].lower()) if row else []
        if kind == "common-phrases":
            pairs = [i for i in range(len(words) - 1) if words[i] in common and words[i + 1] in common]
            if pairs:
                i = rnd.choice(pairs)
                out.append('"%s %s"' % (words[i], words[i + 1]))
            continue
        k = rnd.choice([2, 2, 3, 4])
        if len(words) < k:
            continue
        i = rnd.randint(0, len(words) - k)
        out.append('"' + " ".join(words[i:i + k]) + '"')
    return out


def raw_round(db, qs):
    """The raw full-text query for each search, on a read-only connection
    of this process: the engine's own ranking, rowids only, as
    search_e2e_bench times it. Wall p50 / p95 in ms."""
    c = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    wall = []
    for q in qs:
        match = q if q.startswith('"') else '"' + q.replace('"', '""') + '"'
        t0 = time.perf_counter()
        c.execute("SELECT rowid FROM snapshots_fts WHERE snapshots_fts MATCH ? ORDER BY rank LIMIT 20", (match,)).fetchall()
        wall.append((time.perf_counter() - t0) * 1000)
    c.close()
    wall.sort()
    return wall[len(wall) // 2], wall[len(wall) * 95 // 100]


def cpu_ms(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def wakeups(pid):
    """How often the daemon's threads went to sleep and were woken again
    (voluntary context switches), all threads together: a thread woken for
    nothing costs CPU and, on a busy machine, a wait for a core."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            status = open("/proc/%d/task/%s/status" % (pid, tid)).read()
        except OSError:
            continue
        total += int(status.split("voluntary_ctxt_switches:")[1].split()[0])
    return total


def log_sizes(home):
    """The daemon's log files and how long each is now."""
    logs = os.path.join(home, ".local", "share", "tarnwick", "logs")
    out = {}
    for name in os.listdir(logs) if os.path.isdir(logs) else []:
        out[os.path.join(logs, name)] = os.path.getsize(os.path.join(logs, name))
    return out


def read_holds(home, before):
    """The long reads logged since `before` (log_sizes): how many, and the
    longest hold in ms."""
    count, longest = 0, 0
    for path, size in log_sizes(home).items():
        with open(path, "rb") as f:
            f.seek(before.get(path, 0))
            for line in f.read().decode("utf-8", "replace").splitlines():
                if "slow DB connection access" in line and "lane=read" in line:
                    count += 1
                    m = re.search(r"held_ms=(\d+)", line)
                    if m:
                        longest = max(longest, int(m.group(1)))
    return count, longest


def one_round(binary, home, qs, settle, perf):
    port_file = os.path.join(home, ".tarnwick", "effective-port")
    if os.path.exists(port_file):
        os.remove(port_file)
    env = dict(os.environ, HOME=home, TARNWICK_LOG="warn", TARNWICK_MCP_PORT="0")
    for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    d = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port = None
        deadline = time.time() + 600
        while port is None:
            if d.poll() is not None or time.time() > deadline:
                sys.exit("%s did not reach ok" % binary)
            try:
                text = open(port_file).read()
                if text.endswith("\n"):
                    c = http.client.HTTPConnection("127.0.0.1", int(text))
                    c.request("GET", "/health")
                    if json.loads(c.getresponse().read()).get("status") == "ok":
                        port = int(text)
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        token = open(os.path.join(home, ".tarnwick", "api-token")).read().strip()
        time.sleep(settle)
        recorder = None
        if perf:
            recorder = subprocess.Popen(["perf", "record", "--call-graph", "dwarf,16384", "-F", "1000", "-o", perf,
                                         "-p", str(d.pid)], stderr=subprocess.DEVNULL)
            time.sleep(1)
        wall = []
        logs = log_sizes(home)
        cpu0 = cpu_ms(d.pid)
        woken0 = wakeups(d.pid)
        for q in qs:
            t0 = time.perf_counter()
            c = http.client.HTTPConnection("127.0.0.1", port)
            c.request("GET", "/search?q=" + urllib.parse.quote(q) + "&limit=20",
                      headers={"Authorization": "Bearer " + token})
            r = c.getresponse()
            body = r.read()
            c.close()
            wall.append((time.perf_counter() - t0) * 1000)
            if r.status != 200:
                sys.exit("/search answered %d: %s" % (r.status, body[:200]))
        cpu = (cpu_ms(d.pid) - cpu0) / len(qs)
        woken = (wakeups(d.pid) - woken0) / len(qs)
        if recorder:
            recorder.send_signal(signal.SIGINT)
            recorder.wait()
        wall.sort()
        # The log is written as the daemon goes; it ends with the daemon.
        d.send_signal(signal.SIGTERM)
        d.wait()
        holds = read_holds(home, logs)
        return wall[len(wall) // 2], wall[len(wall) * 95 // 100], cpu, woken, holds
    finally:
        d.send_signal(signal.SIGTERM)
        d.wait()


def main():
    if len(sys.argv) < 4 or sys.argv[2] not in ("rare", "common", "phrases", "common-phrases"):
        sys.exit(__doc__)
    home, kind, binaries = sys.argv[1], sys.argv[2], sys.argv[3:]
    if os.environ.get("CPUS"):
        cpus = set()
        for part in os.environ["CPUS"].split(","):
            lo, _, hi = part.partition("-")
            cpus.update(range(int(lo), int(hi or lo) + 1))
        # Inherited by the daemons started below.
        os.sched_setaffinity(0, cpus)
    db = os.path.join(home, ".local", "share", "tarnwick", "tarnwick.db")
    qs = queries(db, kind, int(os.environ.get("QUERIES", "300" if kind == "rare" else "40")))
    rounds = int(os.environ.get("ROUNDS", "3"))
    settle = float(os.environ.get("SETTLE", "15"))
    print("%d %s queries, %d rounds, cores %s, load %s" % (len(qs), kind, rounds,
                                                          ",".join(map(str, sorted(os.sched_getaffinity(0)))),
                                                          open("/proc/loadavg").read().split()[0]))
    for r in range(rounds):
        raw50, raw95 = raw_round(db, qs)
        print("round %d raw FTS5 query: p50 %.2f ms, p95 %.2f ms; load %s"
              % (r + 1, raw50, raw95, open("/proc/loadavg").read().split()[0]))
        for i, b in enumerate(binaries):
            last = r == rounds - 1 and i == len(binaries) - 1
            p50, p95, cpu, woken, (holds, longest) = one_round(b, home, qs, settle, os.environ.get("PERF") if last else None)
            print("round %d %s: p50 %.2f ms, p95 %.2f ms, daemon CPU %.2f ms a request, thread wake-ups %.2f a request, "
                  "p50 / (raw + 1 ms) %.2f, long reads logged %d (longest %d ms); load %s"
                  % (r + 1, b, p50, p95, cpu, woken, p50 / (raw50 + 1), holds, longest,
                     open("/proc/loadavg").read().split()[0]))


if __name__ == "__main__":
    main()
