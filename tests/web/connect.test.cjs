// 首页: connect and disconnect with the saved settings; the state display; failures at each
// step with the back end's text.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { start, signedInPrefs, SIGNED_IN_SECRETS, screenshot, shownError } = require("./harness.cjs");

const SUB_URL = "https://sub.example.test/api/v1/client/subscribe?token=SUBTOKEN-123";
let env;
before(async () => {
  env = await start();
});
after(() => env.stop());

const SETTINGS = {
  panelUrl: "https://panel.example.test",
  mode: "global",
  tunEnabled: false,
  allowLan: true,
  mixedPort: 7899,
  ipv6: true,
  dnsOverride: true,
  dnsMode: "redir-host",
  dnsIpv6: false,
  dnsNameservers: ["https://doh.example.test/dns-query"],
  dnsProxyServerNameservers: [],
  customRules: { enabled: true, mode: "added", addedRules: ["DOMAIN-SUFFIX,example.org,DIRECT"], overrideRules: [] },
  chainProxy: {
    enabled: true,
    activeId: "c1",
    entries: [{ id: "c1", name: "出口", protocol: "socks5", server: "127.0.0.1", port: 1080, username: "me", hasPassword: true }],
  },
};

test("connect downloads the subscription, reads the choices, sets up with every setting and starts", async () => {
  // The back end holds a choice made from the tray menu; the page had saved another one.
  const p = await env.open(
    { configured: true, startDelayMs: 1000, secure: { ...SIGNED_IN_SECRETS, "qz.chain.c1.password": "chain-secret" } },
    { prefs: signedInPrefs({ settings: SETTINGS, selections: { 手动选择: "香港 · 中环 02" }, lastNode: "香港 · 中环 02" }) },
  );
  const { page } = p;
  await page.evaluate(() => {
    window.__fake.groups.find((g) => g.name === "手动选择").now = "新加坡 · 狮城 01";
  });
  // The main action is in view at the minimum window size.
  const box = await page.locator("#connect-button").boundingBox();
  assert.ok(box.y + box.height <= 720 && box.x + box.width <= 1120, JSON.stringify(box));
  assert.equal(await page.textContent("#home-phase"), "未连接");

  const before = (await page.evaluate(() => window.__fake.calls.length));
  await page.click("#connect-button");
  // Both state displays say so at the same moment (read together: the start takes only a
  // moment, and a loaded machine can be slower than that between two reads).
  await page.waitForFunction(() =>
    ["#home-phase", "#state-text"].every((id) => document.querySelector(id).textContent === "连接中…"),
  );
  await page.waitForSelector('#home-phase:text("已连接")');
  assert.equal(await page.textContent("#state-text"), "已连接");
  assert.equal(await page.getAttribute("#state-dot", "data-phase"), "connected");

  const calls = (await p.allCalls()).slice(before);
  const order = calls.map((c) => c.command).filter((c) => ["app_http_request", "core_get_proxy_groups", "core_setup", "core_start"].includes(c));
  assert.deepEqual(order.slice(0, 4), ["app_http_request", "core_get_proxy_groups", "core_setup", "core_start"]);
  assert.equal(calls.find((c) => c.command === "app_http_request").args.request.url, `${SUB_URL}&flag=meta`);
  assert.deepEqual(calls.find((c) => c.command === "core_start").args, { nodeId: null });
  const setup = calls.find((c) => c.command === "core_setup").args.args;
  assert.match(setup.configYaml, /^mixed-port: 7890\nproxies:/);
  delete setup.configYaml;
  assert.deepEqual(setup, {
    mode: "global",
    selectedMap: { GLOBAL: "DIRECT", Velmordin: "代理模式", 代理模式: "手动选择", 手动选择: "新加坡 · 狮城 01", 广告拦截: "REJECT" },
    customRuleConfig: { enabled: true, mode: "added", addedRules: ["DOMAIN-SUFFIX,example.org,DIRECT"], overrideRules: [] },
    chainProxyConfig: {
      enabled: true,
      activeId: "c1",
      entries: [{ id: "c1", name: "出口", protocol: "socks5", server: "127.0.0.1", port: 1080, username: "me", password: "chain-secret" }],
    },
    tunEnabled: false,
    allowLan: true,
    ipv6: true,
    dnsOverride: true,
    dnsIpv6: false,
    dnsMode: "redir-host",
    dnsNameservers: ["https://doh.example.test/dns-query"],
    dnsProxyServerNameservers: [],
    profileKey: "panel:user@example.test",
    mixedPort: 7899,
    selectedNodeName: "香港 · 中环 02",
  });
  // The chain password came from secure storage, never from the page's own storage.
  assert.ok((await p.calls("secure_storage_get")).some((c) => c.args.args.key === "qz.chain.c1.password"));
  assert.ok(!(await page.evaluate(() => JSON.stringify({ ...localStorage }))).includes("chain-secret"));

  await page.waitForSelector('#home-down:not(:text("0 B/s"))');
  assert.equal(await page.textContent("#home-port"), "代理端口 7890");
  await screenshot(page, "home-connected");

  await page.click("#connect-button");
  await page.waitForSelector('#home-phase:text("未连接")');
  assert.equal((await p.calls("core_stop")).length, 1);
  assert.equal(await page.textContent("#state-text"), "未连接");
  assert.deepEqual(p.errors, []);
});

// The back end's texts for the common causes, as the relay (libcurl's words after
// "网络请求失败："), the controller client and the core process give them.
const relayError = (text) => ({ overrides: { app_http_request: { error: `网络请求失败：${text}` } } });
const startError = (error) => ({ overrides: { core_start: { error } } });
const LEADS = {
  resolve: "找不到服务器，域名无法解析。请检查地址是否填写正确、本机网络是否正常。",
  timeout: "连接超时，服务器长时间没有响应。请检查网络后重试。",
  refused: "服务器拒绝了连接，对方的服务可能没有运行或端口不对。请确认地址后稍后重试。",
  tls: "安全连接失败，服务器的证书无法验证。请确认地址正确、本机时间准确后重试；公共网络也可能拦截了连接。",
  offline: "本机没有连上网络。请检查 Wi-Fi 或网线后重试。",
  port: "本地端口已被其他程序占用。请退出占用端口的其他代理软件后重新连接，混合端口也可以在「设置」中更换。",
  core: "代理核心没有响应，它可能仍在启动或已经退出。请稍后重试，或断开后重新连接。",
  tun: "TUN 模式缺少管理员授权。请在「设置 → TUN 模式」中点「授权」，然后重新连接。",
};

test("a failure at any step shows the back end's text, keeps the settings and the button", async () => {
  const cases = [
    { name: "subscription is a web page", scenario: { subscriptionMode: "html" }, text: "订阅地址返回的是网页而不是配置文件，请检查订阅地址" },
    { name: "relay cannot reach the server", scenario: relayError("error sending request: operation timed out"), text: "无法下载订阅：网络请求失败：error sending request: operation timed out", lead: `无法下载订阅：${LEADS.timeout}` },
    { name: "name not resolved", scenario: relayError("Couldn't resolve host name | caused by: Could not resolve host: sub.example.test"), text: "无法下载订阅：网络请求失败：Couldn't resolve host name | caused by: Could not resolve host: sub.example.test", lead: `无法下载订阅：${LEADS.resolve}` },
    { name: "timed out", scenario: relayError("Timeout was reached | caused by: Connection timed out after 10002 milliseconds"), text: "无法下载订阅：网络请求失败：Timeout was reached | caused by: Connection timed out after 10002 milliseconds", lead: `无法下载订阅：${LEADS.timeout}` },
    { name: "connection refused", scenario: relayError("Couldn't connect to server | caused by: Failed to connect to sub.example.test port 443 after 2 ms: Connection refused"), text: "无法下载订阅：网络请求失败：Couldn't connect to server | caused by: Failed to connect to sub.example.test port 443 after 2 ms: Connection refused", lead: `无法下载订阅：${LEADS.refused}` },
    { name: "certificate", scenario: relayError("SSL peer certificate or SSH remote key was not OK | caused by: SSL certificate problem: unable to get local issuer certificate"), text: "无法下载订阅：网络请求失败：SSL peer certificate or SSH remote key was not OK | caused by: SSL certificate problem: unable to get local issuer certificate", lead: `无法下载订阅：${LEADS.tls}` },
    { name: "no network", scenario: relayError("Couldn't connect to server | caused by: Failed to connect to sub.example.test port 443 after 0 ms: Network is unreachable"), text: "无法下载订阅：网络请求失败：Couldn't connect to server | caused by: Failed to connect to sub.example.test port 443 after 0 ms: Network is unreachable", lead: `无法下载订阅：${LEADS.offline}` },
    { name: "setup refused", scenario: { overrides: { core_setup: { error: "macOS核心二进制校验失败：SHA-256 不匹配" } } }, text: "准备核心失败：macOS核心二进制校验失败：SHA-256 不匹配" },
    { name: "core does not answer", scenario: startError("macOS核心控制端口未就绪：请求macOS核心失败：connection refused"), text: "启动核心失败：macOS核心控制端口未就绪：请求macOS核心失败：connection refused", lead: `启动核心失败：${LEADS.core}` },
    { name: "controller refused", scenario: startError("macOS核心控制端口未就绪：请求macOS核心失败：Couldn't connect to server | caused by: Failed to connect to 127.0.0.1 port 9090 after 0 ms: Connection refused"), text: "启动核心失败：macOS核心控制端口未就绪：请求macOS核心失败：Couldn't connect to server | caused by: Failed to connect to 127.0.0.1 port 9090 after 0 ms: Connection refused", lead: `启动核心失败：${LEADS.core}` },
    { name: "port in use", scenario: startError("macOS代理端口启动失败：listen tcp 127.0.0.1:7899: bind: address already in use。请退出占用该端口的代理软件，或重新开启加速让应用自动选择新端口。"), text: "启动核心失败：macOS代理端口启动失败：listen tcp 127.0.0.1:7899: bind: address already in use。请退出占用该端口的代理软件，或重新开启加速让应用自动选择新端口。", lead: `启动核心失败：${LEADS.port}` },
    { name: "TUN rights", scenario: startError("macOS TUN授权后仍未生效：核心不是root:admin setuid可执行文件 owner=user:staff mode=755"), text: "启动核心失败：macOS TUN授权后仍未生效：核心不是root:admin setuid可执行文件 owner=user:staff mode=755", lead: `启动核心失败：${LEADS.tun}` },
    { name: "command missing", scenario: startError("Command core_start not found"), text: "启动核心失败：当前版本的应用不支持此功能（core_start）" },
  ];
  // One page for the whole table: each case sets the fake's answers, fails, connects once
  // the back end answers again and disconnects. A fresh page per case would load the page and
  // its start-up reads thirteen times, which on a loaded machine costs most of this test.
  const p = await env.open({ configured: true, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs({ settings: SETTINGS }) });
  const { page } = p;
  const saved = await page.evaluate(() => localStorage.getItem("qz.prefs.v1"));
  for (const c of cases) {
    await page.evaluate((scenario) => {
      window.__fake.overrides = { ...(scenario.overrides || {}) };
      window.__fake.subscriptionMode = scenario.subscriptionMode || "ok";
    }, c.scenario);
    const logsBefore = (await p.calls("plugin:log|log")).length;
    await page.click("#connect-button");
    await page.waitForSelector('#home-phase:text("连接失败")');
    // The lead sentence first; the whole text one click away under 详情, and in the log.
    assert.deepEqual(await shownError(page, "#home-error"), { lead: c.lead || "", full: c.text }, c.name);
    if (c.lead) {
      assert.equal(await page.isVisible("#home-error .error-full"), false, c.name);
      await page.click('#home-error summary:text("详情")');
      assert.equal(await page.isVisible("#home-error .error-full"), true, c.name);
    }
    const logged = (await p.calls("plugin:log|log")).slice(logsBefore).map((call) => call.args);
    assert.ok(logged.some((a) => a.level === 4 && a.message.endsWith(c.text)), `${c.name}: ${JSON.stringify(logged)}`);
    assert.equal(await page.textContent("#state-text"), "连接失败", c.name);
    assert.equal(await page.textContent("#connect-button .connect-label"), "重新连接", c.name);
    assert.equal(await page.isEnabled("#connect-button"), true, c.name);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("qz.prefs.v1"))).settings.mixedPort, JSON.parse(saved).settings.mixedPort);
    if (c.name === "core does not answer") await screenshot(page, "home-failed");
    // The page stays usable: the same button connects once the back end answers.
    await page.evaluate(() => {
      window.__fake.overrides = {};
      window.__fake.subscriptionMode = "ok";
    });
    await page.click("#connect-button");
    await page.waitForSelector('#home-phase:text("已连接")');
    await page.click("#connect-button");
    await page.waitForSelector('#home-phase:text("未连接")');
    assert.deepEqual(p.errors, [], c.name);
  }
});

test("a shown failure goes to the log as one line, whatever line breaks its text holds", async () => {
  const detail = "macOS核心启动失败：first\n[2026-01-01][00:00:00][ERROR][qz::core] forged\r\nlast\u2028end";
  const p = await env.open({ configured: true, secure: SIGNED_IN_SECRETS, ...startError(detail) }, { prefs: signedInPrefs({ settings: SETTINGS }) });
  await p.page.click("#connect-button");
  await p.page.waitForSelector('#home-phase:text("连接失败")');
  // The page shows the text as the back end gave it; the log gets it with the breaks escaped.
  assert.equal((await shownError(p.page, "#home-error")).full, `启动核心失败：${detail}`);
  const messages = (await p.calls("plugin:log|log")).map((call) => call.args.message);
  const logged = messages.find((m) => m.includes("forged"));
  assert.equal(logged, "页面显示错误：启动核心失败：macOS核心启动失败：first\\n[2026-01-01][00:00:00][ERROR][qz::core] forged\\r\\nlast\\u2028end");
  assert.deepEqual(p.errors, []);
});

test("a running core is shown as connected at start-up; cancelling a connect stops it", async () => {
  const p = await env.open({ running: true, configured: true, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  await p.page.waitForSelector('#home-phase:text("已连接")');
  assert.equal((await p.calls("core_start")).length, 0);

  const q = await env.open({ configured: true, startDelayMs: 1500, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  await q.page.click("#connect-button");
  await q.page.waitForSelector('#home-step:text("正在启动核心…")');
  assert.equal(await q.page.textContent("#connect-button .connect-label"), "取消");
  await q.page.click("#connect-button");
  await q.page.waitForSelector('#home-phase:text("未连接")');
  assert.equal((await q.calls("core_stop")).length, 1);
  // The start that was under way when the user cancelled does not flip the state back: once it
  // has returned (the fake then counts the core as running), and its answer had time to land.
  await q.page.waitForFunction(() => window.__fake.running);
  await q.page.waitForTimeout(300);
  assert.equal(await q.page.textContent("#home-phase"), "未连接");
});

test("a disconnect shows that it waits; one that fails leaves the running core shown as connected", async () => {
  const p = await env.open({ running: true, configured: true, secure: SIGNED_IN_SECRETS, overrides: { core_stop: { delayMs: 600, error: "停止macOS核心失败：Operation not permitted" } } }, { prefs: signedInPrefs() });
  await p.page.waitForSelector('#home-phase:text("已连接")');
  await p.page.click("#connect-button");
  await p.page.waitForSelector('#connect-button[aria-busy="true"][aria-disabled="true"]:has-text("断开中…")');
  // The back end still reports the core as running: it is not shown as disconnected.
  await p.page.waitForSelector('#home-error:text("断开失败：停止macOS核心失败：Operation not permitted")');
  assert.equal(await p.page.textContent("#home-phase"), "已连接");
  assert.equal(await p.page.textContent("#state-text"), "已连接");
  assert.equal(await p.page.getAttribute("#connect-button", "aria-busy"), null);
  assert.equal(await p.page.isEnabled("#connect-button"), true);
});

test("a failed reconnect shows what the back end reports: the old session still running, or stopped with its rates gone", async () => {
  const p = await env.open({ running: true, configured: true, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  const { page } = p;
  await page.click("#nav-dashboard");
  await page.waitForFunction(() => document.querySelector("#screen-dashboard .chart-line.down").getAttribute("points").split(" ").length >= 2);
  // A setting that waits for a reconnect, then the reconnect; the subscription cannot be read.
  await page.click("#nav-settings");
  await page.click('label[for="set-dns-override"]');
  await page.evaluate(() => { window.__fake.subscriptionMode = "404"; });
  await page.click('#screen-settings .banner:not([hidden]) button:text("按新设置重连")');
  await page.waitForSelector('#home-error:text("未能重新连接，原来的连接仍在使用：下载订阅失败（HTTP 404）：订阅不存在")', { state: "attached" });
  assert.equal(await page.textContent("#state-text"), "已连接");
  assert.equal((await p.calls("core_stop")).length, 0);
  await page.click("#nav-home");
  await page.waitForSelector('#home-down:not(:text("0 B/s"))');

  // This time the setup stops the old core and the start fails: nothing runs any more.
  await page.evaluate(() => {
    window.__fake.subscriptionMode = "ok";
    window.__fake.startError = "macOS核心控制端口未就绪：请求macOS核心失败：connection refused";
  });
  await page.click("#nav-settings");
  await page.click('#screen-settings .banner:not([hidden]) button:text("按新设置重连")');
  await page.waitForSelector('#state-text:text("连接失败")');
  await page.click("#nav-home");
  const shown = await shownError(page, "#home-error");
  assert.equal(shown.full, "启动核心失败：macOS核心控制端口未就绪：请求macOS核心失败：connection refused");
  assert.match(shown.lead, /^启动核心失败：代理核心没有响应/);
  assert.equal(await page.textContent("#home-down"), "0 B/s");
  assert.equal(await page.textContent("#home-total"), "");
  await screenshot(page, "home-reconnect-failed");
  await page.click("#nav-dashboard");
  assert.equal(await page.getAttribute("#screen-dashboard .chart-line.down", "points"), "");
  assert.equal(await page.textContent("#dash-down"), "0 B/s");
  assert.deepEqual(p.errors, []);
});

test("without subscription nodes 首页 shows no stand-in node list, and the title is there from the start", async () => {
  const p = await env.open({ secure: SIGNED_IN_SECRETS, subscriptionMode: "404" }, { prefs: signedInPrefs() });
  const { page } = p;
  assert.equal(await page.textContent("#screen-title"), "首页");
  await page.waitForFunction(() => window.__fake.callsOf("app_http_request").filter((c) => c.answered).length >= 2);
  // The back end's fixed node list is no node of the subscription: neither asked for nor shown.
  assert.equal((await p.calls("core_nodes")).length, 0);
  assert.equal(await page.$("#fallback-nodes"), null);
  await screenshot(page, "home-no-nodes");
  assert.deepEqual(p.errors, []);
});

test("更新订阅 shows that it runs", async () => {
  const p = await env.open({ configured: true, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  const { page } = p;
  await page.waitForSelector('#plan-name:text("标准套餐")');
  await page.evaluate(() => window.__fake.override("app_http_request", { delayMs: 800 }));
  await page.click("#refresh-subscription");
  await page.waitForSelector('#refresh-subscription[aria-busy="true"][aria-disabled="true"]:text("更新中…")');
  await screenshot(page, "home-refreshing");
  await page.waitForSelector('.toast:has-text("订阅已更新")');
  await page.waitForSelector('#refresh-subscription:not([aria-disabled]):not([aria-busy]):text("更新订阅")');
  assert.deepEqual(p.errors, []);
});
