#!/usr/bin/env python3
"""Only the application's own page may invoke commands: a framed remote document and a
remote document in the main frame are refused without running anything.

Usage: shell_untrusted_test.py <qz binary> <artifact folder>"""

import json
import sys
import time
import urllib.parse

from shell_harness import LoopbackServer, Qz, check, main_window, run_test, wait_for

# What a foreign document tries: find the bridge, post to the handler without the token,
# post with a guessed token, and reach into its parent.
PROBE = r"""
<!doctype html><html><body><script>
(async function () {
  const r = { where: location.href, bridge: typeof window.__QZ__ };
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qz;
  r.handler = !!handler;
  const post = async (message) => {
    try { const reply = await handler.postMessage(message); return JSON.parse(reply); }
    catch (e) { return "thrown: " + e; }
  };
  if (handler) {
    r.no_token = await post(JSON.stringify({ command: "plugin:log|log",
                                             args: { level: 3, message: "FOREIGN-INVOKED" } }));
    r.guessed = await post(JSON.stringify({ token: "00000000000000000000000000000000",
                                            command: "core_nodes", args: {} }));
    r.not_json = await post("core_nodes");
  }
  try { r.parent = typeof window.parent.__QZ__.invoke; } catch (e) { r.parent = "blocked"; }
  await fetch("/beacon?" + encodeURIComponent(JSON.stringify(r)));
  if (window.parent !== window) window.parent.postMessage("probed", "*");
})();
</script></body></html>
"""

# The application's page frames the probe, then tries to leave for a remote document.
PAGE_SCRIPT = r"""
(async function () {
  const q = window.__QZ__;
  const frame = document.createElement("iframe");
  frame.src = "http://127.0.0.1:@PORT@/probe.html";
  const probed = new Promise((ok) => window.addEventListener("message", (e) => {
    if (e.data === "probed") ok();
  }));
  document.body.append(frame);
  await probed;
  await q.invoke("plugin:log|log", { level: 3, message: "E2E-FRAMED true" });
  setTimeout(() => q.invoke("plugin:log|log",
                            { level: 3, message: "E2E-STAYED " + JSON.stringify(location.href) }), 2000);
  location.href = "http://127.0.0.1:@PORT@/probe.html?main";
})();
"""


class Server(LoopbackServer):
    def __init__(self):
        self.beacons = []
        super().__init__(self.answer)

    def answer(self, path):
        url = urllib.parse.urlparse(path)
        if url.path == "/beacon":
            self.beacons.append(json.loads(urllib.parse.unquote(url.query)))
            return "text/plain", b"ok", {}
        return "text/html", PROBE.encode(), {}


def check_refused(beacon, label):
    check(beacon["bridge"] == "undefined", f"{label}: the bridge was injected: {beacon}")
    if beacon["handler"]:
        for key, command in [("no_token", "plugin:log|log"), ("guessed", "core_nodes"),
                             ("not_json", "?")]:
            check(beacon[key] == {"ok": False, "error": f"Command {command} not allowed by ACL"},
                  f"{label}: {key} answered {beacon[key]}")


def body(display, home, binary, artifacts):
    server = Server()
    try:
        # 1. A remote document framed by the application's page.
        script = PAGE_SCRIPT.replace("@PORT@", str(server.port))
        qz = Qz(binary, display, home, QZ_TEST_PAGE_SCRIPT=home.write("page.js", script))
        try:
            main_window(display)
            home.wait_report("E2E-FRAMED", timeout=30)
            framed = wait_for(lambda: server.beacons and server.beacons[0], 20, "the frame's report")
            print("framed:", framed)
            check(framed["where"].endswith("/probe.html"), f"framed: {framed}")
            check_refused(framed, "framed")
            check(framed["parent"] == "blocked", f"framed: reached the parent: {framed['parent']}")
            # The page tried to navigate the main frame away; it stays on the page.
            stayed = home.wait_report("E2E-STAYED", timeout=10)
            check(stayed == "qz://localhost/index.html", f"main frame moved to {stayed}")
            log = home.log_text()
            check("refused to load a document that is not the application's page" in log,
                  "the navigation was not refused")
        finally:
            qz.stop()
        check(len(server.beacons) == 1, f"a remote document ran in the main frame: {server.beacons}")

        # 2. A remote document loaded into the main window itself (test builds only).
        qz = Qz(binary, display, home,
                QZ_TEST_START_URL=f"http://127.0.0.1:{server.port}/probe.html?start")
        try:
            main_window(display)
            remote = wait_for(lambda: len(server.beacons) > 1 and server.beacons[1], 30,
                              "the remote page's report")
            print("remote:", remote)
            check(remote["where"].endswith("?start"), f"remote: {remote}")
            check(remote["handler"], "the remote page saw no handler to attack")
            check_refused(remote, "remote")
        finally:
            qz.stop()

        log = home.log_text()
        check("FOREIGN-INVOKED" not in log, "a foreign document wrote into the log")
        # Three refused posts in each run; refusals write at most one line a second, so each
        # run leaves at least its first.
        check(log.count("from a document that is not the application's page") >= 2,
              "refusals were not logged")
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(run_test(body))
