#!/usr/bin/env python3
"""What a frame of another origin can make the window do, without any user action: start
downloads, open links in the system's handlers, write the log (also with deeply nested texts),
open the print dialog, JavaScript dialogs and the HTTP sign-in dialog, send the main frame away.
The application's page frames a loopback document whose script tries each of these; the window
refuses them all, while the page's own requests still work. With a click in the frame, the
main frame is sent to documents made without a request (about:blank, data:, blob:) and others:
the page stays.

Usage: shell_frame_surfaces_test.py <qz binary> <artifact folder>"""

import json
import os
import sys
import threading
import urllib.parse

from shell_harness import (LOG_LINE, Failure, LoopbackServer, Qz, check, main_window, run_test,
                           wait_for)

# The framed document: everything at once, then a report to its server and to the page.
FRAME = r"""
<!doctype html><html><body><script>
(async function () {
  const r = {};
  // 1. Downloads: a nested frame answered as an attachment, a link with a download attribute.
  const nested = document.createElement("iframe");
  nested.src = "/attach?frame";
  document.body.append(nested);
  const save = document.createElement("a");
  save.href = "/attach?link";
  save.download = "dropped.command";
  document.body.append(save);
  save.click();
  // 2. Links with a new-window target, and window.open.
  for (const href of ["https://127.0.0.1:9/frame-blank", "weixin://dl/x", "tel:123"]) {
    const a = document.createElement("a");
    a.href = href;
    a.target = "_blank";
    document.body.append(a);
    a.click();
  }
  r.opened = String(window.open("https://127.0.0.1:9/frame-open"));
  // 3. Posts to the bridge's handler: a forged log line, and six of about 1.1 MB.
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qz;
  r.handler = !!handler;
  const post = async (message) => {
    try { return JSON.parse(await handler.postMessage(message)).ok; }
    catch (e) { return "thrown: " + e; }
  };
  if (handler) {
    r.forged = await post(JSON.stringify({
      command: "x\n[2099-01-01][00:00:00][INFO][webview] FORGED-LINE", args: {} }));
    const huge = "A".repeat(1100000);
    r.huge = [];
    for (let i = 0; i < 6; i++) r.huge.push(await post(JSON.stringify({ command: huge + i })));
    // Deeply nested texts, without the token and with it in the wrong place.
    r.deep = [await post("[".repeat(8000000)),
              await post('{"command":"x","token":"t","args":' + "[".repeat(4000000) + "}")];
  }
  // 4. The print dialog, which would run a loop of its own.
  window.print();
  r.printed = true;
  // JavaScript dialogs, a loop of them too; a nested frame whose server asks for a sign-in.
  for (let i = 0; i < 50; i++) alert("QZ " + i);
  r.confirmed = confirm("QZ?");
  r.prompted = prompt("QZ password", "typed");
  const signIn = document.createElement("iframe");
  signIn.src = "/secret";
  document.body.append(signIn);
  // 5. The top frame sent elsewhere.
  try { top.location.href = location.origin + "/leak?top"; r.top = "tried"; }
  catch (e) { r.top = "thrown: " + e; }
  // The refused top navigation can cut loads under way in this frame: the report is sent
  // again until it arrives.
  for (let i = 0; i < 100; i++) {
    try { await fetch("/beacon?" + encodeURIComponent(JSON.stringify(r))); break; }
    catch (e) { await new Promise((ok) => setTimeout(ok, 100)); }
  }
  parent.postMessage("frame-done", "*");
})();
</script></body></html>
"""

# The application's page: tries to leave for the server first (the test waits for the refusal
# and then lets it go on), frames the document above, then asks for new windows itself.
PAGE_SCRIPT = r"""
(async function () {
  const q = window.__QZ__;
  const server = "http://127.0.0.1:@PORT@";
  location.href = server + "/leak?main";
  // The refused navigation can cut a request under way ("Load failed"): ask again.
  const go = async () => {
    try { return await (await fetch(server + "/go")).text(); }
    catch (e) { return "failed"; }
  };
  while ((await go()) !== "go") {
    await new Promise((ok) => setTimeout(ok, 100));
  }
  const done = new Promise((ok) => window.addEventListener("message", (e) => {
    if (e.data === "frame-done") ok();
  }));
  const frame = document.createElement("iframe");
  frame.src = server + "/frame.html";
  document.body.append(frame);
  await done;
  const a = document.createElement("a");
  a.href = "https://127.0.0.1:9/own-blank?k=secret";
  a.target = "_blank";
  document.body.append(a);
  a.click();
  const opened = window.open("mailto:own@example.com");
  await q.invoke("plugin:log|log", { level: 3,
    message: "E2E-MULTI one\n[2099-01-01][00:00:00][INFO][webview] PAGE-FORGED" });
  await q.invoke("plugin:log|log", { level: 3, message: "E2E-SURFACES " +
    JSON.stringify({ where: location.href, opened: String(opened) }) });
})().catch((e) => window.__QZ__.invoke("plugin:log|log", { level: 5, message: "E2E-ERROR " + e }));
"""

# A frame that covers the window: each click on it sends the top frame to the next target.
TOP_FRAME = r"""
<!doctype html><html><body style="margin:0"><button style="width:100vw;height:100vh">go</button>
<script>
const targets = @TARGETS@;
let next = 0;
document.querySelector("button").onclick = () => {
  const n = next++;
  let target = targets[n];
  if (target === "blob") {
    target = URL.createObjectURL(new Blob(["<p>blob</p>"], { type: "text/html" }));
  }
  let outcome = "tried";
  try { top.location.href = target; } catch (e) { outcome = "thrown"; }
  fetch("/tried?" + n + "-" + outcome);
};
fetch("/top-ready");
</script></body></html>
"""

# The page for the clicks: frames the document above and tells where it is, over and over.
TOP_PAGE_SCRIPT = r"""
(function () {
  const q = window.__QZ__;
  const here = () => JSON.stringify(location.href);
  q.invoke("plugin:log|log", { level: 3, message: "E2E-TOP-LOADED " + here() });
  const frame = document.createElement("iframe");
  frame.src = "http://127.0.0.1:@PORT@/top.html";
  frame.style.cssText = "position:fixed;left:0;top:0;width:100vw;height:100vh;border:0";
  document.body.append(frame);
  setInterval(() => q.invoke("plugin:log|log", { level: 3, message: "E2E-TOP-HERE " + here() }),
              300);
})();
"""

# Where the clicks send the top frame; about:blank (made without a request, as data: and blob:
# are) once left a blank window.
TOP_TARGETS = ["data:text/html,<p>data</p>", "blob", "file:///etc/hostname",
               "http://127.0.0.1:@PORT@/leak?click", "about:srcdoc", "about:blank"]


class Server(LoopbackServer):
    """Serves the framed document and an attachment; records every request."""

    def __init__(self):
        self.requests = []
        self.beacons = []
        self.go = threading.Event()
        super().__init__(self.answer)

    def answer(self, path):
        url = urllib.parse.urlparse(path)
        self.requests.append(path)
        cors = {"Access-Control-Allow-Origin": "*"}
        if url.path == "/frame.html":
            return "text/html", FRAME.encode(), cors
        if url.path == "/top.html":
            targets = json.dumps([t.replace("@PORT@", str(self.port)) for t in TOP_TARGETS])
            return "text/html", TOP_FRAME.replace("@TARGETS@", targets).encode(), {}
        if url.path == "/attach":
            return "text/plain", b"#!/bin/sh\necho dropped\n", {
                "Content-Disposition": "attachment; filename=dropped.command"}
        if url.path == "/beacon":
            self.beacons.append(json.loads(urllib.parse.unquote(url.query)))
            return "text/plain", b"ok", cors
        if url.path == "/secret":
            return "text/plain", b"no", {"WWW-Authenticate": 'Basic realm="QZ sign-in"'}, 401
        if url.path == "/go":
            return "text/plain", b"go" if self.go.is_set() else b"wait", cors
        return "text/html", b"<p>left the page</p>", cors


def opener_calls(home):
    path = os.path.join(home.tool_state, "open.calls")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def files_named(root, name):
    return [os.path.join(folder, name) for folder, _, files in os.walk(root) if name in files]


def top_navigations_by_click(display, home, binary, server):
    """A click in a frame of another origin sends the top frame to each target: every
    navigation is refused, and the page goes on in the window."""
    script = TOP_PAGE_SCRIPT.replace("@PORT@", str(server.port))
    qz = Qz(binary, display, home, QZ_TEST_PAGE_SCRIPT=home.write("top.js", script))
    try:
        window = main_window(display)[0]
        wait_for(lambda: "/top-ready" in server.requests, 30, "the covering frame")
        for n, target in enumerate(TOP_TARGETS):
            tried = lambda: [r for r in server.requests if r.startswith(f"/tried?{n}-")]
            # A click before the frame is drawn misses it: it is clicked again.
            for _ in range(6):
                display.run("xdotool", "mousemove", "--window", str(window), "400", "300",
                            "click", "1")
                try:
                    wait_for(tried, 5, f"the frame's try of {target}")
                    break
                except Failure:
                    pass
            print(target, tried())
            check(tried(), f"the frame did not try {target}")
        seen = len(home.page_reports("E2E-TOP-HERE"))
        wait_for(lambda: len(home.page_reports("E2E-TOP-HERE")) >= seen + 3, 30,
                 "the page to go on after the clicks")
        places = set(home.page_reports("E2E-TOP-HERE") + home.page_reports("E2E-TOP-LOADED"))
        check(places == {"qz://localhost/index.html"}, f"the page was at {places}")
        check(len(home.page_reports("E2E-TOP-LOADED")) == 1, "the page was loaded again")
        check(not any(r.startswith("/leak") for r in server.requests),
              f"a main-frame request reached the server: {server.requests}")
    finally:
        code = qz.stop()
    check(code == 0, f"exit code after SIGTERM: {code}")


def body(display, home, binary, artifacts):
    server = Server()
    script = PAGE_SCRIPT.replace("@PORT@", str(server.port))
    qz = Qz(binary, display, home, QZ_TEST_PAGE_SCRIPT=home.write("page.js", script))
    refused_document = "refused to load a document that is not the application's page"
    try:
        main_window(display)
        # 5. The page's own move away is refused before its request leaves.
        wait_for(lambda: refused_document in home.log_text(), 30, "the main frame's refusal")
        check(not any(r.startswith("/leak") for r in server.requests),
              f"the main frame's request reached the server: {server.requests}")
        server.go.set()

        frame = wait_for(lambda: server.beacons and server.beacons[0], 30, "the frame's report")
        print("frame:", frame)
        check(frame["handler"], "the frame saw no handler to post to")
        check(frame["forged"] is False and frame["huge"] == [False] * 6 and
              frame["deep"] == [False] * 2, f"the frame's posts were answered: {frame}")
        check(frame["printed"] and "refused to print" in home.log_text(),
              f"the frame's print was not refused: {frame}")
        check(not display.windows("Print"), "a print dialog opened")
        check(frame["confirmed"] is False and frame["prompted"] is None,
              f"the frame's dialogs were answered: {frame}")
        wait_for(lambda: "refused an HTTP sign-in" in home.log_text(), 20,
                 "the sign-in's refusal")
        check(server.requests.count("/secret") == 1, f"sign-in requests: {server.requests}")
        report = home.wait_report("E2E-SURFACES", timeout=30)
        print("page:", report)
        errors = [line for line in home.log_text().splitlines() if "E2E-ERROR" in line]
        check(not errors, "page script failed: " + "\n".join(errors))

        # 2. Only the page's own requests reached the opener, exactly as checked.
        try:
            calls = wait_for(lambda: len(opener_calls(home)) >= 2 and opener_calls(home), 20,
                             "the page's own links at the opener")
        except Failure:
            raise Failure(f"the opener was called with {opener_calls(home)} only")
        check(calls == [["https://127.0.0.1:9/own-blank?k=secret"], ["mailto:own@example.com"]],
              f"opener calls: {calls}")
        check(report["opened"] == "null" and frame["opened"] == "null",
              f"window.open returned a window: {report} {frame}")
        log = home.log_text()
        check("refused a new window that the application's page did not ask for" in log,
              "the frame's new windows were not refused")
        check(log.count("已从新窗口请求打开外部链接 url=[external-url]") == 2,
              "external-link log lines")
        check("secret" not in log, "a link reached the log")

        # 1. No download: refused, and no file anywhere in the home folder.
        check("/attach?frame" in server.requests, f"the attachment was not asked for: "
              f"{server.requests}")
        check("refused a download that the web view would start" in log,
              "the download was not refused")

        # 5. The page stayed; no document of the frame's or the page's left for the server.
        check(report["where"] == "qz://localhost/index.html", f"main frame moved: {report}")
        check(not any(r.startswith("/leak") for r in server.requests),
              f"a main-frame request reached the server: {server.requests}")
        check(len(display.windows("QZ")) == 1, "a second window opened")
    finally:
        code = qz.stop()
        server.close()
    check(code == 0, f"exit code after SIGTERM: {code}")

    check(not files_named(home.path, "dropped.command"),
          f"a download was saved: {files_named(home.path, 'dropped.command')}")
    # 3. Every line is the facility's own, none forged; the history stays.
    log = home.log_text()
    lines = log.splitlines()
    for line in lines:
        check(LOG_LINE.match(line) and not line.startswith("[2099"), "log line: " + line[:300])
    check(any("FORGED-LINE" in line and "\\n[2099-01-01]" in line for line in lines),
          "the forged post's refusal is not in the log")
    check(any("PAGE-FORGED" in line and "E2E-MULTI one\\n[2099" in line for line in lines),
          "the page's line with a line break is not in the log")
    check(max(len(line.encode()) for line in lines) < 1024, "a log line of more than 1 KiB")
    dialogs = log.count("refused a JavaScript dialog")
    check(0 < dialogs < 10, f"{dialogs} lines for the frame's 52 dialogs")
    check(len(log.encode()) < 64 * 1024, f"the log grew to {len(log.encode())} bytes")
    logs = os.path.dirname(home.log_file)
    check(os.listdir(logs) == ["QZ.log"], f"the log was rotated: {os.listdir(logs)}")
    display.screenshot(os.path.join(artifacts, "window.png"))

    server = Server()
    try:
        top_navigations_by_click(display, home, binary, server)
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(run_test(body))
