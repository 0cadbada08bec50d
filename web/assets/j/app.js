// The page's entry: the navigation, the state line at the top, the screens, toasts, the
// theme, and start-up.

import { appName, appVersion, describe } from "./api.js";
import { createAccount } from "./account.js";
import { createDashboard } from "./dashboard.js";
import { fill, focusFirst, h, icon, syncChildren } from "./dom.js";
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
    const badge = fmt.latency(current ? s.delays.get(current.name) : undefined);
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
// newest is shown with a count of the older ones, which open on demand below it, newest first,
// in a bounded list. Of the fading notes only the newest shows. Each error is logged once,
// with its full text. The band is updated in place, so a keyboard user's focus on 详情, × or
// +N stays where it is; when the focused toast goes, the focus moves to the same control of
// the toast that takes its place (or to the band's next control).
function buildToasts(box) {
  let unfolded = false;
  const built = new Map();
  const item = (t) => {
    if (!built.has(t.id)) {
      if (t.kind === "error") logError(t.text);
      built.set(t.id, {
        el: h(
          "div",
          { class: `toast ${t.kind}`, role: t.kind === "error" ? "alert" : "status", dataset: { toast: t.id } },
          h("div", { class: "toast-text" }, t.kind === "error" ? errorContent(t.text) : t.text),
          h("span", { class: "toast-repeat", hidden: true }),
          h("button", { type: "button", class: "toast-close", "aria-label": "关闭提示", onclick: () => dismissToast(t.id) }, icon("close", 16)),
        ),
        repeat: 1,
      });
    }
    const entry = built.get(t.id);
    if (entry.repeat !== t.repeat) {
      entry.repeat = t.repeat;
      const count = entry.el.querySelector(".toast-repeat");
      count.hidden = t.repeat <= 1;
      count.textContent = `×${t.repeat}`;
      count.title = `出现了 ${t.repeat} 次`;
    }
    return entry.el;
  };

  const errorList = h("div", { class: "toast-list" });
  const more = h("button", {
    type: "button",
    class: "btn small",
    id: "toast-more",
    onclick: () => {
      unfolded = !unfolded;
      render(get());
    },
  });
  const clear = h(
    "button",
    { type: "button", class: "btn small ghost", id: "toast-clear", onclick: () => set({ toasts: get().toasts.filter((t) => t.kind !== "error") }) },
    "全部关闭",
  );
  const fold = h("div", { class: "toast-fold" }, more, clear);
  const errorRow = h("div", { class: "toast-row" }, errorList, fold);
  const infoSlot = h("div", { class: "toast-info" });

  // Which control of which toast holds the focus: the toast's place among the errors and
  // the control's kind (its close button, its 详情, or another).
  const focusedPlace = () => {
    const active = document.activeElement;
    if (!active || !box.contains(active)) return null;
    const toastEl = active.closest(".toast.error");
    if (!toastEl) return { control: active };
    const kind = active.classList.contains("toast-close") ? ".toast-close" : active.tagName === "SUMMARY" ? "summary" : null;
    return { control: active, index: [...errorList.children].indexOf(toastEl), kind };
  };
  const shown = (el) => !!el && el.isConnected && !el.closest("[hidden]") && el.getClientRects().length > 0;
  const refocus = (place) => {
    if (!place || shown(place.control)) return;
    const visible = [...errorList.children].filter(shown);
    const candidates = [];
    if (place.kind !== undefined) {
      const at = visible[Math.min(place.index, visible.length - 1)] || visible[0];
      if (at) candidates.push(place.kind && at.querySelector(place.kind), at.querySelector(".toast-close"));
    }
    candidates.push(more, ...visible.map((t) => t.querySelector(".toast-close")));
    const target = candidates.find(shown);
    if (target) target.focus({ preventScroll: true });
    else {
      // The band is gone: the focus goes back to the screen in view.
      const screen = document.querySelector(".screen:not([hidden])");
      const first = screen && [...screen.querySelectorAll("button, input, select, textarea, summary, a[href]")].find((el) => shown(el) && !el.disabled);
      if (first) first.focus({ preventScroll: true });
    }
  };

  const render = (s) => {
    const place = focusedPlace();
    for (const id of built.keys()) if (!s.toasts.some((t) => t.id === id)) built.delete(id);
    // Newest first, in the document and on the screen.
    const errors = s.toasts.filter((t) => t.kind === "error").reverse();
    const older = errors.length - 1;
    if (older < 1) unfolded = false;
    syncChildren(errorList, errors.map(item));
    errorList.classList.toggle("folded", !unfolded);
    fold.hidden = older < 1;
    more.setAttribute("aria-expanded", unfolded ? "true" : "false");
    more.title = unfolded ? "收起更早的错误" : `另有 ${older} 条更早的错误`;
    more.textContent = unfolded ? "收起" : `+${older}`;
    clear.hidden = !unfolded;
    syncChildren(infoSlot, s.toasts.filter((t) => t.kind !== "error").slice(-1).map(item));
    syncChildren(box, [errors.length ? errorRow : null, infoSlot.children.length ? infoSlot : null].filter(Boolean));
    refocus(place);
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
    // A screen left by its own action (a sign-in, an import, a sign-out) takes the keyboard
    // focus with it: the focus goes to the first control of the screen that opens.
    const active = document.activeElement;
    const lost = shown && (!active || active === document.body || screens[shown].el.contains(active));
    for (const [name, screen] of Object.entries(screens)) screen.el.hidden = name !== s.screen;
    // Each screen opens at its top, where its banners are: the screens share one scroll box.
    container.scrollTop = 0;
    shown = s.screen;
    if (screens[shown].onShow) screens[shown].onShow();
    if (lost) focusFirst(screens[shown].el);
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
