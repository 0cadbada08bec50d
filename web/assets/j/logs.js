// 日志: the core's log lines with a level filter, search, 清空 and auto-scroll that stops
// while the user reads further up.

import { fill, h } from "./dom.js";
import * as fmt from "./format.js";
import { signedOutNotice } from "./home.js";
import * as session from "./session.js";
import { get, subscribe } from "./state.js";

const LEVELS = [
  { value: "all", label: "全部级别" },
  { value: "debug", label: "调试" },
  { value: "info", label: "信息" },
  { value: "warning", label: "警告" },
  { value: "error", label: "错误" },
];
const LEVEL_TEXT = { debug: "调试", info: "信息", warning: "警告", error: "错误" };

export function createLogs() {
  let level = "all";
  let query = "";
  let follow = true;

  const levelSelect = h(
    "select",
    {
      id: "log-level",
      "aria-label": "日志级别",
      onchange: (e) => {
        level = e.target.value;
        renderList(get(), true);
      },
    },
    LEVELS.map((l) => h("option", { value: l.value }, l.label)),
  );
  const search = h("input", {
    type: "search",
    id: "log-search",
    placeholder: "搜索日志",
    "aria-label": "搜索日志",
    oninput: (e) => {
      query = e.target.value.trim().toLowerCase();
      renderList(get(), true);
    },
  });
  const clear = h("button", { class: "btn", type: "button", id: "log-clear", onclick: () => session.clearLogs() }, "清空");
  const jump = h(
    "button",
    {
      class: "btn small primary jump",
      type: "button",
      id: "log-follow",
      hidden: true,
      onclick: () => {
        follow = true;
        jump.hidden = true;
        list.scrollTop = list.scrollHeight;
      },
    },
    "回到底部",
  );
  const count = h("span", { class: "muted", id: "log-count" });
  const list = h("div", { class: "log-list", id: "log-list", role: "log", "aria-live": "off", tabindex: 0 });
  list.addEventListener("scroll", () => {
    const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 24;
    follow = atBottom;
    jump.hidden = atBottom;
  });

  const content = h(
    "div",
    { class: "logs" },
    h("div", { class: "toolbar" }, levelSelect, search, h("div", { class: "toolbar-end" }, count, clear)),
    h("div", { class: "card log-card" }, list, jump),
  );
  const body = h("div", { class: "screen-body" });
  const el = h("section", { class: "screen", id: "screen-logs", "aria-label": "日志" }, body);

  // With a level or a search in force, how many lines it leaves of how many there are.
  function countText(matching, total) {
    return level === "all" && !query ? `${total} 条` : `显示 ${matching} / 共 ${total} 条`;
  }

  function matches(entry) {
    if (level !== "all" && entry.type !== level) return false;
    return !query || entry.payload.toLowerCase().includes(query);
  }

  function line(entry) {
    return h(
      "div",
      { class: `log-line ${entry.type}` },
      h("time", { class: "num" }, fmt.clock(entry.time)),
      h("span", { class: "log-level" }, LEVEL_TEXT[entry.type] || entry.type),
      h("span", { class: "log-text", dir: "auto" }, entry.payload),
    );
  }

  // Lines are appended as they arrive; a full redraw happens only when the filter changes,
  // the list is cleared or the lines drawn last have left the store.
  let cursor = null;
  let shown = [];

  function placeholder(s) {
    return h("p", { class: "muted empty" }, s.connection.phase === "connected" ? "暂无日志" : "未连接：连接后显示核心日志");
  }

  function renderList(s, full) {
    const logs = s.logs;
    let from = 0;
    if (!full) {
      const at = cursor ? logs.lastIndexOf(cursor) : -1;
      if (at < 0) full = true;
      else from = at + 1;
    }
    if (full) {
      shown = logs.filter(matches);
      fill(list, shown.length ? shown.map(line) : placeholder(s));
    } else if (from < logs.length) {
      const added = logs.slice(from).filter(matches);
      if (added.length) {
        if (!shown.length) fill(list);
        list.append(...added.map(line));
        shown = shown.concat(added);
      }
      const live = new Set(logs);
      let drop = 0;
      while (drop < shown.length && !live.has(shown[drop])) drop += 1;
      if (drop) {
        // The view has no scroll anchoring of its own (WebKit): a reader further up keeps the
        // line they read in place, the scroll position moved by the height taken away.
        const anchor = list.children[drop];
        const before = anchor ? anchor.offsetTop : 0;
        for (let i = 0; i < drop; i += 1) list.firstChild.remove();
        shown = shown.slice(drop);
        if (!follow && anchor) list.scrollTop -= before - anchor.offsetTop;
      }
    }
    cursor = logs.length ? logs[logs.length - 1] : null;
    count.textContent = countText(shown.length, logs.length);
    if (follow) list.scrollTop = list.scrollHeight;
  }

  function render(s, full) {
    if (!s.account) {
      fill(body, signedOutNotice("登录或导入订阅后显示日志。"));
      return;
    }
    if (body.firstChild !== content) {
      fill(body, content);
      full = true;
    }
    renderList(s, full);
  }

  // Kept up to date while hidden too (new lines are only appended), so that showing the
  // screen costs no full redraw of a long log.
  subscribe(["account", "logs", "connection"], (s, changed) => {
    render(s, changed.includes("connection") || changed.includes("account"));
  });
  render(get(), true);
  // Showing the screen again only appends what arrived meanwhile.
  return { el, onShow: () => render(get(), false) };
}
