#!/usr/bin/python3
"""What the end-to-end tests see of the desktop, read through accessibility and X11.

  desktop.py menu                    the open tray menu's items, as JSON [{"name","role","enabled","checked"}]
  desktop.py click NAME              activates the open tray menu's item of that name
  desktop.py page                    the texts of the Manager page, as a JSON list
  desktop.py tooltip                 the text of a tool tip the program shows now, or ""
  desktop.py close WINDOW            asks a window to close, as a window manager would (WM_DELETE_WINDOW)
  desktop.py nodes                   the Manager page's shown nodes with an id, as JSON {"id": {"role","name","text"}}
  desktop.py press WHAT              presses the page's node with that id, or "role:name" (name or its first words)
  desktop.py ink ID                  the share of the screen pixels in that page node's box that differ from its ground
  desktop.py screenshot WINDOW FILE  saves what the screen shows of a window as a PNG
  desktop.py notifications FILE      serves org.freedesktop.Notifications, one JSON line per notice in FILE
  desktop.py notifications FILE silent   the same name, recording each Notify but never answering any call
  desktop.py fill ID TEXT            replaces the text of the page's editable node with that id, as typing would
  desktop.py checked WHAT            whether the page's node with that id, or the first "role:name" node, is checked (null: none shown)

The program is found by its accessible name "ostrand-tray" (any program whose name starts so).
Read-only except for `click`, `close` and `fill`, which act as the user would.
"""

import ctypes
import json
import sys
import time


def atspi():
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    return Atspi


def program():
    Atspi = atspi()
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and (app.get_name() or "").startswith("ostrand-tray"):
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i), depth + 1)


def showing(node):
    Atspi = atspi()
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def menu_items():
    Atspi = atspi()
    app = program()
    items = []
    for node in walk(app):
        role = node.get_role_name()
        if role in ("menu item", "check menu item", "separator") and showing(node):
            states = node.get_state_set()
            items.append(
                {
                    "name": node.get_name() or "",
                    "role": role,
                    "enabled": states.contains(Atspi.StateType.SENSITIVE),
                    "checked": states.contains(Atspi.StateType.CHECKED),
                }
            )
    return items


def click(name):
    for node in walk(program()):
        if node.get_role_name() in ("menu item", "check menu item") and node.get_name() == name and showing(node):
            action = node.get_action_iface()
            if action is None:
                break
            for i in range(action.get_n_actions()):
                if action.get_action_name(i) == "click":
                    return action.do_action(i)
    return False


def text_of(node):
    text = node.get_text_iface()
    if text is None:
        return ""
    return text.get_text(0, text.get_character_count())


def page_texts():
    out = []
    for node in walk(program()):
        if node.get_role_name() == "document web":
            for inner in walk(node):
                if inner.get_role_name() in ("paragraph", "heading", "section", "static") and showing(inner):
                    t = text_of(inner).strip()
                    if t:
                        out.append(t)
    return out


def page_documents():
    for node in walk(program()):
        if node.get_role_name() == "document web":
            yield node


def node_id(node):
    try:
        return (node.get_attributes() or {}).get("id") or ""
    except Exception:
        return ""


def page_nodes():
    out = {}
    for doc in page_documents():
        for inner in walk(doc):
            ident = node_id(inner)
            if ident and ident not in out and showing(inner):
                out[ident] = {"role": inner.get_role_name(), "name": inner.get_name() or "", "text": text_of(inner)}
    return out


def matches(node, what):
    role, _, name = what.partition(":")
    if not name:
        return node_id(node) == what
    text = node.get_name() or ""
    return node.get_role_name() == role and (text == name or text.startswith(name + " "))


# Links and buttons by their own action; anything else (radio buttons only offer "select", which
# fires no click) by a real mouse click on its middle.
def press(what):
    Atspi = atspi()
    for doc in page_documents():
        for inner in walk(doc):
            if not matches(inner, what) or not showing(inner):
                continue
            action = inner.get_action_iface()
            names = [action.get_action_name(i) for i in range(action.get_n_actions())] if action else []
            for i, n in enumerate(names):
                if n in ("press", "click", "jump"):
                    return action.do_action(i)
            box = inner.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
            return Atspi.generate_mouse_event(box.x + box.width // 2, box.y + box.height // 2, "b1c")
    return False


def tooltip():
    for node in walk(program()):
        if node.get_role_name() == "tool tip" and showing(node):
            t = node.get_name() or text_of(node)
            if not t:
                for inner in walk(node):
                    t = inner.get_name() or text_of(inner)
                    if t:
                        break
            return t or ""
    return ""


# --- X11: a polite close request ---------------------------------------------------------------


class ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def close(window):
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    if not dpy:
        raise SystemExit("no display")
    e = XEvent()
    e.xclient.type = 33  # ClientMessage
    e.xclient.window = window
    e.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    e.xclient.format = 32
    e.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    e.xclient.data[1] = 0  # CurrentTime
    x.XSendEvent(dpy, window, 0, 0, ctypes.byref(e))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def ink(ident):
    import gi

    gi.require_version("Gdk", "3.0")
    from collections import Counter

    from gi.repository import Gdk

    Atspi = atspi()
    for doc in page_documents():
        for inner in walk(doc):
            if node_id(inner) != ident or not showing(inner):
                continue
            box = inner.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
            if box.width <= 0 or box.height <= 0:
                return 0
            pixbuf = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), box.x, box.y, box.width, box.height)
            data, stride, step = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
            pixels = [bytes(data[y * stride + x * step : y * stride + x * step + 3])
                      for y in range(box.height) for x in range(box.width)]
            ground = Counter(pixels).most_common(1)[0][0]
            far = sum(1 for p in pixels if sum(abs(a - b) for a, b in zip(p, ground)) > 96)
            return far / len(pixels)
    return None


def screenshot(window, path):
    import gi

    gi.require_version("Gdk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import Gdk, GdkX11

    display = Gdk.Display.get_default()
    if display is None:
        raise SystemExit("no display")
    target = GdkX11.X11Window.foreign_new_for_display(display, window)
    if target is None:
        raise SystemExit("no window %#x" % window)
    # From the screen, not the window's own buffer: it shows what a user sees, popups included.
    root = Gdk.get_default_root_window()
    _, x, y = target.get_origin()
    width, height = target.get_width(), target.get_height()
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    if pixbuf is None:
        raise SystemExit("could not read the screen")
    pixbuf.savev(path, "png", [], [])
    print(json.dumps({"width": width, "height": height}))


# --- A notification server that only records -------------------------------------------------

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


def notifications(path, silent=False):
    import gi

    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
    counter = [0]

    unanswered = []

    def on_call(connection, sender, obj, interface, method, params, invocation):
        if silent:
            if method == "Notify":
                _app, _r, _i, summary, body, _a, _h, _t = params.unpack()
                with open(path, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"app": _app, "summary": summary, "body": body}) + "\n")
            unanswered.append(invocation)  # held, so the caller waits until its own time-out
            return
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e", "ostrand-tests", "1", "1.2")))
        elif method == "Notify":
            app, _replaces, _icon, summary, body, _actions, _hints, _timeout = params.unpack()
            counter[0] += 1
            with open(path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"app": app, "summary": summary, "body": body}) + "\n")
            invocation.return_value(GLib.Variant("(u)", (counter[0],)))
        else:
            invocation.return_value(None)

    def on_bus(connection, name):
        connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    def on_name(connection, name):
        with open(path + ".ready", "w") as f:
            f.write("ready\n")

    def on_lost(connection, name):
        raise SystemExit("could not own " + name)

    Gio.bus_own_name(
        Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost
    )
    GLib.MainLoop().run()


# The field need not be on the screen: taking the focus scrolls it into view. A whole text set
# at once where the web view takes it, else typed in as keys (into an empty field).
def fill(ident, value):
    Atspi = atspi()
    for doc in page_documents():
        for inner in walk(doc):
            if node_id(inner) != ident:
                continue
            inner.get_component_iface().grab_focus()
            editable = inner.get_editable_text_iface()
            # A password field reads back as bullets: its length tells.
            if editable is not None and editable.set_text_contents(value) and \
                    inner.get_text_iface().get_character_count() == len(value):
                return True
            if not Atspi.generate_keyboard_event(0, value, Atspi.KeySynthType.STRING):
                return False
            # The keys are queued, not yet typed: done once the field holds them all, so that the
            # caller's next focus change cannot take the rest of them.
            text = inner.get_text_iface()
            deadline = time.monotonic() + 10
            while text.get_character_count() < len(value):
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.05)
            return True
    return False


def checked(what):
    Atspi = atspi()
    for doc in page_documents():
        for inner in walk(doc):
            if matches(inner, what) and showing(inner):
                return inner.get_state_set().contains(Atspi.StateType.CHECKED)
    return None


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    cmd = argv[1]
    if cmd == "menu":
        print(json.dumps(menu_items()))
    elif cmd == "click":
        print(json.dumps(bool(click(argv[2]))))
    elif cmd == "page":
        print(json.dumps(page_texts()))
    elif cmd == "tooltip":
        print(json.dumps(tooltip()))
    elif cmd == "close":
        close(int(argv[2], 0))
    elif cmd == "nodes":
        print(json.dumps(page_nodes()))
    elif cmd == "press":
        print(json.dumps(bool(press(argv[2]))))
    elif cmd == "ink":
        print(json.dumps(ink(argv[2])))
    elif cmd == "screenshot":
        screenshot(int(argv[2], 0), argv[3])
    elif cmd == "notifications":
        notifications(argv[2], len(argv) > 3 and argv[3] == "silent")
    elif cmd == "fill":
        print(json.dumps(fill(argv[2], argv[3])))
    elif cmd == "checked":
        print(json.dumps(checked(argv[2])))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
