// The page's entry: the navigation, the state line at the top, the screens, toasts, the
// theme, and start-up.

import { appName, appVersion, describe } from "./api.js";
import { createAccount } from "./account.js";
import { createDashboard } from "./dashboard.js";
import { fill, h, icon } from "./dom.js";
import { createHome } from "./home.js";
import { createLogs } from "./logs.js";
import { createNodes } from "./nodes.js";
import * as session from "./session.js";
import { createSettings } from "./settings.js";
import { dismissToast, get, loadPrefs, set, subscribe, toast } from "./state.js";
import { createTools } from "./tools.js";
import * as fmt from "./format.js";

const NAV = [
  { screen: "account", label: "登录", icon: "account" },
  { screen: "home", label: "首页", icon: "home" },
  { screen: "nodes", label: "节点", icon: "nodes" },
  { screen: "dashboard", label: "仪表盘", icon: "dashboard" },
  { screen: "logs", label: "日志", icon: "logs" },
  { screen: "settings", label: "设置", icon: "settings" },
  { screen: "tools", label: "工具", icon: "tools" },
];

function applyTheme(theme) {
  const root = document.documentElement;
  if (theme === "light" || theme === "dark") root.dataset.theme = theme;
  else delete root.dataset.theme;
}

function buildNav(nav) {
  const buttons = NAV.map((item) =>
    h(
      "button",
      {
        type: "button",
        class: "nav-item",
        id: `nav-${item.screen}`,
        dataset: { screen: item.screen },
        onclick: () => set({ screen: item.screen }),
      },
      icon(item.icon, 22),
      h("span", null, item.label),
    ),
  );
  fill(nav, buttons);
  // Arrow keys move between the navigation items.
  nav.addEventListener("keydown", (e) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const visible = buttons.filter((b) => !b.hidden);
    const at = visible.indexOf(document.activeElement);
    if (at < 0) return;
    e.preventDefault();
    const next = visible[(at + (e.key === "ArrowDown" ? 1 : visible.length - 1)) % visible.length];
    next.focus();
  });
  return buttons;
}

function buildTopbar() {
  const dot = document.getElementById("state-dot");
  const text = document.getElementById("state-text");
  const node = document.getElementById("state-node");
  const latency = document.getElementById("state-latency");
  const title = document.getElementById("screen-title");
  const titles = Object.fromEntries(NAV.map((n) => [n.screen, n.label]));
  const render = (s) => {
    const phase = s.connection.phase;
    dot.dataset.phase = phase;
    text.textContent = session.PHASE_TEXT[phase];
    const current = s.account ? session.currentNode(s.groups, s.settings.mode) : null;
    node.textContent = current ? current.name : "";
    const badge = fmt.latency(current ? s.delays[current.name] : undefined);
    latency.textContent = current && badge.level !== "none" ? badge.text : "";
    latency.className = `badge ${badge.level}`;
    latency.hidden = !latency.textContent;
    title.textContent = titles[s.screen] || "";
  };
  subscribe(["connection", "groups", "delays", "settings", "screen", "account"], render);
  // Once at start as well: the first screen's title and state stand before anything changes.
  render(get());
}

function buildToasts(box) {
  subscribe(["toasts"], (s) => {
    fill(
      box,
      s.toasts.map((t) =>
        h(
          "div",
          { class: `toast ${t.kind}`, role: t.kind === "error" ? "alert" : "status" },
          h("span", null, t.text),
          h("button", { type: "button", class: "toast-close", "aria-label": "关闭提示", onclick: () => dismissToast(t.id) }, icon("close", 16)),
        ),
      ),
    );
  });
}

async function showProduct() {
  try {
    const [name, version] = await Promise.all([appName(), appVersion()]);
    document.getElementById("product").textContent = name;
    document.getElementById("version").textContent = `v${version}`;
    document.title = name;
    set({ product: { name, version } });
  } catch (error) {
    toast(describe(error, "读取应用信息失败"), "error");
  }
}

async function start() {
  loadPrefs();
  applyTheme(get().settings.theme);
  subscribe(["settings"], (s) => applyTheme(s.settings.theme));

  const screens = {
    account: createAccount(),
    home: createHome(),
    nodes: createNodes(),
    dashboard: createDashboard(),
    logs: createLogs(),
    settings: createSettings(),
    tools: createTools(),
  };
  const container = document.getElementById("screens");
  for (const screen of Object.values(screens)) {
    screen.el.hidden = true;
    container.append(screen.el);
  }
  const navButtons = buildNav(document.getElementById("nav"));
  buildTopbar();
  buildToasts(document.getElementById("toasts"));

  let shown = "";
  const render = (s) => {
    for (const button of navButtons) {
      const name = button.dataset.screen;
      button.hidden = name === "account" && !!s.account;
      if (name === s.screen) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    }
    if (s.screen === shown) return;
    if (shown && screens[shown].onHide) screens[shown].onHide();
    for (const [name, screen] of Object.entries(screens)) screen.el.hidden = name !== s.screen;
    shown = s.screen;
    if (screens[shown].onShow) screens[shown].onShow();
    session.updatePolling();
  };
  subscribe(["screen", "account"], render);

  // Back in view or in focus: the tray menu may have changed the core or a node meanwhile.
  let lastResync = 0;
  const resync = () => {
    if (Date.now() - lastResync < 2000) return;
    lastResync = Date.now();
    session.resync();
  };
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") resync();
    else session.updatePolling();
  });
  window.addEventListener("focus", resync);

  await Promise.all([showProduct(), session.restore()]);
  set({ screen: get().account ? "home" : "account" });
  render(get());
  document.documentElement.dataset.ready = "1";
  if (get().account) {
    session.refreshPlan();
    session.loadGroups({ prepareIfMissing: true });
  }
}

window.addEventListener("unhandledrejection", (event) => {
  toast(describe(event.reason, "操作失败"), "error");
});

start();
