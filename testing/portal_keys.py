#!/usr/bin/python3
"""Types on the desktop session's keyboard as the user does, through the
desktop's remote-desktop portal (a session of the keyboard alone, which
KDE's portal starts without a dialog), for the tests that type into a
window of the program on KDE, where KWin gives no program a keyboard of
its own.

  portal_keys.py KEYSYM...  -> each keysym (a number, 0x.. for hex) pressed
                               and released in turn; a keysym written
                               +N is pressed only and -N released only.
                               Exit status 0 once the portal took them all.
"""
import sys
import time

from gi.repository import Gio, GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
KEYBOARD = 1


def main():
    keys = sys.argv[1:]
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
        "handle_token": GLib.Variant("s", t), "session_handle_token": GLib.Variant("s", t)},)), "twk1")
    session = made["session_handle"]
    request("SelectDevices", lambda t: GLib.Variant("(oa{sv})", (session, {
        "handle_token": GLib.Variant("s", t), "types": GLib.Variant("u", KEYBOARD)})), "twk2")
    started = request("Start", lambda t: GLib.Variant("(osa{sv})", (session, "", {
        "handle_token": GLib.Variant("s", t)})), "twk3")
    if not started.get("devices", 0) & KEYBOARD:
        print("the desktop gave no keyboard", file=sys.stderr)
        return 3

    def send(sym, down):
        bus.call_sync(PORTAL, PATH, REMOTE, "NotifyKeyboardKeysym",
                      GLib.Variant("(oa{sv}iu)", (session, {}, sym, 1 if down else 0)), None, 0, 10000, None)

    for k in keys:
        if k[0] in "+-":
            send(int(k[1:], 0), k[0] == "+")
        else:
            send(int(k, 0), True)
            send(int(k, 0), False)
        # One key at a time, as a hand types.
        time.sleep(0.02)
    bus.call_sync(PORTAL, session, "org.freedesktop.portal.Session", "Close", None, None, 0, 10000, None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
