#!/usr/bin/env python3
"""The soak of bench/soak.sh: starts the desktop program (and so its daemon)
with a simulated desktop, then for the given minutes changes the scene,
runs four HTTP clients and two MCP bridges against the daemon, and samples
the programs' resident memory. Run through bench/soak.sh, which prepares the
home folder and the X session."""

import argparse
import json
import os
import random
import socket
import sqlite3
import struct
import subprocess
import sys
import signal
import threading
import time

WORDS = ("quarterly plan migration importer invoice roadmap standup budget review offsite launch hiring "
         "design sketch onboarding release notes customer renewal contract sprint retro metrics").split()
# (process, title suffix, X11's WM_CLASS instance and class)
APPS = [("chrome", "Google Chrome", ["google-chrome", "Google-chrome"]), ("firefox", "Mozilla Firefox", ["Navigator", "firefox"]),
        ("code", "Visual Studio Code", ["code", "Code"]), ("thunderbird", "Thunderbird", ["Mail", "thunderbird"]),
        ("gnome-terminal-server", "Terminal", ["gnome-terminal-server", "Gnome-terminal"]), ("slack", "Slack", ["slack", "Slack"])]


def now():
    return time.monotonic()


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = {}
        self.client_errors = {}
        self.errors = {}
        self.error_samples = []

    def add(self, kind, what, detail=""):
        with self.lock:
            d = getattr(self, kind)
            d[what] = d.get(what, 0) + 1
            if kind == "errors" and len(self.error_samples) < 20:
                self.error_samples.append(f"{what}: {detail}"[:300])


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        return None
    return None


def status_kb(pid, keys=("RssAnon", "RssFile", "RssShmem", "Threads")):
    """The parts of the resident memory (anonymous: the heap and stacks; file:
    mapped files such as the store's memory map), in MB."""
    out = {k: None for k in keys}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                k = line.split(":", 1)[0]
                if k in out:
                    v = int(line.split()[1])
                    out[k] = v if k == "Threads" else v / 1024.0
    except OSError:
        pass
    return out


def store_map_mb(pid):
    """What of the store's own memory map is resident (the writer reads the
    file through it): file pages the system may take back, counted in the
    daemon's resident memory all the same."""
    total, inside = 0, False
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                if "-" in line.split(" ", 1)[0] and ":" not in line.split(" ", 1)[0]:
                    inside = line.rstrip().endswith("/tarnwick.db")
                elif inside and line.startswith("Rss:"):
                    total += int(line.split()[1])
    except OSError:
        return None
    return total / 1024.0


def store_map_by_table(pid, store):
    """Which tables and indexes the resident pages of the store's map belong
    to, as (name, resident MB, MB of the file it holds), most resident first:
    says which reads keep their pages there (the writer reads through it).
    The pages present are those /proc/PID/pagemap marks so; the owner of each
    page is what SQLite's dbstat table says of the file as it is now."""
    page = os.sysconf("SC_PAGE_SIZE")
    present = set()
    try:
        with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pm:
            for line in maps:
                f = line.split()
                if len(f) < 6 or not f[5].endswith("/tarnwick.db"):
                    continue
                lo, hi = (int(x, 16) for x in f[0].split("-"))
                offset = int(f[2], 16)
                pm.seek(lo // page * 8)
                data = pm.read((hi - lo) // page * 8)
                for i in range(len(data) // 8):
                    if struct.unpack_from("<Q", data, i * 8)[0] >> 63:
                        present.add(offset + i * page)
        con = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
        try:
            db_page = con.execute("PRAGMA page_size").fetchone()[0]
            owner = dict((n, name) for name, n in con.execute("SELECT name, pageno FROM dbstat"))
        finally:
            con.close()
    except (OSError, sqlite3.Error):
        return None
    held, size = {}, {}
    for name in owner.values():
        size[name] = size.get(name, 0) + db_page
    for at in present:
        name = owner.get(at // db_page + 1, "(free pages)")
        held[name] = held.get(name, 0) + page
    mb = 1024.0 * 1024.0
    return sorted(((n, b / mb, size.get(n, 0) / mb) for n, b in held.items()), key=lambda t: -t[1])


ARENA_SPAN = 64 << 20  # a thread arena's heap: reserved whole, aligned to its size
STACK_SPAN = 8 << 20   # a thread's stack (the default limit; none is set otherwise)


def anon_parts_mb(pid):
    """The daemon's anonymous resident memory by where it lies, in MB: the
    main heap (brk), the other allocator arenas' heaps, the threads' stacks
    the rest (blocks mapped on their own and other anonymous maps) and the
    programs' and libraries' own written data. Says which of them grows."""
    parts = {"main": 0, "arenas": 0, "stacks": 0, "other": 0, "libraries": 0}
    kind = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split(" ", 1)[0]
                if "-" in head and ":" not in head:
                    fields = line.split()
                    lo, hi = (int(x, 16) for x in head.split("-"))
                    name = fields[5] if len(fields) > 5 else ""
                    if name == "[heap]":
                        kind = "main"
                    elif name == "[stack]":
                        kind = "stacks"
                    elif name:
                        kind = "libraries"
                    elif lo % ARENA_SPAN == 0 and hi - lo <= ARENA_SPAN and fields[1].startswith("rw"):
                        kind = "arenas"
                    elif abs((hi - lo) - STACK_SPAN) <= (64 << 10):
                        kind = "stacks"
                    else:
                        kind = "other"
                elif kind and line.startswith("Anonymous:"):
                    parts[kind] += int(line.split()[1])
    except OSError:
        return None
    return {k: v / 1024.0 for k, v in parts.items()}


def db_mb(home):
    total = 0
    base = os.path.join(home, ".local", "share", "tarnwick", "tarnwick.db")
    for suffix in ("", "-wal"):
        try:
            total += os.path.getsize(base + suffix)
        except OSError:
            pass
    return total / (1024.0 * 1024.0)


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def wal_mb(home):
    try:
        return os.path.getsize(os.path.join(home, ".local", "share", "tarnwick", "tarnwick.db-wal")) / (1024.0 * 1024.0)
    except OSError:
        return 0.0


def todo_count(home):
    """The to-dos in the store, read through a read-only connection."""
    import sqlite3
    try:
        path = os.path.join(home, ".local", "share", "tarnwick", "tarnwick.db")
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=2)
        try:
            return con.execute("SELECT COUNT(*) FROM todos").fetchone()[0]
        finally:
            con.close()
    except Exception:  # noqa: BLE001 (a busy or missing store: no count this time)
        return None


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [int(p) for p in out]


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


class Http:
    """A client that opens a new connection for every request: the load's own
    clients come and go, while the two bridges and the desktop program keep
    theirs open."""

    def __init__(self, port, token):
        self.port, self.token = port, token

    def request(self, method, path, body=None, timeout=30):
        data = b"" if body is None else json.dumps(body).encode()
        head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nAuthorization: Bearer {self.token}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\nConnection: close\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(head.encode() + data)
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        line = reply.split(b"\r\n", 1)[0].decode(errors="replace")
        parts = line.split(" ")
        if len(parts) < 2 or not parts[1].isdigit():
            raise OSError(f"no status line: {line!r}")
        return int(parts[1]), reply.split(b"\r\n\r\n", 1)[-1]


def scene(n):
    exe, brand, klass = APPS[n % len(APPS)]
    topic = " ".join(random.choice(WORDS) for _ in range(3))
    title = f"{topic} {n} - {brand}"
    paragraphs = [" ".join(random.choice(WORDS) for _ in range(random.randint(8, 40))) + "." for _ in range(6)]
    return {
        "idle_ms": 100,
        "processes": [{"pid": 1000 + n % len(APPS), "image": f"/usr/bin/{exe}"}],
        "windows": [{
            "window": 100 + n % 7, "pid": 1000 + n % len(APPS), "title": title, "wm_class": klass,
            "element": {"id": "root", "role": "frame", "name": title, "children": [
                {"id": f"p{i}", "role": "label", "name": p} for i, p in enumerate(paragraphs)
            ] + [{"id": "edit", "role": "entry", "name": "Message", "value": paragraphs[0]}]},
        }],
        "foreground": 100 + n % 7,
        "focus": "edit",
    }


KEPT_TODOS = 8


def scene_changer(http, stop, c):
    n = 0
    while not stop.is_set():
        n += 1
        try:
            status, body = http.request("POST", "/e2e/desktop-scene", {"scene": scene(n)})
            (c.add("ok", "scene") if status < 400 else
             c.add("errors" if status >= 500 else "client_errors", f"scene {status}", body[:200]))
        except OSError as e:
            c.add("errors", "scene connection", str(e))
        stop.wait(2.0)


def http_client(http, stop, c, k):
    rnd = random.Random(k)
    made = []
    while not stop.is_set():
        word = rnd.choice(WORDS)
        choice = rnd.randrange(10)
        # Each client keeps at most KEPT_TODOS of its own to-dos, so that the
        # list /todos answers with stays the same length over the hour: a
        # list that wanders (a random walk of adds and deletes) makes every
        # reply larger, and memory grows with the load, not with the daemon.
        if choice == 0 and len(made) < KEPT_TODOS:
            req = ("POST", "/todos/add", {"text": f"follow up on the {word} {rnd.randrange(10**6)}"})
        elif choice <= 1 and made:
            req = ("POST", "/todos/delete", {"todo_id": made.pop(0)})
        else:
            req = rnd.choice([("GET", "/health", None), ("GET", f"/search?q={word}&limit=10", None),
                              ("GET", "/todos", None), ("GET", "/stats/overview", None),
                              ("GET", "/capture/status", None), ("GET", "/recent-activity", None),
                              ("GET", "/chronicle/recent", None), ("GET", f"/context?q={word}", None)])
        name = req[1].split("?")[0]
        try:
            status, body = http.request(*req)
        except OSError as e:
            c.add("errors", f"{name} connection", str(e))
            continue
        if status >= 500:
            c.add("errors", f"{name} {status}", body[:200])
        elif status >= 400:
            c.add("client_errors", f"{name} {status}")
        else:
            c.add("ok", name)
            if name == "/todos/add":
                try:
                    doc = json.loads(body)
                    tid = doc.get("todo_id") or (doc.get("todo") or {}).get("todo_id")
                    if tid is not None:
                        made.append(tid)
                except ValueError:
                    pass


def set_affinity(pid, cpus):
    """Every thread of the process onto `cpus` (threads come and go)."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass


def squeezer(pid, squeezes, start, stop):
    """A load spike of the daemon's own: for each (minute, seconds) every
    thread of the daemon shares one processor, as when the machine is busy
    with other work, then gets its processors back. Memory taken while the
    work piles up must be given back afterwards."""
    everything = os.sched_getaffinity(pid)
    one = {min(everything)}
    for at, seconds in squeezes:
        if stop.wait(max(0.0, start + at * 60 - now())):
            return
        print(f"  squeeze: the daemon on one processor for {seconds:.0f} s", flush=True)
        until = now() + seconds
        while now() < until and not stop.is_set():
            set_affinity(pid, one)
            stop.wait(1.0)
        set_affinity(pid, everything)


def bridge(build, home, stop, c, k):
    env = {"HOME": home, "PATH": "/usr/bin:/bin"}
    p = subprocess.Popen([os.path.join(build, "bridge", "tarnwick_mcp")], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    ident = [0]

    def call(method, params):
        ident[0] += 1
        p.stdin.write((json.dumps({"jsonrpc": "2.0", "id": ident[0], "method": method, "params": params}) + "\n").encode())
        line = p.stdout.readline()
        if not line:
            raise OSError("the bridge ended")
        return json.loads(line)

    try:
        call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                            "clientInfo": {"name": f"soak-{k}", "version": "1"}})
        p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        tools = call("tools/list", {}).get("result", {}).get("tools", [])
        readers = [t["name"] for t in tools
                   if t["name"].split("_")[0] in ("get", "list", "search", "recent")
                   and not t.get("inputSchema", {}).get("required")]
        if not readers:
            c.add("errors", "bridge has no read tool", json.dumps([t["name"] for t in tools]))
            return
        rnd = random.Random(100 + k)
        while not stop.is_set():
            name = rnd.choice(readers)
            reply = call("tools/call", {"name": name, "arguments": {}})
            if "error" in reply or reply.get("result", {}).get("isError"):
                text = json.dumps(reply)[:300]
                # A tool that says the daemon refused the call as the
                # client's fault is not the programs' error.
                c.add("errors" if "HTTP 5" in text or "error" in reply else "client_errors", f"mcp {name}", text)
            else:
                c.add("ok", f"mcp {name}")
    except (OSError, ValueError) as e:
        if not stop.is_set():
            c.add("errors", "bridge", str(e))
    finally:
        try:
            p.stdin.close()
        except OSError:
            pass
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--home", required=True)
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--out", required=True)
    ap.add_argument("--idle", type=float, default=0, metavar="SECONDS",
                    help="after the load, sample the daemon this long (only the desktop program still talks to it)")
    ap.add_argument("--every", type=float, default=30, metavar="SECONDS", help="the sampling period")
    ap.add_argument("--kill-at", type=float, default=None, metavar="MINUTE",
                    help="kill -9 the daemon at MINUTE (default: half way); the desktop program brings it back")
    ap.add_argument("--squeeze", action="append", default=[], metavar="MINUTE:SECONDS",
                    help="at MINUTE, hold the daemon on one processor for SECONDS (repeatable)")
    ap.add_argument("--todos", type=int, default=20000, metavar="N",
                    help="open to-dos put in the store before the load (a user's store of many)")
    a = ap.parse_args()
    squeezes = sorted((float(m), float(s)) for m, s in (q.split(":") for q in a.squeeze))
    random.seed(7)
    tmp = os.path.dirname(a.home)
    scene_file = os.path.join(tmp, "scene.json")
    with open(scene_file, "w") as f:
        json.dump(dict(scene(0), tick=5000000), f)
    env = dict(os.environ, TARNWICK_SIM_SCENE=scene_file, TARNWICK_E2E="1")
    log = open(os.path.join(tmp, "tarnwick.out"), "w")
    gui = subprocess.Popen([os.path.join(a.build, "gui", "tarnwick")], env=env, stdout=log, stderr=subprocess.STDOUT)
    data = os.path.join(a.home, ".tarnwick")
    deadline = now() + 120
    daemon = None
    http = None
    while now() < deadline and gui.poll() is None:
        if daemon is None:
            daemon = next((p for p in children(gui.pid) if comm(p) == "tarnwick_d"), None)
        try:
            port = int(open(os.path.join(data, "effective-port")).read().strip())
            token = open(os.path.join(data, "api-token")).read().strip()
            http = Http(port, token)
            status, body = http.request("GET", "/health")
            if status == 200 and json.loads(body).get("status") == "ok" and daemon:
                break
        except (OSError, ValueError):
            pass
        http = None
        time.sleep(0.2)
    if http is None or daemon is None:
        print("the programs did not start; their output:", file=sys.stderr)
        print(open(os.path.join(tmp, "tarnwick.out")).read()[-4000:], file=sys.stderr)
        gui.kill()
        sys.exit(1)

    print(f"daemon pid {daemon}, desktop program pid {gui.pid}", flush=True)
    if a.todos > 0:
        # A store of many to-dos, written beside the running daemon as
        # another writer of the file would: what each request and each pass
        # reads must not grow with them.
        con = sqlite3.connect(os.path.join(a.home, ".local", "share", "tarnwick", "tarnwick.db"), timeout=60)
        with con:
            con.executemany("INSERT INTO todos(text, created_at) VALUES (?, ?)",
                            ((f"follow up on the {WORDS[i % len(WORDS)]} item {i}", int(time.time()) - 86400 * 30 + i)
                             for i in range(a.todos)))
        con.close()
        print(f"store holds {todo_count(a.home)} to-dos", flush=True)
    c = Counters()
    stop = threading.Event()
    threads = [threading.Thread(target=scene_changer, args=(http, stop, c), daemon=True)]
    threads += [threading.Thread(target=http_client, args=(http, stop, c, k), daemon=True) for k in range(4)]
    threads += [threading.Thread(target=bridge, args=(a.build, a.home, stop, c, k), daemon=True) for k in range(2)]
    samples = []
    restarts = []
    start = now()
    threads.append(threading.Thread(target=squeezer, args=(daemon, squeezes, start, stop), daemon=True))
    for t in threads:
        t.start()

    end = start + a.minutes * 60
    ended = None
    with open(a.out, "w") as out:
        out.write("seconds,daemon_rss_mb,desktop_rss_mb,ok,client_errors,errors,"
                  "daemon_anon_mb,daemon_file_mb,store_mb,daemon_threads,store_map_mb,"
                  "anon_main_mb,anon_arenas_mb,anon_stacks_mb,anon_other_mb,anon_libraries_mb,"
                  "daemon_fds,wal_mb,todos,daemon_pid\n")
        kill_at = start + (a.kill_at if a.kill_at is not None else a.minutes / 2) * 60
        killed = False
        while True:
            t = now() - start
            if not killed and now() >= kill_at:
                # The daemon killed as a crash kills it; the desktop program
                # must bring it back, and every acknowledged write survive.
                killed = True
                old_pid = daemon
                os.kill(daemon, signal.SIGKILL)
                print(f"  kill -9 of the daemon (pid {daemon}) at {t / 60:.1f} min", flush=True)
                back = now()
                daemon = None
                while now() - back < 120 and gui.poll() is None:
                    pid = next((p for p in children(gui.pid) if comm(p) == "tarnwick_d" and p != old_pid), None)
                    if pid:
                        try:
                            port = int(open(os.path.join(data, "effective-port")).read().strip())
                            http.port = port
                            status, _ = http.request("GET", "/health")
                            if status == 200:
                                daemon = pid
                                break
                        except (OSError, ValueError):
                            pass
                    time.sleep(0.05)
                if daemon is None:
                    ended = "the daemon did not come back after its kill"
                    break
                restarts.append((now() - start, now() - back))
                print(f"  the desktop program brought the daemon back in {now() - back:.2f} s (pid {daemon})", flush=True)
                continue
            d, g = rss_mb(daemon), rss_mb(gui.pid)
            with c.lock:
                ok, ce, er = sum(c.ok.values()), sum(c.client_errors.values()), sum(c.errors.values())
            parts = status_kb(daemon)
            anon, filed, store = parts["RssAnon"], parts["RssFile"], db_mb(a.home)
            n_threads = parts["Threads"]
            mapped = store_map_mb(daemon)
            where = anon_parts_mb(daemon) or {}
            fds = fd_count(daemon)
            wal = wal_mb(a.home)
            todos = todo_count(a.home)
            samples.append((t, d, g, anon, filed, mapped, where, fds, wal, todos, daemon))
            out.write(f"{t:.0f},{d if d is not None else ''},{g if g is not None else ''},{ok},{ce},{er},"
                      f"{anon if anon is not None else ''},{filed if filed is not None else ''},{store:.1f},"
                      f"{n_threads if n_threads is not None else ''},{mapped if mapped is not None else ''},"
                      + ",".join(f"{where[k]:.2f}" if k in where else "" for k in ("main", "arenas", "stacks", "other", "libraries"))
                      + f",{fds if fds is not None else ''},{wal:.2f},{todos if todos is not None else ''},{daemon}\n")
            out.flush()
            print(f"{t / 60:6.1f} min  daemon {d or 0:6.1f} MB (heap {anon or 0:5.1f}, files {filed or 0:5.1f}, "
                  f"store {store:5.1f}, mapped {mapped or 0:4.1f}; heap in main {where.get('main', 0):4.1f}, arenas "
                  f"{where.get('arenas', 0):4.1f}, stacks {where.get('stacks', 0):4.1f}, other {where.get('other', 0):4.1f})  desktop {g or 0:6.1f} MB  ok {ok}  client errors {ce}  errors {er}"
                  f"  fds {fds}  threads {n_threads}  wal {wal:.1f} MB  todos {todos}",
                  flush=True)
            if d is None or gui.poll() is not None:
                ended = "the daemon ended" if d is None else f"the desktop program ended ({gui.returncode})"
                break
            if now() >= end:
                break
            wait = min(a.every, end - now())
            if not killed:
                wait = min(wait, kill_at - now())
            time.sleep(max(0.1, wait))
    # Taken while the load still runs (the daemon lets the map go once a
    # minute, so this is what a minute of work reads through it).
    by_table = None if ended else store_map_by_table(
        daemon, os.path.join(a.home, ".local", "share", "tarnwick", "tarnwick.db"))
    stop.set()
    for t in threads:
        t.join(timeout=30)
    # What the daemon gives back once the load is over: memory it keeps
    # then is growth, not work in flight.
    idle_until = now() + a.idle
    while not ended and now() < idle_until:
        time.sleep(min(15, max(0.1, idle_until - now())))
        parts = status_kb(daemon)
        if parts["RssAnon"] is None:
            ended = "the daemon ended"
            break
        print(f"  idle {a.idle - max(0.0, idle_until - now()):4.0f} s  daemon {rss_mb(daemon) or 0:6.1f} MB "
              f"(heap {parts['RssAnon']:5.1f}, files {parts['RssFile']:5.1f})", flush=True)

    # Each daemon's own life (before and after the kill): its RSS after its
    # first 10 minutes must stay within 10 MB.
    for pid in dict.fromkeys(s[10] for s in samples):
        life = [s for s in samples if s[10] == pid and s[1] is not None]
        if not life:
            continue
        born = life[0][0]
        settled = [s for s in life if s[0] - born >= 600]
        fds = [s[7] for s in life if s[7] is not None]
        thr = [s for s in life]
        todo = [s[9] for s in life if s[9] is not None]
        line = (f"daemon pid {pid}: {life[0][0] / 60:.1f}..{life[-1][0] / 60:.1f} min, RSS {life[0][1]:.1f} -> "
                f"{life[-1][1]:.1f} MB, fds {min(fds) if fds else '-'}..{max(fds) if fds else '-'}, "
                f"WAL up to {max(s[8] for s in life):.1f} MB, to-dos {todo[0] if todo else '-'} -> {todo[-1] if todo else '-'}")
        if settled:
            rs = [s[1] for s in settled]
            line += f"; after its first 10 min RSS {min(rs):.1f}..{max(rs):.1f} MB ({max(rs) - min(rs):.1f} MB: " + \
                    ("flat within 10 MB" if max(rs) - min(rs) <= 10 else "NOT flat within 10 MB") + ")"
        print(line)
    for at, took in restarts:
        print(f"kill -9 at {at / 60:.1f} min: the daemon was back in {took:.2f} s")
    # The daemon brought back after the kill, every five minutes of its life.
    if restarts:
        last = samples[-1][10]
        life = [s for s in samples if s[10] == last and s[1] is not None]
        if life:
            born = life[0][0]
            marks = []
            for k in range(0, int((life[-1][0] - born) // 300) + 1):
                s5 = min(life, key=lambda s: abs(s[0] - born - 300 * k))
                marks.append(f"+{k * 5} min {s5[1]:.1f} MB (heap {s5[3] or 0:.1f})")
            print(f"daemon after its restart (pid {last}): " + ", ".join(marks))

    second = [s for s in samples if s[0] >= (samples[-1][0] / 2) and s[1] is not None and s[3] is not None]

    def spread(i):
        lo, hi = min(s[i] for s in second), max(s[i] for s in second)
        return lo, hi, 100 * (hi - lo) / lo

    lo, hi, rss_spread = spread(1)
    heap_lo, heap_hi, heap_spread = spread(3)
    file_lo, file_hi, _ = spread(4)
    map_values = [s[5] for s in second if s[5] is not None]
    print()
    print(f"ran {samples[-1][0] / 60:.1f} min; requests answered {sum(c.ok.values())}, refused as the client's "
          f"fault {sum(c.client_errors.values())}, failed {sum(c.errors.values())}")
    for k, v in sorted(c.ok.items()):
        print(f"  ok {k}: {v}")
    for k, v in sorted(c.client_errors.items()):
        print(f"  client error {k}: {v}")
    for k, v in sorted(c.errors.items()):
        print(f"  ERROR {k}: {v}")
    for s in c.error_samples:
        print(f"    {s}")
    print(f"daemon RSS: start {samples[0][1]:.1f} MB, second half {lo:.1f}..{hi:.1f} MB "
          f"(spread {rss_spread:.1f} % of its lowest), end {samples[-1][1] or 0:.1f} MB")
    # The resident memory is the heap (anonymous pages: what the daemon
    # allocated, and its threads' stacks) and file pages (its program, its
    # libraries and the store's memory map). The kernel takes file pages
    # back when the machine runs short and reads them in again when they are
    # used, and the store's map grows with the store: neither is memory the
    # daemon holds on to. The heap is.
    print(f"daemon heap: start {samples[0][3] or 0:.1f} MB, second half {heap_lo:.1f}..{heap_hi:.1f} MB "
          f"(spread {heap_spread:.1f} %), end {samples[-1][3] or 0:.1f} MB; file pages {file_lo:.1f}..{file_hi:.1f} MB"
          + (f", of which the store's map {min(map_values):.1f}..{max(map_values):.1f} MB" if map_values else ""))
    print(f"desktop program RSS: start {samples[0][2] or 0:.1f} MB, end {samples[-1][2] or 0:.1f} MB")
    # Once a minute under load the daemon lets its caches go and unmaps the
    # store, and the kernel takes file pages back when the machine runs
    # short: samples fall before or after either at random, so the lowest
    # sample says nothing of growth. What the daemon holds on to shows in
    # the highest sample of each five minutes: flat means those highs stay
    # within 10 % of one another over the second half.
    # The last sample, taken as the run ends, belongs to the last five
    # minutes, not to a window of its own.
    last_window = max(0, int((samples[-1][0] - 1) // 300))

    def window(t):
        return min(int(t // 300), last_window)

    def highs(i):
        windows = {}
        for s in second:
            w = window(s[0])
            windows[w] = max(windows.get(w, 0.0), s[i] or 0.0)
        return sorted(windows.items())

    def within(values):
        lo, hi = min(values), max(values)
        return 100 * (hi - lo) / lo

    rss_highs, heap_highs = highs(1), highs(3)
    # Where the heap's highs lie: the main heap, the other arenas, the
    # threads' stacks, blocks mapped on their own, the programs' and
    # libraries' written data.
    for k in ("main", "arenas", "stacks", "other", "libraries"):
        windows = {}
        for s in second:
            if k in s[6]:
                windows[window(s[0])] = max(windows.get(window(s[0]), 0.0), s[6][k])
        if windows:
            print(f"  heap's {k}, highest of each 5 minutes: " + ", ".join(f"{v:.1f}" for _, v in sorted(windows.items())) + " MB")
    if by_table is not None:
        print(f"the store's map at the end, {sum(t[1] for t in by_table):.2f} MB resident, by what it holds "
              "(resident of its MB in the file): "
              + ", ".join(f"{n} {r:.2f} of {m:.2f}" for n, r, m in by_table[:10]))
    def lows(i):
        windows = {}
        for s in second:
            w = window(s[0])
            windows[w] = min(windows.get(w, float("inf")), s[i] or 0.0)
        return windows

    for what, i, h in (("RSS", 1, rss_highs), ("heap", 3, heap_highs)):
        low = lows(i)
        print(f"daemon {what}, highest (lowest) of each 5 minutes of the second half: "
              + ", ".join(f"{w * 5}-{w * 5 + 5} min {v:.1f} ({low[w]:.1f})" for w, v in h)
              + f" MB (highs within {within([v for _, v in h]):.1f} %)")
    rss_flat = within([v for _, v in rss_highs]) <= 10
    heap_flat = within([v for _, v in heap_highs]) <= 10
    print("daemon RSS flat over the second half" if rss_flat else "daemon RSS NOT flat over the second half")
    print("daemon heap flat over the second half" if heap_flat else "daemon heap NOT flat over the second half")
    flat = rss_flat and heap_flat
    if ended:
        print(f"ENDED EARLY: {ended}")
    gui.terminate()
    try:
        gui.wait(timeout=30)
    except subprocess.TimeoutExpired:
        gui.kill()
    sys.exit(0 if flat and not ended and not c.errors else 1)


if __name__ == "__main__":
    main()
