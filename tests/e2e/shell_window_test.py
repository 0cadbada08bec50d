#!/usr/bin/env python3
"""The window, the embedded page and the command bridge, end to end with the real qz.

Usage: shell_window_test.py <qz binary> <artifact folder>"""

import json
import os
import re
import sys
import time

from shell_harness import LOG_LINE, Qz, check, main_window, run_test, wait_for

PAGE_SCRIPT = r"""
(async function () {
  const q = window.__QZ__;
  const r = { bridge: !!q };
  const fails = async (command, args) => {
    try { await q.invoke(command, args); return null; } catch (e) { return e; }
  };
  for (let i = 0; i < 300 && document.documentElement.dataset.ready !== "1"; i++) {
    await new Promise((ok) => setTimeout(ok, 50));
  }
  r.ready = document.documentElement.dataset.ready === "1";
  r.product = document.getElementById("product").textContent;
  r.version_text = document.getElementById("version").textContent;
  r.screen = document.querySelector(".screen:not([hidden])").id;
  r.nodes = await q.invoke("core_nodes");
  r.status = await q.invoke("core_status");
  r.missing_key = await fails("core_select_node", {});
  r.unknown = await fails("core_Status");
  r.hide = await fails("plugin:window|hide");
  r.set_size = await fails("plugin:window|set_size", { value: { width: 1, height: 1 } });
  r.create = await fails("plugin:webview|create_webview_window", {});
  r.devtools = await fails("plugin:webview|internal_toggle_devtools");
  r.orvane = await fails("plugin:orvane-core|start");
  r.name = await q.invoke("plugin:app|name");
  r.version = await q.invoke("plugin:app|version");
  r.identifier = await q.invoke("plugin:app|identifier");
  r.title = await q.invoke("plugin:window|title");
  r.visible = await q.invoke("plugin:window|is_visible");
  r.inner_size = await q.invoke("plugin:window|inner_size");
  const response = await fetch("/index.html");
  r.csp = response.headers.get("Content-Security-Policy");
  r.type = response.headers.get("Content-Type");
  const script = await fetch("/assets/j/app.js?v=1");
  r.script_csp = script.headers.get("Content-Security-Policy");
  r.script_type = script.headers.get("Content-Type");
  try { eval("1"); r.eval_blocked = false; } catch (e) { r.eval_blocked = true; }
  let got;
  const arrived = new Promise((ok) => { got = ok; });
  const unlisten = await q.listen("e2e-ping", (event) => got(event.payload));
  await q.emit("e2e-ping", { n: 7 });
  r.event = await arrived;
  await unlisten();
  await q.invoke("plugin:log|log", { level: 2, message: "E2E-DEBUG must not reach the file" });
  // Links with a new-window target: external ones go to the system, no window opens.
  for (const href of ["mailto:someone@example.com", "https://example.com/pay?k=secret",
                      "file:///etc/hostname"]) {
    const a = document.createElement("a");
    a.href = href;
    a.target = "_blank";
    document.body.append(a);
    a.click();
  }
  await new Promise((ok) => setTimeout(ok, 500));
  r.minimize = await q.invoke("plugin:window|minimize");
  await q.invoke("plugin:log|log", { level: 3, message: "E2E " + JSON.stringify(r) });
})().catch((e) => window.__QZ__.invoke("plugin:log|log", { level: 5, message: "E2E-ERROR " + e }));
"""

POLICY = ("default-src 'self' asset: qz:; script-src 'self' 'unsafe-inline' https: blob:; "
          "style-src 'self' 'unsafe-inline'; img-src 'self' asset: qz: data: blob: http: https:; "
          "font-src 'self' asset: qz: data: https:; connect-src 'self' ipc: http: https: ws: wss:; "
          "frame-src http: https: blob:; object-src 'none'; base-uri 'self'")


def body(display, home, binary, artifacts):
    qz = Qz(binary, display, home, QZ_TEST_PAGE_SCRIPT=home.write("page.js", PAGE_SCRIPT))
    try:
        window, width, height = main_window(display)
        check((width, height) == (1280, 820), f"window size {width}x{height}")
        props = display.run("xprop", "-id", hex(window))
        check('_NET_WM_NAME(UTF8_STRING) = "QZ"' in props, "window title:\n" + props)
        check("program specified minimum size: 1120 by 720" in props, "minimum size:\n" + props)
        check("_NET_WM_ICON(CARDINAL)" in props and "32 x 32" in display.run(
            "xprop", "-id", hex(window), "_NET_WM_ICON") , "window icon")

        r = home.wait_report("E2E", timeout=30)
        print("page report:", json.dumps(r, ensure_ascii=False))
        errors = [line for line in home.log_text().splitlines() if "E2E-ERROR" in line]
        check(not errors, "page script failed: " + "\n".join(errors))
        check(r["bridge"] and r["ready"], f"page not ready: {r}")
        check(r["product"] == "QZ" and r["version_text"] == "v1.6.5", f"header: {r}")
        check(r["screen"] == "screen-account", f"first screen when signed out: {r['screen']}")
        check([n["id"] for n in r["nodes"]] ==
              ["jp-tokyo-03", "sg-lion-01", "hk-central-02", "us-la-01"], f"nodes: {r['nodes']}")
        check(r["nodes"][0]["name"] == "日本 · 东京 03", f"node name: {r['nodes'][0]}")
        check(r["status"]["running"] is False and r["status"]["selected_node"] == "jp-tokyo-03",
              f"status: {r['status']}")
        check(r["missing_key"] == "invalid args `nodeId` for command `core_select_node`: "
              "command core_select_node missing required key nodeId", r["missing_key"])
        check(r["unknown"] == "Command core_Status not found", r["unknown"])
        for key, command in [("hide", "plugin:window|hide"), ("set_size", "plugin:window|set_size"),
                             ("create", "plugin:webview|create_webview_window"),
                             ("devtools", "plugin:webview|internal_toggle_devtools")]:
            check(r[key] == f"Command {command} not allowed by ACL", f"{key}: {r[key]}")
        check(r["orvane"] == "Command plugin:orvane-core|start not found", r["orvane"])
        check((r["name"], r["version"], r["identifier"], r["title"]) ==
              ("QZ", "1.6.5", "com.orvane.client", "QZ"), f"app values: {r}")
        check(r["visible"] is True, f"window|is_visible: {r['visible']}")
        check(r["minimize"] is None, f"window|minimize: {r['minimize']}")
        check(r["inner_size"] == {"width": 1280, "height": 820}, f"inner size: {r['inner_size']}")
        check(r["csp"] == POLICY, f"policy header: {r['csp']}")
        check(r["type"] == "text/html", f"page type: {r['type']}")
        check(r["script_csp"] is None and r["script_type"] == "text/javascript",
              f"script headers: {r['script_csp']} {r['script_type']}")
        check(r["eval_blocked"], "the policy header is not applied to the page")
        check(r["event"] == {"n": 7}, f"event payload: {r['event']}")

        log = home.log_text()
        check("E2E-DEBUG" not in log, "a debug line reached the file")
        opened = wait_for(lambda: open(os.path.join(home.tool_state, "open.calls")).read()
                          if os.path.exists(os.path.join(home.tool_state, "open.calls")) else None,
                          20, "the opener's calls")
        check([json.loads(l) for l in opened.splitlines()] ==
              [["mailto:someone@example.com"], ["https://example.com/pay?k=secret"]],
              "opener calls: " + opened)
        check(log.count("已从新窗口请求打开外部链接 url=[external-url]") == 2, "external-link log lines")
        check("example.com" not in log and "secret" not in log, "a link reached the log")
        check(len(display.windows("QZ")) == 1, "a second window opened")

        for line in log.splitlines():
            check(LOG_LINE.match(line), "log line format: " + line)
        check(os.path.isdir(os.path.join(home.data_dir, "EBWebView")), "EBWebView folder")

        time.sleep(0.5)
        display.screenshot(os.path.join(artifacts, "window.png"))
        code = qz.stop()
        check(code == 0, f"exit code after SIGTERM: {code}")
    finally:
        qz.stop()


if __name__ == "__main__":
    sys.exit(run_test(body))
