// 仪表盘: rates with a 60-second chart, session totals and the connection list.

import { describe } from "./api.js";
import { createTrafficChart } from "./chart.js";
import { busyButton, fill, h } from "./dom.js";
import * as fmt from "./format.js";
import { signedOutNotice } from "./home.js";
import * as session from "./session.js";
import { get, subscribe, toast } from "./state.js";

// Rows beyond this are counted but not drawn, so a busy core cannot stall the page.
const ROW_LIMIT = 200;

function stat(id, label, cls) {
  const value = h("strong", { class: "num", id }, "—");
  return { value, el: h("div", { class: `card stat ${cls || ""}` }, h("span", { class: "muted" }, label), value) };
}

export function createDashboard() {
  const up = stat("dash-up", "上传速率", "up");
  const down = stat("dash-down", "下载速率", "down");
  const sessionUp = stat("dash-session-up", "本次上传");
  const sessionDown = stat("dash-session-down", "本次下载");
  const active = stat("dash-active", "活动连接");
  const chart = createTrafficChart();
  const closeAll = h("button", { class: "btn danger small", type: "button", id: "close-all" }, "全部断开");
  const rows = h("tbody", { id: "connection-rows" });
  const more = h("p", { class: "muted table-foot", id: "connection-more" });
  const idle = h("p", { class: "muted", id: "dash-idle" }, "未连接：连接后显示实时流量与连接。");

  closeAll.addEventListener("click", async () => {
    const done = busyButton(closeAll, "断开中…");
    try {
      await session.closeAllConnections();
      toast("已断开全部连接");
    } catch (e) {
      toast(describe(e, "断开连接失败"), "error");
    } finally {
      done();
      closeAll.disabled = get().connection.phase !== "connected";
    }
  });

  const content = h(
    "div",
    { class: "dashboard" },
    idle,
    h("div", { class: "stats" }, up.el, down.el, sessionUp.el, sessionDown.el, active.el),
    h(
      "div",
      { class: "card chart-card" },
      h("div", { class: "card-head" }, h("h3", null, "流量（最近 60 秒）"), h("span", { class: "legend" }, h("i", { class: "up" }), "上传", h("i", { class: "down" }), "下载")),
      chart.el,
    ),
    h(
      "div",
      { class: "card connections-card" },
      h("div", { class: "card-head" }, h("h3", null, "连接"), closeAll),
      h(
        "div",
        { class: "table-wrap" },
        h(
          "table",
          { class: "table" },
          h(
            "thead",
            null,
            h("tr", null, ["主机", "规则", "链路", "上传", "下载", "速度"].map((t) => h("th", { scope: "col" }, t))),
          ),
          rows,
        ),
      ),
      more,
    ),
  );
  const body = h("div", { class: "screen-body" });
  const el = h("section", { class: "screen", id: "screen-dashboard", "aria-label": "仪表盘" }, body);

  // Rows are kept and their cells rewritten in place: a busy core changes every row every
  // second, and building them anew each time would cost the page far more.
  const COLUMNS = 6;
  const cellsOf = new WeakMap();
  const empty = h("tr", null, h("td", { colspan: COLUMNS, class: "muted empty" }, "暂无连接"));

  function rowFor(index) {
    let tr = rows.children[index];
    if (tr && cellsOf.has(tr)) return tr;
    const cells = Array.from({ length: COLUMNS }, () => h("td"));
    cells[0].className = "host";
    cells[2].className = "chain";
    for (const i of [3, 4]) cells[i].className = "num";
    cells[5].className = "num speed";
    tr = h("tr", null, cells);
    cellsOf.set(tr, cells);
    rows.append(tr);
    return tr;
  }

  function put(cell, text) {
    if (cell.textContent !== text) cell.textContent = text;
  }

  // `names` as <bdi> elements joined by `separator`, between `before` and `after`; rebuilt only
  // when the text changes.
  function isolated(cell, names, separator, before = "", after = "") {
    const list = names.map((n) => String(n ?? ""));
    const text = `${before}${list.join(separator)}${after}`;
    if (cell.textContent === text && cell.firstElementChild) return;
    const parts = [];
    list.forEach((name, i) => {
      if (i) parts.push(separator);
      parts.push(h("bdi", null, name));
    });
    cell.replaceChildren(before, ...parts, after);
  }

  function renderRows(list) {
    const shown = list.slice(0, ROW_LIMIT);
    if (!shown.length) {
      if (rows.firstChild !== empty || rows.children.length !== 1) fill(rows, empty);
      more.textContent = "";
      return;
    }
    if (rows.firstChild === empty) empty.remove();
    shown.forEach((c, index) => {
      const cells = cellsOf.get(rowFor(index));
      // Host, rule payload and chain names come from outside: each in its own direction
      // isolate, so that a direction mark in one cannot turn the text after it around.
      isolated(cells[0], [c.host], "");
      cells[0].title = c.process ? `${fmt.isolate(c.host)}（${fmt.isolate(c.process)}）` : c.host;
      if (c.rulePayload) isolated(cells[1], [c.rulePayload], "", `${c.rule}（`, "）");
      else isolated(cells[1], [c.rule], "");
      isolated(cells[2], Array.isArray(c.chains) && c.chains.length ? [...c.chains].reverse() : [c.node], " → ");
      cells[1].title = cells[1].textContent;
      cells[2].title = cells[2].textContent;
      put(cells[3], fmt.bytes(c.upload));
      put(cells[4], fmt.bytes(c.download));
      // The two rates one above the other: side by side they would not fit a narrow window.
      const speed = [`↑ ${fmt.rate(c.uploadSpeed)}`, `↓ ${fmt.rate(c.downloadSpeed)}`];
      if (cells[5].textContent !== speed.join(" ")) cells[5].replaceChildren(h("span", null, speed[0]), " ", h("span", null, speed[1]));
    });
    while (rows.children.length > shown.length) rows.lastChild.remove();
    more.textContent = list.length > ROW_LIMIT ? `另有 ${list.length - ROW_LIMIT} 条连接未显示` : "";
  }

  function render(s) {
    if (!s.account) {
      fill(body, signedOutNotice("登录或导入订阅后显示仪表盘。"));
      return;
    }
    if (body.firstChild !== content) fill(body, content);
    const t = s.traffic;
    idle.hidden = s.connection.phase === "connected";
    up.value.textContent = fmt.rate(t ? t.up : 0);
    down.value.textContent = fmt.rate(t ? t.down : 0);
    sessionUp.value.textContent = fmt.bytes(t ? t.sessionUp : 0);
    sessionDown.value.textContent = fmt.bytes(t ? t.sessionDown : 0);
    active.value.textContent = String(t ? t.activeCount : 0);
    chart.update(s.history);
    renderRows(s.connections);
    closeAll.disabled = s.connection.phase !== "connected";
  }

  subscribe(["account", "traffic", "history", "connections", "connection"], (s, changed) => {
    if (el.hidden && !changed.includes("account")) return;
    render(s);
  });
  render(get());
  return { el, onShow: () => render(get()) };
}
