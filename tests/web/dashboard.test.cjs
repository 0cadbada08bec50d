// 仪表盘 and 日志: core_runtime polled about once a second only while a screen that needs it
// is visible; rates, totals, chart, connections with 全部断开; the log view; a busy core.
// How quickly the page does its work for a busy core is measured by bench/page_busy_core.cjs.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { start, signedInPrefs, SIGNED_IN_SECRETS, screenshot, shownError } = require("./harness.cjs");

let env;
before(async () => {
  env = await start();
});
after(() => env.stop());

const open = (scenario) =>
  env.open({ running: true, configured: true, secure: SIGNED_IN_SECRETS, ...scenario }, { prefs: signedInPrefs() });
const runtimeCalls = (page) => page.evaluate(() => window.__fake.callsOf("core_runtime").length);

test("core_runtime is polled about once a second, only while home, dashboard or logs is visible", async () => {
  const p = await open({});
  const { page } = p;
  await page.waitForFunction(() => window.__fake.callsOf("core_runtime").length >= 2);
  const times = (await p.calls("core_runtime")).map((c) => c.at);
  const gap = times[1] - times[0];
  // A poll waits out the rest of its second after the answer, so never much less; a loaded
  // machine may run the timer late, so the upper side only tells a slower schedule apart.
  assert.ok(gap >= 700 && gap < 4000, `gap ${gap} ms`);

  await page.click("#nav-settings");
  const onSettings = await runtimeCalls(page);
  await page.waitForTimeout(2200);
  assert.ok((await runtimeCalls(page)) <= onSettings + 1, "polled on the settings screen");

  await page.click("#nav-dashboard");
  await page.waitForFunction((n) => window.__fake.callsOf("core_runtime").length >= n + 2, onSettings);

  // The window hidden: no polling; shown again: the status is read and polling resumes.
  await page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  const hidden = await runtimeCalls(page);
  await page.waitForTimeout(2200);
  assert.ok((await runtimeCalls(page)) <= hidden + 1, "polled while hidden");
  const statusBefore = (await p.calls("core_status")).length;
  await page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await page.waitForFunction((n) => window.__fake.callsOf("core_runtime").length >= n + 2, hidden);
  assert.equal((await p.calls("core_status")).length, statusBefore + 1);

  // Not connected: nothing to poll.
  const q = await env.open({ configured: true, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  await q.page.click("#nav-dashboard");
  await q.page.waitForTimeout(1500);
  assert.equal(await runtimeCalls(q.page), 0);
  assert.equal(await q.page.isVisible("#dash-idle"), true);
});

test("the dashboard shows rates, totals, the chart and the connections; 全部断开 closes them", async () => {
  const p = await open({});
  const { page } = p;
  await page.click("#nav-dashboard");
  await page.waitForFunction(() => window.__fake.callsOf("core_runtime").length >= 3);
  await page.waitForFunction(() => document.querySelector(".chart-line.down").getAttribute("points").split(" ").length >= 2);
  const n = await runtimeCalls(page);
  // The fake's rates grow with each call: up = 1500·n B/s, down = 250000 + 50000·n B/s.
  const up = await page.textContent("#dash-up");
  assert.match(up, /^\d+(\.\d)? KB\/s$/);
  assert.match(await page.textContent("#dash-down"), /^\d+\.\d KB\/s$/);
  assert.match(await page.textContent("#dash-session-down"), /^\d+\.\d MB$/);
  assert.equal(await page.textContent("#dash-active"), "3");
  assert.ok(n >= 3);
  const rows = await page.$$eval("#connection-rows tr", (r) => r.map((x) => [...x.children].map((td) => td.textContent)));
  assert.equal(rows.length, 3);
  assert.equal(rows[0][0], "site0.example.test:443");
  assert.equal(rows[0][1], "MATCH");
  assert.equal(rows[1][1], "DomainSuffix（example.test）");
  assert.equal(rows[0][2], "代理模式 → 手动选择 → 日本 · 东京 03");
  assert.equal(rows[0][5], "↑ 1000 B/s ↓ 19.5 KB/s");
  await screenshot(page, "dashboard");

  await page.evaluate(() => window.__fake.override("core_close_connections", { held: true }));
  await page.click("#close-all");
  await page.waitForSelector('#close-all[aria-busy="true"][aria-disabled="true"]:text("断开中…")');
  await page.evaluate(() => window.__fake.release("core_close_connections"));
  await page.waitForFunction(() => window.__fake.callsOf("core_close_connections").length === 1);
  await page.waitForSelector('#connection-rows td:text("暂无连接")');
  await page.waitForSelector('#close-all:not([disabled]):not([aria-disabled]):not([aria-busy]):text("全部断开")');
  assert.deepEqual((await p.calls("core_close_connections"))[0].args, {});

  await page.evaluate(() => window.__fake.override("core_close_connections", { error: "关闭连接失败：请求macOS核心失败：connection reset" }));
  await page.click("#close-all");
  await page.waitForSelector(".toast.error");
  assert.deepEqual(await shownError(page, ".toast.error"), { lead: "断开连接失败：代理核心没有响应，它可能仍在启动或已经退出。请稍后重试，或断开后重新连接。", full: "断开连接失败：关闭连接失败：请求macOS核心失败：connection reset" });

  // The core went away on its own: the state says so, the button offers to connect again.
  await page.evaluate(() => { window.__fake.running = false; });
  await page.waitForSelector('#state-text:text("连接失败")');
  await page.click("#nav-home");
  assert.equal(await page.textContent("#home-error"), "核心已停止运行，请重新连接");
});

test("a core that ends on its own is shown as ended on every screen, from the status alone there", async () => {
  for (const screen of ["nodes", "settings", "tools"]) {
    const p = await open({});
    const { page } = p;
    await page.waitForSelector('#state-text:text("已连接")');
    await page.click(`#nav-${screen}`);
    const runtimeBefore = await runtimeCalls(page);
    await page.evaluate(() => { window.__fake.running = false; });
    await page.waitForSelector('#state-text:text("连接失败")');
    assert.ok((await runtimeCalls(page)) <= runtimeBefore + 1, `core_runtime polled on ${screen}`);
    assert.ok((await p.calls("core_status")).length >= 2, screen);
    await page.click("#nav-home");
    assert.equal(await page.textContent("#home-error"), "核心已停止运行，请重新连接", screen);
    assert.deepEqual(p.errors, [], screen);
  }
});

test("the log view filters, searches, clears and follows new lines until the user scrolls up", async () => {
  const p = await open({ logsPerPoll: 20 });
  const { page } = p;
  await page.click("#nav-logs");
  await page.waitForFunction(() => document.querySelectorAll("#log-list .log-line").length >= 40);
  // Lines arrive once each, in order, although the core's buffer repeats them every poll.
  const texts = await page.$$eval("#log-list .log-text", (l) => l.map((x) => x.textContent));
  const numbers = texts.map((t) => Number(/line (\d+)/.exec(t)[1]));
  assert.deepEqual(numbers, numbers.map((_, i) => i + 1));

  const counter = () =>
    page.evaluate(() => ({ text: document.getElementById("log-count").textContent, shown: document.querySelectorAll("#log-list .log-line").length }));
  let counted = await counter();
  assert.equal(counted.text, `${counted.shown} 条`);
  await page.selectOption("#log-level", "error");
  const errors = await page.$$eval("#log-list .log-line", (l) => l.map((x) => x.className));
  assert.ok(errors.length >= 4 && errors.every((c) => c === "log-line error"), errors.join());
  // With a filter on, the count says how many lines it leaves of all there are (read in one
  // turn with the lines, so a poll cannot come between).
  counted = await counter();
  const [, filtered, total] = /^显示 (\d+) \/ 共 (\d+) 条$/.exec(counted.text) || [];
  assert.equal(Number(filtered), counted.shown, counted.text);
  assert.ok(Number(total) > counted.shown, counted.text);
  await page.selectOption("#log-level", "all");
  await page.fill("#log-search", "line 15 ");
  assert.deepEqual(await page.$$eval("#log-list .log-text", (l) => l.map((x) => x.textContent)), ["[TCP] line 15 --> site1.example.test:443"]);
  await page.fill("#log-search", "");

  // Auto-scroll follows the end; scrolling up stops it.
  await page.waitForFunction(() => {
    const l = document.getElementById("log-list");
    return l.scrollHeight > l.clientHeight + 100 && l.scrollHeight - l.scrollTop - l.clientHeight < 24;
  });
  await page.evaluate(() => {
    const l = document.getElementById("log-list");
    l.scrollTop = 0;
    l.dispatchEvent(new Event("scroll"));
  });
  await page.waitForSelector("#log-follow:not([hidden])");
  const count = await page.$$eval("#log-list .log-line", (l) => l.length);
  await page.waitForFunction((c) => document.querySelectorAll("#log-list .log-line").length > c, count);
  assert.equal(await page.evaluate(() => document.getElementById("log-list").scrollTop), 0);
  await page.click("#log-follow");
  await page.waitForSelector("#log-follow", { state: "hidden" });

  await page.click("#log-clear");
  assert.equal(await page.$$eval("#log-list .log-line", (l) => l.length), 0);
  // Only lines newer than the clear come back.
  const last = await page.evaluate(() => window.__fake.logLines);
  await page.waitForFunction(() => document.querySelectorAll("#log-list .log-line").length > 0);
  const after = await page.$$eval("#log-list .log-text", (l) => l.map((x) => Number(/line (\d+)/.exec(x.textContent)[1])));
  assert.ok(after.every((n) => n > last - 20), `old lines came back: ${after[0]} (last ${last})`);
});

test("a busy core's connections and log lines are capped on screen", async () => {
  const p = await open({ connectionCount: 3000, logsPerPoll: 300 });
  const { page } = p;
  await page.click("#nav-dashboard");
  const start = await runtimeCalls(page);
  await page.waitForFunction((n) => window.__fake.callsOf("core_runtime").length >= n + 4, start);
  assert.equal(await page.textContent("#connection-more"), "另有 2800 条连接未显示");
  await page.click("#nav-logs");
  await page.waitForSelector("#screen-logs:not([hidden])");
  await page.waitForFunction((n) => window.__fake.callsOf("core_runtime").length >= n + 7, start);
  assert.equal(await page.$$eval("#log-list .log-line", (l) => l.length) <= 1000, true);
});

test("once 1000 lines are held, a reader further up keeps the line they read while old lines go", async () => {
  const p = await open({ logsPerPoll: 60 });
  const { page } = p;
  await page.click("#nav-logs");
  await page.waitForSelector("#screen-logs:not([hidden])");
  // Full: every poll from now on takes lines away from the top.
  await page.waitForFunction(() => document.querySelectorAll("#log-list .log-line").length === 1000);
  // The line at the top of the view, as the reader sees it.
  const topLine = () =>
    page.evaluate(() => {
      const list = document.getElementById("log-list");
      const top = list.getBoundingClientRect().top;
      const line = [...list.querySelectorAll(".log-line")].find((l) => l.getBoundingClientRect().bottom > top + 1);
      return { text: line.querySelector(".log-text").textContent, offset: Math.round(line.getBoundingClientRect().top - top) };
    });
  await page.$eval("#log-list", (list) => {
    list.scrollTop = list.scrollHeight / 2;
    list.dispatchEvent(new Event("scroll"));
  });
  await page.waitForSelector("#log-follow:not([hidden])");
  const before = await topLine();
  const calls = await runtimeCalls(page);
  await page.waitForFunction((n) => window.__fake.callsOf("core_runtime").filter((c) => c.answered).length >= n + 3, calls);
  // Lines have gone from the top meanwhile.
  assert.notEqual(await page.$eval("#log-list .log-line .log-text", (t) => t.textContent), before.text);
  const after = await topLine();
  assert.equal(after.text, before.text);
  assert.ok(Math.abs(after.offset - before.offset) <= 2, `the line moved by ${after.offset - before.offset} px`);
  // At the bottom it follows the new lines again.
  await page.click("#log-follow");
  await page.waitForFunction((n) => window.__fake.callsOf("core_runtime").filter((c) => c.answered).length >= n + 5, calls);
  assert.ok(await page.$eval("#log-list", (l) => l.scrollHeight - l.scrollTop - l.clientHeight < 24));
  assert.deepEqual(p.errors, []);
});
