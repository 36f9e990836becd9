#!/usr/bin/python3
"""Drives the running desktop program from outside, the way a user would:
its tray menu over the session bus (StatusNotifierItem + dbusmenu) and its
pages through the accessibility tree (AT-SPI). Used by the end-to-end test.

  gui_e2e_driver.py tray-props             -> JSON {"title", "status"}
  gui_e2e_driver.py tray-labels            -> JSON list of menu labels
  gui_e2e_driver.py tray-click LABEL       -> clicks the menu item
  gui_e2e_driver.py a11y-click NAME [ROLE] -> presses the named control
  gui_e2e_driver.py a11y-type NAME TEXT    -> sets the text of a named entry
  gui_e2e_driver.py a11y-focused NAME      -> status 0 when the named control
      holds the keyboard focus (keys typed now reach it), 2 when not (yet)
  gui_e2e_driver.py a11y-extents NAME [ROLE] -> JSON list of [x, y, w, h]
      on the screen, one per control of that name, in the tree's order
  gui_e2e_driver.py a11y-names             -> JSON list of named controls
  gui_e2e_driver.py a11y-text              -> JSON list of the texts shown
  gui_e2e_driver.py serve                  -> reads one JSON list of arguments
      per line (as above) and answers one JSON line {"rc", "out", "err"}
      each (err: what the command wrote to standard error, its reason when
      it failed), so a test starts Python and its bindings once
Exit status 2 when the thing is not found (yet).
"""
import contextlib
import io
import json
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ITEM = "org.kde.StatusNotifierItem"


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


# A program busy drawing a window answers its bus late, not never: a call to
# it waits as long as the bus itself would, so a loaded machine only slows it.
def call(conn, dest, path, iface, method, args, reply, timeout_ms=25000):
    return conn.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                          Gio.DBusCallFlags.NONE, timeout_ms, None)


# The tray item found last; a serving driver asks it again without searching.
_found = {}


def find_tray(conn):
    if _found:
        dest, path = _found["item"]
        try:
            call(conn, dest, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (ITEM, "Status")),
                 "(v)")
            return dest, path
        except GLib.Error:
            _found.clear()
    dest, path = search_tray(conn)
    if dest is not None:
        _found["item"] = (dest, path)
    return dest, path


# How long the search waits for each client's answer. A bench that times
# the program's start asks with a short wait (TARNWICK_DRIVER_SEARCH_MS): a
# search made before the item is on the bus otherwise ends only when the
# client that never answers times out, and the start looks half a second
# slower than it is.
SEARCH_MS = int(os.environ.get("TARNWICK_DRIVER_SEARCH_MS", "500"))


def search_tray(conn):
    """Asks every other client of the bus at once: one that never answers
    (some keep a connection they do not serve) then costs no wait of its own."""
    names = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                 None, "(as)").unpack()[0]
    names = [n for n in names if n.startswith(":") and n != conn.get_unique_name()]
    loop = GLib.MainLoop()
    state = {"left": 0, "found": None}

    def done_one():
        state["left"] -= 1
        if state["left"] <= 0 or state["found"] is not None:
            loop.quit()

    def ask(name, path, then):
        state["left"] += 1

        def answered(c, result):
            try:
                then(name, path, c.call_finish(result).unpack()[0])
            except GLib.Error:
                pass
            done_one()

        conn.call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", None, GLib.VariantType("(s)"),
                  Gio.DBusCallFlags.NONE, SEARCH_MS, None, answered)

    def item(name, path, xml):
        if ITEM in xml and state["found"] is None:
            state["found"] = (name, path)

    def folder(name, path, xml):
        for node in Gio.DBusNodeInfo.new_for_xml(xml).nodes:
            ask(name, path + "/" + node.path, item)

    for n in names:
        ask(n, "/org/ayatana/NotificationItem", folder)
    if names:
        loop.run()
    return state["found"] if state["found"] is not None else (None, None)


def prop(conn, dest, path, name):
    return call(conn, dest, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (ITEM, name)),
                "(v)").unpack()[0]


def menu_items(conn, dest, menu):
    layout = call(conn, dest, menu, "com.canonical.dbusmenu", "GetLayout",
                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()[1]
    out = []

    def walk(node):
        ident, props, children = node
        if "label" in props:
            out.append((ident, props["label"]))
        for c in children:
            walk(c)

    walk(layout)
    return out


def tray(argv):
    conn = bus()
    dest, path = find_tray(conn)
    if dest is None:
        print("no tray item", file=sys.stderr)
        return 2
    if argv[0] == "tray-props":
        print(json.dumps({"title": prop(conn, dest, path, "Title"), "status": prop(conn, dest, path, "Status")}))
        return 0
    menu = prop(conn, dest, path, "Menu")
    items = menu_items(conn, dest, menu)
    if argv[0] == "tray-labels":
        print(json.dumps([label for _, label in items]))
        return 0
    for ident, label in items:
        if label == argv[1]:
            call(conn, dest, menu, "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)), None)
            return 0
    print("no menu item " + argv[1], file=sys.stderr)
    return 2


def a11y(argv):
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    # The pages answer through the web process, which a loaded machine slows
    # well past the library's default of under a second per call; a call that
    # timed out would read as a missing control.
    Atspi.set_timeout(20000, 20000)
    desktop = Atspi.get_desktop(0)
    # A serving driver asks many times: read the tree afresh each time.
    try:
        desktop.clear_cache()
    except (AttributeError, GLib.Error):
        pass
    found = []
    # The text shown by the pages' elements (a11y-text), besides their names.
    texts = []
    want_text = argv[0] == "a11y-text"

    def walk(node, depth=0):
        if node is None or depth > 60:
            return
        try:
            name = node.get_name() or ""
            role = node.get_role_name() or ""
        except GLib.Error:
            return
        if name:
            found.append((name, role, node))
        if want_text:
            try:
                if "Text" in node.get_interfaces():
                    t = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
                    if t and t.strip():
                        texts.append(t)
            except GLib.Error:
                pass
        try:
            n = node.get_child_count()
        except GLib.Error:
            return
        for i in range(n):
            try:
                walk(node.get_child_at_index(i), depth + 1)
            except GLib.Error:
                pass

    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and (app.get_name() or "").lower().startswith("tarnwick"):
            walk(app)
        elif app is not None and "webkit" in (app.get_name() or "").lower():
            walk(app)
    if argv[0] == "a11y-names":
        print(json.dumps([[n, r] for n, r, _ in found]))
        return 0
    if argv[0] == "a11y-text":
        print(json.dumps(texts))
        return 0
    want = argv[1]
    if argv[0] == "a11y-extents":
        # Where each control of that name (and role) lies on the screen, in
        # the tree's order: what a pointer is moved to for a real click.
        boxes = []
        for name, role, node in found:
            if name != want or (len(argv) >= 3 and role != argv[2]) or "Component" not in node.get_interfaces():
                continue
            r = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
            if r.width > 0 and r.height > 0:
                boxes.append([r.x, r.y, r.width, r.height])
        if not boxes:
            print("not found: " + want, file=sys.stderr)
            return 2
        print(json.dumps(boxes))
        return 0
    for name, role, node in found:
        if name != want:
            continue
        ifaces = node.get_interfaces()
        if argv[0] == "a11y-click" and (len(argv) < 3 or role == argv[2]):
            if "Action" not in ifaces or Atspi.Action.get_n_actions(node) == 0:
                continue
            Atspi.Action.do_action(node, 0)
            return 0
        if argv[0] == "a11y-focused":
            if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                return 0
            continue
        if argv[0] == "a11y-type" and "Component" in ifaces and role in ("entry", "password text"):
            # Typed as keys into the focused field, as a user would, so the
            # page sees real input events; the keys go out once the field
            # reports the focus, and the answer waits until it holds the text.
            Atspi.Component.grab_focus(node)
            if not wait_for(lambda: node.get_state_set().contains(Atspi.StateType.FOCUSED)):
                print("no focus: " + want, file=sys.stderr)
                return 2
            if "EditableText" in ifaces and entry_text(node):
                Atspi.EditableText.delete_text(node, 0, Atspi.Text.get_character_count(node))
            if entry_text(node):
                # A web page's multi-line field refuses the deletion; the
                # typed text then replaces its whole text selected.
                Atspi.Text.set_selection(node, 0, 0, Atspi.Text.get_character_count(node))
            Atspi.generate_keyboard_event(0, argv[2], Atspi.KeySynthType.STRING)
            # A password field shows its text masked: its length tells.
            arrived = (lambda: Atspi.Text.get_character_count(node) == len(argv[2])) if role == "password text" \
                else (lambda: entry_text(node) == argv[2])
            if not wait_for(arrived):
                try:
                    now = json.dumps(entry_text(node))
                    focused = node.get_state_set().contains(Atspi.StateType.FOCUSED)
                except GLib.Error as e:
                    now, focused = "unreadable (" + str(e) + ")", "unknown"
                print("typed text did not arrive: " + want + "; it holds " + now + ", focused " + str(focused),
                      file=sys.stderr)
                return 2
            return 0
    print(("not focused: " if argv[0] == "a11y-focused" else "not found: ") + want, file=sys.stderr)
    return 2


def wait_for(check, seconds=15.0):
    """True once check() holds; a failing call counts as not yet."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            if check():
                return True
        except GLib.Error:
            pass
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def entry_text(node):
    from gi.repository import Atspi

    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))


def run(argv):
    if argv[0].startswith("tray"):
        return tray(argv)
    return a11y(argv)


def serve():
    for line in sys.stdin:
        out, err = io.StringIO(), io.StringIO()
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                rc = run(json.loads(line))
        except Exception as e:  # noqa: BLE001 - any failure is an answer, the server goes on
            rc = 3
            err.write(str(e))
        # Why a command failed goes back with its answer, for the test to show.
        sys.stdout.write(json.dumps({"rc": rc, "out": out.getvalue(), "err": err.getvalue()}) + "\n")
        sys.stdout.flush()
    return 0


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 1
    if sys.argv[1] == "serve":
        return serve()
    return run(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
