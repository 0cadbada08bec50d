#!/usr/bin/env node
// The page's work for a busy core (3,000 connections, 300 new log lines a poll), in Debian's
// headless Chromium with the fake bridge of the browser tests, five runs:
//
// - reading one core_runtime reply of that size (JSON.parse of the reply and its runtime text),
//   the yardstick of this machine now;
// - a click on 日志 while the dashboard is polled, until the next frame;
// - the longest task over six polls that follow (the browser reports tasks of 50 ms or more
//   only, so 0 means none that long).
//
// Needs the browser tests' packages (`ctest -R web_deps` installs them):
//   NODE_PATH=build/tests/web/deps/node_modules node bench/page_busy_core.cjs

const path = require("node:path");
const { start, signedInPrefs, SIGNED_IN_SECRETS } = require(path.join(__dirname, "..", "tests", "web", "harness.cjs"));

const RUNS = 5;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function once(env) {
  const { page } = await env.open(
    { running: true, configured: true, secure: SIGNED_IN_SECRETS, connectionCount: 3000, logsPerPoll: 300 },
    { prefs: signedInPrefs() },
  );
  const polls = () => page.evaluate(() => window.__fake.callsOf("core_runtime").length);
  await page.click("#nav-dashboard");
  const parse = await page.evaluate(async () => {
    const reply = await window.__QZ__.invoke("core_runtime");
    const text = JSON.stringify(reply);
    const t0 = performance.now();
    for (let i = 0; i < 3; i += 1) JSON.parse(JSON.parse(text).runtime);
    return (performance.now() - t0) / 3;
  });
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
    }).observe({ type: "longtask", buffered: false });
  });
  const first = await polls();
  await page.waitForFunction((n) => window.__fake.callsOf("core_runtime").length >= n + 4, first, { timeout: 60000 });
  const click = await page.evaluate(async () => {
    const t0 = performance.now();
    document.getElementById("nav-logs").click();
    await new Promise((ok) => requestAnimationFrame(() => ok()));
    return performance.now() - t0;
  });
  await page.waitForFunction((n) => window.__fake.callsOf("core_runtime").length >= n + 10, first, { timeout: 60000 });
  const longest = await page.evaluate(() => Math.max(0, ...window.__longTasks));
  return { parse, click, longest };
}

async function main() {
  const env = await start();
  try {
    const runs = [];
    for (let i = 0; i < RUNS; i += 1) runs.push(await once(env));
    const line = (label, key, digits) =>
      `${label}: median ${median(runs.map((r) => r[key])).toFixed(digits)} ms ` +
      `(runs: ${runs.map((r) => r[key].toFixed(digits)).join(", ")} ms)`;
    console.log(line("one busy reply read", "parse", 1));
    console.log(line("click on 日志 to the next frame", "click", 0));
    console.log(line("longest task over six polls (0: none of 50 ms or more)", "longest", 0));
  } finally {
    await env.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
