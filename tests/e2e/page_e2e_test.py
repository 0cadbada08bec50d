#!/usr/bin/env python3
"""The whole road through the real qz and its page: sign in to a stand-in panel, connect with
the stand-in core, see the groups, switch a node, test the group's delays and the line, watch
the rates move while a client sends traffic through the core's mixed port, disconnect. qz runs
with the panel's loopback_endpoints(), the environment scripts/demo gives it, so the delay
probes and the line tests reach the panel over TLS as they do in the demo. The page is driven
through its own DOM by a script the test build runs after the page loads; each step is reported
in the application log, and the test takes a screenshot of the window at each step.

Usage: page_e2e_test.py <qz binary> <artifact folder>   (QZ_TESTCORE_PATH names the stand-in core)"""

import json
import os
import re
import shutil
import socket
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import standin_panel  # noqa: E402
from core_bundle import testcore_path, write_core_bundle  # noqa: E402
from e2e_support import first_service, free_mixed_port  # noqa: E402
from shell_harness import Qz, check, main_window, run_test, wait_for  # noqa: E402

EMAIL = "e2e@example.com"
PASSWORD = "e2e-password-5d1"
STEPS = ["signed-in", "connected", "switched", "delays", "lines", "dashboard", "traffic", "home", "logs",
         "disconnected"]
NODES = ["日本 · 东京 03", "新加坡 · 狮城 01", "香港 · 中环 02", "美国 · 洛杉矶 01"]

DRIVER = r"""
(async function () {
  if (window.__e2eStarted) return;
  window.__e2eStarted = true;
  const q = window.__QZ__;
  const PANEL = "@PANEL@", EMAIL = "@EMAIL@", PASSWORD = "@PASSWORD@", MIXED_PORT = @MIXED_PORT@;
  const log = (tag, value) => q.invoke("plugin:log|log", { level: 3, message: tag + " " + JSON.stringify(value) });
  const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
  async function until(what, predicate, timeout = 30000) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = predicate();
      if (value) return value;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(100);
    }
  }
  const $ = (s) => document.querySelector(s);
  const visible = (id) => { const el = document.getElementById(id); return !!el && !el.hidden; };
  const text = (s) => ($(s) ? $(s).textContent : "");
  function setValue(el, value) {
    el.value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  }
  // Reports a step, then waits until the test has looked (screenshot, checks) and lets go.
  async function step(name, value) {
    await log("E2E-STEP", Object.assign({ step: name }, value));
    await q.invoke("app_http_request", { request: { method: "GET", url: PANEL + "/__e2e/wait?step=" + name,
      headers: {}, receiveTimeoutMs: 120000 } });
  }
  try {
    await until("the page", () => document.documentElement.dataset.ready === "1" && visible("screen-account"));
    setValue($("#login-panel"), PANEL);
    setValue($("#login-email"), EMAIL);
    setValue($("#login-password"), PASSWORD);
    $('#login-form button[type="submit"]').click();
    await until("the signed-in home screen", () => visible("screen-home") && text("#plan-name") === "标准套餐");
    const stored = JSON.stringify(Object.assign({}, localStorage));
    await step("signed-in", { usage: text("#plan-usage"), leaked: ["standin-auth", PASSWORD, "standin-sub-token"].filter((s) => stored.includes(s)) });

    $("#nav-settings").click();
    setValue($("#set-mixed-port"), String(MIXED_PORT));
    await until("the saved port", () => JSON.parse(localStorage.getItem("qz.prefs.v1")).settings.mixedPort === MIXED_PORT);
    $("#nav-home").click();
    $("#connect-button").click();
    await until("the end of connecting", () => ["已连接", "连接失败"].includes(text("#home-phase")), 90000);
    if (text("#home-phase") !== "已连接") throw new Error("connect failed: " + text("#home-error"));
    await step("connected", { state: text("#state-text"), node: text("#state-node"), port: text("#home-port") });

    $("#nav-nodes").click();
    await until("the groups", () => $('.tab[data-group="手动选择"]'));
    const tabs = [...document.querySelectorAll(".group-tabs .tab")].map((t) => t.textContent);
    $('.tab[data-group="手动选择"]').click();
    await until("the node cards", () => $('.node-card[data-node="新加坡 · 狮城 01"] .node-pick'));
    $('.node-card[data-node="新加坡 · 狮城 01"] .node-pick').click();
    await until("the switched node", () => $('.node-card.selected[data-node="新加坡 · 狮城 01"]'));
    await sleep(300);
    const liveGroups = JSON.parse((await q.invoke("core_get_proxy_groups")).groups);
    const now = (name) => (liveGroups.find((g) => g.name === name) || {}).now;
    await step("switched", { tabs, manual: now("手动选择"), mode: now("代理模式"), header: text("#state-node") });

    // 测速 probes every node of the group; the button is unavailable (aria-disabled, so that it
    // keeps the focus) until all answered.
    const available = (el) => !el.disabled && el.getAttribute("aria-disabled") !== "true";
    $("#test-group").click();
    await until("the group's delay test", () => available($("#test-group")), 60000);
    const badges = Object.fromEntries([...document.querySelectorAll(".node-card")]
      .filter((card) => card.querySelector(".badge"))
      .map((card) => [card.dataset.node, card.querySelector(".badge").textContent]));
    await step("delays", { badges });

    // 线路测速: the rate shown while the download runs, then both results.
    $("#nav-tools").click();
    const rates = [];
    async function lineTest(kind) {
      $("#line-" + kind).click();
      await until("the " + kind + " test", () => {
        if (kind === "download") rates.push(text("#line-download-speed"));
        return available($("#line-" + kind));
      }, 60000);
      return { speed: text("#line-" + kind + "-speed"), detail: text("#line-" + kind + "-detail") };
    }
    const download = await lineTest("download");
    const upload = await lineTest("upload");
    await step("lines", { download, upload, rates: [...new Set(rates)] });

    $("#nav-dashboard").click();
    await step("dashboard", {});
    await until("traffic on the dashboard", () => text("#dash-down") !== "0 B/s" && Number(text("#dash-active")) > 0, 30000);
    await until("three points of the chart", () => $(".chart-line.down").getAttribute("points").split(" ").filter(Boolean).length >= 3);
    const rows = [...document.querySelectorAll("#connection-rows tr")].map((tr) => [...tr.children].map((td) => td.textContent));
    const points = $(".chart-line.down").getAttribute("points").split(" ").filter(Boolean).length;
    await step("traffic", { down: text("#dash-down"), session: text("#dash-session-down"), active: text("#dash-active"), rows: rows.slice(0, 3), points });

    $("#nav-home").click();
    await until("the rates at home", () => text("#home-down") !== "0 B/s");
    await sleep(1500);
    await step("home", { down: text("#home-down"), port: text("#home-port") });

    $("#nav-logs").click();
    await until("log lines", () => document.querySelectorAll("#log-list .log-line").length > 0).catch(() => null);
    await step("logs", { lines: document.querySelectorAll("#log-list .log-line").length });

    $("#nav-home").click();
    $("#connect-button").click();
    await until("disconnected", () => text("#home-phase") === "未连接", 30000);
    await step("disconnected", { state: text("#state-text") });
  } catch (e) {
    await log("E2E-ERROR", { message: String((e && e.message) || e), screen: (document.querySelector(".screen:not([hidden])") || {}).id });
  }
})();
"""


class E2EHandler(standin_panel.Handler):
    """The panel, plus the test's control route: the page's script waits there per step."""

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/__e2e/wait":
            return super().do_GET()
        name = urllib.parse.parse_qs(url.query).get("step", [""])[0]
        released = self.server.steps.get(name)
        ok = released is not None and released.wait(120)
        return self.json(200 if ok else 404, {"step": name})


class TrafficClient:
    """Downloads from the panel's paced endpoint through the core's mixed port (HTTP CONNECT)."""

    def __init__(self, mixed_port, target_port):
        self.received = 0
        self.error = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(mixed_port, target_port), daemon=True)
        self.thread.start()

    def run(self, mixed_port, target_port):
        try:
            with socket.create_connection(("127.0.0.1", mixed_port), timeout=10) as s:
                target = f"127.0.0.1:{target_port}"
                s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    head += s.recv(1)
                if b" 200" not in head.split(b"\r\n")[0]:
                    raise RuntimeError(head.decode(errors="replace"))
                s.sendall(b"GET /__traffic?bytes=40000000&rate=400000 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Connection: close\r\n\r\n")
                while not self.stop.is_set():
                    data = s.recv(65536)
                    if not data:
                        break
                    self.received += len(data)
        except Exception as e:  # reported by the test
            self.error = str(e)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)


def system_proxy(home):
    service = first_service(home.tool_state)
    return service.get("web") if service else None


def body(display, home, binary, artifacts):
    # The application as it is shipped: the executable, its shell module and the bundled core.
    app_dir = os.path.join(home.path, "app")
    os.makedirs(app_dir)
    for name in ("qz", "libqz_shell.so"):
        shutil.copy2(os.path.join(os.path.dirname(binary), name), app_dir)
    write_core_bundle(app_dir, testcore_path(), "mihomo")
    record = os.path.join(home.path, "panel.jsonl")
    panel = standin_panel.Panel(0, record, EMAIL, PASSWORD, handler=E2EHandler,
                                tls_dir=os.path.join(home.path, "tls"))
    panel.steps = {name: threading.Event() for name in STEPS}
    threading.Thread(target=panel.serve_forever, daemon=True).start()
    mixed_port = free_mixed_port()
    script = (DRIVER.replace("@PANEL@", panel.origin).replace("@EMAIL@", EMAIL)
              .replace("@PASSWORD@", PASSWORD).replace("@MIXED_PORT@", str(mixed_port)))
    qz = Qz(os.path.join(app_dir, "qz"), display, home, QZ_TEST_PAGE_SCRIPT=home.write("driver.js", script),
            **panel.loopback_endpoints())
    traffic = None
    os.makedirs(artifacts, exist_ok=True)
    try:
        main_window(display)
        reports = {}
        for index, name in enumerate(STEPS, start=1):
            def arrived():
                errors = home.page_reports("E2E-ERROR")
                check(not errors, f"the page's script failed: {errors}")
                check(qz.alive(), "qz ended:\n" + qz.output()[-3000:])
                return next((r for r in home.page_reports("E2E-STEP") if r["step"] == name), None)
            report = wait_for(arrived, 120, f"the step {name}")
            reports[name] = report
            print(f"step {name}:", json.dumps(report, ensure_ascii=False))
            time.sleep(0.5)
            display.screenshot(os.path.join(artifacts, f"{index:02d}-{name}.png"))
            if name == "signed-in":
                check(report["usage"] == "已用 10.0 GB / 100.0 GB（10%）", f"plan usage: {report}")
                check(report["leaked"] == [], f"secrets in localStorage: {report['leaked']}")
                with open(os.path.join(home.tool_state, "security.items.json"), encoding="utf-8") as f:
                    items = {i["account"]: bytes.fromhex(i["password_hex"]).decode()
                             for i in json.load(f) if i["service"] == "QZ.secure-storage"}
                check(items.get("qz.panel.auth") == standin_panel.AUTH_DATA and
                      items.get("qz.panel.password") == PASSWORD, f"Keychain items: {sorted(items)}")
            if name == "connected":
                check(report["state"] == "已连接" and report["port"] == f"代理端口 {mixed_port}", f"{report}")
                proxy = system_proxy(home)
                check(proxy == {"host": "127.0.0.1", "port": mixed_port, "on": True}, f"system proxy: {proxy}")
            if name == "switched":
                check(report["tabs"][:4] == ["Velmordin", "代理模式", "自动选择", "手动选择"], f"{report}")
                check(report["manual"] == "新加坡 · 狮城 01" and report["mode"] == "手动选择",
                      f"the core's choices: {report}")
                check(report["header"] == "新加坡 · 狮城 01", f"the node in the state line: {report}")
            if name == "delays":
                delays = {n: report["badges"].get(n) for n in NODES}
                check(all(re.fullmatch(r"[1-9]\d* ms", d or "") for d in delays.values()), f"latencies: {delays}")
            if name == "lines":
                for kind in ("download", "upload"):
                    shown = re.fullmatch(r"(\d+\.\d) Mbps", report[kind]["speed"])
                    check(shown and float(shown[1]) > 0 and report[kind]["detail"].startswith("完成："),
                          f"{kind} test: {report[kind]}")
                # The paced download takes seconds: the rate shown changes while it runs.
                moving = [r for r in report["rates"] if r not in ("0.0 Mbps", report["download"]["speed"])]
                check(len(moving) >= 2, f"rates shown during the download: {report['rates']}")
            if name == "dashboard":
                traffic = TrafficClient(mixed_port, panel.server_address[1])
            if name == "traffic":
                check(traffic.error is None and traffic.received > 100000, f"client: {traffic.received} {traffic.error}")
                check(report["down"].endswith("KB/s") or report["down"].endswith("MB/s"), f"{report}")
                check(int(report["active"]) >= 1 and report["points"] >= 3, f"{report}")
                check(any(r[0].startswith("127.0.0.1:") for r in report["rows"]), f"connections: {report['rows']}")
            if name == "home":
                check(report["down"] != "0 B/s", f"rates on the home screen: {report}")
                traffic.close()
            if name == "logs":
                check(report["lines"] > 0, f"no core log lines: {report}")
            if name == "disconnected":
                check(report["state"] == "未连接", f"{report}")
                proxy = system_proxy(home)
                check(proxy is not None and proxy["on"] is False, f"system proxy after disconnect: {proxy}")
            panel.steps[name].set()

        with open(record, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f]
        login = next(c for c in calls if c["path"] == "/api/v1/passport/auth/login")
        check(login["method"] == "POST" and login["email"] == EMAIL, f"login: {login}")
        check(any(c["path"] == "/api/v1/user/getSubscribe" and c["authorization"] for c in calls),
              "no signed-in getSubscribe")
        check(any(c["path"] == "/api/v1/client/subscribe" and "flag=meta" in c["query"] for c in calls),
              "no subscription download with flag=meta")
        # The probes and the line tests came to the panel over TLS, as the demo's do.
        probes = [c for c in calls if c["path"] == "/generate_204"]
        check(len(probes) >= len(NODES) and all(c["tls"] for c in probes), f"delay probes: {probes}")
        down = [c for c in calls if c["path"] == "/__down"]
        check(len(down) == 1 and down[0]["tls"] and "bytes=50000000" in down[0]["query"], f"downloads: {down}")
        up = [c for c in calls if c["path"] == "/__up"]
        check(len(up) == 1 and up[0]["tls"] and up[0]["method"] == "POST" and up[0]["body_bytes"] == 20_000_000,
              f"uploads: {up}")
        log = home.log_text()
        for secret in (PASSWORD, standin_panel.AUTH_DATA, standin_panel.SUB_TOKEN):
            check(secret not in log, "a secret reached the log")
        check(qz.stop() == 0, "exit code after SIGTERM")
    finally:
        if traffic:
            traffic.close()
        qz.stop()
        panel.shutdown()


if __name__ == "__main__":
    sys.exit(run_test(body))
