// How the screens look on a small screen and in both themes: at 800×600 every control stays in
// its card, no column or number is cut, no short label breaks mid-word, the sign-in tabs stay
// put; the colours read at the contrast ratios of WCAG AA (4.5:1 text, 3:1 controls).

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { start, signedInPrefs, SIGNED_IN_SECRETS, screenshot } = require("./harness.cjs");

let env;
before(async () => {
  env = await start();
});
after(() => env.stop());

const SMALL = { width: 800, height: 600 };

// What breaks a small screen, found in the screen in view: controls that reach out of their
// card, cells or numbers cut (their text wider than their box), text fields squeezed to a
// sliver, and short labels that wrap.
function faults() {
  const screen = document.querySelector(".screen:not([hidden])");
  const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""} "${el.textContent.trim().slice(0, 24)}"`;
  const out = [];
  for (const el of screen.querySelectorAll("button, input, select, textarea, .badge")) {
    if (!visible(el)) continue;
    const card = el.closest(".card");
    if (!card) continue;
    // Inside the card's padding: a control that reaches into it has spilled out of its column.
    const r = el.getBoundingClientRect();
    const box = card.getBoundingClientRect();
    const pad = getComputedStyle(card);
    const c = {
      left: box.left + parseFloat(pad.paddingLeft),
      right: box.right - parseFloat(pad.paddingRight),
      top: box.top + parseFloat(pad.paddingTop),
      bottom: box.bottom - parseFloat(pad.paddingBottom),
    };
    if (r.left < c.left - 1 || r.right > c.right + 1 || r.top < c.top - 1 || r.bottom > c.bottom + 1) out.push(`outside its card: ${name(el)}`);
  }
  for (const el of screen.querySelectorAll("th, td.num, .stat strong, .stat > span, .highlight strong, .line-head strong")) {
    if (visible(el) && el.scrollWidth > el.clientWidth + 1) out.push(`cut: ${name(el)} (${el.scrollWidth} > ${el.clientWidth})`);
  }
  // A text field too narrow to show a word of what it holds.
  for (const el of screen.querySelectorAll('input[type="text"], input[type="url"], input[type="password"], input[type="number"], input[type="search"], input[type="email"], select')) {
    if (visible(el) && el.clientWidth < 64) out.push(`squeezed: ${name(el)} ${el.placeholder || ""} (${el.clientWidth} px)`);
  }
  // One line each: the text's line boxes all share one top.
  const oneLine = "button, th, .tab, .inline-fields label, .stat > span, .stat strong, .line-head span, .field > span, .control-row > span > span:first-child, .switch-text > span";
  for (const el of screen.querySelectorAll(oneLine)) {
    if (el.matches(".connect-button, .node-pick")) continue;
    if (!visible(el) || el.textContent.trim().length > 12) continue;
    const tops = new Set();
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(text);
      for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    }
    if (tops.size > 1) out.push(`wrapped: ${name(el)}`);
  }
  return out;
}

const connected = [{ running: true, configured: true, secure: SIGNED_IN_SECRETS }, { prefs: signedInPrefs(), viewport: SMALL }];

const SCREENS = [
  { screen: "home", ready: '#home-down:not(:text("0 B/s"))' },
  { screen: "nodes", ready: "#node-grid .node-card" },
  { screen: "dashboard", ready: "#connection-rows td.num" },
  { screen: "logs", ready: ".log-line" },
  { screen: "settings", ready: "#tun-status[data-ok]" },
  {
    screen: "tools",
    ready: '#scan-status:has-text("扫描完成")',
    act: (page) => page.click("#scan-start"),
  },
];

test("at 800×600 every screen keeps its controls in their cards, its numbers whole, its labels on one line", async () => {
  const p = await env.open(...connected);
  const { page } = p;
  for (const s of SCREENS) {
    await page.click(`#nav-${s.screen}`);
    if (s.act) await s.act(page);
    await page.waitForSelector(s.ready);
    assert.deepEqual(await page.evaluate(faults), [], s.screen);
    await screenshot(page, `small-${s.screen}`);
  }
  assert.deepEqual(p.errors, []);
});

test("at 800×600 the sign-in tabs stay put when the form changes, and the form fits", async () => {
  const { page, errors } = await env.open({}, { viewport: SMALL });
  const place = () => page.$eval("#tab-login", (el) => JSON.stringify(el.getBoundingClientRect()));
  const first = await place();
  assert.deepEqual(await page.evaluate(faults), []);
  const bottom = await page.$eval("#login-form .form-links", (el) => el.getBoundingClientRect().bottom);
  assert.ok(bottom <= SMALL.height, `the sign-in form ends at ${bottom}`);
  await page.click("#tab-import");
  await page.waitForSelector("#import-form:not([hidden])");
  assert.equal(await place(), first);
  await page.click("#tab-login");
  assert.equal(await place(), first);
  assert.deepEqual(errors, []);
});

// Colour arithmetic in the page, from computed styles: colours with alpha are laid over the
// backgrounds of the element's ancestors; ratios are WCAG's. Installed as `window.__colours`.
function installColours() {
  const parse = (text) => {
    const m = /rgba?\(([^)]+)\)/.exec(text);
    if (!m) return { r: 0, g: 0, b: 0, a: 0 };
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const backdrop = (node) => {
    const chain = [];
    for (let e = node; e; e = e.parentElement) chain.push(parse(getComputedStyle(e).backgroundColor));
    return chain.reverse().reduce((under, c) => over(c, under), { r: 255, g: 255, b: 255, a: 1 });
  };
  const luminance = ({ r, g, b }) => {
    const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((m, n) => n - m);
    return (hi + 0.05) / (lo + 0.05);
  };
  // An element's text against what lies beneath it.
  const textRatio = (el) => {
    const under = backdrop(el);
    return ratio(over(parse(getComputedStyle(el).color), under), under);
  };
  window.__colours = { backdrop, ratio, textRatio };
}

// Colours are read once they have arrived: a phase that has just changed fades in.
async function settledColours(page) {
  await page.evaluate(installColours);
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}))));
}

// The contrast ratio of an element's text or, for a control ("fill"), of its own background
// against what it sits on.
function contrastOf([selector, part]) {
  const el = document.querySelector(selector);
  if (!el) return `missing ${selector}`;
  const { backdrop, ratio, textRatio } = window.__colours;
  if (part === "fill") return ratio(backdrop(el), backdrop(el.parentElement));
  return textRatio(el);
}

// [what, selector, "text" or "fill" (a control's own colour against what it sits on), minimum]
const CONTRASTS = [
  ["the expired sign-in banner", "#screen-home .sign-in-expired > span", "text", 4.5],
  ["its 重新登录", "#screen-home .sign-in-expired button", "text", 4.5],
  ["a fast latency badge", '.node-card .badge.good', "text", 4.5],
  ["a middling latency badge", '.node-card .badge.fair', "text", 4.5],
  ["a slow latency badge", '.node-card .badge.poor', "text", 4.5],
  ["a timed-out badge", '.node-card .badge.timeout', "text", 4.5],
  ["a primary button", "#scan-start", "text", 4.5],
  ["TUN 未授权", '#tun-status[data-ok="0"]', "text", 4.5],
  ["an off switch's track", "#set-ipv6 + .switch-knob", "fill", 3],
  ["an on switch's track", "#set-allow-lan + .switch-knob", "fill", 3],
  ["an error toast", ".toast.error .toast-text", "text", 4.5],
  ["a muted text", "#account-text", "text", 4.5],
];

test("the colours read at WCAG AA in the light and the dark theme", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const p = await env.open(
      { configured: true, secure: SIGNED_IN_SECRETS, overrides: { app_cf_speed_test: { error: "IP 候选无效：198.51.100.1" } } },
      { prefs: signedInPrefs({ settings: { panelUrl: "https://panel.example.test", allowLan: true } }), colorScheme },
    );
    const { page } = p;
    // The states these elements belong to: an expired sign-in, latencies of every level, an
    // error toast.
    await page.evaluate(async () => {
      const state = await import("/assets/j/state.js");
      state.set({ signInExpired: true });
      state.set({ delays: new Map([["日本 · 东京 03", 88], ["新加坡 · 狮城 01", 320], ["香港 · 中环 02", 640], ["美国 · 洛杉矶 01", -1]]) });
    });
    await page.waitForSelector("#screen-home .sign-in-expired:not([hidden])");
    const measured = [];
    const measure = async (name, selector, part, least) => {
      await page.waitForSelector(selector, { state: "attached" });
      await settledColours(page);
      measured.push([name, await page.evaluate(contrastOf, [selector, part]), least]);
    };
    const byScreen = { home: CONTRASTS.slice(0, 2), nodes: CONTRASTS.slice(2, 6), tools: CONTRASTS.slice(6, 7), settings: CONTRASTS.slice(7) };
    for (const [screen, rows] of Object.entries(byScreen)) {
      await page.click(`#nav-${screen}`);
      if (screen === "nodes") await page.click('.tab[data-group="自动选择"]');
      if (screen === "settings") {
        await page.evaluate(async () => (await import("/assets/j/state.js")).toast("IP 候选无效：198.51.100.1", "error"));
      }
      for (const [name, selector, part, least] of rows) await measure(name, selector, part, least);
    }
    await screenshot(page, `contrast-${colorScheme}`);
    const low = measured.filter(([, ratio, least]) => !(ratio >= least)).map(([name, ratio, least]) => `${name}: ${Number(ratio).toFixed(2)} < ${least}`);
    assert.deepEqual(low, [], colorScheme);
    assert.deepEqual(p.errors, [], colorScheme);
  }
});

test("a long error without a lead is bounded on 首页 and in the band; unfolded errors run newest first on screen", async () => {
  // A core's parse error, its line repeated forty times, as the setup's refusal.
  const parse = Array.from({ length: 40 }, (_, i) => `yaml: unmarshal errors:\n  line ${i + 3}: cannot unmarshal !!str \`abc\` into int`).join("\n");
  const p = await env.open(
    { configured: true, secure: SIGNED_IN_SECRETS, overrides: { core_setup: { error: parse } } },
    { prefs: signedInPrefs(), viewport: SMALL },
  );
  const { page } = p;
  await page.click("#connect-button");
  await page.waitForSelector('#home-phase:text("连接失败")');
  await page.evaluate(async (text) => {
    const state = await import("/assets/j/state.js");
    state.toast("读取节点失败：第一条", "error");
    state.toast(text, "error");
  }, `读取节点失败：${parse}`);
  const heights = () =>
    page.evaluate(() => ({
      error: document.getElementById("home-error").getBoundingClientRect().height,
      band: document.getElementById("toasts").getBoundingClientRect().height,
      tun: document.getElementById("home-tun").getBoundingClientRect().bottom,
    }));
  let shown = await heights();
  // A few lines each; the whole text is one click away.
  assert.ok(shown.error <= 120, `首页's error is ${shown.error} px high`);
  assert.ok(shown.band <= 120, `the band is ${shown.band} px high`);
  assert.equal(await page.textContent("#home-error .error-full"), `准备核心失败：${parse}`);
  assert.equal(await page.isVisible("#home-error .error-full"), false);
  await page.click('#home-error summary:text("详情")');
  assert.ok((await heights()).error <= 240, "the opened 详情 scrolls within its own box");
  await screenshot(page, "home-long-error");

  // Unfolded: newest at the top, then each older one below it, in one order.
  await page.click("#toast-more");
  const order = await page.$$eval(".toast.error", (list) =>
    list
      .filter((t) => t.getClientRects().length > 0)
      .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
      .map((t) => (t.querySelector(".error-full") || t.querySelector(".toast-text")).textContent.slice(0, 12)),
  );
  assert.deepEqual(order, [`读取节点失败：${parse}`.slice(0, 12), "读取节点失败：第一条"]);
  shown = await heights();
  assert.ok(shown.band <= SMALL.height / 2, `the unfolded band is ${shown.band} px high`);
  assert.deepEqual(p.errors, []);
});

// Outside names: very long ones, unbreakable ones, and ones with a right-to-left override.
const RLO = "\u202e";
const LONG_PLAN = `超长套餐名称${"长".repeat(114)}`;
const LONG_GROUP = `G${"x".repeat(150)}`;
const BIDI_NODE = `${RLO}节点甲 Trojan`;
const BIDI_GROUP = `${RLO}分组乙`;
const LONG_NODE = `香港 · 中环 ${"高速专线".repeat(6)}`;
function outsideGroups() {
  const node = (name) => ({ alive: true, history: [], name, type: "Trojan" });
  const all = [BIDI_NODE, LONG_NODE, "日本 · 东京 03"];
  return [
    { name: "GLOBAL", type: "Selector", now: BIDI_GROUP, hidden: false, history: [], all: [BIDI_GROUP, LONG_GROUP].map((n) => ({ ...node(n), type: "Selector" })) },
    { name: BIDI_GROUP, type: "Selector", now: LONG_GROUP, hidden: false, history: [], all: [{ ...node(LONG_GROUP), type: "Selector" }, ...all.map(node)], testUrl: "https://probe.example.test/generate_204" },
    { name: LONG_GROUP, type: "Selector", now: LONG_NODE, hidden: false, history: [], all: all.map(node), testUrl: "https://probe.example.test/generate_204" },
  ];
}

// Every text of the screen in view that holds one of `names`: it must sit in a direction
// isolate that ends with the name (nothing of the page's own text after it inside).
function unisolated(names) {
  const screen = document.querySelector(".screen:not([hidden])");
  const out = [];
  const scopes = [screen, document.querySelector(".topbar") || document.body];
  for (const scope of scopes) {
    const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const name = names.find((n) => text.data.includes(n));
      if (!name || !text.parentElement.getClientRects().length) continue;
      let el = text.parentElement;
      while (el && !["isolate", "plaintext", "isolate-override"].includes(getComputedStyle(el).unicodeBidi)) el = el.parentElement;
      if (!el || !el.textContent.endsWith(name)) out.push(`${text.parentElement.tagName.toLowerCase()}.${text.parentElement.className}: ${JSON.stringify(text.data.slice(0, 30))}`);
    }
  }
  return out;
}

test("outside names break nothing: long ones are cut with their whole text in the title, direction marks stay in their own isolate", async () => {
  for (const viewport of [{ width: 1120, height: 720 }, { width: 1600, height: 1000 }]) {
    for (const colorScheme of ["light", "dark"]) {
      const what = `${viewport.width}×${viewport.height} ${colorScheme}`;
      const p = await env.open(
        { running: true, configured: true, secure: SIGNED_IN_SECRETS, groups: outsideGroups(), planName: LONG_PLAN },
        { prefs: signedInPrefs({ subscription: { planName: LONG_PLAN, used: 1, total: 10, expiredAt: 0 } }), viewport, colorScheme },
      );
      const { page } = p;
      await page.waitForSelector('#home-down:not(:text("0 B/s"))');
      await page.waitForFunction((name) => document.getElementById("plan-name").textContent === name, LONG_PLAN);
      await page.waitForSelector(`.node-name:text("${LONG_NODE}")`);
      assert.deepEqual(await page.evaluate(faults), [], `home ${what}`);
      assert.deepEqual(await page.evaluate(unisolated, [BIDI_NODE, BIDI_GROUP, LONG_NODE, LONG_GROUP, LONG_PLAN]), [], `home ${what}`);
      // 更新订阅 stays in its card and in view, the name whole in its title.
      const refresh = await page.$eval("#refresh-subscription", (b) => {
        const r = b.getBoundingClientRect();
        const card = b.closest(".card").getBoundingClientRect();
        return r.right <= card.right && r.left >= card.left && r.right <= innerWidth;
      });
      assert.ok(refresh, `更新订阅 ${what}`);
      assert.equal(await page.getAttribute("#plan-name", "title"), await page.textContent("#plan-name"));
      await screenshot(page, `outside-home-${viewport.width}-${colorScheme}`);

      await page.click("#nav-nodes");
      await page.click(`.tab[data-group="${LONG_GROUP}"]`);
      await page.waitForSelector("#node-grid .node-card");
      assert.deepEqual(await page.evaluate(faults), [], `nodes ${what}`);
      assert.deepEqual(await page.evaluate(unisolated, [BIDI_NODE, BIDI_GROUP, LONG_NODE, LONG_GROUP]), [], `nodes ${what}`);
      // 测速 and 刷新 stay on screen; the long tab is cut, whole in its title.
      for (const id of ["#test-group", "#reload-groups", "#node-filter"]) {
        const r = await page.$eval(id, (el) => el.getBoundingClientRect().toJSON());
        assert.ok(r.right <= viewport.width && r.left >= 0, `${id} ${what}: ${JSON.stringify(r)}`);
      }
      assert.equal(await page.getAttribute(`.tab[data-group="${LONG_GROUP}"]`, "title"), LONG_GROUP);
      await screenshot(page, `outside-nodes-${viewport.width}-${colorScheme}`);

      await page.click("#nav-dashboard");
      await page.waitForSelector("#connection-rows td.num");
      // The connections run through the names as well.
      await page.evaluate(([a, b]) => { window.__fake.chain = [a, b]; }, [BIDI_NODE, BIDI_GROUP]);
      await page.waitForFunction((n) => document.querySelector("#connection-rows td.chain").textContent.includes(n), BIDI_GROUP);
      assert.deepEqual(await page.evaluate(unisolated, [BIDI_NODE, BIDI_GROUP]), [], `dashboard ${what}`);
      await screenshot(page, `outside-dashboard-${viewport.width}-${colorScheme}`);
      assert.deepEqual(p.errors, [], what);
    }
  }
});

// Every visible text of the screen in view, the navigation and the state line, with its
// contrast ratio against what lies beneath it; below 4.5:1 (3:1 for large text) it is listed.
// Disabled controls are exempt, as WCAG has them.
function lowContrast() {
  const { textRatio } = window.__colours;
  const out = new Map();
  const scopes = [document.querySelector(".screen:not([hidden])"), document.querySelector(".sidebar"), document.querySelector(".topbar"), document.getElementById("toasts")];
  for (const scope of scopes.filter(Boolean)) {
    const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const el = text.parentElement;
      if (!text.data.trim() || !el.getClientRects().length || getComputedStyle(el).visibility === "hidden") continue;
      if (el.closest(":disabled, option, select") ) continue;
      const style = getComputedStyle(el);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const value = textRatio(el);
      const least = large ? 3 : 4.5;
      if (value < least) {
        const key = `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${text.data.trim().slice(0, 16)}"`;
        out.set(key, `${key}: ${value.toFixed(2)} < ${least}`);
      }
    }
  }
  return [...out.values()];
}

test("every visible text reads at 4.5:1 (large text 3:1) on every screen, in the light and the dark theme", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const p = await env.open(
      { running: true, configured: true, secure: SIGNED_IN_SECRETS },
      { prefs: signedInPrefs({ settings: { panelUrl: "https://panel.example.test", allowLan: true } }), colorScheme },
    );
    const { page } = p;
    await page.waitForSelector('#home-down:not(:text("0 B/s"))');
    await page.evaluate(async () => {
      const state = await import("/assets/j/state.js");
      state.set({ delays: new Map([["日本 · 东京 03", 88], ["新加坡 · 狮城 01", 320], ["香港 · 中环 02", 640], ["美国 · 洛杉矶 01", -1]]) });
      state.toast("已保存，重新连接后生效");
    });
    const low = [];
    for (const s of SCREENS) {
      await page.click(`#nav-${s.screen}`);
      if (s.act) await s.act(page);
      await page.waitForSelector(s.ready);
      if (s.screen === "nodes") await page.click('.tab[data-group="手动选择"]');
      if (s.screen === "logs") {
        // A line of every level.
        await page.evaluate(async () => {
          const state = await import("/assets/j/state.js");
          const logs = ["debug", "info", "warning", "error"].map((type, i) => ({ type, payload: `${type} line`, time: String(1767225600000 + i) }));
          state.set({ logs: state.get().logs.concat(logs) });
        });
        await page.waitForSelector(".log-line.debug");
      }
      await settledColours(page);
      for (const line of await page.evaluate(lowContrast)) low.push(`${s.screen}: ${line}`);
      await screenshot(page, `every-text-${s.screen}-${colorScheme}`);
    }
    assert.deepEqual(low, [], colorScheme);
    assert.deepEqual(p.errors, [], colorScheme);
  }
});
