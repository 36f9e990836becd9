#!/usr/bin/env python3
"""What a captured program is asked on the accessibility bus, and what it
sends there: watches the session's accessibility bus for a span and counts
the method calls addressed to the program (by interface and member) and the
signals it sends (change notices, by kind), so that the work capture makes
the program do per key can be told apart by kind.

Run by hand beside a typing bench, with the pid of the captured program
(its environment names the session's bus):
  bench/atspi_traffic.py PID [seconds] [keys]
With keys (the keys typed in the span), the counts are also given per key.
"""
import collections
import os
import re
import subprocess
import sys
import time


def session_bus(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        for item in f.read().split(b"\0"):
            if item.startswith(b"DBUS_SESSION_BUS_ADDRESS="):
                return item.split(b"=", 1)[1].decode()
    raise SystemExit("the program's environment names no session bus")


def a11y_bus(session):
    out = subprocess.run(["dbus-send", f"--bus={session}", "--print-reply=literal", "--dest=org.a11y.Bus",
                          "/org/a11y/bus", "org.a11y.Bus.GetAddress"], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def names_of(address, pid):
    """The program's unique names on the bus (a toolkit may hold several)."""
    out = subprocess.run(["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
                         capture_output=True, text=True, check=True).stdout
    mine = set()
    for name in re.findall(r'string "(:[^"]+)"', out):
        r = subprocess.run(["dbus-send", f"--bus={address}", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                            f"string:{name}"], capture_output=True, text=True)
        got = r.stdout.split()
        if r.returncode == 0 and got and got[-1] == str(pid):
            mine.add(name)
    return mine


def main():
    pid = int(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    keys = float(sys.argv[3]) if len(sys.argv) > 3 else 0
    address = a11y_bus(session_bus(pid))
    mine = names_of(address, pid)
    if not mine:
        raise SystemExit("the program has no name on the accessibility bus")
    mon = subprocess.Popen(["dbus-monitor", "--address", address, "--profile"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    time.sleep(seconds)
    mon.terminate()
    out, _ = mon.communicate(timeout=10)
    calls, notices, callers, asks = (collections.Counter() for _ in range(4))
    for line in out.splitlines():
        f = line.split("\t")
        # type, time, serial, sender, destination, [reply serial | path, interface, member]
        if len(f) < 8:
            continue
        kind, sender, dest = f[0], f[3], f[4]
        if kind == "mc" and dest in mine:
            calls[f"{f[6]}.{f[7]}"] += 1
            callers[sender] += 1
        elif kind == "mc" and sender in mine:
            asks[f"{f[6]}.{f[7]}"] += 1
        elif kind == "sig" and sender in mine:
            notices[f"{f[6]}.{f[7]}"] += 1
    per = (lambda n: f"  {n / keys:8.2f} a key") if keys else (lambda n: "")
    print(f"{sum(calls.values())} calls to the program in {seconds:.0f} s, from {len(callers)} caller(s)")
    for k, n in calls.most_common():
        print(f"{n:7d}  {k}{per(n)}")
    print(f"{sum(notices.values())} notices sent by the program")
    for k, n in notices.most_common():
        print(f"{n:7d}  {k}{per(n)}")
    print(f"{sum(asks.values())} calls made by the program")
    for k, n in asks.most_common():
        print(f"{n:7d}  {k}{per(n)}")


if __name__ == "__main__":
    main()
