#!/usr/bin/python3
"""The tray icon end to end with the real qz under Xvfb: a status-notifier watcher on the
test's session bus takes the icon's registration; the test reads the exported menu and
clicks its items as a tray host does.

Usage: shell_tray_test.py <qz binary> <artifact folder>"""

import json
import os
import struct
import sys

from shell_harness import Qz, check, main_window, run_test, wait_for
from tray_harness import Tray

TOP_LEVEL = ["显示/隐藏窗口", "-", "节点选择", "-", "打开应用数据目录", "打开日志目录", "-",
             "重启应用", "退出"]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def opener_calls(home):
    path = os.path.join(home.tool_state, "open.calls")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def check_icon(tray, item):
    props = tray.properties(item)
    check(props["Id"] == "orvane-main-tray", f"item id: {props}")
    check(props["Title"] == "QZ" and props["Status"] == "Active", f"title and status: {props}")
    icon = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
    check(os.path.isfile(icon) and png_size(icon) == (32, 32), f"icon image: {props}")


def check_menu_items(tray, item, display, home):
    menu = tray.layout(item)
    check(["-" if c.is_separator else c.label for c in menu.children] == TOP_LEVEL,
          f"top level: {menu.outline()}")
    check(all(c.enabled for c in menu.children), f"disabled item: {menu.outline()}")
    check(menu.find("节点选择").outline() == [("节点列表未就绪", False, False, [])],
          f"groups before any configuration: {menu.find('节点选择').outline()}")

    window = main_window(display)[0]
    tray.click(item, menu.find("显示/隐藏窗口"))
    wait_for(lambda: not display.is_viewable(window), 10, "the window to hide")
    tray.click(item, menu.find("显示/隐藏窗口"))
    wait_for(lambda: display.is_viewable(window), 10, "the window to show again")

    tray.click(item, menu.find("打开应用数据目录"))
    wait_for(lambda: len(opener_calls(home)) == 1, 10, "the opener for the data folder")
    tray.click(item, menu.find("打开日志目录"))
    wait_for(lambda: len(opener_calls(home)) == 2, 10, "the opener for the log folder")
    logs = os.path.join(home.data_dir, "logs")
    check(opener_calls(home) == [[home.data_dir], [logs]], f"opener: {opener_calls(home)}")
    check("[local-path]" not in home.log_text(), "an opener failure was logged")


def body(display, home, binary, artifacts):
    tray = Tray(display)
    qz = Qz(binary, display, home)
    try:
        main_window(display)
        item = tray.wait_item()
        check_icon(tray, item)
        check_menu_items(tray, item, display, home)

        # Restart: the process stops the core and starts the executable again, which brings
        # up a new window and registers a new item.
        tray.click(item, tray.layout(item).find("重启应用"))
        item = tray.wait_item(other_than=item)
        check(qz.alive(), "qz ended at the restart")
        main_window(display)
        check_icon(tray, item)

        tray.click(item, tray.layout(item).find("退出"))
        code = qz.process.wait(timeout=20)
        check(code == 0, f"exit status after the tray's quit: {code}")
        wait_for(lambda: tray.items() == [], 10, "the item to go away")
    finally:
        qz.stop()
        tray.close()


if __name__ == "__main__":
    sys.exit(run_test(body))
