// 节点: groups from core_get_proxy_groups, switching before and while connected, delay tests
// with a bounded number in flight, latency badges and the filter.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { start, signedInPrefs, SIGNED_IN_SECRETS, screenshot } = require("./harness.cjs");

let env;
before(async () => {
  env = await start();
});
after(() => env.stop());

async function openNodes(scenario, prefs) {
  const p = await env.open({ configured: true, secure: SIGNED_IN_SECRETS, ...scenario }, { prefs: signedInPrefs(prefs) });
  await p.page.click("#nav-nodes");
  await p.page.waitForSelector(".node-card");
  return p;
}

const cardNames = (page) => page.$$eval("#node-grid .node-card", (cards) => cards.map((c) => c.dataset.node));
// The full texts of the error toasts (a long one shows its beginning, the whole under 详情).
const errorToasts = (page) => page.$$eval(".toast.error", (t) => t.map((x) => (x.querySelector(".error-full") || x).textContent));

// The back end's texts for a delay test the core timed out (504), one the node failed (503)
// and one for a node the core does not know (404), as the controller client writes them.
const URL_204 = "https://probe.example.test/generate_204";
const coreTimedOut = (name) =>
  `节点测速失败 type=core_response status=504 reason="核心测速超时" message="Timeout" proxy="${name}" url="[url]" coreTimeout=5000ms elapsed=5004ms rawBody={"message":"Timeout"}`;
const coreFailed = (name) =>
  `节点测速失败 type=core_response status=503 reason="核心测速接口返回错误" message="An error occurred in the delay test" proxy="${name}" url="[url]" coreTimeout=5000ms elapsed=812ms rawBody={"message":"An error occurred in the delay test"}`;
const coreNoSuchNode = (name) =>
  `节点测速失败 type=core_response status=404 reason="节点不存在或名称与核心代理列表不一致" message="resource not found" proxy="${name}" url="[url]" coreTimeout=5000ms elapsed=3ms rawBody={"message":"resource not found"}`;

// The controller client's texts for a provider update the core refused (PUT: the status
// with its reason phrase) and for a provider list it would not give (GET: the core's message).
const PROVIDER_503 = 'macOS核心响应失败 status=503 Service Unavailable body={"message":"Get \\"[url]\\": context deadline exceeded"}';
const PROVIDERS_401 = 'macOS核心响应失败 status=401 message="Unauthorized" body={"message":"Unauthorized"}';

test("groups show as tabs, members as cards, the choice highlighted", async () => {
  const p = await openNodes({});
  const { page } = p;
  const tabs = await page.$$eval(".group-tabs .tab", (t) => t.map((x) => x.textContent));
  // Hidden groups are left out; in rule mode GLOBAL goes last.
  assert.deepEqual(tabs, ["Velmordin", "代理模式", "自动选择", "手动选择", "GLOBAL"]);
  await page.click('.tab[data-group="手动选择"]');
  assert.deepEqual(await cardNames(page), ["日本 · 东京 03", "新加坡 · 狮城 01", "香港 · 中环 02", "美国 · 洛杉矶 01"]);
  const infos = await page.$$eval(".group-info .chip.info", (c) => c.map((x) => x.textContent));
  assert.deepEqual(infos, ["剩余流量：187.33 GB", "套餐到期：2027-03-01"]);
  assert.deepEqual(await page.$$eval(".node-card.selected", (c) => c.map((x) => x.dataset.node)), ["日本 · 东京 03"]);
  // The chain's internal copies never show.
  await page.click('.tab[data-group="GLOBAL"]');
  assert.ok(!(await cardNames(page)).some((n) => n.startsWith("Orvane链式原始::")));
  // The header names the node traffic goes through: Velmordin → 代理模式 → 手动选择 → node.
  assert.equal(await page.textContent("#state-node"), "日本 · 东京 03");
  await page.fill("#node-filter", "香港");
  assert.deepEqual(await cardNames(page), ["香港 · 中环 02"]);
  assert.equal(await page.isVisible("#nodes-no-match"), false);
  await page.fill("#node-filter", "火星");
  assert.deepEqual(await cardNames(page), []);
  assert.equal(await page.textContent("#nodes-no-match:visible"), "本组没有名称包含「火星」的节点");
  assert.deepEqual(p.errors, []);
});

test("switching before a connect is cached, while connected it is changed in the core", async () => {
  const p = await openNodes({});
  const { page } = p;
  await page.click('.tab[data-group="手动选择"]');
  await page.click('.node-card[data-node="新加坡 · 狮城 01"] .node-pick');
  await page.waitForSelector('.node-card.selected[data-node="新加坡 · 狮城 01"]');
  assert.deepEqual((await p.calls("core_cache_proxy_selection")).map((c) => c.args), [{ args: { groupName: "手动选择", proxyName: "新加坡 · 狮城 01" } }]);
  assert.equal((await p.calls("core_change_proxy")).length, 0);
  const prefs = JSON.parse(await page.evaluate(() => localStorage.getItem("qz.prefs.v1")));
  assert.equal(prefs.selections["手动选择"], "新加坡 · 狮城 01");
  assert.equal(prefs.lastNode, "新加坡 · 狮城 01");
  assert.equal(await page.textContent("#state-node"), "新加坡 · 狮城 01");

  const q = await openNodes({ running: true });
  await q.page.click('.tab[data-group="手动选择"]');
  await q.page.click('.node-card[data-node="香港 · 中环 02"] .node-pick');
  await q.page.waitForSelector('.node-card.selected[data-node="香港 · 中环 02"]');
  assert.deepEqual((await q.calls("core_change_proxy")).map((c) => c.args), [{ args: { groupName: "手动选择", proxyName: "香港 · 中环 02" } }]);
  assert.equal((await q.calls("core_cache_proxy_selection")).length, 0);

  // A refused switch says why and leaves the choice as it was.
  await q.page.evaluate(() => window.__fake.override("core_change_proxy", { error: "macOS核心响应失败 status=400 Bad Request body={\"message\":\"Selector update error: proxy not exist\"}" }));
  await q.page.click('.node-card[data-node="美国 · 洛杉矶 01"] .node-pick');
  const toast = await q.page.waitForSelector(".toast.error");
  assert.equal(await toast.textContent(), "切换节点失败：macOS核心响应失败 status=400 Bad Request body={\"message\":\"Selector update error: proxy not exist\"}");
  assert.deepEqual(await q.page.$$eval(".node-card.selected", (c) => c.map((x) => x.dataset.node)), ["香港 · 中环 02"]);
  // Automatic groups choose for themselves.
  await q.page.click('.tab[data-group="自动选择"]');
  assert.equal(await q.page.isDisabled('.node-card[data-node="日本 · 东京 03"] .node-pick'), true);
});

test("a switch shows as pending on its card and takes no second pick; focus stays where the user acted", async () => {
  const p = await openNodes({ running: true, overrides: { core_change_proxy: { delayMs: 800 } } });
  const { page } = p;
  const settled = () => page.waitForFunction(() => !document.querySelector(".node-card.pending") && window.__fake.callsOf("core_get_proxy_groups").every((c) => c.answered));
  const focused = () => page.evaluate(() => [document.activeElement.className, document.activeElement.closest(".node-card")?.dataset.node]);
  await page.click('.tab[data-group="手动选择"]');
  await page.click('.node-card[data-node="香港 · 中环 02"] .node-pick');
  await page.waitForSelector('.node-card.pending[data-node="香港 · 中环 02"][aria-busy="true"] .node-sub:text("正在切换…")');
  await screenshot(page, "nodes-switching");
  await page.waitForSelector('.node-card.selected[data-node="香港 · 中环 02"]:not(.pending)');
  await settled();
  // The grid was drawn anew, and the card's button the user pressed still has the focus.
  assert.deepEqual(await focused(), ["node-pick", "香港 · 中环 02"]);

  // This switch is answered only when the test says so: the click below lands while it runs.
  await page.evaluate(() => window.__fake.override("core_change_proxy", { held: true }));
  await page.click('.node-card[data-node="新加坡 · 狮城 01"] .node-pick');
  await page.waitForSelector('.node-card.pending[data-node="新加坡 · 狮城 01"]');
  // The group's other cards are marked busy (aria-disabled); a click on one goes nowhere.
  await page.click('.node-card[data-node="美国 · 洛杉矶 01"] .node-pick[aria-disabled="true"]', { force: true });
  await page.evaluate(() => window.__fake.release("core_change_proxy"));
  await page.waitForSelector('.node-card.selected[data-node="新加坡 · 狮城 01"]:not(.pending)');
  await settled();
  assert.deepEqual((await p.calls("core_change_proxy")).map((c) => c.args.args.proxyName), ["香港 · 中环 02", "新加坡 · 狮城 01"]);

  await page.click('.node-card[data-node="香港 · 中环 02"] .badge');
  await page.waitForSelector('.node-card[data-node="香港 · 中环 02"] .badge.timeout');
  assert.deepEqual(await focused(), ["badge timeout", "香港 · 中环 02"]);
  assert.deepEqual(p.errors, []);
});

test("a node picked in a group off the route also points the route's group at it", async () => {
  const p = await openNodes({ running: true });
  const { page } = p;
  await page.evaluate(() => {
    window.__fake.groups.find((g) => g.name === "代理模式").now = "自动选择";
  });
  await page.click("#reload-groups");
  await page.waitForFunction(() => document.querySelector("#state-node").textContent === "日本 · 东京 03");
  await page.click('.tab[data-group="手动选择"]');
  await page.click('.node-card[data-node="美国 · 洛杉矶 01"] .node-pick');
  await page.waitForFunction(() => window.__fake.callsOf("core_change_proxy").length === 2);
  assert.deepEqual((await p.calls("core_change_proxy")).map((c) => c.args.args), [
    { groupName: "手动选择", proxyName: "美国 · 洛杉矶 01" },
    { groupName: "代理模式", proxyName: "手动选择" },
  ]);
  await page.waitForFunction(() => document.querySelector("#state-node").textContent === "美国 · 洛杉矶 01");
  // A group picked as such is left alone: choosing 自动选择 again switches only 代理模式.
  await page.click('.tab[data-group="代理模式"]');
  await page.click('.node-card[data-node="自动选择"] .node-pick');
  await page.waitForFunction(() => window.__fake.callsOf("core_change_proxy").length === 3);
  assert.deepEqual((await p.calls("core_change_proxy"))[2].args.args, { groupName: "代理模式", proxyName: "自动选择" });
});

test("a group test runs every node with at most six in flight and colours the badges", async () => {
  const names = Array.from({ length: 15 }, (_, i) => `节点 ${String(i + 1).padStart(2, "0")}`);
  const member = (n) => ({ name: n, type: "ss", alive: true, history: [] });
  const groups = [
    { name: "GLOBAL", type: "Selector", now: "DIRECT", all: [member("DIRECT"), member("大组")].concat(names.map(member)), hidden: false, history: [] },
    { name: "大组", type: "select", now: names[0], all: names.map(member), hidden: false, history: [], testUrl: "https://probe.example.test/generate_204" },
  ];
  // Every fourth node is timed out by the core, which the back end reports as an error.
  const delays = Object.fromEntries(names.map((n, i) => [n, [88, 320, { error: coreTimedOut(n) }, 640][i % 4]]));
  const p = await openNodes({ groups, delays, delayTestMs: 120 });
  const { page } = p;
  await page.click('.tab[data-group="大组"]');
  await page.click("#test-group");
  await page.waitForFunction(() => document.querySelectorAll("#node-grid .badge.testing").length === 0 && window.__fake.callsOf("core_test_delay").length === 15);
  const calls = await p.calls("core_test_delay");
  assert.deepEqual(calls.map((c) => c.args.args.proxyName).sort(), names);
  assert.deepEqual(calls[0].args.args, { proxyName: names[0], timeout: 5000, testUrl: "https://probe.example.test/generate_204" });
  assert.equal(await page.evaluate(() => window.__fake.maxInFlight), 6);
  await page.waitForSelector('.node-card[data-node="节点 15"] .badge.timeout');
  const badges = await page.$$eval("#node-grid .node-card", (cards) => cards.slice(0, 4).map((c) => [c.querySelector(".badge").className, c.querySelector(".badge").textContent]));
  assert.deepEqual(badges, [["badge good", "88 ms"], ["badge fair", "320 ms"], ["badge timeout", "超时"], ["badge poor", "640 ms"]]);
  // Time-outs are results: counted in the summary, never an error toast.
  assert.equal(await page.textContent(".toast"), "测速完成，4 个节点超时");
  assert.deepEqual(await errorToasts(page), []);
  await screenshot(page, "nodes");

  // One node alone, from its badge: the core's time-out and its failure are the node's
  // results, on the badge, without a toast.
  await page.evaluate((error) => window.__fake.override("core_test_delay", { error }), coreTimedOut("节点 01"));
  await page.click('.node-card[data-node="节点 01"] .badge');
  await page.waitForSelector('.node-card[data-node="节点 01"] .badge.timeout');
  await page.evaluate((error) => window.__fake.override("core_test_delay", { error }), coreFailed("节点 02"));
  await page.click('.node-card[data-node="节点 02"] .badge');
  await page.waitForSelector('.node-card[data-node="节点 02"] .badge.failed');
  assert.equal(await page.textContent('.node-card[data-node="节点 01"] .badge'), "超时");
  assert.equal(await page.textContent('.node-card[data-node="节点 02"] .badge'), "失败");
  assert.equal(await page.getAttribute('.node-card[data-node="节点 02"] .badge', "title"), "测速失败：\u2068An error occurred in the delay test\u2069（点按重新测速）");
  assert.deepEqual(await errorToasts(page), []);
});

test("in a group test a node the core times out or fails is a result; only a test that could not run is an error", async () => {
  const names = ["节点 甲", "节点 乙", "香港 Trojan-TLS 01", "节点 丁"];
  const member = (n) => ({ name: n, type: "ss", alive: true, history: [] });
  const groups = [
    { name: "GLOBAL", type: "Selector", now: "小组", all: [member("小组")].concat(names.map(member)), hidden: false, history: [] },
    { name: "小组", type: "select", now: names[0], all: names.map(member), hidden: false, history: [], testUrl: URL_204 },
  ];
  const cases = [
    {
      name: "timed out and failed",
      delays: { [names[0]]: 88, [names[1]]: { error: coreTimedOut(names[1]) }, [names[2]]: { error: coreFailed(names[2]) }, [names[3]]: { error: coreFailed(names[3]) } },
      badges: [["88 ms", "badge good"], ["超时", "badge timeout"], ["失败", "badge failed"], ["失败", "badge failed"]],
      info: "测速完成，1 个节点超时，2 个节点失败",
      errors: [],
    },
    {
      // The node the core does not know: the test could not run, the badge keeps no result.
      name: "a node unknown to the core",
      delays: { [names[0]]: 88, [names[1]]: { error: coreTimedOut(names[1]) }, [names[2]]: 120, [names[3]]: { error: coreNoSuchNode(names[3]) } },
      badges: [["88 ms", "badge good"], ["超时", "badge timeout"], ["120 ms", "badge good"], ["测速", "badge none"]],
      info: null,
      errors: [`测速失败：${coreNoSuchNode(names[3])}`],
    },
  ];
  for (const c of cases) {
    const p = await openNodes({ groups, delays: c.delays });
    const { page } = p;
    await page.click('.tab[data-group="小组"]');
    await page.click("#test-group");
    await page.waitForSelector(c.info ? `.toast .toast-text:text-is("${c.info}")` : ".toast.error");
    assert.equal((await p.calls("core_test_delay")).length, 4, c.name);
    const badges = await page.$$eval("#node-grid .badge", (b) => b.map((x) => [x.textContent, x.className]));
    assert.deepEqual(badges, c.badges, c.name);
    assert.deepEqual(await errorToasts(page), c.errors, c.name);
    if (c.info) {
      assert.equal(await page.getAttribute(`.node-card[data-node="${names[2]}"] .badge`, "title"), "测速失败：\u2068An error occurred in the delay test\u2069（点按重新测速）");
      await screenshot(page, "nodes-dead");
    }
    assert.deepEqual(p.errors, [], c.name);
  }
});

test("a groups error is shown, and without a configuration the list can be loaded", async () => {
  const q = await env.open({ running: true, secure: SIGNED_IN_SECRETS, overrides: { core_get_proxy_groups: { error: "核心代理列表结构无效" } } }, { prefs: signedInPrefs() });
  await q.page.click("#nav-nodes");
  const error = await q.page.waitForSelector('#nodes-message p:has-text("读取节点失败：核心代理列表结构无效")');
  // Styled as an error, not as the muted text of an empty list.
  const colours = await error.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el.parentElement).color]);
  assert.equal(colours[0], "rgb(211, 63, 63)");
  assert.notEqual(colours[0], colours[1]);
  // Without groups 测速 has nothing to test, and says so.
  assert.equal(await q.page.isDisabled("#test-group"), true);
  assert.equal(await q.page.getAttribute("#test-group", "title"), "还没有载入节点，载入后才能测速");
  await screenshot(q.page, "nodes-error");

  const r = await env.open({ configured: false, secure: SIGNED_IN_SECRETS, overrides: { app_http_request: { error: "网络请求失败：Couldn't resolve host name | caused by: Could not resolve host: sub.example.test" } } }, { prefs: signedInPrefs() });
  await r.page.click("#nav-nodes");
  await r.page.waitForSelector('#nodes-message:has-text("载入节点失败：无法下载订阅：网络请求失败：Couldn\'t resolve host name")');
  await r.page.evaluate(() => { window.__fake.overrides = {}; });
  await r.page.click("#prepare-nodes");
  await r.page.waitForSelector(".node-card");
  assert.ok((await r.calls("core_setup")).length >= 1);
});

// A subscription's own proxy-providers, as the core reports them next to its per-group ones.
const member = (name) => ({ alive: true, history: [], name, type: "Trojan" });
const PROXY_PROVIDERS = {
  机场订阅: { name: "机场订阅", type: "Proxy", vehicleType: "HTTP", updatedAt: "2026-01-02T03:04:05Z", proxies: ["日本 · 东京 03", "新加坡 · 狮城 01"].map(member), testUrl: "", expectedStatus: "*" },
  本地节点: { name: "本地节点", type: "Proxy", vehicleType: "File", updatedAt: "2026-01-01T00:00:00Z", proxies: [member("美国 · 洛杉矶 01")], testUrl: "", expectedStatus: "*" },
};

test("while connected the subscription providers are listed and an HTTP one is updated", async () => {
  const p = await openNodes({ running: true, proxyProviders: PROXY_PROVIDERS });
  const { page } = p;
  await page.waitForSelector("#providers:not([hidden])");
  const items = await page.$$eval("#provider-list li", (li) => li.map((x) => [x.dataset.provider, !!x.querySelector("button")]));
  // The core's built-in provider and its one per group are left out; only the one fetched
  // over HTTP can be updated.
  assert.deepEqual(items, [["机场订阅", true], ["本地节点", false]]);
  assert.match(await page.textContent('#provider-list li[data-provider="机场订阅"]'), /HTTP · 2 个节点 · 更新于 2026-01-02/);
  const groupReads = (await p.calls("core_get_proxy_groups")).length;
  await page.evaluate(() => window.__fake.override("core_update_external_provider", { held: true }));
  await page.click('button[aria-label="更新 机场订阅"]');
  await page.waitForSelector('button[aria-label="更新 机场订阅"][aria-busy="true"][aria-disabled="true"]:text("更新中…")');
  await page.evaluate(() => window.__fake.release("core_update_external_provider"));
  await page.waitForSelector('.toast:has-text("已更新 \u2068机场订阅\u2069")');
  assert.deepEqual((await p.calls("core_update_external_provider")).map((c) => c.args), [{ args: { providerName: "机场订阅" } }]);
  assert.ok((await p.calls("core_get_proxy_groups")).length > groupReads);
  await page.waitForSelector('#provider-list li[data-provider="机场订阅"]:has-text("更新于 2026-02-03")');

  await page.evaluate((error) => window.__fake.override("core_update_external_provider", { error }), PROVIDER_503);
  await page.click('button[aria-label="更新 机场订阅"]');
  await page.waitForSelector(`#provider-error:text-is(${JSON.stringify(`更新 \u2068机场订阅\u2069 失败：${PROVIDER_503}`)})`);
  assert.equal(await page.isDisabled('button[aria-label="更新 机场订阅"]'), false);
  assert.deepEqual(p.errors, []);
});

test("after 更新 the focus stays on the provider's button while the list is read again", async () => {
  const p = await openNodes({ running: true, proxyProviders: { ...PROXY_PROVIDERS, 备用订阅: { ...PROXY_PROVIDERS["机场订阅"], name: "备用订阅" } } });
  const { page } = p;
  await page.waitForSelector("#providers:not([hidden]) button");
  const focused = () => page.evaluate(() => document.activeElement && document.activeElement.getAttribute("aria-label"));
  // A success reads the list again; a failure leaves it as it was.
  const cases = [
    { name: "备用订阅", error: null, info: "更新于 2026-02-03" },
    { name: "机场订阅", error: null, info: "更新于 2026-02-03" },
    { name: "机场订阅", error: PROVIDER_503, info: "更新于 2026-02-03" },
  ];
  for (const c of cases) {
    await page.evaluate((error) => {
      if (error) window.__fake.override("core_update_external_provider", { error });
      else delete window.__fake.overrides.core_update_external_provider;
    }, c.error);
    const reads = (await p.calls("core_get_external_providers")).length;
    await page.focus(`#providers button[aria-label="更新 ${c.name}"]`);
    await page.keyboard.press("Enter");
    if (c.error) await page.waitForSelector("#provider-error:not([hidden])");
    else await page.waitForFunction((n) => window.__fake.callsOf("core_get_external_providers").filter((x) => x.answered).length > n, reads);
    await page.waitForSelector(`#providers button[aria-label="更新 ${c.name}"]:not([aria-busy])`);
    await page.waitForSelector(`#provider-list li[data-provider="${c.name}"]:has-text("${c.info}")`);
    assert.equal(await focused(), `更新 ${c.name}`, `${c.name} ${c.error ? "failed" : "updated"}`);
  }
  assert.deepEqual(p.errors, []);
});

test("the provider list stays hidden without a core or without providers of the subscription (the core's per-group ones are none)", async () => {
  const p = await openNodes({});
  assert.equal(await p.page.isVisible("#providers"), false);
  assert.equal((await p.calls("core_get_external_providers")).length, 0);

  // A subscription without proxy-providers: the core reports its built-in "default" and a
  // Compatible provider per proxy group; and a core without providers (the command's "[]").
  for (const scenario of [{}, { providers: null }]) {
    const q = await openNodes({ running: true, ...scenario });
    if (!("providers" in scenario)) {
      const names = Object.keys(JSON.parse((await q.page.evaluate(() => window.__QZ__.invoke("core_get_external_providers"))).providers));
      assert.deepEqual(names, ["default", "Velmordin", "代理模式", "自动选择", "手动选择", "广告拦截"]);
    }
    // Every read has been answered, so the page has dealt with the list it got.
    await q.page.waitForFunction(() => {
      const reads = window.__fake.callsOf("core_get_external_providers");
      return reads.length >= 1 && reads.every((c) => c.answered);
    });
    assert.equal(await q.page.isVisible("#providers"), false);
    assert.equal(await q.page.isVisible("#provider-error"), false);
    assert.deepEqual(q.errors, []);
  }

  const r = await openNodes({ running: true, overrides: { core_get_external_providers: { error: PROVIDERS_401 } } });
  await r.page.waitForSelector(`#provider-error:text-is(${JSON.stringify(`读取订阅提供者失败：${PROVIDERS_401}`)})`);
  assert.equal(await r.page.isVisible(".node-card"), true);
});

test("a test's result changes its own card and no other: the grid is never redrawn", async () => {
  const names = Array.from({ length: 60 }, (_, i) => `节点 ${String(i + 1).padStart(2, "0")}`);
  const member = (n) => ({ name: n, type: "ss", alive: true, history: [] });
  const groups = [
    { name: "GLOBAL", type: "Selector", now: "DIRECT", all: [member("DIRECT"), member("大组")].concat(names.map(member)), hidden: false, history: [] },
    { name: "大组", type: "select", now: names[0], all: names.map(member), hidden: false, history: [], testUrl: URL_204 },
  ];
  const delays = Object.fromEntries(names.map((n, i) => [n, 80 + i * 10]));
  const p = await openNodes({ groups, delays, delayTestMs: 20 });
  const { page } = p;
  await page.click('.tab[data-group="大组"]');
  await page.waitForSelector('.node-card[data-node="节点 60"]');
  // Every change inside the grid, by the card it touched ("<grid>": a card added, removed or
  // replaced); each card element is marked to tell it from a new one of the same name.
  await page.evaluate(() => {
    window.__touched = [];
    for (const card of document.querySelectorAll("#node-grid .node-card")) card.__first = true;
    new MutationObserver((records) => {
      for (const r of records) {
        const target = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        const card = target.closest(".node-card");
        window.__touched.push(card ? card.dataset.node : "<grid>");
      }
    }).observe(document.getElementById("node-grid"), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const touched = () => page.evaluate(() => window.__touched.splice(0));

  await page.click("#test-group");
  await page.waitForFunction(
    (n) => window.__fake.callsOf("core_test_delay").filter((c) => c.answered).length === n && !document.querySelector("#node-grid .badge.testing"),
    names.length,
  );
  await page.waitForSelector('.node-card[data-node="节点 60"] .badge:text("670 ms")');
  const all = await touched();
  assert.equal(all.filter((t) => t === "<grid>").length, 0, "no card was added, removed or replaced");
  assert.deepEqual([...new Set(all)].sort(), names);
  // A card changes when its test starts and when its result comes: a handful of writes each,
  // however many nodes the group holds (redrawn per result, each would change sixty times).
  const most = Math.max(...names.map((n) => all.filter((t) => t === n).length));
  assert.ok(most <= 12, `a card was changed ${most} times`);

  // One node alone: its card alone changes.
  await page.evaluate(() => {
    window.__fake.delays["节点 07"] = 333;
  });
  await page.click('.node-card[data-node="节点 07"] .badge');
  await page.waitForSelector('.node-card[data-node="节点 07"] .badge:text("333 ms")');
  assert.deepEqual([...new Set(await touched())], ["节点 07"]);
  assert.equal(await page.$$eval("#node-grid .node-card", (cards) => cards.every((c) => c.__first)), true);
  assert.deepEqual(p.errors, []);
});

test("names that Object.prototype holds are names like any: their tests end, their nodes can be picked", async () => {
  const names = ["constructor", "toString", "valueOf", "__proto__", "hasOwnProperty"];
  const node = (n) => ({ alive: true, history: [], name: n, type: "Trojan" });
  const groups = [
    { name: "GLOBAL", type: "Selector", now: "hasOwnProperty", hidden: false, history: [], all: [{ ...node("hasOwnProperty"), type: "Selector" }, { ...node("isPrototypeOf"), type: "Selector" }] },
    { name: "hasOwnProperty", type: "Selector", now: "constructor", hidden: false, history: [], all: names.slice(0, 4).map(node), testUrl: URL_204 },
    { name: "isPrototypeOf", type: "Selector", now: "valueOf", hidden: false, history: [], all: names.slice(0, 4).map(node), testUrl: URL_204 },
  ];
  // "__proto__" is measured at the fake's default, 150 ms.
  const delays = { constructor: 101, toString: 102, valueOf: 103 };
  const p = await openNodes({ running: true, groups, delays });
  const { page } = p;
  for (const group of ["hasOwnProperty", "isPrototypeOf"]) {
    await page.click(`.tab[data-group="${group}"]`);
    await page.click("#test-group");
    await page.waitForSelector("#test-group:not([aria-disabled])");
    const badges = await page.$$eval("#node-grid .node-card", (cards) => cards.map((c) => [c.dataset.node, c.querySelector(".badge").textContent]));
    assert.deepEqual(badges, [["constructor", "101 ms"], ["toString", "102 ms"], ["valueOf", "103 ms"], ["__proto__", "150 ms"]], group);
    // A pick takes, and the group is not shown as switching before or after it.
    assert.equal(await page.$$eval('.node-pick[aria-disabled="true"]', (b) => b.length), 0, group);
    await page.click('.node-card[data-node="toString"] .node-pick');
    await page.waitForSelector('.node-card.selected[data-node="toString"]');
    assert.equal(await page.$$eval('.node-pick[aria-disabled="true"]', (b) => b.length), 0, group);
  }
  assert.deepEqual((await p.calls("core_change_proxy")).map((c) => c.args.args), [
    { groupName: "hasOwnProperty", proxyName: "toString" },
    { groupName: "isPrototypeOf", proxyName: "toString" },
  ]);
  const saved = JSON.parse(await page.evaluate(() => localStorage.getItem("qz.prefs.v1"))).selections;
  assert.equal(saved.hasOwnProperty, "toString");
  assert.equal(saved.isPrototypeOf, "toString");
  assert.deepEqual(p.errors, []);
});

test("a group tab takes the click begun on it while delay results arrive", async () => {
  const p = await openNodes({ running: true });
  const { page } = p;
  await page.click('.tab[data-group="自动选择"]');
  await page.evaluate(() => window.__fake.override("core_test_delay", { held: true }));
  await page.click("#test-group");
  await page.waitForFunction(() => window.__fake.callsOf("core_test_delay").length === 4);
  // The press begins on 手动选择; the results come in; the release ends on the same tab.
  const tab = await page.$('.tab[data-group="手动选择"]');
  const box = await tab.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.evaluate(() => window.__fake.release("core_test_delay"));
  await page.waitForFunction(() => window.__fake.callsOf("core_test_delay").every((c) => c.answered));
  await page.waitForSelector("#test-group:not([aria-disabled])");
  await page.mouse.up();
  await page.waitForSelector('.tab[data-group="手动选择"][aria-selected="true"]');
  assert.equal(await page.$$eval('.group-tabs .tab[aria-selected="true"]', (t) => t.length), 1);
  assert.deepEqual(p.errors, []);
});

test("a core that exits while a screen that does not poll is shown: the first failure says so and the state line follows", async () => {
  const cases = [
    {
      screen: "nodes",
      act: (page) => page.click('.node-card[data-node="香港 · 中环 02"] .node-pick'),
      // Now remembered for the next connect instead of failing again.
      again: async (page) => {
        await page.click('.node-card[data-node="美国 · 洛杉矶 01"] .node-pick');
        await page.waitForSelector('.node-card.selected[data-node="美国 · 洛杉矶 01"]');
      },
    },
    {
      screen: "settings",
      act: (page) => page.click('label[for="set-allow-lan"]'),
      // Now only saved.
      again: async (page) => {
        await page.click('label[for="set-ipv6"]');
        await page.waitForFunction(() => JSON.parse(localStorage.getItem("qz.prefs.v1")).settings.ipv6 === true);
      },
    },
  ];
  for (const c of cases) {
    const p = await openNodes({ running: true });
    const { page } = p;
    await page.click('.tab[data-group="手动选择"]');
    if (c.screen !== "nodes") await page.click(`#nav-${c.screen}`);
    assert.equal(await page.textContent("#state-text"), "已连接", c.screen);
    await page.evaluate(() => {
      window.__fake.running = false;
    });
    await c.act(page);
    await page.waitForSelector('#state-text:text("连接失败")');
    await page.waitForSelector(".toast.error");
    await c.again(page);
    const told = await page.$$eval(".toast.error", (t) => t.map((x) => [x.querySelector(".toast-text").textContent, x.querySelector(".toast-repeat").hidden]));
    assert.equal(told.length, 1, c.screen);
    assert.match(told[0][0], /代理核心没有运行/, c.screen);
    assert.equal(told[0][1], true, `${c.screen}: told once`);
    assert.deepEqual(p.errors, [], c.screen);
  }
});
