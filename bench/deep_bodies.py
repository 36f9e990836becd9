#!/usr/bin/env python3
"""Deep request bodies against the real daemon, run by hand after a build:
N clients at once each POST /todos/add with a body of SIZE MiB of nested
arrays (refused by the body decoder's depth limit). Prints the daemon's
resident memory (and its anonymous part) at idle, at its highest while the
bodies arrive, and AFTER seconds later, every refusal's status, and whether
the daemon still answers /health.

    bench/deep_bodies.py [build dir] [--clients 30] [--mib 8] [--after 20]
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "RssAnon", "RssFile"):
                out[k] = int(v.split()[0]) / 1024.0
    return out


def request(port, token, method, path, body=b""):
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(head)
        try:
            s.sendall(body)
        except OSError:
            pass  # refused before the whole body was read: the answer still comes
        reply = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            reply += chunk
    line = reply.split(b"\r\n", 1)[0].decode(errors="replace").split(" ")
    return int(line[1]) if len(line) > 1 and line[1].isdigit() else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--clients", type=int, default=30)
    ap.add_argument("--mib", type=float, default=8)
    ap.add_argument("--after", type=float, default=20)
    a = ap.parse_args()
    daemon = os.path.join(a.build, "daemon", "tarnwick_d")
    if not os.access(daemon, os.X_OK):
        sys.exit(f"no {daemon}; build first")
    home = tempfile.mkdtemp(prefix="tw-deep-bodies-")
    env = dict(os.environ, HOME=home, TARNWICK_MCP_PORT="0", TARNWICK_LOG="warn")
    p = subprocess.Popen([daemon], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        data = os.path.join(home, ".tarnwick")
        deadline = time.monotonic() + 60
        port = token = None
        while time.monotonic() < deadline and p.poll() is None:
            try:
                port = int(open(os.path.join(data, "effective-port")).read().strip())
                token = open(os.path.join(data, "api-token")).read().strip()
                if request(port, token, "GET", "/health") == 200:
                    break
            except (OSError, ValueError):
                pass
            port = None
            time.sleep(0.1)
        if port is None:
            sys.exit("the daemon did not come up")
        time.sleep(3)  # the boot's own work settles
        idle = status(p.pid)

        depth = int(a.mib * 1024 * 1024) - len('{"text":}')
        body = b'{"text":' + b"[" * depth + b"}"
        codes = []
        lock = threading.Lock()

        def client():
            code = request(port, token, "POST", "/todos/add", body)
            with lock:
                codes.append(code)

        peak = dict(idle)
        done = threading.Event()

        def sampler():
            while not done.is_set():
                s = status(p.pid)
                for k, v in s.items():
                    peak[k] = max(peak[k], v)
                done.wait(0.05)

        watcher = threading.Thread(target=sampler)
        watcher.start()
        t0 = time.monotonic()
        clients = [threading.Thread(target=client) for _ in range(a.clients)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        took = time.monotonic() - t0
        done.set()
        watcher.join()
        time.sleep(a.after)
        after = status(p.pid)
        health = request(port, token, "GET", "/health")

        def fmt(s):
            return f"{s['VmRSS']:6.1f} MB (anonymous {s['RssAnon']:5.1f}, files {s['RssFile']:5.1f})"

        print(f"{a.clients} bodies of {a.mib:g} MiB of nested arrays to /todos/add, answered in {took:.1f} s")
        print(f"  statuses: {', '.join(f'{c}: {codes.count(c)}' for c in sorted(set(codes), key=str))}")
        print(f"  daemon idle        {fmt(idle)}")
        print(f"  daemon at highest  {fmt(peak)}")
        print(f"  daemon {a.after:g} s later {fmt(after)}")
        print(f"  /health afterwards: {health}")
        ok = health == 200 and all(c == 400 for c in codes)
        sys.exit(0 if ok else 1)
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
