#!/usr/bin/python3
"""A stand-in for the desktop's notification area on the session bus.

    fake_tray_host.py watcher FILE   own org.kde.StatusNotifierWatcher; write each registered
                                     item's service name to FILE (one a line) and keep running
    fake_tray_host.py props SERVICE  print the item's properties as JSON
    fake_tray_host.py menu SERVICE   print the menu (GetLayout of com.canonical.dbusmenu) as JSON
    fake_tray_host.py click SERVICE ID
                                     send a "clicked" event for the menu item with that id
    fake_tray_host.py activate SERVICE
                                     call Activate, the host's left click

It reads the menu with plain dbusmenu calls, not through libdbusmenu, so a misreading of the
protocol on the item's side shows here.
"""
import json
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ITEM = "org.kde.StatusNotifierItem"
WATCHER = "org.kde.StatusNotifierWatcher"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.out = out

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(f"{service} {sender}\n")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass


def run_watcher(out):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher = Watcher(bus, out)
    with open(out + ".ready", "w", encoding="utf-8") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del name, watcher


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        if getattr(value, "signature", None) == "y":
            return [int(b) for b in value]
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    return value


def item(bus, service):
    return bus.get_object(service, "/StatusNotifierItem", introspect=False)


def props(bus, service):
    all_props = item(bus, service).GetAll(ITEM, dbus_interface=PROPS)
    out = {str(k): plain(v) for k, v in all_props.items()}
    print(json.dumps(out, ensure_ascii=False))


def menu_object(bus, service):
    path = item(bus, service).Get(ITEM, "Menu", dbus_interface=PROPS)
    return bus.get_object(service, path, introspect=False)


def layout_entries(bus, service):
    _, layout = menu_object(bus, service).GetLayout(0, -1, dbus.Array([], signature="s"),
                                                   dbus_interface=MENU)
    entries = []
    for child in layout[2]:
        number, properties = int(child[0]), {str(k): plain(v) for k, v in child[1].items()}
        entries.append({
            "id": number,
            "type": properties.get("type", "standard"),
            "label": properties.get("label", ""),
            "enabled": properties.get("enabled", True),
            "visible": properties.get("visible", True),
        })
    return entries


def click(bus, service, number):
    menu_object(bus, service).Event(int(number), "clicked", dbus.Int32(0, variant_level=1),
                                    dbus.UInt32(int(time.time())), dbus_interface=MENU)


def main():
    command = sys.argv[1]
    if command == "watcher":
        run_watcher(sys.argv[2])
        return 0
    bus = dbus.SessionBus()
    service = sys.argv[2]
    try:
        if command == "props":
            props(bus, service)
        elif command == "menu":
            print(json.dumps(layout_entries(bus, service), ensure_ascii=False))
        elif command == "click":
            click(bus, service, sys.argv[3])
        elif command == "activate":
            item(bus, service).Activate(0, 0, dbus_interface=ITEM)
        else:
            print(f"unknown command {command}", file=sys.stderr)
            return 2
    except dbus.DBusException as error:
        print(f"dbus: {error.get_dbus_name()}: {error.get_dbus_message()}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
