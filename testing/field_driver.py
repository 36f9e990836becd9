#!/usr/bin/python3
"""Sets and reads the focused text field of a program through the
accessibility tree (AT-SPI), for the rewrite's acceptance tests: each case
gives the field its text, caret and selection, and reads the whole text
back afterwards.

  field_driver.py focus APP            -> JSON {"role", "name", "chars"} of the
                                          focused text field of APP
  field_driver.py set APP TEXT CARET [START END]
                                       -> the field holds TEXT, the caret at
                                          CARET, START..END selected
  field_driver.py caret-line APP       -> JSON {"line": [x, y, w, h], "field":
                                          [x, y, w, h]}: the screen box of the
                                          caret's line and of the focused
                                          field, in the program's own units
  field_driver.py get APP              -> the field's whole text (JSON), of
                                          the field found last when the
                                          program has lost the focus
  field_driver.py serve                -> one JSON list of arguments per
      line, one JSON line {"rc", "out"} each
  field_driver.py doc-get APP          -> the text of the document around
                                          the focused paragraph of APP (an
                                          office document), its paragraphs
                                          joined by line feeds (JSON)
  field_driver.py doc-selected APP     -> what each paragraph of the document
                                          around the focused one has selected
                                          (JSON list, "" for none)
  field_driver.py doc-caret APP PARA CARET [START END]
                                       -> the caret at CARET of paragraph
                                          PARA (from 0), START..END of it
                                          selected
  field_driver.py doc-tree APP         -> read only: every paragraph of the
                                          document around APP's focused one,
                                          table cells' included, in order
                                          (JSON list of {"path", "role",
                                          "text", "box": [x, y, w, h], and
                                          "first"/"last": the boxes of its
                                          first and last characters}, the
                                          focused one with "caret" and
                                          "sel": [start, end] in characters)
  field_driver.py labels APP NAME      -> read only: the screen boxes of the
                                          showing labels named NAME in APP
                                          (JSON list of [x, y, w, h])
  field_driver.py web-body APP         -> the text of the body of the focused
                                          web document of APP (a WebKitGTK
                                          mail composer, whose body is no
                                          editable field in the tree) (JSON)
  field_driver.py answer APP TITLE BUTTON
                                       -> in APP's window TITLE (a dialog
                                          that asks the user), every check
                                          box not checked is ticked and,
                                          once each reads checked, the push
                                          button named BUTTON is clicked
                                          once it can be: JSON {"ticked": N}
APP is a part of the program's name on the accessibility bus, lower case.
Offsets count characters. Exit status 2 when there is no such field (yet),
3 when the field did not take the text or the selection.
"""
import contextlib
import io
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# A program busy with a big text answers late, not never.
Atspi.set_timeout(20000, 20000)

# The field found last for each program: asked again without a walk.
_fields = {}
_woken = set()


def is_focused_text(node):
    st = node.get_state_set()
    return st.contains(Atspi.StateType.FOCUSED) and st.contains(Atspi.StateType.EDITABLE) and \
        "Text" in node.get_interfaces()


def _focus_in_filler_above(node):
    p = node.get_parent()
    for _ in range(2):
        if p is None:
            return False
        if p.get_role() == Atspi.Role.FILLER and p.get_state_set().contains(Atspi.StateType.FOCUSED):
            return True
        p = p.get_parent()
    return False


def find_focused(app_hint, need_focus=True):
    node = _fields.get(app_hint)
    if node is not None:
        try:
            if is_focused_text(node) or (not need_focus and "Text" in node.get_interfaces()) or \
                    _focus_in_filler_above(node):
                return node
        except GLib.Error:
            pass
        _fields.pop(app_hint, None)
    desktop = Atspi.get_desktop(0)
    found = []

    def walk(n, depth, focus_above=0):
        if n is None or depth > 80 or found:
            return
        try:
            if is_focused_text(n):
                found.append(n)
                return
            st = n.get_state_set()
            # Qt's editors (Kate) give the focus to a filler around their
            # text view: the editable text just below it is the field.
            if focus_above > 0 and "EditableText" in n.get_interfaces() and "Text" in n.get_interfaces():
                found.append(n)
                return
            below = 2 if st.contains(Atspi.StateType.FOCUSED) and n.get_role() == Atspi.Role.FILLER \
                else max(focus_above - 1, 0)
            # A hidden part of a window holds no focus (GTK 4 marks its
            # elements visible, never showing).
            st = n.get_state_set()
            if depth > 1 and not st.contains(Atspi.StateType.SHOWING) and not st.contains(Atspi.StateType.VISIBLE):
                return
            for k in range(n.get_child_count()):
                walk(n.get_child_at_index(k), depth + 1, below)
        except GLib.Error:
            pass

    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app_hint not in (app.get_name() or "").lower():
            continue
        # Browsers build their page's tree once a client asks the program
        # for its attributes, as a screen reader does.
        if app_hint not in _woken:
            _woken.add(app_hint)
            try:
                app.get_attributes()
            except GLib.Error:
                pass
        walk(app, 0)
        if found:
            _fields[app_hint] = found[0]
            return found[0]
    return None


def text_of(node):
    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))


def flat_text_of(node, depth=0):
    """The text of a rich field with its embedded objects (a mail body's
    paragraphs and quotes) written out: each object's own text where it
    stands, an object standing alone on its line as a line of its own."""
    own = text_of(node)
    if "\ufffc" not in own or depth > 24:
        return own
    out = []
    for i, ch in enumerate(own):
        if ch != "\ufffc":
            out.append(ch)
            continue
        try:
            link = Atspi.Hypertext.get_link(node, Atspi.Hypertext.get_link_index(node, i))
            child = link.get_object(0) if link is not None else None
        except GLib.Error:
            child = None
        if child is None:
            continue
        if out and out[-1] != "\n" and i > 0 and own[i - 1] == "\ufffc":
            out.append("\n")
        out.append(flat_text_of(child, depth + 1))
    return "".join(out)


def wait_for(check, seconds=20.0):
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


def key(sym, kind):
    Atspi.generate_keyboard_event(sym, None, kind)


def select_by_keys(node, start, end):
    # A toolkit that takes no selection through the tree (GTK 4): the caret
    # goes to the start and Shift+Right extends it, as a user selects.
    Atspi.Text.set_caret_offset(node, start)
    if not wait_for(lambda: Atspi.Text.get_caret_offset(node) == start, 5):
        return False
    shift, right = 0xffe1, 0xff53
    key(shift, Atspi.KeySynthType.SYM | Atspi.KeySynthType.PRESS)
    for _ in range(end - start):
        key(right, Atspi.KeySynthType.SYM | Atspi.KeySynthType.PRESSRELEASE)
    key(shift, Atspi.KeySynthType.SYM | Atspi.KeySynthType.RELEASE)
    return True


def selection_is(node, start, end):
    if Atspi.Text.get_n_selections(node) < 1:
        return False
    r = Atspi.Text.get_selection(node, 0)
    return (min(r.start_offset, r.end_offset), max(r.start_offset, r.end_offset)) == (start, end)


def select(node, start, end):
    # A new selection, else the first one moved; GTK 4 makes the new one
    # without answering the call, so the call is not waited for long and
    # the selection itself is checked.
    for attempt in ("add", "set"):
        Atspi.set_timeout(1500, 1500)
        try:
            if attempt == "add":
                while Atspi.Text.get_n_selections(node) > 0:
                    Atspi.Text.remove_selection(node, 0)
                Atspi.Text.add_selection(node, start, end)
            else:
                Atspi.Text.set_selection(node, 0, start, end)
        except GLib.Error:
            pass
        finally:
            Atspi.set_timeout(20000, 20000)
        if wait_for(lambda: selection_is(node, start, end), 3):
            return True
    return select_by_keys(node, start, end) and wait_for(lambda: selection_is(node, start, end), 10)


def set_field(node, text, caret, start, end):
    if text_of(node) != text:
        done = False
        try:
            done = Atspi.EditableText.set_text_contents(node, text)
        except GLib.Error:
            done = False
        if not done or not wait_for(lambda: text_of(node) == text, 10):
            # A web page's field may refuse the whole replacement: what it
            # holds goes, then the text is inserted.
            Atspi.EditableText.delete_text(node, 0, Atspi.Text.get_character_count(node))
            Atspi.EditableText.insert_text(node, 0, text, len(text.encode("utf-8")))
        if not wait_for(lambda: text_of(node) == text):
            print("the field did not take the text", file=sys.stderr)
            return 3
    if start < end:
        if not select(node, start, end):
            print("the field did not take the selection", file=sys.stderr)
            return 3
        return 0
    # No selection: the caret alone.
    if Atspi.Text.get_n_selections(node) > 0:
        try:
            Atspi.Text.remove_selection(node, 0)
        except GLib.Error:
            pass
    Atspi.Text.set_caret_offset(node, caret)
    if not wait_for(lambda: Atspi.Text.get_caret_offset(node) == caret and Atspi.Text.get_n_selections(node) == 0):
        print("the field did not take the caret", file=sys.stderr)
        return 3
    return 0


# The document found last for each program.
_documents = {}


def document_of(app_hint):
    node = find_focused(app_hint)
    if node is not None and node.get_role_name() == "paragraph":
        _documents[app_hint] = node.get_parent()
    return _documents.get(app_hint)


def paragraphs(doc):
    return [doc.get_child_at_index(k) for k in range(doc.get_child_count())]


def doc_command(argv):
    doc = document_of(argv[1])
    if doc is None:
        print("no focused document paragraph in " + argv[1], file=sys.stderr)
        return 2
    if argv[0] == "doc-get":
        print(json.dumps("\n".join(text_of(p) for p in paragraphs(doc))))
        return 0
    if argv[0] == "doc-selected":
        def selected(p):
            if Atspi.Text.get_n_selections(p) < 1:
                return ""
            r = Atspi.Text.get_selection(p, 0)
            return Atspi.Text.get_text(p, min(r.start_offset, r.end_offset), max(r.start_offset, r.end_offset))
        print(json.dumps([selected(p) for p in paragraphs(doc)]))
        return 0
    paras = paragraphs(doc)
    k = int(argv[2])
    if k >= len(paras):
        print("the document shows %d paragraphs" % len(paras), file=sys.stderr)
        return 3
    node = paras[k]
    # Offsets are given in characters; LibreOffice counts its paragraphs'
    # offsets in UTF-16 units (its length says so past an emoji).
    text = text_of(node)
    units = len(text.encode("utf-16-le")) // 2
    in_units = units != len(text) and Atspi.Text.get_character_count(node) == units

    def own(chars):
        return len(text[:chars].encode("utf-16-le")) // 2 if in_units else chars

    caret = own(int(argv[3]))
    start, end = (own(int(argv[4])), own(int(argv[5]))) if len(argv) > 5 else (caret, caret)
    if start < end:
        Atspi.Text.set_selection(node, 0, start, end) if Atspi.Text.get_n_selections(node) > 0 \
            else Atspi.Text.add_selection(node, start, end)
        ok = wait_for(lambda: selection_is(node, start, end), 10)
    else:
        Atspi.Text.set_caret_offset(node, caret)
        ok = wait_for(lambda: Atspi.Text.get_caret_offset(node) == caret and
                      node.get_state_set().contains(Atspi.StateType.FOCUSED), 10)
    if not ok:
        print("the paragraph did not take the caret or the selection", file=sys.stderr)
        return 3
    return 0


# The document found last for each program, for doc-tree.
_roots = {}


def document_root(app_hint):
    node = find_focused(app_hint)
    n = node
    for _ in range(16):
        if n is None:
            break
        if n.get_role() == Atspi.Role.DOCUMENT_TEXT:
            _roots[app_hint] = n
            break
        n = n.get_parent()
    return _roots.get(app_hint)


def chars_of(text, units):
    """A paragraph's offset in UTF-16 units as characters."""
    return len(text.encode("utf-16-le")[:units * 2].decode("utf-16-le", "ignore"))


def doc_tree(root):
    """Read only: each paragraph below the document, in order."""
    out = []
    blocks = (Atspi.Role.PARAGRAPH, Atspi.Role.HEADING, Atspi.Role.LIST_ITEM)

    def walk(n, path, depth):
        if depth > 12:
            return
        for k in range(n.get_child_count()):
            c = n.get_child_at_index(k)
            if c is None:
                continue
            if c.get_role() in blocks and "Text" in c.get_interfaces():
                text = text_of(c)
                units = len(text.encode("utf-16-le")) // 2
                in_units = units != len(text) and Atspi.Text.get_character_count(c) == units
                own = (lambda u: chars_of(text, u)) if in_units else (lambda u: u)
                box = c.get_extents(Atspi.CoordType.SCREEN)
                entry = {"path": path + [k], "role": c.get_role_name(), "text": text,
                         "box": [box.x, box.y, box.width, box.height]}
                count = Atspi.Text.get_character_count(c)
                if count > 0:
                    for name, at in (("first", 0), ("last", count - 1)):
                        r = Atspi.Text.get_character_extents(c, at, Atspi.CoordType.SCREEN)
                        entry[name] = [r.x, r.y, r.width, r.height]
                if c.get_state_set().contains(Atspi.StateType.FOCUSED):
                    entry["caret"] = own(Atspi.Text.get_caret_offset(c))
                    if Atspi.Text.get_n_selections(c) > 0:
                        r = Atspi.Text.get_selection(c, 0)
                        entry["sel"] = [own(min(r.start_offset, r.end_offset)), own(max(r.start_offset, r.end_offset))]
                out.append(entry)
            else:
                walk(c, path + [k], depth + 1)

    walk(root, [], 0)
    return out


def label_boxes(app_hint, name):
    """Read only: the boxes of the showing labels named `name`."""
    desktop = Atspi.get_desktop(0)
    out = []
    kinds = (Atspi.Role.LABEL, Atspi.Role.STATIC)

    def walk(n, depth):
        if n is None or depth > 60 or len(out) > 32:
            return
        try:
            st = n.get_state_set()
            if depth > 1 and not st.contains(Atspi.StateType.SHOWING):
                return
            if n.get_role() in kinds and (n.get_name() or "").strip() == name:
                b = n.get_extents(Atspi.CoordType.SCREEN)
                out.append([b.x, b.y, b.width, b.height])
            for k in range(n.get_child_count()):
                walk(n.get_child_at_index(k), depth + 1)
        except GLib.Error:
            pass

    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app_hint in (app.get_name() or "").lower():
            walk(app, 0)
    return out


def focused_web_body(app_hint):
    desktop = Atspi.get_desktop(0)
    found = []

    def walk(n, depth):
        if n is None or depth > 60 or found:
            return
        try:
            if n.get_role() == Atspi.Role.DOCUMENT_WEB and n.get_state_set().contains(Atspi.StateType.FOCUSED):
                found.append(n)
                return
            if n.get_role() in (Atspi.Role.MENU_BAR, Atspi.Role.MENU):
                return
            for k in range(n.get_child_count()):
                walk(n.get_child_at_index(k), depth + 1)
        except GLib.Error:
            pass

    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app_hint in (app.get_name() or "").lower():
            walk(app, 0)
            if found:
                return found[0]
    return None


def window_of(app_hint, title):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app_hint not in (app.get_name() or "").lower():
            continue
        for j in range(app.get_child_count()):
            w = app.get_child_at_index(j)
            if w is not None and (w.get_name() or "") == title and \
                    w.get_state_set().contains(Atspi.StateType.SHOWING):
                return w
    return None


def nodes_of(node, role, depth=0, out=None):
    out = [] if out is None else out
    if depth > 20:
        return out
    if node.get_role_name() == role:
        out.append(node)
    for k in range(node.get_child_count()):
        c = node.get_child_at_index(k)
        if c is not None:
            nodes_of(c, role, depth + 1, out)
    return out


def states_of(node):
    # A fresh read: a dialog's states change under the cached ones.
    node.clear_cache()
    return node.get_state_set()


def answer(app_hint, title, button):
    window = window_of(app_hint, title)
    if window is None:
        print("no window " + title + " in " + app_hint, file=sys.stderr)
        return 2
    ticked = 0
    for box in nodes_of(window, "check box"):
        # Each box is read just before it is ticked: a box already ticked
        # is left as it is (a second tick would clear it).
        if states_of(box).contains(Atspi.StateType.CHECKED):
            continue
        Atspi.Action.do_action(box, 0)
        if not wait_for(lambda: states_of(box).contains(Atspi.StateType.CHECKED), 10):
            print("the box " + (box.get_name() or "") + " did not take the tick", file=sys.stderr)
            return 3
        ticked += 1
    named = [b for b in nodes_of(window, "push button") if button in (b.get_name() or "")]
    if len(named) != 1:
        print("%d buttons named %s" % (len(named), button), file=sys.stderr)
        return 3
    if not wait_for(lambda: states_of(named[0]).contains(Atspi.StateType.SENSITIVE), 10):
        print("the button " + button + " stays off", file=sys.stderr)
        return 3
    if not Atspi.Action.do_action(named[0], 0):
        print("the button " + button + " took no click", file=sys.stderr)
        return 3
    print(json.dumps({"ticked": ticked}))
    return 0


def run(argv):
    if argv[0] == "answer":
        return answer(argv[1], argv[2], argv[3])
    if argv[0] == "labels":
        print(json.dumps(label_boxes(argv[1], argv[2])))
        return 0
    if argv[0] == "doc-tree":
        root = document_root(argv[1])
        if root is None:
            print("no focused document in " + argv[1], file=sys.stderr)
            return 2
        print(json.dumps(doc_tree(root)))
        return 0
    if argv[0].startswith("doc-"):
        return doc_command(argv)
    if argv[0] == "web-body":
        node = focused_web_body(argv[1])
        if node is None:
            print("no focused web document in " + argv[1], file=sys.stderr)
            return 2
        parts = []
        for k in range(node.get_child_count()):
            c = node.get_child_at_index(k)
            if c is not None and "Text" in c.get_interfaces():
                parts.append([c.get_role_name(), flat_text_of(c)])
        print(json.dumps(parts))
        return 0
    # A read asks the field found last even when the user has moved to
    # another window since.
    node = find_focused(argv[1], need_focus=argv[0] != "get")
    if node is None:
        print("no focused text field in " + argv[1], file=sys.stderr)
        return 2
    if argv[0] == "focus":
        print(json.dumps({"role": node.get_role_name(), "name": node.get_name() or "",
                          "chars": Atspi.Text.get_character_count(node)}))
        return 0
    if argv[0] == "get":
        print(json.dumps(flat_text_of(node)))
        return 0
    if argv[0] == "caret-line":
        caret = Atspi.Text.get_caret_offset(node)
        line = Atspi.Text.get_string_at_offset(node, caret, Atspi.TextGranularity.LINE)
        start, end = line.start_offset, line.end_offset
        # The line's end of line is no part of its box.
        while end > start and (line.content or "").endswith("\n"):
            line.content, end = line.content[:-1], end - 1
        screen = Atspi.CoordType.SCREEN
        box = Atspi.Text.get_range_extents(node, start, end, screen) if end > start else \
            Atspi.Text.get_character_extents(node, caret, screen)
        field = node.get_extents(screen)
        if box.height <= 0:
            print("the caret's line has no box", file=sys.stderr)
            return 2
        print(json.dumps({"line": [box.x, box.y, box.width, box.height],
                          "field": [field.x, field.y, field.width, field.height]}))
        return 0
    if argv[0] == "set":
        caret = int(argv[3])
        start, end = (int(argv[4]), int(argv[5])) if len(argv) > 5 else (caret, caret)
        return set_field(node, argv[2], caret, start, end)
    print("unknown command " + argv[0], file=sys.stderr)
    return 1


def serve():
    for line in sys.stdin:
        out, err = io.StringIO(), io.StringIO()
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                rc = run(json.loads(line))
        except Exception as e:  # noqa: BLE001 - any failure is an answer, the server goes on
            rc = 4
            err.write(str(e))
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
