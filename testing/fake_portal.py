#!/usr/bin/python3
"""A desktop portal serving global shortcuts and remote-desktop keys on the
session bus it is given, for the tests of the program's portal clients.

    fake_portal.py yes|no|list|unbound [keyboard|none]

It answers every request through a Request object at the path the caller's
handle_token names, as the portal does, after the call has returned. `yes`
binds each shortcut and names its keys in the bind's answer, and starts a
remote-desktop session with the keyboard and a fresh restore token; `list`
binds them but names the keys only in ListShortcuts; `no` answers the bind
and the session's start as a user who closed the dialog; `unbound` answers
the bind as done but binds none of the shortcuts (as KDE's portal does for
a program it knows by no app id). The second word
says which remote-desktop devices it offers (keyboard by default). Its
control interface (org.tarnwick.FakePortal) lets the test press and release
a shortcut of the session, end a session as the desktop does, and read what
was asked: Calls() is a JSON list of [method, details]; Keys() the keys it
gave; Typed() the keysyms sent, as [keysym, pressed] pairs.
"""
import json
import sys

from gi.repository import Gio, GLib

MODE = sys.argv[1] if len(sys.argv) > 1 else "yes"
DEVICES = 1 if (sys.argv[2] if len(sys.argv) > 2 else "keyboard") == "keyboard" else 0
PATH = "/org/freedesktop/portal/desktop"

XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
  </interface>
  <interface name="org.tarnwick.FakePortal">
    <method name="Press">
      <arg type="s" name="id" direction="in"/>
      <arg type="b" name="down" direction="in"/>
      <arg type="s" name="session" direction="in"/>
    </method>
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="Keys"><arg type="s" direction="out"/></method>
    <method name="Session"><arg type="s" direction="out"/></method>
    <method name="EndSession"><arg type="s" name="session" direction="in"/></method>
    <method name="Typed"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""

calls = []
keys = {}
session = {"path": ""}
# The remote-desktop sessions: path -> started; and the keys sent.
remote = {}
typed = []
token_count = [0]
bus = None
NODE = Gio.DBusNodeInfo.new_for_xml(XML)


def request_path(sender, options):
    token = options.get("handle_token", "t")
    return "%s/request/%s/%s" % (PATH, sender.lstrip(":").replace(".", "_"), token)


def shortcut_list(with_keys):
    out = []
    for sid, k in keys.items():
        props = {"description": GLib.Variant("s", "as asked")}
        if with_keys:
            props["trigger_description"] = GLib.Variant("s", k)
        out.append((sid, props))
    return GLib.Variant("a(sa{sv})", out)


def respond_later(path, code, results):
    def emit():
        bus.emit_signal(None, path, "org.freedesktop.portal.Request", "Response",
                        GLib.Variant("(ua{sv})", (code, results)))
        return False
    GLib.idle_add(emit)


def on_call(conn, sender, obj, iface, method, params, inv):
    args = params.unpack()
    if iface == "org.freedesktop.portal.Session":
        calls.append(["Close", obj])
        remote.pop(obj, None)
        inv.return_value(None)
    elif iface == "org.freedesktop.host.portal.Registry":
        calls.append(["Register", args[0]])
        inv.return_value(None)
    elif iface == "org.freedesktop.portal.RemoteDesktop":
        on_remote(sender, method, args, inv)
    elif method == "CreateSession":
        opts = args[0]
        calls.append(["CreateSession", sorted(opts.keys())])
        session["path"] = "%s/session/%s/%s" % (PATH, sender.lstrip(":").replace(".", "_"),
                                                opts.get("session_handle_token", "s"))
        bus.register_object(session["path"], NODE.lookup_interface("org.freedesktop.portal.Session"),
                            on_call, None, None)
        path = request_path(sender, opts)
        inv.return_value(GLib.Variant("(o)", (path,)))
        respond_later(path, 0, {"session_handle": GLib.Variant("s", session["path"])})
    elif method == "BindShortcuts":
        sess, shortcuts, parent, opts = args
        calls.append(["BindShortcuts", {"session": sess,
                                        "shortcuts": [[s, p.get("description", ""), p.get("preferred_trigger", "")]
                                                      for s, p in shortcuts]}])
        path = request_path(sender, opts)
        inv.return_value(GLib.Variant("(o)", (path,)))
        if MODE == "no":
            respond_later(path, 1, {})
            return
        if MODE == "unbound":
            respond_later(path, 0, {"shortcuts": shortcut_list(True)})
            return
        # The desktop picks its own keys, not always the preferred ones.
        for n, (sid, _) in enumerate(shortcuts):
            keys[sid] = "Ctrl+Alt+F%d" % (n + 1)
        respond_later(path, 0, {"shortcuts": shortcut_list(MODE == "yes")})
    elif method == "ListShortcuts":
        sess, opts = args
        calls.append(["ListShortcuts", sess])
        path = request_path(sender, opts)
        inv.return_value(GLib.Variant("(o)", (path,)))
        respond_later(path, 0, {"shortcuts": shortcut_list(True)})
    elif method == "Press":
        sid, down, sess = args
        bus.emit_signal(None, PATH, "org.freedesktop.portal.GlobalShortcuts",
                        "Activated" if down else "Deactivated",
                        GLib.Variant("(osta{sv})", (sess or session["path"], sid, 0, {})))
        inv.return_value(None)
    elif method == "Calls":
        inv.return_value(GLib.Variant("(s)", (json.dumps(calls),)))
    elif method == "Keys":
        inv.return_value(GLib.Variant("(s)", (json.dumps(keys),)))
    elif method == "Session":
        inv.return_value(GLib.Variant("(s)", (session["path"],)))
    elif method == "EndSession":
        path = args[0]
        remote.pop(path, None)
        bus.emit_signal(None, path, "org.freedesktop.portal.Session", "Closed", GLib.Variant("(a{sv})", ({},)))
        inv.return_value(None)
    elif method == "Typed":
        inv.return_value(GLib.Variant("(s)", (json.dumps(typed),)))


def on_remote(sender, method, args, inv):
    if method == "CreateSession":
        opts = args[0]
        path = "%s/session/%s/%s" % (PATH, sender.lstrip(":").replace(".", "_"),
                                     opts.get("session_handle_token", "s"))
        calls.append(["RemoteDesktop.CreateSession", path])
        remote[path] = False
        bus.register_object(path, NODE.lookup_interface("org.freedesktop.portal.Session"), on_call, None, None)
        req = request_path(sender, opts)
        inv.return_value(GLib.Variant("(o)", (req,)))
        respond_later(req, 0, {"session_handle": GLib.Variant("s", path)})
    elif method == "SelectDevices":
        sess, opts = args
        calls.append(["RemoteDesktop.SelectDevices", {"session": sess, "types": opts.get("types"),
                                                      "persist_mode": opts.get("persist_mode"),
                                                      "restore_token": opts.get("restore_token", "")}])
        req = request_path(sender, opts)
        inv.return_value(GLib.Variant("(o)", (req,)))
        respond_later(req, 0 if sess in remote else 2, {})
    elif method == "Start":
        sess, parent, opts = args
        calls.append(["RemoteDesktop.Start", sess])
        req = request_path(sender, opts)
        inv.return_value(GLib.Variant("(o)", (req,)))
        if MODE == "no" or sess not in remote:
            remote.pop(sess, None)
            respond_later(req, 1, {})
            return
        remote[sess] = True
        token_count[0] += 1
        respond_later(req, 0, {"devices": GLib.Variant("u", DEVICES),
                               "restore_token": GLib.Variant("s", "token-%d" % token_count[0])})
    elif method == "NotifyKeyboardKeysym":
        sess, opts, keysym, state = args
        if not remote.get(sess):
            inv.return_dbus_error("org.freedesktop.portal.Error.Failed", "no started session " + sess)
            return
        typed.append([keysym, state == 1])
        inv.return_value(None)


def on_get(conn, sender, obj, iface, prop):
    if prop == "AvailableDeviceTypes":
        return GLib.Variant("u", DEVICES)
    return GLib.Variant("u", 1)


def main():
    global bus
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for iface in NODE.interfaces:
        if iface.name == "org.freedesktop.portal.Session":
            continue
        bus.register_object(PATH, iface, on_call, on_get, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                                   None, lambda *a: loop.quit())
    # Ends with its input (the test's end) or with its bus.
    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                      lambda *a: (loop.quit(), False)[1])
    bus.connect("closed", lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
