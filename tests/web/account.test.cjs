// 登录: signing in through the panel, importing a subscription, the panel's failures, signing
// out; secrets only in secure storage.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { start, signedInPrefs, SIGNED_IN_SECRETS, screenshot, shownError } = require("./harness.cjs");

const SUB_URL = "https://sub.example.test/api/v1/client/subscribe?token=SUBTOKEN-123";
let env;
before(async () => {
  env = await start();
});
after(() => env.stop());

async function visibleScreen(page) {
  return page.evaluate(() => document.querySelector(".screen:not([hidden])").id);
}

async function signIn(page, { panel = "panel.example.test/", email = "user@example.test", password = "right-password" } = {}) {
  await page.fill("#login-panel", panel);
  await page.fill("#login-email", email);
  await page.fill("#login-password", password);
  await page.click('#login-form button[type="submit"]');
}

test("signing in keeps the token and password in secure storage only and shows the plan", async () => {
  const p = await env.open({});
  const { page } = p;
  assert.equal(await visibleScreen(page), "screen-account");
  assert.equal(await page.textContent("#product"), "QZ");
  assert.equal(await page.textContent("#version"), "v1.6.5");
  assert.equal(await page.title(), "QZ");
  assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
  await screenshot(page, "account");

  await signIn(page);
  await page.waitForSelector("#screen-home:not([hidden])");
  await page.waitForSelector('#plan-name:text("标准套餐")');

  const requests = (await p.calls("app_http_request")).map((c) => c.args.request);
  const login = requests[0];
  assert.equal(login.method, "POST");
  assert.equal(login.url, "https://panel.example.test/api/v1/passport/auth/login");
  assert.equal(login.headers["Content-Type"], "application/json");
  assert.deepEqual(JSON.parse(login.body), { email: "user@example.test", password: "right-password" });
  const subscribe = requests.find((r) => r.url.endsWith("/api/v1/user/getSubscribe"));
  assert.equal(subscribe.method, "GET");
  assert.equal(subscribe.headers.Authorization, "Bearer AUTH-DATA-456");

  const stored = Object.fromEntries((await p.calls("secure_storage_set")).map((c) => [c.args.args.key, c.args.args.value]));
  assert.deepEqual(stored, {
    "qz.panel.auth": "Bearer AUTH-DATA-456",
    "qz.panel.password": "right-password",
    "qz.subscription.url": SUB_URL,
  });
  const local = await page.evaluate(() => JSON.stringify({ ...localStorage }));
  for (const secret of ["AUTH-DATA-456", "right-password", "SUBTOKEN-123"]) {
    assert.ok(!local.includes(secret), `localStorage holds ${secret}`);
  }
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("qz.prefs.v1"))).settings.panelUrl, "https://panel.example.test");

  assert.equal(await page.textContent("#plan-usage"), "已用 10.0 GB / 100.0 GB（10%）");
  assert.equal(await page.textContent("#plan-expiry"), "到期时间：2027-03-01");

  // Without a configuration yet, the node list is prepared: subscription in the core's
  // format, then a setup that starts nothing.
  await page.waitForFunction(() => window.__fake.callsOf("core_setup").length === 1);
  const download = (await p.calls("app_http_request")).map((c) => c.args.request).find((r) => r.url.startsWith("https://sub.example.test/"));
  assert.equal(download.method, "GET");
  assert.equal(download.url, `${SUB_URL}&flag=meta`);
  const [setup] = await p.calls("core_setup");
  assert.match(setup.args.args.configYaml, /^mixed-port: 7890\nproxies:/);
  assert.equal(setup.args.args.tunEnabled, false);
  assert.equal((await p.calls("core_start")).length, 0);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("panel failures show a Chinese message and leave the form usable", async () => {
  const cases = [
    { name: "wrong password", scenario: {}, password: "wrong", text: "邮箱或密码错误" },
    // A refusal of the sign-in itself is about the credentials, never an expired sign-in.
    { name: "refused without a message", scenario: { panelMode: "refuse401" }, text: "面板拒绝了登录（HTTP 401），请检查邮箱和密码" },
    { name: "HTML instead of JSON", scenario: { panelMode: "html" }, text: "面板返回的不是有效数据（HTTP 200），请检查面板地址是否正确" },
    { name: "no answer", scenario: { panelMode: "down" }, text: "无法连接到面板：网络请求失败：Couldn't connect to server | caused by: Failed to connect to panel.example.test port 443 after 3 ms: Couldn't connect to server", lead: "无法连接到面板：服务器没有接受连接，或本机到它的网络不通。请确认地址和端口正确、网络正常后重试。" },
    { name: "server error", scenario: { panelMode: "error500" }, text: "服务器维护中，请稍后再试" },
    { name: "empty body", scenario: { panelMode: "empty" }, text: "面板没有返回任何内容" },
    // Not followed (the password would go along): told with where it pointed.
    { name: "redirect", scenario: { overrides: { app_http_request: { result: { status: 307, body: "", headers: { location: "https://elsewhere.example.test/api/v1/passport/auth/login" } } } } }, text: "面板把请求转到了另一个地址（HTTP 307：\u2068https://elsewhere.example.test/api/v1/passport/auth/login\u2069），登录信息不会发往那里；请把面板地址改为面板实际的地址" },
    { name: "not a panel address", scenario: {}, panel: "ftp://panel.example.test", text: "面板地址只支持 http 或 https", noRequest: true },
  ];
  for (const c of cases) {
    const p = await env.open(c.scenario);
    const { page } = p;
    await signIn(page, { password: c.password, panel: c.panel });
    await page.waitForSelector(".account-card .form-error:not([hidden])");
    assert.deepEqual(await shownError(page, ".account-card .form-error"), { lead: c.lead || "", full: c.text }, c.name);
    assert.equal(await visibleScreen(page), "screen-account", c.name);
    assert.equal(await page.isEnabled('#login-form button[type="submit"]'), true, c.name);
    assert.equal(await page.inputValue("#login-email"), "user@example.test", c.name);
    assert.equal((await p.calls("secure_storage_set")).length, 0, c.name);
    if (c.noRequest) assert.equal((await p.calls("app_http_request")).length, 0, c.name);
    assert.deepEqual(p.errors, [], c.name);
    await p.close();
  }
});

test("importing a subscription URL checks that it is the core's YAML", async () => {
  const cases = [
    { mode: "base64", text: "订阅内容不是有效的 YAML 配置（没有找到节点列表）" },
    { mode: "html", text: "订阅地址返回的是网页而不是配置文件，请检查订阅地址" },
    { mode: "404", text: "下载订阅失败（HTTP 404）：\u2068订阅不存在\u2069" },
  ];
  for (const c of cases) {
    const p = await env.open({ subscriptionMode: c.mode });
    await p.page.click("#tab-import");
    await p.page.fill("#import-url", SUB_URL);
    await p.page.click('#import-form button[type="submit"]');
    const error = await p.page.waitForSelector(".account-card .form-error:not([hidden])");
    assert.equal(await error.textContent(), c.text, c.mode);
    assert.equal((await p.calls("secure_storage_set")).length, 0, c.mode);
    await p.close();
  }

  const p = await env.open({});
  await p.page.click("#tab-import");
  await p.page.fill("#import-url", SUB_URL);
  await p.page.click('#import-form button[type="submit"]');
  await p.page.waitForSelector("#screen-home:not([hidden])");
  const sets = await p.calls("secure_storage_set");
  assert.deepEqual(sets.map((c) => c.args.args), [{ key: "qz.subscription.url", value: SUB_URL }]);
  // The traffic figures come from the subscription-userinfo header.
  await p.page.waitForSelector('#plan-usage:text("已用 4.0 GB / 100.0 GB（4%）")');
  assert.equal(await p.page.textContent("#plan-name"), "导入的订阅 · sub.example.test");
  await p.close();
});

test("the expiry says 长期有效 only where the panel says so, else 未知", async () => {
  const USED = "upload=1073741824; download=3221225472; total=107374182400";
  const imports = [
    { userinfo: `${USED}; expire=1803859200`, text: "到期时间：2027-03-01" },
    { userinfo: `${USED}; expire=0`, text: "到期时间：长期有效" },
    { userinfo: USED, text: "到期时间：未知" },
    { userinfo: `${USED}; expire=`, text: "到期时间：未知" },
  ];
  for (const c of imports) {
    const p = await env.open({ userinfo: c.userinfo });
    await p.page.click("#tab-import");
    await p.page.fill("#import-url", SUB_URL);
    await p.page.click('#import-form button[type="submit"]');
    await p.page.waitForSelector('#plan-usage:text("已用 4.0 GB / 100.0 GB（4%）")');
    assert.equal(await p.page.textContent("#plan-expiry"), c.text, c.userinfo);
    await p.close();
  }
  // The panel's expired_at null is its word for a plan without end.
  const q = await env.open({ secure: SIGNED_IN_SECRETS, planExpiredAt: null }, { prefs: signedInPrefs() });
  await q.page.waitForSelector('#plan-name:text("标准套餐")');
  assert.equal(await q.page.textContent("#plan-expiry"), "到期时间：长期有效");
  await q.close();
});

test("links go out through open_external_url", async () => {
  const p = await env.open({});
  await p.page.fill("#login-panel", "https://panel.example.test");
  await p.page.click("text=注册账号");
  await p.page.waitForFunction(() => window.__fake.callsOf("open_external_url").length === 1);
  assert.deepEqual((await p.calls("open_external_url"))[0].args, { url: "https://panel.example.test/#/register" });
  await p.close();

  const q = await env.open({ secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  await q.page.click("#renew");
  await q.page.waitForFunction(() => window.__fake.callsOf("open_external_url").length === 1);
  assert.deepEqual((await q.calls("open_external_url"))[0].args, { url: "https://panel.example.test/#/plan" });
  await q.close();
});

test("signing out stops the core, removes the secrets and keeps the settings", async () => {
  const p = await env.open({ running: true, configured: true, secure: { ...SIGNED_IN_SECRETS, "qz.panel.password": "right-password" } }, { prefs: signedInPrefs({ settings: { panelUrl: "https://panel.example.test", mode: "global" } }) });
  const { page } = p;
  await page.waitForSelector('#state-text:text("已连接")');
  await page.click("#nav-settings");
  // While connected it asks first; 取消 leaves everything as it was.
  await page.click("#sign-out");
  await page.waitForSelector('#sign-out-confirm:not([hidden]):has-text("退出登录会断开当前连接")');
  await screenshot(page, "settings-sign-out-confirm");
  await page.click('#sign-out-confirm button:text("取消")');
  assert.equal(await page.isVisible("#sign-out-confirm"), false);
  assert.equal((await p.calls("core_stop")).length, 0);
  assert.equal(await page.textContent("#state-text"), "已连接");
  await page.click("#sign-out");
  await page.click("#sign-out-confirm-yes");
  await page.waitForSelector("#screen-account:not([hidden])");
  assert.equal((await p.calls("core_stop")).length, 1);
  assert.deepEqual((await p.calls("secure_storage_remove")).map((c) => c.args.args.key).sort(), ["qz.panel.auth", "qz.panel.password", "qz.subscription.url"]);
  assert.deepEqual(await page.evaluate(() => ({ ...window.__fake.secure })), {});
  const prefs = JSON.parse(await page.evaluate(() => localStorage.getItem("qz.prefs.v1")));
  assert.equal(prefs.account, null);
  assert.equal(prefs.settings.mode, "global");
  assert.equal(await page.inputValue("#login-panel"), "https://panel.example.test");
  assert.equal(await page.textContent("#state-text"), "未连接");
  await p.close();
});

test("an expired sign-in offers 重新登录, which opens the form with the address and e-mail filled in", async () => {
  // The panel no longer takes the saved token, and no password is kept to renew it.
  const p = await env.open({ secure: { ...SIGNED_IN_SECRETS, "qz.panel.auth": "Bearer EXPIRED" } }, { prefs: signedInPrefs() });
  const { page } = p;
  await page.waitForSelector('.toast.error:has-text("未登录或登陆已过期")');
  const banner = '#screen-home .sign-in-expired:not([hidden])';
  await page.waitForSelector(banner);
  await screenshot(page, "home-sign-in-expired");
  await page.click(`${banner} button:text("重新登录")`);
  await page.waitForSelector("#screen-account:not([hidden])");
  assert.equal(await page.inputValue("#login-panel"), "https://panel.example.test");
  assert.equal(await page.inputValue("#login-email"), "user@example.test");
  await page.fill("#login-password", "right-password");
  await page.click('#login-form button[type="submit"]');
  await page.waitForSelector("#screen-home:not([hidden])");
  await page.waitForSelector('#plan-name:text("标准套餐")');
  assert.equal(await page.isVisible("#screen-home .sign-in-expired"), false);
  assert.equal(await page.evaluate(() => window.__fake.secure["qz.panel.auth"]), "Bearer AUTH-DATA-456");
  // The failure the sign-in mended is no longer told.
  assert.equal(await page.locator('.toast.error:has-text("未登录或登陆已过期")').count(), 0);
  await p.close();
});

test("a saved account whose token is gone starts at the sign-in screen", async () => {
  const p = await env.open({ secure: {} }, { prefs: signedInPrefs() });
  assert.equal(await visibleScreen(p.page), "screen-account");
  assert.deepEqual((await p.calls("secure_storage_get")).map((c) => c.args.args.key), ["qz.panel.auth"]);
  await p.close();
});

test("keyboard focus is visible and the navigation works with the keyboard", async () => {
  const p = await env.open({ secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  const { page } = p;
  await page.focus("#nav-home");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.id), "nav-nodes");
  // Keyboard focus (not a mouse click) draws the ring.
  await page.keyboard.press("Tab");
  await page.keyboard.press("Shift+Tab");
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).boxShadow);
  assert.notEqual(ring, "none");
  await page.keyboard.press("Enter");
  assert.equal(await visibleScreen(page), "screen-nodes");
  await p.close();
});

// Every text the top bar shows from now on, in order.
function watchTopBar(page) {
  return page.evaluate(() => {
    const el = document.querySelector("#state-text");
    window.__topBar = [];
    new MutationObserver(() => window.__topBar.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
}

test("signing out during a connect, a reconnect or 更新订阅 ends it, stops the core, then forgets the account", async () => {
  const cases = [
    { name: "connect downloading", scenario: { configured: true }, act: "connect", during: "app_http_request" },
    { name: "connect starting the core", scenario: { configured: true }, act: "connect", during: "core_start" },
    { name: "reconnect downloading", scenario: { configured: true, running: true }, act: "reconnect", during: "app_http_request" },
    { name: "更新订阅", scenario: { configured: true }, act: "refresh", during: "app_http_request" },
  ];
  for (const c of cases) {
    const p = await env.open({ ...c.scenario, secure: { ...SIGNED_IN_SECRETS, "qz.panel.password": "right-password" } }, { prefs: signedInPrefs() });
    const { page } = p;
    await page.waitForSelector(c.scenario.running ? '#state-text:text("已连接")' : '#plan-name:text("标准套餐")');
    // What the start-up loaded has landed before the slow part begins.
    await page.waitForFunction(() => window.__fake.calls.every((call) => call.answered || call.command === "core_runtime"));
    // The step under way (the download, the panel's answer or the core's start) is answered
    // only once the sign-out has been asked for.
    await page.evaluate((command) => window.__fake.override(command, { held: true }), c.during);
    if (c.act === "refresh") await page.click("#refresh-subscription");
    else if (c.act === "connect") await page.click("#connect-button");
    await page.click("#nav-settings");
    if (c.act === "reconnect") {
      await page.click('label[for="set-dns-override"]');
      await page.click('#screen-settings .banner:not([hidden]) button:text("按新设置重连")');
    }
    await page.waitForFunction((command) => window.__fake.calls.some((x) => x.command === command && !x.answered), c.during);
    const mark = await page.evaluate(() => performance.now());
    await watchTopBar(page);
    await page.click("#sign-out");
    if (c.act !== "refresh") await page.click("#sign-out-confirm-yes");
    await page.waitForSelector('#sign-out[aria-busy="true"]');
    await page.evaluate((command) => window.__fake.release(command), c.during);
    await page.waitForSelector("#screen-account:not([hidden])", { timeout: 20000 });
    const calls = await page.evaluate(() => window.__fake.calls.map((x) => ({ command: x.command, at: x.at, answeredAt: x.answeredAt, answered: x.answered })));
    const after = calls.filter((x) => x.at >= mark);
    assert.deepEqual(after.filter((x) => x.command === "core_setup" || x.command === "core_start"), [], c.name);
    // The work under way had ended before the core was stopped, and the core was stopped
    // before the first secret went.
    const stop = after.find((x) => x.command === "core_stop");
    assert.ok(stop, `${c.name}: no core_stop`);
    for (const x of calls.filter((y) => y.at < mark && y.command !== "core_runtime")) {
      assert.ok(x.answered && x.answeredAt <= stop.at, `${c.name}: ${x.command} still ran when the core was stopped`);
    }
    const removes = after.filter((x) => x.command === "secure_storage_remove");
    assert.equal(removes.length, 3, c.name);
    assert.ok(removes.every((x) => x.at >= stop.answeredAt), c.name);
    assert.deepEqual(await page.evaluate(() => ({ ...window.__fake.secure })), {}, c.name);
    assert.equal(await page.evaluate(() => window.__fake.running), false, c.name);
    const shown = await page.evaluate(() => window.__topBar);
    assert.ok(!shown.includes("已连接"), `${c.name}: ${shown}`);
    if (c.act !== "refresh") assert.ok(shown.includes("断开中…"), `${c.name}: ${shown}`);
    assert.equal(await page.textContent("#state-text"), "未连接", c.name);
    assert.deepEqual(p.errors, [], c.name);
    await p.close();
  }
});

// What a request carries of the saved sign-in: the token in its headers, the password in its body.
function carriesSecrets(request) {
  const headers = Object.entries(request.headers || {}).map(([k, v]) => `${k}: ${v}`).join("\n");
  return /AUTH-DATA-456/.test(headers) || /authorization/i.test(headers) || String(request.body || "").includes("right-password");
}

test("the saved token and password go only to the origin of the sign-in", async () => {
  const cases = [
    { name: "another host", address: "https://other.example.test" },
    { name: "plain http", address: "http://panel.example.test" },
    { name: "another port", address: "https://panel.example.test:8443" },
  ];
  for (const c of cases) {
    const p = await env.open({ secure: { ...SIGNED_IN_SECRETS, "qz.panel.password": "right-password" } }, { prefs: signedInPrefs() });
    const { page } = p;
    await page.waitForSelector('#plan-name:text("标准套餐")');
    await page.click("#nav-settings");
    await page.fill("#set-panel", c.address);
    await page.dispatchEvent("#set-panel", "change");
    // 更新订阅 on the new address: nothing goes there with the old sign-in.
    // Asked where the address was changed.
    await page.waitForSelector('#panel-moved:not([hidden]):has-text("请在新地址重新登录")');
    await page.click("#nav-home");
    await page.click("#refresh-subscription");
    await page.waitForSelector('#refresh-subscription:not([aria-busy])');
    const origin = new URL(c.address).origin;
    const sentTo = async () => (await p.calls("app_http_request")).map((x) => x.args.request).filter((r) => new URL(r.url).origin === origin);
    assert.deepEqual((await sentTo()).filter(carriesSecrets), [], c.name);
    await page.waitForSelector('#plan-error:not([hidden]):has-text("更新订阅失败：面板地址已更改")');
    await page.click("#nav-settings");
    await page.waitForSelector('#screen-settings .sign-in-expired:not([hidden]):has-text("面板地址已更改")');
    await screenshot(page, "settings-panel-moved");
    // Still so after a restart of the application.
    await page.reload();
    await page.waitForSelector('html[data-ready="1"]');
    await page.waitForSelector('#screen-home .sign-in-expired:not([hidden]):has-text("面板地址已更改")');
    await page.click("#refresh-subscription");
    await page.waitForSelector('#plan-error:not([hidden]):has-text("更新订阅失败：面板地址已更改")');
    assert.deepEqual((await sentTo()).filter(carriesSecrets), [], c.name);
    // 重新登录 asks on the new address, with the e-mail filled in.
    await page.click('#screen-home .sign-in-expired button:text("重新登录")');
    await page.waitForSelector("#screen-account:not([hidden])");
    assert.equal(await page.inputValue("#login-panel"), c.address, c.name);
    assert.equal(await page.inputValue("#login-email"), "user@example.test", c.name);
    await page.fill("#login-password", "right-password");
    await page.click('#login-form button[type="submit"]');
    await page.waitForSelector("#screen-home:not([hidden])");
    await page.waitForSelector('#plan-name:text("标准套餐")');
    assert.equal(await page.isVisible("#screen-home .sign-in-expired"), false, c.name);
    const prefs = JSON.parse(await page.evaluate(() => localStorage.getItem("qz.prefs.v1")));
    assert.deepEqual(prefs.account, { kind: "panel", email: "user@example.test", origin }, c.name);
    const fetched = (await p.calls("app_http_request")).map((x) => x.args.request).filter((r) => r.url === `${origin}/api/v1/user/getSubscribe`);
    assert.equal(fetched.length, 1, c.name);
    assert.deepEqual(p.errors.filter((e) => !e.includes("Failed to load resource")), [], c.name);
    await p.close();
  }

  // An account saved before origins were kept belongs to the panel address saved with it: the
  // start-up reads the plan there with the token, and the origin is kept from then on.
  const q = await env.open({ secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  await q.page.waitForSelector('#plan-name:text("标准套餐")');
  const read = (await q.calls("app_http_request")).map((x) => x.args.request).find((r) => r.url.endsWith("/api/v1/user/getSubscribe"));
  assert.equal(read.headers.Authorization, "Bearer AUTH-DATA-456");
  assert.equal(JSON.parse(await q.page.evaluate(() => localStorage.getItem("qz.prefs.v1"))).account.origin, "https://panel.example.test");
  // Panel requests never follow a redirect, which would take the secrets along.
  assert.ok((await q.calls("app_http_request")).every((x) => !x.args.request.url.startsWith("https://panel.") || x.args.request.followRedirects === false));
  await q.close();
});

test("the 退出登录 question goes when the connection ends elsewhere", async () => {
  const p = await env.open({ running: true, configured: true, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  const { page } = p;
  await page.waitForSelector('#state-text:text("已连接")');
  await page.click("#nav-settings");
  await page.click("#sign-out");
  await page.waitForSelector("#sign-out-confirm:not([hidden])");
  // Disconnected from the tray menu: the window notices when it comes back into focus.
  await page.evaluate(() => {
    window.__fake.running = false;
    window.dispatchEvent(new Event("focus"));
  });
  await page.waitForSelector('#state-text:text("未连接")');
  assert.equal(await page.isVisible("#sign-out-confirm"), false);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("a core that does not stop keeps the account signed in, and says why", async () => {
  // core_stop itself always answers; a bridge that cannot run it is what fails here.
  const p = await env.open({ running: true, configured: true, secure: SIGNED_IN_SECRETS, overrides: { core_stop: { error: "Command core_stop not found" } } }, { prefs: signedInPrefs() });
  const { page } = p;
  await page.waitForSelector('#state-text:text("已连接")');
  await page.click("#nav-settings");
  await page.click("#sign-out");
  await page.click("#sign-out-confirm-yes");
  await page.waitForSelector('.toast.error:has-text("未能退出登录：停止核心失败：当前版本的应用不支持此功能（core_stop）")');
  assert.equal(await page.textContent("#state-text"), "已连接");
  assert.equal(await visibleScreen(page), "screen-settings");
  assert.equal((await p.calls("secure_storage_remove")).length, 0);
  assert.equal(await page.textContent("#account-text"), "已登录：user@example.test");
  assert.equal(await page.isEnabled("#sign-out"), true);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("a name, message or address from outside sits in a direction isolate inside the page's own sentence", async () => {
  // A right-to-left override in the outside text would otherwise turn the page's words after
  // it around.
  const RLO = "\u202e";
  const answer = (status, { message, location } = {}) => ({
    app_http_request: { result: { status, body: message ? JSON.stringify({ message }) : "", headers: location ? { location } : {} } },
  });
  const importSubscription = async (page) => {
    await page.click("#tab-import");
    await page.fill("#import-url", SUB_URL);
    await page.click('#import-form button[type="submit"]');
  };
  const updateProvider = async (page) => {
    await page.click("#nav-nodes");
    await page.click("#providers:not([hidden]) button");
  };
  const provider = (name) => ({ [name]: { name, type: "Proxy", vehicleType: "HTTP", proxies: [], testUrl: "", expectedStatus: "*", updatedAt: "2026-01-01T00:00:00Z" } });
  const connected = { running: true, configured: true, secure: SIGNED_IN_SECRETS };
  const cases = [
    {
      name: "panel redirect", outside: `${RLO}https://elsewhere.example.test/x`, act: (page) => signIn(page), where: ".account-card .form-error",
      scenario: (o) => ({ overrides: answer(302, { location: o }) }),
      sentence: (o) => `面板把请求转到了另一个地址（HTTP 302：${o}），登录信息不会发往那里；`,
    },
    {
      name: "subscription refused", outside: `${RLO}订阅已停用`, act: importSubscription, where: ".account-card .form-error",
      scenario: (o) => ({ overrides: answer(404, { message: o }) }),
      sentence: (o) => `下载订阅失败（HTTP 404）：${o}`,
    },
    {
      name: "kept password refused", outside: `${RLO}账号已停用`, prefs: signedInPrefs(), where: ".toast.error",
      scenario: (o) => ({ secure: { ...SIGNED_IN_SECRETS, "qz.panel.password": "right-password" }, overrides: answer(403, { message: o }) }),
      sentence: (o) => `登录已失效，请重新登录（${o}）`,
    },
    {
      name: "provider update failed", outside: `${RLO}机场A`, prefs: signedInPrefs(), act: updateProvider, where: "#provider-error",
      scenario: (o) => ({ ...connected, proxyProviders: provider(o), overrides: { core_update_external_provider: { error: "macOS核心响应失败 status=503 Service Unavailable" } } }),
      sentence: (o) => `更新 ${o} 失败`,
    },
    {
      name: "provider updated", outside: `${RLO}机场B`, prefs: signedInPrefs(), act: updateProvider, where: ".toast.info",
      scenario: (o) => ({ ...connected, proxyProviders: provider(o) }),
      sentence: (o) => `已更新 ${o}`,
    },
  ];
  for (const c of cases) {
    const p = await env.open(c.scenario(c.outside), c.prefs ? { prefs: c.prefs } : {});
    const { page } = p;
    if (c.act) await c.act(page);
    await page.waitForSelector(`${c.where}:not([hidden])`);
    const shown = await page.textContent(c.where);
    assert.ok(shown.includes(c.sentence(`\u2068${c.outside}\u2069`)), `${c.name}: ${JSON.stringify(shown)}`);
    assert.deepEqual(p.errors, [], c.name);
    await p.close();
  }
});
