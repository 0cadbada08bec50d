#!/usr/bin/python3
"""Quitting with the real qz under Xvfb while a command task runs for long: an update download
from a server that never finishes, or a start that waits on a core that does not come up.
Quit by the tray's 退出 and by SIGTERM: the window and the tray item go at once, the process
ends within a few seconds with status 0 and leaves no core and no proxy behind, further
signals during the exit's stop change nothing (a SIGTERM during the tray's 重启应用 makes it a
quit), and a launch right after the quit (while the
old process may still be stopping its core) is an instance of its own with a new window.

Usage: shell_quit_test.py <qz binary> <artifact folder> (CTest sets QZ_TESTCORE_PATH)"""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from core_bundle import write_core_bundle
from e2e_support import first_service, free_mixed_port, proxy_off
from shell_harness import Failure, Home, Qz, check, main_window, run_test, wait_for
from shell_tray_test import SUBSCRIPTION, core_pids
from tray_harness import Tray

# Once the page is ready: a setup, then the long task, whose answer never comes in time.
PAGE_SCRIPT = r"""
(async function () {
  const q = window.__QZ__;
  for (let i = 0; i < 300 && document.documentElement.dataset.ready !== "1"; i++) {
    await new Promise((ok) => setTimeout(ok, 50));
  }
  const attempt = async (command, args) => {
    try { return { ok: await q.invoke(command, args) }; } catch (e) { return { err: e }; }
  };
  const setup = await attempt("core_setup", { args: { configYaml: SUBSCRIPTION, mixedPort: PORT } });
  await q.invoke("plugin:log|log", { level: 3, message: "QUIT-E2E " + JSON.stringify({ setup }) });
  if (BUSY === "download") {
    q.invoke("download_app_update", { args: { url: "URL", checksum: "sha256:" + "0".repeat(64) } });
  } else {
    q.invoke("core_start", {});
  }
})().catch((e) => window.__QZ__.invoke("plugin:log|log", { level: 5, message: "E2E-ERROR " + e }));
"""


class EndlessDownload:
    """A loopback HTTP server that announces a large body and sends it a byte at a time, for
    as long as the client stays."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.requested = threading.Event()
        self.stopped = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            try:
                conn.recv(65536)
                self.requested.set()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")
                while not self.stopped.wait(0.2):
                    conn.sendall(b"x")
            except OSError:
                return

    def close(self):
        self.stopped.set()
        self.listener.close()


def quit_case(display, binary, tray, how, busy):
    home = Home()
    server = EndlessDownload()
    core = write_core_bundle(os.path.join(home.path, "resources"))
    port = free_mixed_port()
    script = (PAGE_SCRIPT.replace("SUBSCRIPTION", json.dumps(SUBSCRIPTION))
              .replace("PORT", str(port)).replace("BUSY", json.dumps(busy))
              .replace("URL", f"http://127.0.0.1:{server.port}/qz-update.dmg"))
    # The core waits for a file that never comes before it opens its controller.
    gate = os.path.join(home.path, "never")
    qz = Qz(binary, display, home, ORVANE_CORE_BIN=core, QZ_TESTCORE_START_GATE=gate,
            QZ_TEST_PAGE_SCRIPT=home.write("page.js", script))
    after = None
    what = f"{how} while {busy}"
    try:
        window = main_window(display)[0]
        wait_for(lambda: display.is_viewable(window), 10, "the window to show")
        item = tray.wait_item()
        report = home.wait_report("QUIT-E2E", timeout=40)
        check("ok" in report["setup"], f"{what}: setup: {report}")
        if busy == "download":
            wait_for(server.requested.is_set, 20, f"{what}: the download to begin")
        else:
            wait_for(lambda: core_pids(core), 20, f"{what}: the core to be spawned")
        time.sleep(0.5)  # The task is under way in its own thread.

        if how == "tray":
            tray.click(item, tray.layout(item).find("退出"))
        elif how == "restart then SIGTERM":
            # A signal during the restart's stop turns the restart into a quit.
            tray.click(item, tray.layout(item).find("重启应用"))
            time.sleep(0.05)
            qz.process.send_signal(signal.SIGTERM)
        else:
            qz.process.send_signal(signal.SIGTERM)
        wait_for(lambda: not display.is_viewable(window), 10, f"{what}: the window to go")
        wait_for(lambda: tray.items() == [], 10, f"{what}: the tray item to go")
        # Further signals during the exit's stop are absorbed.
        for extra in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            if qz.alive():
                qz.process.send_signal(extra)
        # A launch right after is an instance of its own, with a window of its own.
        after = Qz(binary, display, home, ORVANE_CORE_BIN=core)
        wait_for(lambda: any(display.is_viewable(w) for w, _, _ in display.windows("QZ")
                             if w != window) or not after.alive(), 30,
                 f"{what}: the new launch's window")
        check(after.alive(), f"{what}: the launch after the quit ended with "
                             f"{after.process.returncode} instead of opening a window; it said:\n"
                             f"{after.output()}")
        try:
            code = qz.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: qz did not end within 20 s of the quit")
        check(code == 0, f"{what}: exit status {code}")
        check(core_pids(core) == [], f"{what}: cores after the quit: {core_pids(core)}")
        check(proxy_off(home.tool_state), f"{what}: proxy after the quit: "
                                          f"{first_service(home.tool_state)}")
        check(after.alive(), f"{what}: the new instance ended with the old one")
    finally:
        qz.stop()
        if after:
            after.stop()
        server.close()
        home.close()


def body(display, home, binary, artifacts):
    tray = Tray(display)
    try:
        for how in ("tray", "SIGTERM"):
            for busy in ("download", "core start"):
                quit_case(display, binary, tray, how, busy)
        quit_case(display, binary, tray, "restart then SIGTERM", "core start")
    finally:
        tray.close()


if __name__ == "__main__":
    sys.exit(run_test(body))
