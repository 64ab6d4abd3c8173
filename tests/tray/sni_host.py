#!/usr/bin/python3
"""A status notifier watcher and host on the session bus, as a desktop's panel would be, and what
the end-to-end tests read of the items it hosts.

  sni_host.py watcher FILE [--no-host] [--silent]
                               serves org.kde.StatusNotifierWatcher with a host registered; one JSON
                               line in FILE per item registration, per signal an item sends and per
                               read of IsStatusNotifierHostRegistered. --no-host: no host until the
                               process gets SIGUSR1; --silent: registrations are never answered
  sni_host.py item             the first registered item's properties, as JSON
  sni_host.py layout           its menu as the host reads it (com.canonical.dbusmenu GetLayout), as JSON
  sni_host.py click LABEL      sends "clicked" for the menu item with that label; prints whether found
  sni_host.py activate         calls the item's Activate, as a left click on the panel would
  sni_host.py context-menu     calls the item's ContextMenu, as a panel that draws no menu of its own would

Only `click`, `activate` and `context-menu` act, and only as the user would.
"""

import base64
import json
import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(conn, name, path, iface, method, args, reply_type=None):
    return conn.call_sync(name, path, iface, method, args,
                          GLib.VariantType(reply_type) if reply_type else None,
                          Gio.DBusCallFlags.NONE, 5000, None)


# --- The watcher and host ----------------------------------------------------------------------


def watcher(path, options):
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    host = ["--no-host" not in options]
    silent = "--silent" in options
    unanswered = []
    items = {}  # "name/path" -> the bus name watch
    log = open(path, "a", encoding="utf-8", buffering=1)

    def record(entry):
        log.write(json.dumps(entry) + "\n")

    def on_item_signal(connection, sender, obj, iface, signal, params, _data):
        record({"signal": signal, "sender": sender})

    def on_call(connection, sender, obj, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem" and silent:
            unanswered.append(invocation)  # held, so the caller gets no error either
            record({"unanswered": params.unpack()[0], "sender": sender})
        elif method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # A bus name means the item's object at the usual path; a path means the caller's own.
            if service.startswith("/"):
                key = sender + service
                owner_name = sender
            else:
                key = service + "/StatusNotifierItem"
                owner_name = service
            if key not in items:
                def gone(_c, _n, key=key):
                    if key in items:
                        Gio.bus_unwatch_name(items.pop(key))
                        connection.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemUnregistered",
                                               GLib.Variant("(s)", (key,)))
                items[key] = Gio.bus_watch_name_on_connection(connection, owner_name, Gio.BusNameWatcherFlags.NONE,
                                                              None, gone)
                connection.signal_subscribe(sender, ITEM_IFACE, None, None, None, Gio.DBusSignalFlags.NONE,
                                            on_item_signal, None)
            record({"registered": service, "sender": sender})
            invocation.return_value(None)
            connection.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (key,)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_get(connection, sender, obj, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", list(items))
        if prop == "IsStatusNotifierHostRegistered":
            record({"get": prop, "value": host[0]})
            return GLib.Variant("b", host[0])
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def on_bus(connection, name):
        connection.register_object(WATCHER_PATH, node.interfaces[0], on_call, on_get, None)

    def add_host(connection):
        # The host beside the watcher, as a panel that shows the items.
        host[0] = True
        Gio.bus_own_name_on_connection(connection, "org.kde.StatusNotifierHost-%d" % os.getpid(),
                                       Gio.BusNameOwnerFlags.NONE, None, None)
        connection.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierHostRegistered", None)

    def on_name(connection, name):
        if host[0]:
            add_host(connection)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: add_host(connection) or True)
        with open(path + ".ready", "w") as f:
            f.write("ready\n")

    def on_lost(connection, name):
        raise SystemExit("could not own " + name)

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    GLib.MainLoop().run()


# --- What a host reads of an item --------------------------------------------------------------


def first_item(conn):
    reply = call(conn, WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), "(v)")
    (names,) = reply.unpack()
    if not names:
        return None
    name, _, path = names[0].partition("/")
    return name, "/" + path


def pixmaps(value):
    return [{"width": w, "height": h, "argb": base64.b64encode(bytes(data)).decode()} for (w, h, data) in value]


def item():
    conn = bus()
    found = first_item(conn)
    if not found:
        return None
    name, path = found
    reply = call(conn, name, path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (ITEM_IFACE,)),
                 "(a{sv})")
    (props,) = reply.unpack()
    out = {"service": name, "path": path}
    for key, value in props.items():
        if key in ("IconPixmap", "OverlayIconPixmap", "AttentionIconPixmap"):
            out[key] = pixmaps(value)
        elif key == "ToolTip":
            icon, images, title, text = value
            out[key] = {"icon": icon, "pixmaps": pixmaps(images), "title": title, "text": text}
        else:
            out[key] = value
    return out


def menu_layout(conn, name, menu_path):
    reply = call(conn, name, menu_path, MENU_IFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    _revision, (_root, _props, children) = reply.unpack()
    out = []
    for child_id, props, _grandchildren in children:
        out.append({
            "id": child_id,
            "type": props.get("type", "standard"),
            "label": props.get("label", ""),
            "enabled": props.get("enabled", True),
            "visible": props.get("visible", True),
            "toggle-type": props.get("toggle-type", ""),
            "toggle-state": props.get("toggle-state", -1),
        })
    return out


def item_menu(conn):
    found = first_item(conn)
    if not found:
        return None, None, []
    name, path = found
    reply = call(conn, name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (ITEM_IFACE, "Menu")),
                 "(v)")
    (menu_path,) = reply.unpack()
    return name, menu_path, menu_layout(conn, name, menu_path)


def layout():
    _name, _path, entries = item_menu(bus())
    return entries


def click(label):
    conn = bus()
    name, menu_path, entries = item_menu(conn)
    for entry in entries:
        if entry["label"] == label:
            call(conn, name, menu_path, MENU_IFACE, "Event",
                 GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)))
            return True
    return False


def item_call(method):
    conn = bus()
    found = first_item(conn)
    if not found:
        return False
    name, path = found
    call(conn, name, path, ITEM_IFACE, method, GLib.Variant("(ii)", (0, 0)))
    return True


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    cmd = argv[1]
    if cmd == "watcher":
        watcher(argv[2], argv[3:])
    elif cmd == "item":
        print(json.dumps(item()))
    elif cmd == "layout":
        print(json.dumps(layout()))
    elif cmd == "click":
        print(json.dumps(click(argv[2])))
    elif cmd == "activate":
        print(json.dumps(item_call("Activate")))
    elif cmd == "context-menu":
        print(json.dumps(item_call("ContextMenu")))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
