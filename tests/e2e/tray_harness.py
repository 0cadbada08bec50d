"""The tray icon as a status-notifier host sees it: a watcher on the test's private session
bus (status_notifier_watcher.py), the registered items, their properties and their exported
menus, and clicks on menu items. Needs Debian's python3-dbus and python3-gi (run with the
system Python)."""

import os
import subprocess
import sys
import time

import dbus

from shell_harness import Failure, check, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def plain(value):
    """D-Bus values as plain Python values."""
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    return value


class MenuNode:
    def __init__(self, raw):
        self.id = int(raw[0])
        self.props = plain(raw[1])
        self.children = [MenuNode(c) for c in raw[2]]

    @property
    def label(self):
        """The label as shown: in the exported text an underscore marks a mnemonic and two
        stand for one underscore."""
        raw = self.props.get("label", "")
        out, i = [], 0
        while i < len(raw):
            if raw[i] == "_":
                if raw[i + 1:i + 2] == "_":
                    out.append("_")
                i += 2 if raw[i + 1:i + 2] == "_" else 1
                continue
            out.append(raw[i])
            i += 1
        return "".join(out)

    @property
    def is_separator(self):
        return self.props.get("type") == "separator"

    @property
    def enabled(self):
        return self.props.get("enabled", True) not in (False, 0)

    @property
    def checked(self):
        return self.props.get("toggle-type") == "checkmark" and self.props.get("toggle-state") == 1

    def find(self, *labels):
        """The node reached by following the labels from here."""
        node = self
        for label in labels:
            matches = [c for c in node.children if c.label == label]
            check(len(matches) == 1, f"menu item {label!r} under {node.label!r}: "
                  f"{[c.label for c in node.children]}")
            node = matches[0]
        return node

    def outline(self):
        """[(label or "-", checked, enabled, [children outline])] for comparisons."""
        return [("-" if c.is_separator else c.label, c.checked, c.enabled, c.outline())
                for c in self.children]


class Tray:
    """A status-notifier watcher on `display`'s session bus and a client of the items."""

    def __init__(self, display):
        self.display = display
        self.watcher = None
        self.start_watcher()
        self.bus = dbus.bus.BusConnection(display.bus_address)

    def start_watcher(self):
        """Starts the watcher; returns once it owns its name."""
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.display.bus_address)
        self.watcher = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "status_notifier_watcher.py")], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check(self.watcher.stdout.readline().strip() == "ready", "the watcher did not start")

    def stop_watcher(self):
        """Ends the watcher; its name is gone from the bus when this returns."""
        if self.watcher is None:
            return
        self.watcher.stdin.close()
        try:
            self.watcher.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.watcher.kill()
            self.watcher.wait()
        self.watcher.stdout.close()
        self.watcher = None

    def close(self):
        self.stop_watcher()
        self.bus.close()

    def items(self):
        watcher = self.bus.get_object(WATCHER_NAME, "/StatusNotifierWatcher")
        return plain(watcher.Get(WATCHER_NAME, "RegisteredStatusNotifierItems",
                                 dbus_interface=PROPS))

    def wait_item(self, timeout=60, other_than=None):
        """The one registered item ("<bus name>/<path>"), waiting for it to appear."""
        def found():
            items = [i for i in self.items() if i != other_than]
            return items[0] if len(items) == 1 else None
        return wait_for(found, timeout, "the tray item's registration")

    def properties(self, item):
        name, path = item.split("/", 1)
        obj = self.bus.get_object(name, "/" + path)
        return plain(obj.GetAll(ITEM_INTERFACE, dbus_interface=PROPS))

    def _menu(self, item):
        name = item.split("/", 1)[0]
        return self.bus.get_object(name, self.properties(item)["Menu"])

    def layout(self, item):
        _, root = self._menu(item).GetLayout(0, -1, dbus.Array([], signature="s"),
                                             dbus_interface=MENU_INTERFACE)
        return MenuNode(root)

    def wait_layout(self, item, predicate, what, timeout=20):
        last = [None]

        def ready():
            try:
                last[0] = self.layout(item)
            except dbus.DBusException:
                return None
            return last[0] if predicate(last[0]) else None
        try:
            return wait_for(ready, timeout, what)
        except Failure:
            raise Failure(f"timed out waiting for {what}; menu: "
                          f"{last[0].outline() if last[0] else None}")

    def click(self, item, node):
        self._menu(item).Event(dbus.Int32(node.id), "clicked", dbus.String("", variant_level=1),
                               dbus.UInt32(int(time.time())), dbus_interface=MENU_INTERFACE)
