// The page's entry: the navigation, the state line at the top, the screens, toasts, the
// theme, and start-up.

import { appName, appVersion, describe } from "./api.js";
import { createAccount } from "./account.js";
import { createDashboard } from "./dashboard.js";
import { fill, h, icon } from "./dom.js";
import { errorContent, logError } from "./errors.js";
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

// The toasts sit in a band below the screen, never over it. Errors stay until dismissed: the
// newest is shown with a count of the older ones, which open on demand in a bounded list.
// Of the fading notes only the newest shows. Each error is logged once, with its full text.
function buildToasts(box) {
  let unfolded = false;
  const built = new Map();
  const item = (t) => {
    if (!built.has(t.id)) {
      if (t.kind === "error") logError(t.text);
      built.set(
        t.id,
        h(
          "div",
          { class: `toast ${t.kind}`, role: t.kind === "error" ? "alert" : "status", dataset: { toast: t.id } },
          h("div", { class: "toast-text" }, t.kind === "error" ? errorContent(t.text) : t.text),
          t.repeat > 1 ? h("span", { class: "toast-repeat", title: `出现了 ${t.repeat} 次` }, `×${t.repeat}`) : null,
          h("button", { type: "button", class: "toast-close", "aria-label": "关闭提示", onclick: () => dismissToast(t.id) }, icon("close", 16)),
        ),
      );
    }
    return built.get(t.id);
  };
  const render = (s) => {
    for (const id of built.keys()) if (!s.toasts.some((t) => t.id === id)) built.delete(id);
    const errors = s.toasts.filter((t) => t.kind === "error");
    const older = errors.slice(0, -1).reverse();
    if (!older.length) unfolded = false;
    const more = older.length
      ? h(
          "div",
          { class: "toast-fold" },
          h(
            "button",
            {
              type: "button",
              class: "btn small",
              id: "toast-more",
              "aria-expanded": unfolded ? "true" : "false",
              title: unfolded ? "收起更早的错误" : `另有 ${older.length} 条更早的错误`,
              onclick: () => {
                unfolded = !unfolded;
                render(get());
              },
            },
            unfolded ? "收起" : `+${older.length}`,
          ),
          unfolded
            ? h("button", { type: "button", class: "btn small ghost", id: "toast-clear", onclick: () => set({ toasts: get().toasts.filter((t) => t.kind !== "error") }) }, "全部关闭")
            : null,
        )
      : null;
    // The newest comes first in the document; the older ones show above it once unfolded.
    fill(
      box,
      errors.length ? h("div", { class: "toast-row" }, item(errors[errors.length - 1]), more) : null,
      older.length ? h("div", { class: "toast-older", hidden: !unfolded }, older.map(item)) : null,
      s.toasts.filter((t) => t.kind !== "error").slice(-1).map(item),
    );
  };
  subscribe(["toasts"], render);
  // Screens sized to the window leave the band's height free.
  new ResizeObserver(() => {
    document.documentElement.style.setProperty("--toasts-height", `${box.offsetHeight}px`);
  }).observe(box);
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
    // Each screen opens at its top, where its banners are: the screens share one scroll box.
    container.scrollTop = 0;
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
