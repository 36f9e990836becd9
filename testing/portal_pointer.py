#!/usr/bin/python3
"""Moves the pointer of the desktop session as the user's mouse does, through
the desktop's remote-desktop portal (a session of the pointer alone, which
KDE's portal starts without a dialog), for the tests that follow the user
from one output to another.

  portal_pointer.py DX DY   -> the pointer moved by DX, DY (logical pixels);
                               exit status 0 once the portal took the move
"""
import sys

from gi.repository import Gio, GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
POINTER = 2


def main():
    dx, dy = float(sys.argv[1]), float(sys.argv[2])
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    sender = bus.get_unique_name()[1:].replace(".", "_")
    loop = GLib.MainLoop()

    def request(method, make, token):
        # The answer comes on the Request the token names: subscribed first.
        got = {}

        def on_response(_c, _s, _p, _i, _n, params):
            got["r"] = params.unpack()
            loop.quit()

        sub = bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response",
                                   "%s/request/%s/%s" % (PATH, sender, token), None, 0, on_response)
        bus.call_sync(PORTAL, PATH, REMOTE, method, make(token), None, 0, 10000, None)
        def give_up():
            loop.quit()
            return False

        timeout = GLib.timeout_add_seconds(30, give_up)
        loop.run()
        if "r" in got:
            GLib.source_remove(timeout)
        bus.signal_unsubscribe(sub)
        if "r" not in got or got["r"][0] != 0:
            print("%s: %s" % (method, got.get("r", "no answer")), file=sys.stderr)
            sys.exit(3)
        return got["r"][1]

    made = request("CreateSession", lambda t: GLib.Variant("(a{sv})", ({
        "handle_token": GLib.Variant("s", t), "session_handle_token": GLib.Variant("s", t)},)), "twp1")
    session = made["session_handle"]
    request("SelectDevices", lambda t: GLib.Variant("(oa{sv})", (session, {
        "handle_token": GLib.Variant("s", t), "types": GLib.Variant("u", POINTER)})), "twp2")
    started = request("Start", lambda t: GLib.Variant("(osa{sv})", (session, "", {
        "handle_token": GLib.Variant("s", t)})), "twp3")
    if not started.get("devices", 0) & POINTER:
        print("the desktop gave no pointer", file=sys.stderr)
        return 3
    bus.call_sync(PORTAL, PATH, REMOTE, "NotifyPointerMotion",
                  GLib.Variant("(oa{sv}dd)", (session, {}, dx, dy)), None, 0, 10000, None)
    bus.call_sync(PORTAL, session, "org.freedesktop.portal.Session", "Close", None, None, 0, 10000, None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
