// Keyboard use: the focus stays on a control that turns busy or whose toast band changes,
// and moves to the next sensible control when the focused one goes away; Escape answers a
// question as 取消 does.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { start, signedInPrefs, SIGNED_IN_SECRETS } = require("./harness.cjs");

let env;
before(async () => {
  env = await start();
});
after(() => env.stop());

// What holds the focus, as a test reads it.
const focusedText = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "<body>";
    return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""} "${el.textContent.trim().slice(0, 40)}"`;
  });

async function expectFocus(page, selector, what) {
  const ok = await page.locator(selector).evaluateAll((els) => els.includes(document.activeElement));
  assert.ok(ok, `${what}: the focus should be on ${selector}, it is on ${await focusedText(page)}`);
}

// The page's own store, to raise toasts as its screens do.
const raise = (page, text, kind) =>
  page.evaluate(async ([t, k]) => (await import("/assets/j/state.js")).toast(t, k), [text, kind]);

// The control that held the focus is marked, so that "the same element" can be checked and
// not only one that looks like it.
const mark = (page) => page.evaluate(() => document.activeElement.setAttribute("data-was-focused", "1"));

const signedIn = (scenario = {}) => [{ configured: true, secure: SIGNED_IN_SECRETS, ...scenario }, { prefs: signedInPrefs() }];
const running = (scenario = {}) => signedIn({ running: true, ...scenario });
const go = (screen) => async (page) => {
  await page.click(`#nav-${screen}`);
  await page.waitForSelector(`#screen-${screen}:not([hidden])`);
};

// 退出登录 pressed from the keyboard while connected: the question is asked.
const askSignOut = async (page) => {
  await go("settings")(page);
  await page.focus("#sign-out");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#sign-out-confirm:not([hidden])");
};

// Each case: how the page is opened and prepared, the control focused, the key pressed (if
// any) and what happens next; `during` is the busy state to wait for (the focus must be on the
// control then; `hold` names the command whose answer waits until it has been seen), `done`
// the event that proves the action ended, `focus` where the focus must be at the end.
const CASES = [
  {
    name: "登录 while the panel answers (a refusal)",
    open: [{}, {}],
    hold: "app_http_request",
    prepare: async (page) => {
      await page.fill("#login-panel", "https://panel.example.test");
      await page.fill("#login-email", "user@example.test");
      await page.fill("#login-password", "wrong-password");
    },
    control: '#login-form button[type="submit"]',
    key: "Enter",
    during: '#login-form button[type="submit"][aria-busy="true"]',
    done: '.account-card .form-error:not([hidden]):has-text("邮箱或密码错误")',
    focus: '#login-form button[type="submit"]',
  },
  {
    name: "更新订阅 while it downloads",
    open: signedIn(),
    hold: "app_http_request",
    control: "#refresh-subscription",
    key: "Enter",
    during: '#refresh-subscription[aria-busy="true"]',
    done: '.toast:has-text("订阅已更新")',
    focus: "#refresh-subscription",
  },
  {
    name: "断开 while the core stops",
    open: running(),
    hold: "core_stop",
    prepare: (page) => page.waitForSelector('#home-phase:text("已连接")'),
    control: "#connect-button",
    key: "Enter",
    during: '#connect-button[aria-busy="true"]:has-text("断开中…")',
    done: '#home-phase:text("未连接")',
    focus: "#connect-button",
  },
  {
    name: "开始下载测速 while it runs",
    open: [{ eventGapMs: 200 }, {}],
    prepare: go("tools"),
    control: "#line-download",
    key: "Enter",
    during: '#line-download[aria-disabled="true"]',
    done: '#line-download-detail:has-text("完成")',
    focus: "#line-download",
  },
  {
    name: "按新设置重连 goes away while the reconnect runs: the connect button takes the focus",
    open: running({ startDelayMs: 400 }),
    prepare: async (page) => {
      await go("settings")(page);
      await page.fill("#rule-input", "DOMAIN-SUFFIX,example.org,DIRECT");
      await page.press("#rule-input", "Enter");
      await go("home")(page);
    },
    control: '#screen-home .banner:not([hidden]) button:text("按新设置重连")',
    key: "Enter",
    done: '#home-phase:text("已连接")',
    wait: (page) => page.waitForFunction(() => window.__fake.callsOf("core_start").length === 1),
    focus: "#connect-button",
  },
  {
    name: "授权 TUN goes once granted: the connect button takes the focus",
    open: [
      { overrides: { core_setup: { error: "macOS TUN需要管理员权限后才能开启：核心不是root:admin setuid可执行文件。请先在TUN开关处完成授权。" } }, secure: SIGNED_IN_SECRETS },
      { prefs: signedInPrefs({ settings: { panelUrl: "https://panel.example.test", tunEnabled: true } }) },
    ],
    prepare: async (page) => {
      await page.click("#connect-button");
      await page.waitForSelector("#home-tun-authorize:visible");
    },
    control: "#home-tun-authorize",
    key: "Enter",
    done: '.toast:has-text("TUN 授权完成，可以重新连接")',
    focus: "#connect-button",
  },
  {
    name: "用此配置重启 goes as the restart begins: 查看 takes the focus",
    open: running(),
    prepare: async (page) => {
      await go("settings")(page);
      await page.click("#config-view");
      await page.waitForSelector("#config-text:not([hidden])");
      await page.click("#config-save");
      await page.click("#config-confirm-yes");
      await page.waitForSelector("#config-done:not([hidden])");
    },
    control: "#config-restart",
    key: "Enter",
    done: '#state-text:text("已连接")',
    wait: (page) => page.waitForFunction(() => window.__fake.callsOf("core_start").length === 1),
    focus: "#config-view",
  },
  {
    name: "退出登录 asks: the question takes the focus on 取消",
    open: running(),
    prepare: go("settings"),
    control: "#sign-out",
    key: "Enter",
    done: "#sign-out-confirm:not([hidden])",
    focus: '#sign-out-confirm button:text("取消")',
  },
  {
    name: "取消 of the question: the focus goes back to 退出登录",
    open: running(),
    prepare: askSignOut,
    control: '#sign-out-confirm button:text("取消")',
    key: "Enter",
    done: "#sign-out-confirm",
    doneState: "hidden",
    focus: "#sign-out",
  },
  {
    name: "Escape answers the question as 取消 does",
    open: running(),
    prepare: askSignOut,
    control: '#sign-out-confirm button:text("断开并退出")',
    key: "Escape",
    done: "#sign-out-confirm",
    doneState: "hidden",
    focus: "#sign-out",
    check: async (p) => {
      assert.equal((await p.calls("core_stop")).length, 0);
      assert.equal(await p.page.textContent("#state-text"), "已连接");
    },
  },
  {
    name: "Escape on the replace question keeps the edited text unsaved",
    open: running(),
    prepare: async (page) => {
      await go("settings")(page);
      await page.click("#config-view");
      await page.waitForSelector("#config-text:not([hidden])");
      await page.focus("#config-save");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#config-confirm:not([hidden])");
    },
    control: '#config-confirm button:text("取消")',
    key: "Escape",
    done: "#config-confirm",
    doneState: "hidden",
    focus: "#config-save",
    check: async (p) => assert.equal((await p.calls("core_replace_config")).length, 0),
  },
  {
    name: "× of an error toast while a note appears",
    open: [{}, {}],
    prepare: (page) => raise(page, "读取应用信息失败：版本号不可用", "error"),
    control: '.toast.error button[aria-label="关闭提示"]',
    act: (page) => raise(page, "面板地址已保存", "info"),
    done: '.toast.info:has-text("面板地址已保存")',
    focus: '[data-was-focused="1"]',
  },
  {
    name: "详情 of an error toast while a note appears and goes",
    open: [{}, {}],
    prepare: (page) => raise(page, "更新订阅失败：网络请求失败：Could not resolve host: sub.example.test", "error"),
    control: ".toast.error summary",
    act: async (page) => {
      const id = await raise(page, "已复制", "info");
      await page.waitForSelector('.toast.info:has-text("已复制")');
      await page.evaluate(async (n) => (await import("/assets/j/state.js")).dismissToast(n), id);
    },
    done: ".toast.info",
    doneState: "detached",
    focus: '[data-was-focused="1"]',
  },
  {
    name: "+N while another error comes",
    open: [{}, {}],
    prepare: async (page) => {
      await raise(page, "错误一：甲", "error");
      await raise(page, "错误二：乙", "error");
    },
    control: "#toast-more",
    act: (page) => raise(page, "错误三：丙", "error"),
    done: '#toast-more:text("+2")',
    focus: '#toast-more[data-was-focused="1"]',
  },
  {
    name: "× of the newest error: the focus goes to the × of the one shown next",
    open: [{}, {}],
    prepare: async (page) => {
      await raise(page, "错误一：甲", "error");
      await raise(page, "错误二：乙", "error");
    },
    control: '.toast.error:has-text("错误二") button[aria-label="关闭提示"]',
    key: "Enter",
    done: '.toast.error:has-text("错误二")',
    doneState: "detached",
    focus: '.toast.error:not(:has-text("错误二")) .toast-close',
  },
  {
    name: "× of the last error: the focus goes back to the screen",
    open: signedIn(),
    prepare: (page) => raise(page, "错误一：甲", "error"),
    control: '.toast.error button[aria-label="关闭提示"]',
    key: "Enter",
    done: "#toasts",
    doneState: "hidden",
    focus: "#connect-button",
  },
  // Lists that change under the focus, and screens left by their own action.
  {
    name: "an arrow key on the active chain entry",
    open: signedIn(),
    prepare: async (page) => {
      await go("settings")(page);
      for (const name of ["上游一", "上游二", "上游三"]) {
        await page.fill("#chain-name", name);
        await page.fill("#chain-server", "198.51.100.7");
        await page.fill("#chain-port", "1080");
        await page.press("#chain-port", "Enter");
        await page.waitForSelector(`#chain-list li:has-text("${name}")`);
      }
    },
    control: '#chain-list li:nth-child(1) input[type="radio"]',
    key: "ArrowDown",
    wait: async (page) => {
      await page.waitForSelector('#chain-list li:nth-child(2) input:checked');
      // A second arrow key goes on from where the first left the focus.
      await page.keyboard.press("ArrowDown");
    },
    done: '#chain-list li:nth-child(3) input:checked',
    focus: '#chain-list li:nth-child(3) input[type="radio"]',
  },
  {
    name: "删除 of a custom rule",
    open: signedIn(),
    prepare: async (page) => {
      await go("settings")(page);
      for (const rule of ["DOMAIN-SUFFIX,a.example,DIRECT", "DOMAIN-SUFFIX,b.example,DIRECT"]) {
        await page.fill("#rule-input", rule);
        await page.press("#rule-input", "Enter");
        await page.waitForSelector(`#rule-list code:text("${rule}")`);
      }
    },
    control: '#rule-list button[aria-label="删除规则 DOMAIN-SUFFIX,a.example,DIRECT"]',
    key: "Enter",
    done: '#rule-list code:text("DOMAIN-SUFFIX,a.example,DIRECT")',
    doneState: "detached",
    focus: '#rule-list button[aria-label="删除规则 DOMAIN-SUFFIX,b.example,DIRECT"]',
  },
  {
    name: "删除 of the last custom rule",
    open: signedIn(),
    prepare: async (page) => {
      await go("settings")(page);
      await page.fill("#rule-input", "DOMAIN-SUFFIX,a.example,DIRECT");
      await page.press("#rule-input", "Enter");
      await page.waitForSelector('#rule-list code:text("DOMAIN-SUFFIX,a.example,DIRECT")');
    },
    control: '#rule-list button[aria-label="删除规则 DOMAIN-SUFFIX,a.example,DIRECT"]',
    key: "Enter",
    done: '#rule-list li.muted:text("还没有追加的规则")',
    focus: "#rule-input",
  },
  {
    name: "登录 that succeeds",
    open: [{}, {}],
    prepare: async (page) => {
      await page.fill("#login-panel", "https://panel.example.test");
      await page.fill("#login-email", "user@example.test");
      await page.fill("#login-password", "right-password");
    },
    control: '#login-form button[type="submit"]',
    key: "Enter",
    done: "#screen-home:not([hidden]) #connect-button",
    focus: "#connect-button",
  },
  {
    name: "导入订阅 that succeeds",
    open: [{}, {}],
    prepare: async (page) => {
      await page.click("#tab-import");
      await page.fill("#import-url", "https://sub.example.test/api/v1/client/subscribe?token=SUBTOKEN-123");
    },
    control: '#import-form button[type="submit"]',
    key: "Enter",
    done: "#screen-home:not([hidden]) #connect-button",
    focus: "#connect-button",
  },
  {
    name: "退出登录 without a connection",
    open: signedIn(),
    prepare: go("settings"),
    control: "#sign-out",
    key: "Enter",
    done: "#screen-account:not([hidden])",
    focus: "#screen-account :is(button, input)",
  },
];

test("the focus stays on what the user is on, and moves on sensibly when it goes", async () => {
  for (const c of CASES) {
    const p = await env.open(...c.open);
    const { page } = p;
    if (c.prepare) await c.prepare(page);
    await page.waitForSelector(c.control);
    await page.focus(c.control);
    await mark(page);
    await expectFocus(page, '[data-was-focused="1"]', `${c.name} (before)`);
    if (c.hold) await page.evaluate((command) => window.__fake.override(command, { held: true }), c.hold);
    if (c.key) await page.keyboard.press(c.key);
    if (c.act) await c.act(page);
    if (c.during) {
      await page.waitForSelector(c.during);
      await expectFocus(page, '[data-was-focused="1"]', `${c.name} (busy)`);
    }
    if (c.hold) await page.evaluate((command) => window.__fake.release(command), c.hold);
    if (c.wait) await c.wait(page);
    await page.waitForSelector(c.done, c.doneState ? { state: c.doneState } : undefined);
    await expectFocus(page, c.focus, c.name);
    if (c.check) await c.check(p);
    assert.deepEqual(p.errors, [], c.name);
  }
});

test("a busy button takes no second press, from the keyboard or the mouse", async () => {
  // The stop is answered only when the test says so: the presses below land while it runs.
  const p = await env.open(...running({ overrides: { core_stop: { held: true } } }));
  const { page } = p;
  await page.waitForSelector('#home-phase:text("已连接")');
  await page.focus("#connect-button");
  await page.keyboard.press("Enter");
  await page.waitForSelector('#connect-button[aria-disabled="true"]');
  await page.keyboard.press("Enter");
  await page.click("#connect-button", { force: true });
  await page.evaluate(() => window.__fake.release("core_stop"));
  await page.waitForSelector('#home-phase:text("未连接")');
  // The presses during the stop neither stopped again nor started a connect.
  assert.equal((await p.calls("core_stop")).length, 1);
  assert.equal((await p.calls("core_start")).length, 0);
  assert.equal((await p.calls("app_http_request")).filter((c) => c.args.request.url.includes("subscribe")).length, 0);
});
