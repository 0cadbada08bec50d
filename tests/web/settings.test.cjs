// 设置: live changes through core_update_config carrying every setting, "重新连接后生效" for
// the rest, TUN rights and authorization, custom rules with 导出, the chain proxy list.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { start, signedInPrefs, SIGNED_IN_SECRETS, screenshot, shownError } = require("./harness.cjs");

let env;
before(async () => {
  env = await start();
});
after(() => env.stop());

const SETTINGS = {
  panelUrl: "https://panel.example.test",
  mode: "rule",
  mixedPort: 7899,
  dnsOverride: true,
  dnsMode: "fake-ip",
  dnsNameservers: ["https://doh.example.test/dns-query"],
};

async function openSettings(scenario, settings = SETTINGS) {
  const p = await env.open({ configured: true, secure: SIGNED_IN_SECRETS, ...scenario }, { prefs: signedInPrefs({ settings }) });
  await p.page.click("#nav-settings");
  await p.page.waitForSelector("#screen-settings:not([hidden])");
  return p;
}

const prefs = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("qz.prefs.v1")));
// The patch a live change sends for SETTINGS (the mixed port left out).
const LIVE_PATCH = {
  mode: "rule",
  "allow-lan": false,
  ipv6: false,
  tun: { enable: false },
  dns: { enable: true, ipv6: false, "enhanced-mode": "fake-ip", nameserver: ["https://doh.example.test/dns-query"] },
};
const patches = async (p) => (await p.calls("core_update_config")).map((c) => c.args.args.config);

test("a live change while connected patches the core with every setting, the mixed port only when it changed", async () => {
  const p = await openSettings({ running: true });
  const { page } = p;
  await page.click('label[for="set-allow-lan"]');
  await page.waitForFunction(() => window.__fake.callsOf("core_update_config").length === 1);
  const full = { ...LIVE_PATCH, "allow-lan": true };
  assert.deepEqual(await patches(p), [full]);
  await page.waitForSelector('.toast:has-text("设置已生效")');

  // The mode from the home screen carries the earlier change with it.
  await page.click("#nav-home");
  await page.click('label[for="home-mode-global"]');
  await page.waitForFunction(() => window.__fake.callsOf("core_update_config").length === 2);
  assert.deepEqual((await patches(p))[1], { ...full, mode: "global" });
  assert.equal((await prefs(page)).settings.mode, "global");
  await page.click("#nav-settings");
  assert.equal(await page.isChecked("#set-mode-global"), true);

  // A port outside the range is refused before anything is sent.
  await page.fill("#set-mixed-port", "80");
  await page.press("#set-mixed-port", "Tab");
  await page.waitForSelector('.form-error:text("端口需在 1024 到 49151 之间")');
  assert.equal((await patches(p)).length, 2);
  assert.equal((await prefs(page)).settings.mixedPort, 7899);
  await page.fill("#set-mixed-port", "7900");
  await page.press("#set-mixed-port", "Tab");
  await page.waitForFunction(() => window.__fake.callsOf("core_update_config").length === 3);
  assert.deepEqual((await patches(p))[2], { ...full, mode: "global", "mixed-port": 7900 });
  assert.deepEqual(p.errors, []);
});

test("changes without a running core are only saved; the rest waits for a reconnect", async () => {
  const p = await openSettings({});
  const { page } = p;
  await page.click('label[for="set-ipv6"]');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("qz.prefs.v1")).settings.ipv6 === true);
  assert.equal((await p.calls("core_update_config")).length, 0);

  const q = await openSettings({ running: true });
  await q.page.fill("#rule-input", "DOMAIN-SUFFIX,example.org,DIRECT");
  await q.page.press("#rule-input", "Enter");
  await q.page.waitForSelector('#rule-list code:text("DOMAIN-SUFFIX,example.org,DIRECT")');
  await q.page.waitForSelector('#screen-settings .banner:not([hidden]):has-text("部分设置重新连接后生效")');
  assert.equal((await q.calls("core_update_config")).length, 0);
  await screenshot(q.page, "settings");
  await q.page.click('#screen-settings .banner button:text("按新设置重连")');
  await q.page.waitForFunction(() => window.__fake.callsOf("core_start").length === 1);
  const [setup] = await q.calls("core_setup");
  assert.deepEqual(setup.args.args.customRuleConfig, { enabled: false, mode: "added", addedRules: ["DOMAIN-SUFFIX,example.org,DIRECT"], overrideRules: [] });
  await q.page.waitForSelector("#screen-settings .banner", { state: "hidden" });
});

test("a refused live change says so and keeps the setting; TUN that fails to start is switched back", async () => {
  const p = await openSettings({ running: true, tunAuthorized: true, overrides: { core_update_config: { error: "macOS核心响应失败 status=400 Bad Request body={\"message\":\"Body invalid\"}" } } });
  const { page } = p;
  await page.click('label[for="set-ipv6"]');
  const toast = await page.waitForSelector(".toast.error");
  assert.equal(await toast.textContent(), "设置已保存，但未能立即生效：macOS核心响应失败 status=400 Bad Request body={\"message\":\"Body invalid\"}");
  assert.equal(await page.isChecked("#set-ipv6"), true);
  assert.equal((await prefs(page)).settings.ipv6, true);

  await page.evaluate(() => window.__fake.override("core_update_config", { error: "macOS TUN需要管理员权限后才能开启：核心不是root:admin setuid可执行文件。请先在TUN开关处完成授权。" }));
  await page.click('label[for="set-tun"]');
  await page.waitForSelector('.toast.error:has-text("开启 TUN 失败：TUN 模式缺少管理员授权。")');
  assert.equal(await page.isChecked("#set-tun"), false);
  assert.equal((await prefs(page)).settings.tunEnabled, false);
  assert.equal((await patches(p)).at(-1).tun.enable, true);
});

// The back end's texts for the administrator prompt: cancelled by the user (osascript's
// error -128), and refused by the script's check of the file.
const PROMPT_CANCELLED = "macOS管理员授权失败：execution error: User canceled. (-128)";
const PROMPT_REFUSED = "macOS管理员授权失败：execution error: 核心文件在授权期间已被更改，已拒绝授权 (1)";

test("TUN switched on without the rights asks for them at once; a connect refused for them carries 授权", async () => {
  const p = await openSettings({});
  const { page } = p;
  await page.click("#nav-home");
  await page.click('label[for="home-tun"]');
  await page.waitForSelector('.toast:has-text("TUN 授权完成")');
  assert.equal((await p.calls("core_authorize_tun")).length, 1);
  assert.equal(await page.isChecked("#home-tun"), true);
  assert.equal((await prefs(page)).settings.tunEnabled, true);

  // Cancelled at the prompt: TUN stays off, and the page says so without an error.
  const q = await openSettings({ overrides: { core_authorize_tun: { error: PROMPT_CANCELLED } } });
  await q.page.click("#nav-home");
  await q.page.click('label[for="home-tun"]');
  await q.page.waitForSelector('.toast .toast-text:text-is("已取消授权")');
  assert.deepEqual(await q.page.$$eval(".toast.error", (t) => t.length), 0);
  assert.equal(await q.page.isChecked("#home-tun"), false);
  assert.equal((await prefs(q.page)).settings.tunEnabled, false);

  // The rights went away after TUN was switched on (a new core binary): the refusal of the
  // setup comes with the button that grants them.
  const refusal = "macOS TUN需要管理员权限后才能开启：核心不是root:admin setuid可执行文件。请先在TUN开关处完成授权。";
  const r = await openSettings({ overrides: { core_setup: { error: refusal } } }, { ...SETTINGS, tunEnabled: true });
  await r.page.click("#nav-home");
  await r.page.click("#connect-button");
  await r.page.waitForSelector("#home-tun-authorize:visible");
  await screenshot(r.page, "home-tun-refused");
  await r.page.click("#home-tun-authorize");
  await r.page.waitForSelector('.toast:has-text("TUN 授权完成，可以重新连接")');
  assert.equal((await r.calls("core_authorize_tun")).length, 1);
  assert.equal(await r.page.isVisible("#home-tun-authorize"), false);
});

test("TUN rights are shown and granted with 授权", async () => {
  const p = await openSettings({});
  const { page } = p;
  await page.waitForSelector('#tun-status:text("未授权：核心不是root:admin setuid可执行文件")');
  assert.equal(await page.textContent("#tun-detail"), "所有者 501:20 · 权限 0755");
  await page.click("#tun-authorize");
  await page.waitForSelector('#tun-status:text("已授权")');
  assert.equal((await p.calls("core_authorize_tun")).length, 1);
  assert.equal(await page.isVisible("#tun-authorize"), false);

  // The prompt cancelled is no error; a refusal at the prompt is, in the back end's words.
  const cases = [
    { error: PROMPT_CANCELLED, info: "已取消授权", errors: [] },
    { error: PROMPT_REFUSED, info: null, errors: [`TUN 授权失败：${PROMPT_REFUSED}`] },
  ];
  for (const c of cases) {
    const q = await openSettings({ overrides: { core_authorize_tun: { error: c.error } } });
    await q.page.click("#tun-authorize");
    await q.page.waitForSelector(c.info ? `.toast .toast-text:text-is("${c.info}")` : ".toast.error");
    assert.deepEqual(await q.page.$$eval(".toast.error", (t) => t.map((x) => x.textContent)), c.errors);
    assert.equal(await q.page.isVisible("#tun-authorize"), true);
    assert.equal(await q.page.textContent("#tun-status"), "未授权：核心不是root:admin setuid可执行文件");
  }
});

test("custom rules are checked, listed and exported with app_save_text_file", async () => {
  const p = await openSettings({});
  const { page } = p;
  await page.fill("#rule-input", "not a rule");
  await page.press("#rule-input", "Enter");
  await page.waitForSelector('.form-error:has-text("规则格式不正确")');
  for (const rule of ["DOMAIN-SUFFIX,example.org,DIRECT", "  IP-CIDR,198.51.100.0/24,  REJECT "]) {
    await page.fill("#rule-input", rule);
    await page.press("#rule-input", "Enter");
  }
  await page.waitForFunction(() => document.querySelectorAll("#rule-list code").length === 2);
  await page.click("#rules-export");
  await page.waitForFunction(() => window.__fake.callsOf("app_save_text_file").length === 1);
  assert.deepEqual((await p.calls("app_save_text_file"))[0].args, {
    args: { defaultFileName: "qz-rules.yaml", content: "rules:\n  - DOMAIN-SUFFIX,example.org,DIRECT\n  - IP-CIDR,198.51.100.0/24, REJECT\n" },
  });
  await page.waitForSelector('.toast:has-text("规则已导出到 /home/u/Documents/qz-rules.yaml")');
  // Override mode keeps its own list.
  await page.click('label[for="set-rules-mode-override"]');
  await page.waitForSelector('#rule-list li:text("还没有替换规则")');
  assert.equal(await page.isDisabled("#rules-export"), true);

  // A failed save is reported.
  await page.click('label[for="set-rules-mode-added"]');
  await page.evaluate(() => window.__fake.override("app_save_text_file", { error: "写入文件失败：Permission denied (os error 13)" }));
  await page.click("#rules-export");
  await page.waitForSelector('.toast.error:has-text("导出规则失败：写入文件失败：Permission denied (os error 13)")');
});

test("a chain proxy entry keeps its password in secure storage and becomes the active entry", async () => {
  const p = await openSettings({});
  const { page } = p;
  await page.fill("#chain-name", "公司出口");
  await page.selectOption("#chain-protocol", "http");
  await page.fill("#chain-server", "127.0.0.1");
  await page.fill("#chain-port", "8080");
  await page.fill("#chain-user", "alice");
  await page.fill("#chain-password", "chain-pass");
  await page.click('.chain-form button[type="submit"]');
  await page.waitForSelector("#chain-list li[data-id]");
  const sets = await p.calls("secure_storage_set");
  assert.equal(sets.length, 1);
  assert.match(sets[0].args.args.key, /^qz\.chain\.c[a-z0-9]+\.password$/);
  assert.equal(sets[0].args.args.value, "chain-pass");
  const saved = (await prefs(page)).settings.chainProxy;
  assert.equal(saved.activeId, saved.entries[0].id);
  assert.deepEqual(saved.entries[0], { id: saved.entries[0].id, name: "公司出口", protocol: "http", server: "127.0.0.1", port: 8080, username: "alice", hasPassword: true });
  assert.ok(!JSON.stringify(await prefs(page)).includes("chain-pass"));

  await page.fill("#chain-name", "x");
  await page.fill("#chain-server", "127.0.0.1");
  await page.fill("#chain-port", "70000");
  await page.click('.chain-form button[type="submit"]');
  await page.waitForSelector('.form-error:text("端口需在 1 到 65535 之间")');

  // Deleting the entry removes its password as well.
  await page.click('#chain-list li[data-id] button:text("删除")');
  await page.waitForSelector('#chain-list li:text("还没有上游代理")');
  assert.deepEqual((await p.calls("secure_storage_remove")).map((c) => c.args.args.key), [sets[0].args.args.key]);
});

test("the theme follows the system unless chosen", async () => {
  const p = await env.open({ configured: true, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs(), colorScheme: "dark" });
  const bg = () => p.page.evaluate(() => getComputedStyle(document.body).getPropertyValue("--bg").trim());
  assert.equal(await bg(), "#11141b");
  await p.page.click("#nav-settings");
  await p.page.click('label[for="set-theme-light"]');
  assert.equal(await bg(), "#f3f5f9");
  await screenshot(p.page, "settings-light-forced");
});

test("choosing a segment with the mouse or the keyboard moves nothing but the screen's own scroll", async () => {
  const p = await env.open({ configured: true, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs() });
  const { page } = p;
  const frame = () =>
    page.evaluate(() => {
      const box = (selector) => {
        const r = document.querySelector(selector).getBoundingClientRect();
        return [r.x, r.y, r.width, r.height];
      };
      return {
        nav: box("#nav"),
        topbar: box(".topbar"),
        windowY: window.scrollY,
        root: document.scrollingElement.scrollTop,
        body: document.body.scrollTop,
      };
    });
  const still = await frame();
  assert.deepEqual([still.windowY, still.root, still.body], [0, 0, 0]);
  let segments = 0;
  for (const screen of ["home", "nodes", "dashboard", "logs", "settings", "tools"]) {
    await page.click(`#nav-${screen}`);
    await page.waitForSelector(`#screen-${screen}:not([hidden])`);
    for (const id of await page.$$eval(`#screen-${screen} .segmented input`, (inputs) => inputs.map((i) => i.id))) {
      await page.click(`label[for="${id}"]`);
      assert.equal(await page.isChecked(`#${id}`), true, id);
      assert.deepEqual(await frame(), still, `${screen}: click on ${id}`);
      segments += 1;
    }
    // Keyboard: focus lands on a group's choice, the arrow keys move it.
    for (const id of await page.$$eval(`#screen-${screen} .segmented input:checked`, (inputs) => inputs.map((i) => i.id))) {
      await page.evaluate(() => document.querySelector("#screens").scrollTo(0, 0));
      await page.focus(`#${id}`);
      await page.keyboard.press("ArrowLeft");
      assert.notEqual(await page.evaluate(() => document.activeElement.id), id);
      assert.deepEqual(await frame(), still, `${screen}: keyboard on ${id}`);
    }
  }
  // 规则/全局 on 首页 and 设置, 自定义规则's two ways, the three themes.
  assert.equal(segments, 9);
  assert.deepEqual(p.errors, []);
});

test("开机启动 shows the platform's refusal beside a disabled switch; where offered it toggles", async () => {
  const p = await openSettings({});
  const { page } = p;
  await page.waitForSelector('#auto-launch-note:text("当前平台暂不支持开机启动设置")');
  assert.equal(await page.isDisabled("#set-auto-launch"), true);
  assert.equal(await page.isChecked("#set-auto-launch"), false);
  assert.deepEqual((await p.calls("app_auto_launch_enabled")).map((c) => c.args), [{}]);

  const q = await openSettings({ autoLaunch: false });
  await q.page.waitForSelector("#set-auto-launch:not([disabled])");
  await q.page.click('label[for="set-auto-launch"]');
  await q.page.waitForSelector('.toast:has-text("已开启开机启动")');
  assert.deepEqual((await q.calls("app_set_auto_launch_enabled")).map((c) => c.args), [{ enabled: true }]);
  // A refusal is shown and the switch goes back to what is true.
  await q.page.evaluate(() => window.__fake.override("app_set_auto_launch_enabled", { error: "写入登录项失败：Operation not permitted" }));
  await q.page.click('label[for="set-auto-launch"]');
  await q.page.waitForSelector('#auto-launch-note:text("设置开机启动失败：写入登录项失败：Operation not permitted")');
  assert.equal(await q.page.isChecked("#set-auto-launch"), true);
  assert.equal(await q.page.isDisabled("#set-auto-launch"), false);
  assert.deepEqual((await q.calls("app_set_auto_launch_enabled")).at(-1).args, { enabled: false });
});

test("授权 while connected grants rights for the running core and offers the reconnect that brings TUN up", async () => {
  const p = await openSettings({ running: true }, { ...SETTINGS, tunEnabled: true });
  const { page } = p;
  await page.waitForSelector('#tun-status:has-text("未授权")');
  await page.click("#tun-authorize");
  await page.waitForSelector('#tun-status:text("已授权")');
  assert.deepEqual((await p.calls("core_restart_with_tun_authorization")).map((c) => c.args), [{}]);
  assert.equal((await p.calls("core_authorize_tun")).length, 0);
  await page.waitForSelector('.toast:has-text("TUN 授权完成，重新连接后生效")');
  await page.click('#screen-settings .banner:not([hidden]) button:text("按新设置重连")');
  await page.waitForFunction(() => window.__fake.callsOf("core_start").length === 1);
  assert.equal((await p.calls("core_setup")).at(-1).args.args.tunEnabled, true);

  const q = await openSettings({ running: true, overrides: { core_restart_with_tun_authorization: { error: "TUN授权失败：用户取消了管理员授权" } } });
  await q.page.click("#tun-authorize");
  await q.page.waitForSelector(".toast.error");
  assert.equal(await q.page.textContent(".toast.error"), "TUN授权失败：用户取消了管理员授权");
  assert.equal(await q.page.isVisible("#tun-authorize"), true);
  assert.equal(await q.page.isVisible("#screen-settings .banner"), false);
});

test("更新 GeoIP/GeoSite 数据 is busy while it runs and reports the result", async () => {
  const p = await openSettings({ running: true, geoDelayMs: 400 });
  const { page } = p;
  await page.click("#geo-update");
  await page.waitForSelector('#geo-update[aria-disabled="true"]:text("正在更新…")');
  await page.waitForSelector('.toast:has-text("GeoIP/GeoSite 数据已更新")');
  assert.equal(await page.isDisabled("#geo-update"), false);
  assert.deepEqual((await p.calls("core_update_geo_data")).map((c) => c.args), [{ args: {} }]);

  // Without a session the back end starts a core for the update alone: it succeeds.
  const q = await openSettings({});
  await q.page.click("#geo-update");
  await q.page.waitForSelector('.toast:has-text("GeoIP/GeoSite 数据已更新")');
  assert.equal(await q.page.isVisible("#geo-error"), false);
  assert.equal(await q.page.textContent("#state-text"), "未连接");

  // With nothing set up there is no configuration to start one from.
  const r = await openSettings({ configured: false, subscriptionMode: "404" });
  await r.page.click("#geo-update");
  await r.page.waitForSelector("#geo-error:not([hidden])");
  assert.deepEqual(await shownError(r.page, "#geo-error"), { lead: "更新数据失败：还没有生成核心配置。请先连接一次，或在「节点」中点「载入节点」。", full: "更新数据失败：macOS核心尚未写入配置" });
  assert.equal(await r.page.textContent("#geo-update"), "更新 GeoIP/GeoSite 数据");
  assert.equal(await r.page.isDisabled("#geo-update"), false);
});

test("当前配置 is viewed, replaced after a confirmation, restarted on and exported", async () => {
  const p = await openSettings({ running: true });
  const { page } = p;
  await page.click("#config-view");
  await page.waitForSelector("#config-text:not([hidden])");
  const original = await page.inputValue("#config-text");
  assert.match(original, /^mixed-port: 7890\nproxies:/);
  const edited = original.replace("mixed-port: 7890", "mixed-port: 7911");
  await page.fill("#config-text", edited);
  await page.click("#config-save");
  await page.waitForSelector("#config-confirm:not([hidden])");
  await page.click('#config-confirm button:text("取消")');
  assert.equal(await page.isVisible("#config-confirm"), false);
  assert.equal((await p.calls("core_replace_config")).length, 0);
  await page.click("#config-save");
  await page.click("#config-confirm-yes");
  await page.waitForSelector('#config-done:not([hidden]):has-text("配置已替换，重启核心后生效")');
  assert.deepEqual((await p.calls("core_replace_config")).map((c) => c.args), [{ args: { configYaml: edited } }]);
  // The restart keeps the replaced configuration: no setup from the subscription.
  assert.equal(await page.textContent("#config-restart"), "用此配置重启");
  await page.click("#config-restart");
  await page.waitForFunction(() => window.__fake.callsOf("core_start").length === 1);
  await page.waitForSelector('#state-text:text("已连接")');
  assert.equal((await p.calls("core_stop")).length, 1);
  assert.equal((await p.calls("core_setup")).length, 0);

  await page.click("#config-export");
  await page.waitForSelector('.toast:has-text("配置已导出到 /home/u/Documents/qz-rules.yaml")');
  assert.deepEqual((await p.calls("app_save_text_file")).map((c) => c.args), [{ args: { defaultFileName: "qz-config.yaml", content: edited } }]);

  // A reconnect from the subscription would overwrite the replaced configuration: it asks,
  // and only an answer of yes sets the core up anew.
  await page.click('label[for="set-dns-override"]');
  await page.click('#screen-settings .banner:not([hidden]) button:text("按新设置重连")');
  const ask = "#screen-settings .drop-config:not([hidden])";
  await page.waitForSelector(`${ask}:has-text("替换的内容将被覆盖")`);
  await screenshot(page, "settings-drop-config-confirm");
  await page.click(`${ask} button:text("取消")`);
  assert.equal(await page.isVisible("#screen-settings .drop-config"), false);
  await page.click("#nav-home");
  await page.click("#connect-button");
  await page.waitForSelector('#state-text:text("未连接")');
  await page.click("#connect-button");
  await page.waitForSelector("#screen-home .drop-config:not([hidden])");
  assert.equal((await p.calls("core_setup")).length, 0);
  await page.click('#screen-home .drop-config button:text("覆盖并连接")');
  await page.waitForSelector('#state-text:text("已连接")');
  assert.equal((await p.calls("core_setup")).length, 1);
  assert.notEqual(await page.evaluate(() => window.__fake.configYaml), edited);

  // Before any setup (the subscription cannot be read, so none happens) the back end's text
  // is shown; a refused replacement too.
  const q = await openSettings({ configured: false, subscriptionMode: "404" });
  await q.page.click("#config-view");
  const NO_CONFIG_LEAD = "还没有生成核心配置。请先连接一次，或在「节点」中点「载入节点」。";
  await q.page.waitForSelector("#config-error:not([hidden])");
  assert.deepEqual(await shownError(q.page, "#config-error"), { lead: `读取配置失败：${NO_CONFIG_LEAD}`, full: "读取配置失败：核心配置尚未写入" });
  assert.equal(await q.page.isVisible("#config-text"), false);
  await q.page.click("#config-export");
  await q.page.waitForSelector(`#config-error .error-lead:text-is("导出配置失败：${NO_CONFIG_LEAD}")`);
  assert.equal(await q.page.textContent("#config-error .error-full"), "导出配置失败：核心配置尚未写入");
  await q.page.evaluate(() => {
    window.__fake.stored = true;
    window.__fake.override("core_replace_config", { error: "配置 YAML 无效：yaml: line 1: did not find expected key" });
  });
  await q.page.click("#config-view");
  await q.page.waitForSelector("#config-text:not([hidden])");
  await q.page.click("#config-save");
  await q.page.click("#config-confirm-yes");
  await q.page.waitForSelector('#config-error:text("保存配置失败：配置 YAML 无效：yaml: line 1: did not find expected key")');
  assert.equal(await q.page.isVisible("#config-done"), false);
  assert.equal(await q.page.isDisabled("#config-save"), false);
});

test("a replaced configuration: what runs is said, it can be started after a disconnect, and it is never overwritten unasked, after a restart too", async () => {
  const p = await openSettings({ running: true });
  const { page } = p;
  await page.click("#config-view");
  await page.waitForSelector("#config-text:not([hidden])");
  const edited = (await page.inputValue("#config-text")).replace("mixed-port: 7890", "mixed-port: 7911");
  await page.fill("#config-text", edited);
  await page.click("#config-save");
  await page.click("#config-confirm-yes");
  await page.waitForSelector('#config-done:not([hidden]):has-text("配置已替换，重启核心后生效")');

  // Disconnected: nothing runs, and the replaced configuration can still be started.
  await page.click("#nav-home");
  await page.click("#connect-button");
  await page.waitForSelector('#state-text:text("未连接")');
  await page.click("#nav-settings");
  await page.waitForSelector('#config-done:not([hidden]):has-text("手动替换的配置已保存，尚未运行")');
  assert.equal(await page.textContent("#config-restart"), "用此配置连接");
  await screenshot(page, "settings-config-kept");
  await page.click("#nav-home");
  await page.click("#connect-button");
  const ask = "#screen-home .drop-config:not([hidden])";
  await page.waitForSelector(ask);
  assert.equal(await page.textContent(`${ask} > span:first-child`), "当前配置是手动替换的；从订阅连接会重新生成配置，替换的内容将被覆盖。");
  await screenshot(page, "home-drop-config-idle");
  await page.click(`${ask} button:text("用替换的配置连接")`);
  await page.waitForSelector('#state-text:text("已连接")');
  assert.equal((await p.calls("core_setup")).length, 0);
  assert.equal(await page.evaluate(() => window.__fake.configYaml), edited);
  await page.click("#nav-settings");
  await page.waitForSelector('#config-done:not([hidden]):has-text("核心正在使用手动替换的配置")');

  // A restart of the application: a connect from the subscription still asks first.
  await page.reload();
  await page.waitForSelector('html[data-ready="1"]');
  await page.waitForSelector('#state-text:text("已连接")');
  await page.click("#connect-button");
  await page.waitForSelector('#state-text:text("未连接")');
  await page.click("#connect-button");
  await page.waitForSelector(ask);
  await page.click(`${ask} button:text("取消")`);
  assert.equal((await p.calls("core_setup")).length, 0);

  // 用此配置连接 whose core fails says so on 设置.
  await page.evaluate(() => { window.__fake.startError = "启动macOS核心失败：Permission denied"; });
  await page.click("#nav-settings");
  await page.click("#config-restart");
  await page.waitForSelector('#config-error:not([hidden]):has-text("启动核心失败：启动macOS核心失败：Permission denied")');
  assert.equal(await page.textContent("#state-text"), "连接失败");
  assert.equal(await page.isVisible("#config-restart"), true);
  assert.deepEqual(p.errors, []);
});

test("a start on the replaced configuration hands the core the page's settings, and says so when they do not take", async () => {
  // The page shows 全局 and LAN access; the stored text runs its own mode, with LAN access off,
  // and names its own port, which the core keeps.
  const shown = { ...SETTINGS, mode: "global", allowLan: true };
  const configYaml = "mixed-port: 7911\nmode: rule\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
  const sent = { ...LIVE_PATCH, mode: "global", "allow-lan": true };
  const refusal = "macOS核心响应失败 status=400 Bad Request body={\"message\":\"patch refused\"}";
  const cases = [
    { name: "用此配置重启 on 设置", running: true, start: (page) => page.click("#config-restart"), errorsAt: ["#config-error", "#home-error"] },
    {
      name: "用替换的配置连接 on 首页",
      running: false,
      start: async (page) => {
        await page.click("#nav-home");
        await page.click("#connect-button");
        await page.click('#screen-home .drop-config button:text("用替换的配置连接")');
      },
      errorsAt: ["#home-error"],
    },
  ];
  for (const c of cases) {
    for (const refused of [false, true]) {
      const name = `${c.name}${refused ? ", patch refused" : ""}`;
      const overrides = refused ? { core_update_config: { error: refusal } } : {};
      const p = await env.open(
        { configured: true, running: c.running, configYaml, secure: SIGNED_IN_SECRETS, overrides },
        { prefs: signedInPrefs({ settings: shown, configReplaced: "pending" }) },
      );
      const { page } = p;
      await page.click("#nav-settings");
      await c.start(page);
      await page.waitForFunction(() => window.__fake.callsOf("core_update_config").some((call) => call.answered));
      const [start] = await p.calls("core_start");
      const patchCalls = await p.calls("core_update_config");
      assert.equal(patchCalls.length, 1, name);
      assert.ok(start.answered && patchCalls[0].at >= start.answeredAt, `${name}: patched after the start`);
      assert.deepEqual(patchCalls[0].args.args.config, sent, name);
      assert.equal((await p.calls("core_setup")).length, 0, name);
      await page.click("#nav-home");
      await page.waitForSelector('#state-text:text("已连接")');
      if (!refused) {
        await page.waitForSelector('#home-port:text("代理端口 7911")');
        assert.equal(await page.isVisible("#home-error"), false, name);
      } else {
        for (const at of c.errorsAt) {
          if (at === "#config-error") await page.click("#nav-settings");
          else await page.click("#nav-home");
          await page.waitForSelector(`${at}:not([hidden])`);
          assert.equal((await shownError(page, at)).full, `已连接，但设置未能生效：${refusal}`, `${name}: ${at}`);
        }
        assert.equal(await page.textContent("#state-text"), "已连接", name);
      }
      assert.deepEqual(p.errors, [], name);
    }
  }
});

test("after a new launch the remembered replaced configuration is handed to the back end again: its nodes show and it starts", async () => {
  // A new launch: the configuration file is kept, but the back end knows none until a setup or
  // a replacement (a start alone is refused).
  const launch = (scenario = {}) =>
    env.open({ stored: true, secure: SIGNED_IN_SECRETS, ...scenario }, { prefs: signedInPrefs({ configReplaced: "applied" }) });
  const useReplaced = async (page) => {
    await page.click("#nav-home");
    await page.click("#connect-button");
    await page.click('#screen-home .drop-config button:text("用替换的配置连接")');
  };
  const p = await launch();
  const { page } = p;
  const stored = await page.evaluate(() => window.__fake.configYaml);
  await page.click("#nav-nodes");
  await page.waitForSelector("#node-grid .node-card");
  await useReplaced(page);
  await page.waitForSelector('#state-text:text("已连接")');
  assert.deepEqual((await p.calls("core_replace_config")).map((c) => c.args.args.configYaml), [stored]);
  const [replace] = await p.calls("core_replace_config");
  const [start] = await p.calls("core_start");
  assert.ok(start.at >= replace.answeredAt, "replaced before the start");
  assert.equal((await p.calls("core_setup")).length, 0);
  assert.equal(await page.isVisible("#home-error"), false);
  assert.deepEqual(p.errors, []);

  // The text cannot be handed over: said plainly on 节点 and 首页, with nothing started; once
  // it can, the next start hands it over itself.
  const refused = "配置 YAML 无效：yaml: line 1: did not find expected key";
  const q = await launch({ overrides: { core_replace_config: { error: refused } } });
  await q.page.click("#nav-nodes");
  await q.page.waitForSelector(`#nodes-message:has-text("载入替换的配置失败：${refused}")`);
  const replaces = async () => {
    await q.page.waitForFunction(() =>
      ["core_get_proxy_groups", "core_current_config", "core_replace_config"].every((c) => window.__fake.callsOf(c).every((call) => call.answered)),
    );
    return q.calls("core_replace_config");
  };
  const before = (await replaces()).length;
  await useReplaced(q.page);
  await q.page.waitForSelector('#state-text:text("连接失败")');
  assert.equal((await shownError(q.page, "#home-error")).full, `载入替换的配置失败：${refused}`);
  assert.equal((await replaces()).length, before + 1);
  assert.equal((await q.calls("core_start")).length, 0);
  await q.page.evaluate(() => delete window.__fake.overrides.core_replace_config);
  await useReplaced(q.page);
  await q.page.waitForSelector('#state-text:text("已连接")');
  const after = await replaces();
  assert.equal(after.length, before + 2);
  assert.ok((await q.calls("core_start")).at(-1).at >= after.at(-1).answeredAt, "replaced before the start");
  assert.equal((await q.calls("core_setup")).length, 0);
  assert.deepEqual(q.errors, []);

  // The file is gone: that is told, the replaced configuration is no longer offered, and a
  // connect sets up from the subscription without asking.
  const r = await launch({ stored: false });
  await r.page.waitForSelector('.toast.error:has-text("替换的配置已不在本机")');
  assert.equal(await r.page.evaluate(() => JSON.parse(localStorage.getItem("qz.prefs.v1")).configReplaced), false);
  await r.page.click("#connect-button");
  await r.page.waitForSelector('#state-text:text("已连接")');
  assert.ok((await r.calls("core_setup")).length >= 1);
  assert.equal(await r.page.isVisible("#screen-home .drop-config"), false);
  assert.deepEqual(r.errors, []);
});

test("代理端口 is the port the core listens on; only a change of the mixed port moves it", async () => {
  // Another program holds 7890, 7899 and 7902: the back end takes the next free port.
  const cases = [
    { name: "left empty", wished: null, setup: 7891, changes: [["7899", 7900], ["", 7891]] },
    { name: "set", wished: 7899, setup: 7900, changes: [["7902", 7903], ["7904", 7904]] },
  ];
  for (const c of cases) {
    const p = await openSettings({ portsTaken: [7890, 7899, 7902] }, { ...SETTINGS, mixedPort: c.wished });
    const { page } = p;
    await page.click("#nav-home");
    await page.click("#connect-button");
    await page.waitForSelector(`#home-port:text("代理端口 ${c.setup}")`);
    // 规则/全局 and the other switches leave the port alone: the core stays where it is.
    await page.click('label[for="home-mode-global"]');
    await page.waitForFunction(() => window.__fake.callsOf("core_update_config").length === 1);
    assert.equal("mixed-port" in (await patches(p))[0], false, c.name);
    await page.click('label[for="home-mode-rule"]');
    await page.waitForFunction(() => window.__fake.callsOf("core_update_config").length === 2);
    assert.equal(await page.textContent("#home-port"), `代理端口 ${c.setup}`, c.name);
    for (const [typed, listened] of c.changes) {
      const sent = (await patches(p)).length;
      await page.click("#nav-settings");
      await page.fill("#set-mixed-port", typed);
      await page.press("#set-mixed-port", "Tab");
      await page.waitForFunction((n) => window.__fake.callsOf("core_update_config").length === n + 1, sent);
      assert.equal((await patches(p))[sent]["mixed-port"], typed ? Number(typed) : 7890, `${c.name}: ${typed}`);
      await page.click("#nav-home");
      await page.waitForSelector(`#home-port:text("代理端口 ${listened}")`);
    }
    assert.deepEqual(p.errors, [], c.name);
  }
});
