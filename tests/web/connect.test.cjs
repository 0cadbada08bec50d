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
  // The port the setup chose (the wished one, free here).
  assert.equal(await page.textContent("#home-port"), "代理端口 7899");
  await screenshot(page, "home-connected");

  await page.click("#connect-button");
  await page.waitForSelector('#home-phase:text("未连接")');
  assert.equal((await p.calls("core_stop")).length, 1);
  assert.equal(await page.textContent("#state-text"), "未连接");
  assert.deepEqual(p.errors, []);
});

// The back end's texts for the common causes, as the relay, the controller client and the
// core process give them. The relay's (libcurl 7.88's words after "网络请求失败：" or
// "响应读取失败：") are the built qz-headless's own answers to app_http_request against loopback
// servers, printed by tests/web/relay_texts.py (refused port, no route, NXDOMAIN and silent
// name servers, a TLS server that closes, resets or stalls in the handshake, a self-signed
// certificate, one that an authority not trusted signed, one for another name, one that has
// expired, a plain HTTP server spoken to with https://, a proxy that answers 407, a reply
// that stalls after its head); the ctest
// relay_texts runs it again and checks them.
const RELAY = require("./relay_texts.json");
// libcurl's words alone, without the relay's "网络请求失败：".
const curlWords = (text) => text.replace(/^网络请求失败：/, "");
const relayError = (error) => ({ overrides: { app_http_request: { error } } });
const startError = (error) => ({ overrides: { core_start: { error } } });
const LEADS = {
  resolve: "找不到服务器，域名无法解析。请检查地址是否填写正确、本机网络是否正常。",
  timeout: "连接超时，服务器长时间没有响应。请检查网络后重试。",
  reset: "连接被中途断开。请稍后重试。",
  connect: "服务器没有接受连接，或本机到它的网络不通。请确认地址和端口正确、网络正常后重试。",
  refused: "服务器拒绝了连接，对方的服务可能没有运行或端口不对。请确认地址后稍后重试。",
  authority: "安全连接失败，服务器的证书不是受信任的机构签发的，无法验证。请确认地址正确；公共网络也可能拦截了连接。",
  mismatch: "安全连接失败，服务器的证书不属于地址中的域名。请确认地址填写正确；公共网络也可能拦截了连接。",
  expired: "安全连接失败，服务器的证书已过期。请确认本机的日期和时间准确；时间无误时需由服务方更新证书。",
  plainHttp: "服务器在这个地址上可能不支持 HTTPS 加密连接。如果它使用 HTTP，请把地址改为以 http:// 开头后重试。",
  proxy: "代理服务器要求身份验证（HTTP 407）。请检查代理地址中的用户名和密码。",
  port: "本地端口已被其他程序占用。请退出占用端口的其他代理软件后重新连接，混合端口也可以在「设置」中更换。",
  core: "代理核心没有响应，它可能仍在启动或已经退出。请稍后重试，或断开后重新连接。",
  tun: "TUN 模式缺少管理员授权。请在「设置 → TUN 模式」中点「授权」，然后重新连接。",
  cancelled: "已取消授权。",
};

test("each back-end text leads with its own cause, or shows as it is when no cause is sure", async () => {
  const delay = (fields) => `节点测速失败 ${fields} url="[url]" coreTimeout=5000ms elapsed=3ms`;
  const cases = [
    // The relay, as libcurl writes each failure.
    ["无法下载订阅", RELAY.refused, "connect"],
    ["无法下载订阅", RELAY.unreachable, "connect"],
    ["无法下载订阅", RELAY.noSuchName, "resolve"],
    ["无法下载订阅", RELAY.dnsTimeout, "resolve"],
    ["无法下载订阅", RELAY.tlsClosed, "reset"],
    ["无法下载订阅", RELAY.tlsReset, "reset"],
    ["无法下载订阅", RELAY.tlsStalled, "timeout"],
    ["无法下载订阅", RELAY.certificate, "authority"],
    ["无法下载订阅", RELAY.unknownAuthority, "authority"],
    ["无法下载订阅", RELAY.nameMismatch, "mismatch"],
    ["无法下载订阅", RELAY.expired, "expired"],
    ["无法下载订阅", RELAY.wrongVersion, "plainHttp"],
    // The panel address typed without a scheme gets https://; a panel that speaks HTTP.
    ["无法连接到面板", RELAY.wrongVersion, "plainHttp"],
    ["无法下载订阅", RELAY.proxy407, "proxy"],
    ["无法下载订阅", RELAY.readTimeout, "timeout"],
    ["无法连接到面板", RELAY.tlsStalled, "timeout"],
    // A node's name, the test address and the core's raw reply are quoted, not said.
    ["测速失败", delay(`type=core_response status=404 reason="节点不存在或名称与核心代理列表不一致" message="resource not found" proxy="香港 Trojan-TLS 01"`) + ' rawBody={"message":"resource not found"}', ""],
    ["测速失败", delay('type=core_response status=400 reason="核心拒绝测速请求" message="bad request" proxy="SSL timed out" · "Connection reset"') + ` rawBody={"message":"Couldn't connect to server"}`, ""],
    ["测速失败", delay(`type=transport proxy="香港 Trojan-TLS 01" reason="${curlWords(RELAY.refused)}"`), "core"],
    ["切换节点失败", 'macOS核心响应失败 status=400 message="Selector update error: proxy not exist" body={"message":"Selector update error: proxy not exist"}', ""],
    ["切换节点失败", 'macOS核心响应失败 status=503 message="update error" body={"message":"Get \\"https://sub.example.test/ssl\\": Timeout was reached"}', ""],
    // The core's own (Go's) words for a refused connection, in a refused read.
    ["切换节点失败", 'macOS核心响应失败 status=503 message="Get \\"[url]\\": dial tcp 127.0.0.1:443: connect: connection refused" body={"message":"Get \\"[url]\\": dial tcp 127.0.0.1:443: connect: connection refused"}', "refused"],
    // The controller client waiting for the core, and the core's start-up checks.
    ["启动核心失败", `macOS核心控制端口未就绪：请求macOS核心失败：${curlWords(RELAY.refused).replace("sub.example.test port 37527 after 3", "127.0.0.1 port 9090 after 0")}`, "core"],
    ["启动核心失败", "macOS代理端口启动失败：Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: bind: address already in use。请退出占用该端口的代理软件，或重新开启加速让应用自动选择新端口。", "port"],
    // The DNS port's text already says what usually holds the port.
    ["启动核心失败", "macOS DNS端口启动失败：Start DNS server(UDP) error: listen udp 0.0.0.0:1053: bind: address already in use。通常是上一次核心未完全退出或端口被其他程序占用。", ""],
    ["启动核心失败", "macOS TUN需要管理员权限后才能开启：核心不是root:admin setuid可执行文件。请先在TUN开关处完成授权。", "tun"],
    ["启动核心失败", "macOS TUN授权后仍未生效：核心不是root:admin setuid可执行文件 owner=501:20 mode=0755", "tun"],
    ["TUN 授权失败", "macOS管理员授权失败：execution error: User canceled. (-128)", "cancelled"],
    ["准备核心失败", "核心文件完整性校验失败：/opt/qz/core/mihomo", ""],
  ];
  // Each as the page shows it: its context in front of the back end's text, and in front of
  // the sentence.
  const p = await env.open({}, {});
  const texts = cases.map(([context, text]) => `${context}：${text}`);
  const got = await p.page.evaluate(async (all) => {
    const { explain } = await import("/assets/j/errors.js");
    return all.map((t) => explain(t));
  }, texts);
  const want = cases.map(([context, , cause]) => (cause ? `${context}：${LEADS[cause]}` : ""));
  assert.deepEqual(texts.map((t, i) => [t, got[i]]), texts.map((t, i) => [t, want[i]]));
});

test("a failure at any step shows the back end's text, keeps the settings and the button", async () => {
  const cases = [
    { name: "subscription is a web page", scenario: { subscriptionMode: "html" }, text: "订阅地址返回的是网页而不是配置文件，请检查订阅地址" },
    { name: "name not resolved", scenario: relayError(RELAY.noSuchName), text: `无法下载订阅：${RELAY.noSuchName}`, lead: `无法下载订阅：${LEADS.resolve}` },
    { name: "handshake timed out", scenario: relayError(RELAY.tlsStalled), text: `无法下载订阅：${RELAY.tlsStalled}`, lead: `无法下载订阅：${LEADS.timeout}` },
    { name: "no connection", scenario: relayError(RELAY.refused), text: `无法下载订阅：${RELAY.refused}`, lead: `无法下载订阅：${LEADS.connect}` },
    { name: "certificate", scenario: relayError(RELAY.certificate), text: `无法下载订阅：${RELAY.certificate}`, lead: `无法下载订阅：${LEADS.authority}` },
    { name: "setup refused", scenario: { overrides: { core_setup: { error: "核心文件完整性校验失败：/opt/qz/core/mihomo" } } }, text: "准备核心失败：核心文件完整性校验失败：/opt/qz/core/mihomo" },
    { name: "core does not answer", scenario: startError("macOS核心控制端口未就绪：请求macOS核心失败：Timeout was reached | caused by: Operation timed out after 5000 milliseconds with 0 bytes received"), text: "启动核心失败：macOS核心控制端口未就绪：请求macOS核心失败：Timeout was reached | caused by: Operation timed out after 5000 milliseconds with 0 bytes received", lead: `启动核心失败：${LEADS.core}` },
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
  const p = await env.open({ running: true, configured: true, secure: SIGNED_IN_SECRETS, overrides: { core_stop: { held: true, error: "停止macOS核心失败：Operation not permitted" } } }, { prefs: signedInPrefs() });
  await p.page.waitForSelector('#home-phase:text("已连接")');
  await p.page.click("#connect-button");
  await p.page.waitForSelector('#connect-button[aria-busy="true"][aria-disabled="true"]:has-text("断开中…")');
  await p.page.evaluate(() => window.__fake.release("core_stop"));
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
  await page.waitForSelector('#home-error:text("未能重新连接，原来的连接仍在使用：下载订阅失败（HTTP 404）：\u2068订阅不存在\u2069")', { state: "attached" });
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
  await page.evaluate(() => window.__fake.override("app_http_request", { held: true }));
  await page.click("#refresh-subscription");
  await page.waitForSelector('#refresh-subscription[aria-busy="true"][aria-disabled="true"]:text("更新中…")');
  await screenshot(page, "home-refreshing");
  await page.evaluate(() => window.__fake.release("app_http_request"));
  await page.waitForSelector('.toast:has-text("订阅已更新")');
  await page.waitForSelector('#refresh-subscription:not([aria-disabled]):not([aria-busy]):text("更新订阅")');
  assert.deepEqual(p.errors, []);
});

test("更新订阅 says 订阅已更新 only when the subscription was downloaded and read; a failure is told in its card", async () => {
  const cases = [
    { name: "404", mode: "404", text: "更新订阅失败：下载订阅失败（HTTP 404）：\u2068订阅不存在\u2069" },
    { name: "a web page", mode: "html", text: "更新订阅失败：订阅地址返回的是网页而不是配置文件，请检查订阅地址" },
  ];
  for (const running of [false, true]) {
    for (const c of cases) {
      const what = `${c.name}${running ? ", connected" : ""}`;
      const p = await env.open({ configured: true, running, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
      const { page } = p;
      await page.waitForSelector('#plan-name:text("标准套餐")');
      // The panel answers; the subscription it names fails from now on.
      await page.evaluate((mode) => { window.__fake.subscriptionMode = mode; }, c.mode);
      await page.click("#refresh-subscription");
      await page.waitForSelector("#plan-error:not([hidden])");
      await page.waitForSelector("#refresh-subscription:not([aria-busy])");
      assert.equal(await page.textContent("#plan-error"), c.text, what);
      assert.equal(await page.isVisible('.toast:has-text("订阅已更新")'), false, what);
      assert.equal(await page.textContent("#state-text"), running ? "已连接" : "未连接", what);
      // Mended, it says so and the failure goes.
      await page.evaluate(() => { window.__fake.subscriptionMode = "ok"; });
      await page.click("#refresh-subscription");
      await page.waitForSelector('.toast:has-text("订阅已更新")');
      assert.equal(await page.isVisible("#plan-error"), false, what);
      assert.deepEqual(p.errors, [], what);
    }
  }
});

// The number of samples in the dashboard's traffic curve.
const curveLength = (page) =>
  page.evaluate(() => {
    const points = document.querySelector("#screen-dashboard .chart-line.down").getAttribute("points");
    return points ? points.split(" ").length : 0;
  });

// Waits until a poll of the runtime has been asked and answered after every call so far was
// answered: whatever the page does with those answers has run by then.
async function settled(page) {
  await page.waitForFunction(() => window.__fake.calls.every((c) => c.answered));
  const mark = await page.evaluate(() => performance.now());
  await page.waitForFunction((t) => window.__fake.calls.some((c) => c.command === "core_runtime" && c.at > t && c.answered), mark);
}

test("按新设置重连 keeps the old session until its setup: 取消 leaves it running, a failure is told on 设置, the curve stays", async () => {
  const p = await env.open({ running: true, configured: true, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  const { page } = p;
  await page.click("#nav-dashboard");
  await page.waitForFunction(() => document.querySelector("#screen-dashboard .chart-line.down").getAttribute("points").split(" ").length >= 4);
  const before = await curveLength(page);
  await page.click("#nav-settings");
  await page.click('label[for="set-dns-override"]');
  const reconnect = '#screen-settings .banner:not([hidden]) button:text("按新设置重连")';

  // 取消 while the subscription downloads: the old session is not touched.
  await page.evaluate(() => window.__fake.override("app_http_request", { held: true }));
  const mark = await page.evaluate(() => performance.now());
  await page.click(reconnect);
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === "app_http_request" && !c.answered));
  assert.equal(await page.textContent("#state-text"), "已连接");
  await page.click("#nav-home");
  assert.equal(await page.textContent("#home-step"), "正在下载订阅…");
  assert.notEqual(await page.textContent("#home-down"), "0 B/s");
  await screenshot(page, "home-reconnecting");
  assert.equal(await page.textContent("#connect-button .connect-label"), "取消");
  await page.click("#connect-button");
  assert.equal(await page.textContent("#connect-button .connect-label"), "断开");
  await page.evaluate(() => window.__fake.release("app_http_request"));
  await page.click("#nav-dashboard");
  await settled(page);
  const after = (await page.evaluate((t) => window.__fake.calls.filter((c) => c.at >= t).map((c) => c.command), mark));
  for (const command of ["core_stop", "core_setup", "core_start"]) assert.ok(!after.includes(command), `${command} after 取消: ${after}`);
  assert.equal(await page.textContent("#state-text"), "已连接");
  assert.ok((await curveLength(page)) >= before, "the curve was cut");

  // A download that fails: told on 设置, where it was started; the old session goes on.
  await page.evaluate(() => {
    window.__fake.overrides = {};
    window.__fake.subscriptionMode = "404";
  });
  const grown = await curveLength(page);
  await page.click("#nav-settings");
  await page.click(reconnect);
  const failure = "#screen-settings .banner-failure:not([hidden])";
  await page.waitForSelector(`${failure}:has-text("未能重新连接，原来的连接仍在使用：下载订阅失败（HTTP 404）：\u2068订阅不存在\u2069")`);
  await screenshot(page, "settings-reconnect-failed");
  assert.equal(await page.textContent("#state-text"), "已连接");
  await page.click("#nav-dashboard");
  await settled(page);
  assert.ok((await curveLength(page)) >= grown, "the curve was cut");

  // The setup stops the old core and the start fails: told on 设置 as well.
  await page.evaluate(() => {
    window.__fake.subscriptionMode = "ok";
    window.__fake.startError = "macOS核心控制端口未就绪：请求macOS核心失败：connection refused";
  });
  await page.click("#nav-settings");
  await page.click(reconnect);
  await page.waitForSelector('#state-text:text("连接失败")');
  await page.waitForSelector(`${failure}:has-text("启动核心失败：macOS核心控制端口未就绪")`);
  // A connect that then succeeds takes the failure away.
  await page.evaluate(() => { window.__fake.startError = undefined; });
  await page.click("#nav-home");
  await page.click("#connect-button");
  await page.waitForSelector('#state-text:text("已连接")');
  assert.equal(await page.isVisible("#screen-settings .banner-failure"), false);
  assert.deepEqual(p.errors, []);
});

test("a connect that starts the core closes the errors saying none ran or answered; a sign-out closes the account's errors", async () => {
  const p = await env.open({ running: true, configured: true, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  const { page } = p;
  await page.waitForSelector('#state-text:text("已连接")');
  await page.click("#nav-nodes");
  await page.click('.tab[data-group="手动选择"]');
  // Failed switches, each leaving its error toast; the last finds the core gone.
  const cases = [
    { error: 'macOS核心响应失败 status=400 Bad Request body={"message":"proxy not exist"}', untrueOnStart: false },
    { error: "读取macOS核心响应失败：Connection reset by peer", untrueOnStart: true },
    { error: "macOS核心未运行", untrueOnStart: true, stops: true },
  ];
  for (const [i, c] of cases.entries()) {
    await page.evaluate(({ error, stops }) => {
      if (stops) window.__fake.running = false;
      window.__fake.override("core_change_proxy", { error });
    }, c);
    await page.click('.node-card[data-node="香港 · 中环 02"] .node-pick');
    await page.waitForFunction((n) => document.querySelectorAll(".toast.error").length === n, i + 1);
  }
  await page.evaluate(() => delete window.__fake.overrides.core_change_proxy);
  // The errors shown, as the cases whose back-end text each holds.
  const shown = async () => {
    const texts = await page.$$eval(".toast.error .toast-text", (list) => list.map((t) => t.textContent));
    return cases.filter((c) => texts.some((t) => t.includes(c.error))).map((c) => c.error);
  };
  assert.deepEqual(await shown(), cases.map((c) => c.error));

  await page.click("#nav-home");
  // The page has seen that the core stopped.
  await page.waitForFunction(() => document.getElementById("state-text").textContent !== "已连接");
  await page.click("#connect-button");
  await page.waitForSelector('#state-text:text("已连接")');
  await page.waitForTimeout(300);
  // What stays is the core's refusal, which a start does not make untrue.
  assert.deepEqual(await shown(), cases.filter((c) => !c.untrueOnStart).map((c) => c.error));
  assert.equal(await page.locator(".toast.error").count(), 1);

  await page.click("#nav-settings");
  await page.click("#sign-out");
  await page.click("#sign-out-confirm-yes");
  await page.waitForSelector("#screen-account:not([hidden])");
  // The sign-out's own word is all that is left.
  assert.deepEqual(await page.$$eval(".toast .toast-text", (list) => list.map((t) => t.textContent)), ["已退出登录"]);
  assert.deepEqual(p.errors, []);
});
