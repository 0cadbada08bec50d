#!/usr/bin/python3
"""The tray icon end to end with the real qz under Xvfb: a status-notifier watcher on the
test's session bus takes the icon's registration; the test reads the exported menu and
clicks its items as a tray host does. The page starts a core session with the stand-in core
and the stand-in networksetup; the tray switches a proxy, restarts and quits. Last, an icon
whose first indicator leaves the watcher untaken is made anew, and a watcher that keeps
coming back to indicators that never take it up has the icon made anew a bounded number of
times, each replaced indicator released.

Usage: shell_tray_test.py <qz binary> <artifact folder> (CTest sets QZ_TESTCORE_PATH)"""

import json
import os
import struct
import sys

from core_bundle import write_core_bundle
from e2e_support import first_service, free_mixed_port, proxy_off, proxy_points_at, tool_calls
from shell_harness import Qz, check, main_window, run_test, wait_for
from tray_harness import Tray

TOP_LEVEL = ["显示/隐藏窗口", "-", "节点选择", "-", "打开应用数据目录", "打开日志目录", "-",
             "重启应用", "退出"]

REMADE = ("[WARN][orvane_client_react_lib::tray] the status-notifier watcher did not take up "
          "the tray icon; the icon is made anew (1/5)")
ANY_REMADE = "the tray icon; the icon is made anew ("
GAVE_UP = "the tray icon; giving up after 5 attempts"
GAVE_UP_FOR_GOOD = "the tray icon; it is not made anew again (20 times in all)"
RELEASED = "[INFO][orvane_client_react_lib::tray] the replaced tray icon was released"

SUBSCRIPTION = """mixed-port: 7890
mode: rule
dns:
  enable: false
proxies:
  - {name: node-a, type: socks5, server: 127.0.0.1, port: 1}
  - {name: node_b, type: http, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: 代理模式, type: select, proxies: [手动选择, DIRECT]}
  - {name: 手动选择, type: select, proxies: [node-a, node_b]}
  - {name: 漏网之鱼, type: select, proxies: [代理模式, DIRECT]}
rules:
  - MATCH,漏网之鱼
"""

# Starts a core session once the page is ready and reports the answers in the log.
PAGE_SCRIPT = r"""
(async function () {
  const q = window.__QZ__;
  for (let i = 0; i < 300 && document.documentElement.dataset.ready !== "1"; i++) {
    await new Promise((ok) => setTimeout(ok, 50));
  }
  const r = {};
  const attempt = async (command, args) => {
    try { return { ok: await q.invoke(command, args) }; } catch (e) { return { err: e }; }
  };
  r.setup = await attempt("core_setup", { args: { configYaml: SUBSCRIPTION, mixedPort: PORT } });
  r.start = await attempt("core_start", {});
  await q.invoke("plugin:log|log", { level: 3, message: "TRAY-E2E " + JSON.stringify(r) });
})().catch((e) => window.__QZ__.invoke("plugin:log|log", { level: 5, message: "E2E-ERROR " + e }));
"""


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def core_pids(core):
    """The processes running the test's copy of the stand-in core."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == core:
                with open(f"/proc/{entry}/stat") as f:
                    if f.read().split(") ", 1)[1][0] != "Z":
                        pids.append(int(entry))
        except OSError:
            continue
    return pids


def core_requests(records):
    if not os.path.exists(records):
        return []
    with open(records, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f.read().splitlines() if line.strip()]
    return [(r["method"], r["path"], r.get("body", "")) for r in lines if r.get("event") == "request"]


def session_report(home, count):
    reports = wait_for(lambda: (lambda r: r if len(r) >= count else None)(
        home.page_reports("TRAY-E2E")), 40, f"page report {count}")
    report = reports[count - 1]
    check("ok" in report["setup"] and "ok" in report["start"], f"session: {report}")
    check(report["start"]["ok"]["running"] is True, f"start: {report}")


def check_icon(tray, item):
    props = tray.properties(item)
    check(props["Id"] == "orvane-main-tray", f"item id: {props}")
    check(props["Title"] == "QZ" and props["Status"] == "Active", f"title and status: {props}")
    icon = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
    check(os.path.isfile(icon) and png_size(icon) == (32, 32), f"icon image: {props}")


def switch_manual_group(tray, item, manual, proxy):
    """Clicks `proxy` in the group 手动选择 and waits for the menu that the refresh after the
    switch brings (new items: the menu is replaced as a whole) to show it as the one checked
    proxy. GTK ticks a clicked check item by itself at once, so the old menu does not count."""
    clicked = manual.find(proxy)
    tray.click(item, clicked)
    old_ids = {p.id for p in manual.children}

    def ready(menu):
        groups = [c for c in menu.find("节点选择").children if c.label == "手动选择"]
        return (bool(groups) and not {p.id for p in groups[0].children} & old_ids and
                [p.label for p in groups[0].children if p.checked] == [proxy])
    menu = tray.wait_layout(item, ready, f"手动选择 with {proxy} checked")
    return menu.find("节点选择", "手动选择")


def check_fixed_items(tray, item, display, home):
    menu = tray.layout(item)
    check(["-" if c.is_separator else c.label for c in menu.children] == TOP_LEVEL,
          f"top level: {menu.outline()}")
    check(all(c.enabled for c in menu.children), f"disabled item: {menu.outline()}")

    window = main_window(display)[0]
    tray.click(item, menu.find("显示/隐藏窗口"))
    wait_for(lambda: not display.is_viewable(window), 10, "the window to hide")
    tray.click(item, menu.find("显示/隐藏窗口"))
    wait_for(lambda: display.is_viewable(window), 10, "the window to show again")
    # A minimised window is not shown: the item brings it back instead of hiding it.
    display.iconify(window)
    wait_for(lambda: not display.is_viewable(window), 10, "the window to be minimised")
    tray.click(item, menu.find("显示/隐藏窗口"))
    wait_for(lambda: display.is_viewable(window), 10, "the minimised window to show")

    def opener_calls():
        return tool_calls(home.tool_state, "open")
    tray.click(item, menu.find("打开应用数据目录"))
    wait_for(lambda: len(opener_calls()) == 1, 10, "the opener for the data folder")
    tray.click(item, menu.find("打开日志目录"))
    wait_for(lambda: len(opener_calls()) == 2, 10, "the opener for the log folder")
    logs = os.path.join(home.data_dir, "logs")
    check(opener_calls() == [[home.data_dir], [logs]], f"opener: {opener_calls()}")


def check_untaken_indicator(display, home, binary, tray):
    """An indicator that does not take up the watcher present (as AppIndicator now and then
    drops the watcher it learns of at its start) is made anew, with the same icon and menu."""
    qz = Qz(binary, display, home, QZ_TEST_TRAY_UNTAKEN="1")
    try:
        window = main_window(display)[0]
        item = tray.wait_item()
        check_icon(tray, item)
        menu = tray.layout(item)
        check(["-" if c.is_separator else c.label for c in menu.children] == TOP_LEVEL,
              f"top level of the new icon: {menu.outline()}")
        check(REMADE in home.log_text(), "no log line for the icon made anew")
        wait_for(lambda: display.is_viewable(window), 10, "the window to show")
        tray.click(item, menu.find("显示/隐藏窗口"))
        wait_for(lambda: not display.is_viewable(window), 10, "the new icon's menu to hide it")
        tray.click(item, menu.find("退出"))
        code = qz.process.wait(timeout=30)
        check(code == 0, f"exit status after the new icon's quit: {code}")
    finally:
        qz.stop()


def check_watcher_coming_back(display, home, binary, tray):
    """A watcher that comes back again and again to indicators that never take it up: each
    appearance has the icon made anew at most five times, the process no more than twenty
    times in all, and every indicator replaced is released."""
    before = home.log_text()

    def count(line):
        return home.log_text().count(line) - before.count(line)

    def ends():
        return count(GAVE_UP) + count(GAVE_UP_FOR_GOOD)
    qz = Qz(binary, display, home, QZ_TEST_TRAY_UNTAKEN="all", QZ_TEST_TRAY_TAKE_UP_MS="200")
    try:
        main_window(display)
        appearances = 7
        for appearance in range(1, appearances + 1):
            # The line that ends this appearance's attempts: the tray took up the watcher's
            # coming and decided.
            wait_for(lambda: ends() == appearance, 60, f"the end of appearance {appearance}")
            if appearance < appearances:
                tray.stop_watcher()
                tray.start_watcher()
        check(count(ANY_REMADE) == 20, f"icons made anew: {count(ANY_REMADE)}")
        check(count(GAVE_UP_FOR_GOOD) == 4, f"appearances refused: {count(GAVE_UP_FOR_GOOD)}")
        wait_for(lambda: count(RELEASED) == 20, 30, "every replaced icon to be released")
        check(qz.alive(), "qz ended while its icon was made anew")
    finally:
        qz.stop()
    # A replaced indicator released twice over shows as GLib's complaint about an object
    # that is no longer one.
    objects = [line for line in qz.output().splitlines() if "GLib-GObject" in line]
    check(objects == [], f"object faults: {objects}")


def body(display, home, binary, artifacts):
    core = write_core_bundle(os.path.join(home.path, "resources"))
    state = home.tool_state
    records = os.path.join(home.path, "core-records.jsonl")
    port = free_mixed_port()
    script = (PAGE_SCRIPT.replace("SUBSCRIPTION", json.dumps(SUBSCRIPTION))
              .replace("PORT", str(port)))
    tray = Tray(display)
    qz = Qz(binary, display, home, ORVANE_CORE_BIN=core, QZ_TESTCORE_RECORD=records,
            QZ_TEST_PAGE_SCRIPT=home.write("page.js", script))
    try:
        main_window(display)
        item = tray.wait_item()
        check_icon(tray, item)

        session_report(home, 1)
        check(proxy_points_at(state, port),
              f"system proxy during the session: {first_service(state)}")
        first_core = core_pids(core)
        check(len(first_core) == 1, f"core processes: {first_core}")

        # core_setup refreshed the menu with the configuration's groups.
        manual = tray.wait_layout(
            item, lambda m: [c.label for c in m.find("节点选择").children][:4] ==
            ["GLOBAL", "代理模式", "手动选择", "漏网之鱼"],
            "the groups in the menu").find("节点选择", "手动选择")
        check([p.label for p in manual.children] == ["node-a", "node_b"],
              f"手动选择: {manual.outline()}")

        # A proxy item switches the running core's group; the menu follows.
        manual = switch_manual_group(tray, item, manual, "node_b")
        switched = [r for r in core_requests(records)
                    if r[0] == "PUT" and r[1] == "/proxies/%E6%89%8B%E5%8A%A8%E9%80%89%E6%8B%A9"]
        check(len(switched) == 1 and json.loads(switched[0][2]) == {"name": "node_b"},
              f"controller requests: {core_requests(records)}")
        switch_manual_group(tray, item, manual, "node-a")

        check_fixed_items(tray, item, display, home)

        # Restart: the core stops, the system proxy goes off, a new process comes up with a
        # new item, and its page starts a session of its own.
        tray.click(item, tray.layout(item).find("重启应用"))
        item = tray.wait_item(other_than=item)
        check(qz.alive(), "qz ended at the restart")
        check(all(pid not in core_pids(core) for pid in first_core), "the first core survived")
        calls = tool_calls(state, "networksetup")
        check(["-setwebproxystate", "Wi-Fi", "off"] in calls,
              f"no proxy off at the restart: {calls}")
        main_window(display)
        check_icon(tray, item)
        session_report(home, 2)
        check(len(core_pids(core)) == 1, f"core processes after the restart: {core_pids(core)}")
        check(proxy_points_at(state, port), "system proxy in the second session")

        # Quit: the core stops, the proxy goes off, the process exits with status 0.
        tray.click(item, tray.layout(item).find("退出"))
        code = qz.process.wait(timeout=30)
        check(code == 0, f"exit status after the tray's quit: {code}")
        check(core_pids(core) == [], f"cores after the quit: {core_pids(core)}")
        check(proxy_off(state), f"system proxy after the quit: {first_service(state)}")
        wait_for(lambda: tray.items() == [], 10, "the item to go away")

        check_untaken_indicator(display, home, binary, tray)
        check_watcher_coming_back(display, home, binary, tray)
    finally:
        qz.stop()
        tray.close()


if __name__ == "__main__":
    sys.exit(run_test(body))
