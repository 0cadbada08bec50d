// Shared set-up of the page's browser tests: the page folder served on a loopback HTTP server
// with the application's content security policy, Debian's Chromium driven by playwright-core
// (never a downloaded browser), and a fresh browser context per test with the fake bridge.

const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");
const { installFakeBridge } = require("./fake_bridge.cjs");

const WEB_ROOT = path.resolve(__dirname, "..", "..", "web");
const CHROMIUM = process.env.QZ_CHROMIUM || "/usr/bin/chromium";
const POLICY =
  "default-src 'self' asset: qz:; script-src 'self' 'unsafe-inline' https: blob:; " +
  "style-src 'self' 'unsafe-inline'; img-src 'self' asset: qz: data: blob: http: https:; " +
  "font-src 'self' asset: qz: data: https:; connect-src 'self' ipc: http: https: ws: wss:; " +
  "frame-src http: https: blob:; object-src 'none'; base-uri 'self'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

function serve(root) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/__blank") {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>blank</title>");
      return;
    }
    let file = path.normalize(path.join(root, decodeURIComponent(url.pathname)));
    if (!file.startsWith(root)) file = path.join(root, "index.html");
    if (!fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(root, "index.html");
    const type = TYPES[path.extname(file)] || "text/html";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = POLICY;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

async function start() {
  const server = await serve(WEB_ROOT);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "qz-web-profile-"));
  // Playwright hands Chromium its own fresh --user-data-dir; TMPDIR keeps it in our folder.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    env: { ...process.env, TMPDIR: profile, HOME: profile },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run",
      // No name resolves: nothing but the loopback server can be reached.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
  });

  // One browser page serves every test of a file: each open() gives it a fresh origin state
  // (localStorage cleared, then seeded with `prefs`) and a new fake bridge shaped by
  // `scenario`, and loads the page again. That spares a renderer start per case.
  const context = await browser.newContext({ locale: "zh-CN", timezoneId: "Asia/Shanghai" });
  await context.addInitScript({
    content: `(() => {
      const setup = JSON.parse(sessionStorage.getItem("qz-test-setup") || "null");
      if (!setup || location.pathname === "/__blank") return;
      if (!setup.seeded) {
        localStorage.clear();
        if (setup.prefs) localStorage.setItem("qz.prefs.v1", JSON.stringify(setup.prefs));
        sessionStorage.setItem("qz-test-setup", JSON.stringify({ ...setup, seeded: true }));
      }
      (${installFakeBridge.toString()})(setup.scenario);
    })();`,
  });
  const page = await context.newPage();
  let errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });

  async function open(scenario = {}, { prefs, viewport, colorScheme } = {}) {
    errors = [];
    const current = errors;
    await page.goto(`${origin}/__blank`);
    await page.evaluate((setup) => {
      localStorage.clear();
      sessionStorage.setItem("qz-test-setup", JSON.stringify(setup));
    }, { scenario, prefs: prefs || null, seeded: false });
    await page.setViewportSize(viewport || { width: 1120, height: 720 });
    await page.emulateMedia({ colorScheme: colorScheme || "light" });
    await page.goto(`${origin}/index.html`);
    await page.waitForSelector('html[data-ready="1"]', { timeout: 10000 });
    return {
      page,
      errors: current,
      calls: (command) => page.evaluate((c) => window.__fake.callsOf(c), command),
      allCalls: () => page.evaluate(() => window.__fake.calls.map((c) => ({ command: c.command, args: c.args }))),
      close: () => page.goto(`${origin}/__blank`),
    };
  }

  return {
    open,
    origin,
    async stop() {
      await browser.close();
      await new Promise((ok) => server.close(ok));
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Saved preferences of a user who signed in to the panel.
function signedInPrefs(extra = {}) {
  return {
    settings: { panelUrl: "https://panel.example.test", ...(extra.settings || {}) },
    account: { kind: "panel", email: "user@example.test" },
    subscription: null,
    selections: {},
    lastNode: "",
    ...extra,
  };
}

// The Keychain of that user.
const SIGNED_IN_SECRETS = {
  "qz.panel.auth": "Bearer AUTH-DATA-456",
  "qz.subscription.url": "https://sub.example.test/api/v1/client/subscribe?token=SUBTOKEN-123",
};

async function screenshot(page, name) {
  const dir = process.env.QZ_WEB_ARTIFACTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// What a failure in `selector` shows: its lead sentence and the full text under 详情; a text
// without a lead (lead "") shows as it is.
function shownError(page, selector) {
  return page.$eval(selector, (el) => {
    const lead = el.querySelector(".error-lead");
    const full = el.querySelector(".error-full");
    return lead ? { lead: lead.textContent, full: full.textContent } : { lead: "", full: el.textContent };
  });
}

module.exports = { start, signedInPrefs, SIGNED_IN_SECRETS, screenshot, shownError };
