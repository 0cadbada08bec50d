// 工具: the CDN edge scan and the line tests with their progress events, the update download
// with its checksum; failures reported with the back end's text.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { start, screenshot } = require("./harness.cjs");

let env;
before(async () => {
  env = await start();
});
after(() => env.stop());

// Records every text the element shows, so that short-lived progress states can be checked.
function recordTexts(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    window.__seen = window.__seen || {};
    const seen = (window.__seen[sel] = []);
    new MutationObserver(() => seen.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  }, selector);
}
const seenTexts = (page, selector) => page.evaluate((sel) => window.__seen[sel], selector);

async function openTools(scenario = {}) {
  const p = await env.open({ eventGapMs: 150, ...scenario });
  await p.page.click("#nav-tools");
  return p;
}

test("the edge scan listens for its progress events and shows the ranked result", async () => {
  const p = await openTools();
  const { page } = p;
  await page.fill("#scan-top", "5");
  await recordTexts(page, "#scan-status");
  await page.click("#scan-start");
  await page.waitForSelector('#scan-status:has-text("扫描完成：测试 45 个地址，可用 12 个")');
  const seen = await seenTexts(page, "#scan-status");
  for (const text of ["延迟测试：0/45，可用 0 个 · 104.16.0.1", "延迟测试：20/45，可用 6 个 · 104.16.0.20 · 53 ms", "下载测速：1/10，可用 12 个 · 104.16.0.7 · 45 ms"]) {
    assert.ok(seen.includes(text), `${text} not in ${JSON.stringify(seen)}`);
  }
  const [listen] = await p.calls("plugin:event|listen");
  assert.deepEqual(listen.args, { event: "cf_speed_test_progress" });
  const [call] = await p.calls("app_cf_speed_test");
  assert.deepEqual(Object.keys(call.args.args).sort(), ["latencyConcurrency", "progressId", "topN"]);
  assert.equal(call.args.args.topN, 5);
  assert.equal(call.args.args.latencyConcurrency, 200);
  assert.ok(call.args.args.progressId.trim());
  const rows = await page.$$eval("#scan-rows tr", (r) => r.map((x) => [...x.children].map((c) => c.textContent)));
  assert.deepEqual(rows[0], ["104.16.0.7", "45 ms", "0%", "88.4 Mbps", "NRT"]);
  assert.equal(rows[2][4], "—");
  const highlights = await page.$$eval("#scan-highlights .highlight", (h) => h.map((x) => x.innerText.replace(/\s+/g, " ")));
  assert.deepEqual(highlights, ["最快 104.16.0.7 45 ms · 88.4 Mbps · NRT", "最低延迟 104.16.0.9 41 ms · 61.2 Mbps · HKG", "最高延迟 104.16.0.3 78 ms · 30.5 Mbps"]);

  // Events of another run (another progressId) change nothing.
  const status = await page.textContent("#scan-status");
  await page.evaluate(() => window.__fake.emit("cf_speed_test_progress", { progressId: "someone-else", testedCount: 1, totalCount: 2, availableCount: 0, currentIp: "1.2.3.4", phase: "latency" }));
  assert.equal(await page.textContent("#scan-status"), status);
  // A second scan reuses the one subscription to the event.
  await page.click("#scan-start");
  await page.waitForSelector('#scan-status:has-text("扫描完成")');
  assert.equal((await p.calls("plugin:event|listen")).length, 1);
  await screenshot(page, "tools");
});

test("the line tests show live Mbit/s from their events and the result", async () => {
  const p = await openTools();
  const { page } = p;
  await recordTexts(page, "#line-download-speed");
  await page.click("#line-download");
  // One test at a time: run together they would share the line and skew each other.
  await page.waitForSelector('#line-upload[aria-disabled="true"][title="另一项线路测速完成后再开始"]');
  await screenshot(page, "tools-line-running");
  await page.waitForSelector('#line-download-detail:text("完成：47.7 MB，用时 4.0 s")');
  assert.equal(await page.isEnabled("#line-upload"), true);
  assert.ok((await seenTexts(page, "#line-download-speed")).includes("48.6 Mbps"));
  assert.equal(await page.textContent("#line-download-speed"), "95.2 Mbps");
  const [down] = await p.calls("app_speed_test_download");
  assert.deepEqual({ ...down.args.args, progressId: "x" }, { bytes: 50000000, durationMs: 10000, progressId: "x" });

  await page.click("#line-upload");
  await page.waitForSelector('#line-upload-detail:text("完成：19.1 MB，用时 3.0 s")');
  assert.equal(await page.textContent("#line-upload-speed"), "31.4 Mbps");
  const listens = (await p.calls("plugin:event|listen")).map((c) => c.args.event);
  assert.deepEqual(listens, ["speed_test_download_progress", "speed_test_upload_progress"]);

  await page.evaluate(() => window.__fake.override("app_speed_test_upload", { error: "上传测速失败：HTTP 403" }));
  await page.click("#line-upload");
  // The back end's text carries the context already: it is said once.
  await page.waitForSelector('#line-upload-detail:text("上传测速失败：HTTP 403")');
  assert.equal(await page.textContent("#line-upload-detail"), "上传测速失败：HTTP 403");
  assert.equal(await page.textContent(".toast.error"), "上传测速失败：HTTP 403");
  assert.equal(await page.isEnabled("#line-upload"), true);
});

test("the update download shows its states and the checksum result", async () => {
  const p = await openTools();
  const { page } = p;
  const sum = "a".repeat(64);
  await page.fill("#update-url", "https://download.example.test/QZ-1.7.0.dmg");
  await page.fill("#update-checksum", sum);
  await recordTexts(page, "#update-status");
  await page.click("#update-start");
  await page.waitForSelector('#update-status:text("SHA-256 校验通过，已保存到 /home/u/Library/Application Support/QZ/updates/QZ-1.7.0.dmg")');
  const seen = await seenTexts(page, "#update-status");
  for (const text of ["正在下载：976.6 KB / 1.9 MB", "下载完成：1.9 MB / 1.9 MB", "正在校验 SHA-256：1.9 MB / 1.9 MB"]) {
    assert.ok(seen.includes(text), `${text} not in ${JSON.stringify(seen)}`);
  }
  const [call] = await p.calls("download_app_update");
  assert.deepEqual({ ...call.args.args, progressId: "x" }, { url: "https://download.example.test/QZ-1.7.0.dmg", openInstaller: true, checksum: sum, progressId: "x" });
  assert.equal(await page.getAttribute("#update-bar", "aria-valuenow"), "100");

  // A digest that does not match is the back end's own sentence.
  await page.fill("#update-checksum", "b".repeat(64));
  await page.uncheck("#update-open");
  await page.click("#update-start");
  await page.waitForSelector('#update-status:text("下载更新失败：更新包 SHA-256 校验失败")');
  assert.equal((await p.calls("download_app_update"))[1].args.args.openInstaller, false);

  // Input the page can judge itself never reaches the back end.
  for (const [url, checksum, text] of [
    ["not a url", "", "下载更新失败：请填写有效的下载地址"],
    ["https://download.example.test/a.dmg", "xyz", "下载更新失败：SHA-256 校验值应为 64 位十六进制数字"],
  ]) {
    await page.fill("#update-url", url);
    await page.fill("#update-checksum", checksum);
    await page.click("#update-start");
    await page.waitForSelector(`#update-status:text("${text}")`);
  }
  assert.equal((await p.calls("download_app_update")).length, 2);
});

test("errors wait in a band below the screen: the newest shown, the older folded, each dismissable", async () => {
  const p = await openTools();
  const { page } = p;
  for (let i = 1; i <= 5; i += 1) {
    await page.evaluate((n) => window.__fake.override("app_cf_speed_test", { error: `IP 候选无效：198.51.100.${n}` }), i);
    await page.click("#scan-start");
    await page.waitForSelector(`.toast-row .toast.error:has-text("198.51.100.${i}")`);
  }
  // The error toasts in view; the folded ones are there but hidden.
  const errorTexts = () => page.$$eval(".toast.error:visible .toast-text", (t) => t.map((x) => x.textContent));
  // The band, the screen's scrolling area, and the controls in view that something else
  // covers (what lies at a control's centre is not the control).
  const layout = () =>
    page.evaluate(() => {
      const rect = (el) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      };
      const screens = rect(document.getElementById("screens"));
      const covered = [...document.querySelectorAll("#screens button, #screens input, #screens select, #screens textarea")]
        .filter((el) => el.offsetWidth > 2 && el.offsetHeight > 2)
        .filter((el) => {
          const r = rect(el);
          const x = (r.left + r.right) / 2;
          const y = (r.top + r.bottom) / 2;
          if (y < screens.top || y > screens.bottom || x < screens.left || x > screens.right) return false;
          return !el.contains(document.elementFromPoint(x, y));
        })
        .map((el) => el.id || el.textContent);
      return { band: rect(document.getElementById("toasts")), screens, covered };
    });
  const covered = (shown) => shown.covered;

  assert.deepEqual(await errorTexts(), ["扫描失败：IP 候选无效：198.51.100.5"]);
  assert.equal(await page.textContent("#toast-more"), "+4");
  assert.equal(await page.$$eval(".toast.error", (t) => t.length), 5);
  // The same failure again is counted on its toast, not stacked.
  await page.click("#scan-start");
  await page.waitForSelector('.toast-row .toast.error .toast-repeat:text("×2")');
  assert.deepEqual(await errorTexts(), ["扫描失败：IP 候选无效：198.51.100.5"]);
  assert.equal(await page.textContent("#toast-more"), "+4");
  let shown = await layout();
  assert.ok(shown.band.bottom - shown.band.top <= 120, JSON.stringify(shown.band));
  assert.ok(shown.screens.bottom <= shown.band.top, "the band lies below the screen");
  assert.deepEqual(covered(shown), []);
  await screenshot(page, "tools-errors-folded");

  // Unfolded, the older ones come newest first in a bounded list.
  await page.click("#toast-more");
  assert.deepEqual(await errorTexts(), [5, 4, 3, 2, 1].map((n) => `扫描失败：IP 候选无效：198.51.100.${n}`));
  shown = await layout();
  assert.ok(shown.band.bottom - shown.band.top <= 720 / 2, JSON.stringify(shown.band));
  assert.deepEqual(covered(shown), []);
  await page.click('.toast-row .toast.error button[aria-label="关闭提示"]');
  assert.deepEqual(await errorTexts(), [4, 3, 2, 1].map((n) => `扫描失败：IP 候选无效：198.51.100.${n}`));
  await page.click("#toast-clear");
  assert.deepEqual(await errorTexts(), []);
  assert.equal(await page.isVisible("#toasts"), false);
  assert.deepEqual(p.errors, []);
});

test("a tool the back end does not offer is named in the message", async () => {
  const p = await openTools({ overrides: { app_cf_speed_test: { error: "Command app_cf_speed_test not found" } } });
  await p.page.click("#scan-start");
  await p.page.waitForSelector('#scan-status:text("扫描失败：当前版本的应用不支持此功能（app_cf_speed_test）")');
  assert.equal(await p.page.isEnabled("#scan-start"), true);
  assert.deepEqual(p.errors, []);
});
