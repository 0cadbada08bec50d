// 节点: one tab per proxy group, its members as cards with latency badges; picking a card
// switches the group, "测速" tests every node of the group. While connected, the core's
// subscription providers are listed below with 更新 for those fetched over HTTP.

import * as api from "./api.js";
import { describe } from "./api.js";
import { busyButton, fill, h, icon, setUnavailable, syncChildren } from "./dom.js";
import { showError } from "./errors.js";
import * as fmt from "./format.js";
import { signedOutNotice } from "./home.js";
import * as session from "./session.js";
import { get, subscribe, toast } from "./state.js";

function groupTypeLabel(type) {
  const t = String(type).toLowerCase();
  if (t === "select" || t === "selector") return "手动选择";
  if (t === "url-test" || t === "urltest") return "自动测速";
  if (t === "fallback") return "故障转移";
  if (t === "load-balance" || t === "loadbalance") return "负载均衡";
  if (t === "relay") return "链式";
  return type || "分组";
}

function updatedText(value) {
  const d = new Date(value);
  if (!value || Number.isNaN(d.getTime()) || d.getFullYear() < 2000) return "";
  return ` · 更新于 ${fmt.date(d.getTime() / 1000)} ${fmt.clock(d.getTime())}`;
}

// 订阅提供者: the subscription's own providers (proxy-providers) in the running core. The core
// also reports a built-in "default" and one provider of vehicle type Compatible per proxy
// group, which are no providers of the subscription: those are left out, and the card is
// hidden without a core or when none remain.
function createProviders() {
  const list = h("ul", { class: "edit-list", id: "provider-list" });
  const error = h("p", { class: "form-error", id: "provider-error", role: "alert", hidden: true });
  const el = h("section", { class: "card providers", id: "providers", hidden: true }, h("h3", null, "订阅提供者"), list, error);
  let loading = 0;

  // The rows, by provider name, built once and updated in place: 更新 reads the list again,
  // and a rebuilt row would drop the keyboard focus of the user who just pressed its button.
  const rows = new Map();
  function rowFor(name) {
    if (rows.has(name)) return rows.get(name);
    const button = h("button", { class: "btn small", type: "button", "aria-label": `更新 ${name}` }, "更新");
    button.addEventListener("click", async () => {
      const done = busyButton(button, "更新中…");
      error.hidden = true;
      try {
        await api.coreUpdateExternalProvider(name);
        toast(`已更新 ${fmt.isolate(name)}`);
        await session.loadGroups();
        await load();
      } catch (e) {
        showError(error, describe(e, `更新 ${fmt.isolate(name)} 失败`));
      } finally {
        done();
      }
    });
    const info = h("small", { class: "muted" });
    const el = h("li", { dataset: { provider: name } }, h("span", null, h("span", { class: "outside-name", dir: "auto", title: name }, name), info));
    const row = {
      el,
      update(p) {
        const count = Array.isArray(p.proxies) ? p.proxies.length : 0;
        const text = ` ${p.vehicleType || p.type || ""} · ${count} 个节点${updatedText(p.updatedAt)}`;
        if (info.textContent !== text) info.textContent = text;
        // Only a provider fetched over HTTP can be updated.
        const updatable = p.vehicleType === "HTTP";
        if (updatable && button.parentNode !== el) el.append(button);
        else if (!updatable && button.parentNode === el) button.remove();
      },
    };
    rows.set(name, row);
    return row;
  }

  function show(providers) {
    const names = new Set(providers.map((p) => p.name));
    for (const name of rows.keys()) if (!names.has(name)) rows.delete(name);
    syncChildren(
      list,
      providers.map((p) => {
        const row = rowFor(p.name);
        row.update(p);
        return row.el;
      }),
    );
  }

  async function load() {
    const run = ++loading;
    if (get().connection.phase !== "connected") {
      el.hidden = true;
      return;
    }
    try {
      const providers = (await api.coreGetExternalProviders()).filter((p) => p.name !== "default" && p.vehicleType !== "Compatible");
      if (run !== loading) return;
      show(providers);
      el.hidden = providers.length === 0;
    } catch (e) {
      if (run !== loading) return;
      show([]);
      showError(error, describe(e, "读取订阅提供者失败"));
      el.hidden = false;
    }
  }
  return { el, load };
}

export function createNodes() {
  let activeGroup = "";
  let filterText = "";
  let groupTesting = false;

  const tabs = h("div", { class: "tabs group-tabs", role: "tablist", "aria-label": "分流组" });
  const filter = h("input", {
    type: "search",
    id: "node-filter",
    placeholder: "筛选节点",
    "aria-label": "筛选节点",
    oninput: (e) => {
      filterText = e.target.value.trim().toLowerCase();
      renderGrid(get());
    },
  });
  const testButton = h("button", { class: "btn", type: "button", id: "test-group" }, icon("bolt", 16), "测速");
  const reloadButton = h("button", { class: "btn ghost", type: "button", id: "reload-groups", "aria-label": "刷新节点" }, icon("refresh", 16));
  const prepareButton = h("button", { class: "btn primary", type: "button", id: "prepare-nodes" }, "载入节点");
  const groupInfo = h("div", { class: "group-info" });
  const grid = h("div", { class: "node-grid", id: "node-grid", role: "list" });
  const noMatch = h("p", { class: "empty-state", id: "nodes-no-match", role: "status", hidden: true });
  const message = h("div", { class: "empty-state", id: "nodes-message", hidden: true });
  const groupsError = h("p", { class: "form-error", role: "alert" });
  const providers = createProviders();

  testButton.addEventListener("click", async () => {
    const group = get().groups.find((g) => g.name === activeGroup);
    if (!group || groupTesting) return;
    groupTesting = true;
    setUnavailable(testButton, true);
    try {
      const { timedOut, failed, firstError } = await session.testGroup(group);
      // A node that timed out or failed is a result, on its badge; only a test that could not
      // run is an error.
      if (firstError) toast(describe(firstError, "测速失败"), "error");
      else if (timedOut || failed) {
        const parts = [timedOut ? `${timedOut} 个节点超时` : "", failed ? `${failed} 个节点失败` : ""];
        toast(`测速完成，${parts.filter(Boolean).join("，")}`);
      }
    } finally {
      groupTesting = false;
      setUnavailable(testButton, false);
    }
  });
  reloadButton.addEventListener("click", () => session.loadGroups({ prepareIfMissing: true }));
  prepareButton.addEventListener("click", () => session.prepareNodes());

  const content = h(
    "div",
    { class: "nodes-layout" },
    h("div", { class: "toolbar" }, tabs, h("div", { class: "toolbar-end" }, filter, testButton, reloadButton)),
    groupInfo,
    message,
    grid,
    noMatch,
    providers.el,
  );
  const body = h("div", { class: "screen-body" });
  const el = h("section", { class: "screen", id: "screen-nodes", "aria-label": "节点" }, body);

  function visibleGroups(s) {
    const groups = s.groups.filter((g) => !g.hidden);
    // In rule mode GLOBAL does not route anything: it goes last.
    if (s.settings.mode !== "global") {
      groups.sort((a, b) => (a.name === "GLOBAL") - (b.name === "GLOBAL"));
    }
    return groups;
  }

  // The tab buttons, by group name, built once and updated in place: a button rebuilt under
  // the mouse (each delay result renders again) would lose the click begun on it, and the
  // keyboard focus with it.
  const tabButtons = new Map();
  function tabFor(name) {
    if (!tabButtons.has(name)) {
      tabButtons.set(
        name,
        h(
          "button",
          {
            type: "button",
            role: "tab",
            class: "tab",
            dir: "auto",
            title: name,
            dataset: { group: name },
            onclick: () => {
              activeGroup = name;
              render(get());
            },
          },
          name,
        ),
      );
    }
    return tabButtons.get(name);
  }

  function renderTabs(s, groups) {
    if (!groups.some((g) => g.name === activeGroup)) activeGroup = groups.length ? groups[0].name : "";
    const names = new Set(groups.map((g) => g.name));
    for (const name of tabButtons.keys()) if (!names.has(name)) tabButtons.delete(name);
    const shown = groups.map((g) => {
      const tab = tabFor(g.name);
      const selected = g.name === activeGroup ? "true" : "false";
      if (tab.getAttribute("aria-selected") !== selected) tab.setAttribute("aria-selected", selected);
      return tab;
    });
    syncChildren(tabs, shown);
  }

  // What a member's card shows, as plain values: the card is updated from these alone.
  function memberView(s, group, member, selectable) {
    const selected = group.now === member.name;
    const badge = fmt.latency(s.delays.get(member.name));
    const testing = s.testing.has(member.name);
    const switching = s.switching.has(group.name);
    const pending = switching && s.switching.get(group.name) === member.name;
    const sub = pending
      ? "正在切换…"
      : member.isGroup
        ? `分组 · ${(s.groups.find((g) => g.name === member.name) || {}).now || "—"}`
        : member.type || (member.isPolicy ? "策略" : "节点");
    return {
      card: `node-card${selected ? " selected" : ""}${pending ? " pending" : ""}`,
      busy: pending,
      selectable,
      switching,
      selected,
      pickTitle: selectable ? (switching ? "正在切换本组节点" : `切换到 ${fmt.isolate(member.name)}`) : "此分组自动选择节点",
      sub,
      badgeClass: `badge ${testing ? "testing" : badge.level}`,
      badgeTitle: testing ? "测速" : badge.title ? `${badge.title}（点按重新测速）` : "测速",
      testing,
      badgeText: testing ? "测速中" : badge.text === "—" ? "测速" : badge.text,
    };
  }

  const setAttr = (el, name, value) => {
    if (value === undefined || value === null) {
      if (el.hasAttribute(name)) el.removeAttribute(name);
    } else if (el.getAttribute(name) !== value) el.setAttribute(name, value);
  };
  const setText = (el, text) => {
    if (el.textContent !== text) el.textContent = text;
  };

  // A member's card, built once; update() writes only what changed. Buttons that are busy stay
  // focusable (aria-disabled, clicks ignored): a disabled button would drop the keyboard focus
  // of the user who just pressed it.
  function memberCard(member) {
    const group = () => get().groups.find((g) => g.name === activeGroup);
    const title = h("span", { class: "node-title", dir: "auto", title: member.name }, member.name);
    const sub = h("span", { class: "node-sub", dir: "auto" });
    const pick = h(
      "button",
      {
        type: "button",
        class: "node-pick",
        onclick: () => {
          const g = group();
          if (g && !get().switching.has(g.name)) session.selectProxy(g.name, member.name);
        },
      },
      title,
      sub,
    );
    const badge =
      member.isGroup || member.isPolicy
        ? null
        : h("button", {
            type: "button",
            "aria-label": `测速 ${member.name}`,
            onclick: () => {
              if (get().testing.has(member.name)) return;
              const g = group();
              session.testDelay(member.name, g && g.testUrl).catch((e) => toast(describe(e, "测速失败"), "error"));
            },
          });
    const el = h("div", { role: "listitem", dataset: { node: member.name } }, pick, badge);
    let last = null;
    function update(s, g, selectable) {
      const view = memberView(s, g, member, selectable);
      if (last && Object.keys(view).every((k) => view[k] === last[k])) return;
      last = view;
      if (el.className !== view.card) el.className = view.card;
      setAttr(el, "aria-busy", view.busy ? "true" : undefined);
      if (pick.disabled !== !view.selectable) pick.disabled = !view.selectable;
      setAttr(pick, "aria-disabled", view.switching ? "true" : undefined);
      setAttr(pick, "aria-pressed", view.selected ? "true" : "false");
      setAttr(pick, "title", view.pickTitle);
      setText(sub, view.sub);
      if (!badge) return;
      if (badge.className !== view.badgeClass) badge.className = view.badgeClass;
      setAttr(badge, "title", view.badgeTitle);
      setAttr(badge, "aria-disabled", view.testing ? "true" : undefined);
      setText(badge, view.badgeText);
    }
    return { el, update };
  }

  // The cards of the group in view, by member: a result that comes in changes its own card
  // and no other (a group test of hundreds of nodes would otherwise redraw them all per result).
  let cardsOf = "";
  let cards = new Map();
  const cardKey = (member) => `${member.name}\u0000${member.isGroup ? 1 : 0}${member.isPolicy ? 1 : 0}`;
  function cardFor(member) {
    const key = cardKey(member);
    if (!cards.has(key)) cards.set(key, memberCard(member));
    return cards.get(key);
  }

  function renderGrid(s) {
    const group = s.groups.find((g) => g.name === activeGroup);
    if (!group) {
      fill(grid);
      cards = new Map();
      fill(groupInfo);
      noMatch.hidden = true;
      testButton.disabled = true;
      testButton.title = "还没有载入节点，载入后才能测速";
      return;
    }
    if (cardsOf !== group.name) {
      cardsOf = group.name;
      cards = new Map();
    }
    const selectable = session.isSelectType(group.type);
    const infos = group.members.filter((m) => m.isInfo);
    fill(
      groupInfo,
      h("span", { class: "group-name", dir: "auto", title: group.name }, group.name),
      h("span", { class: "chip" }, groupTypeLabel(group.type)),
      h("span", { class: "muted group-now" }, "当前：", h("bdi", { title: group.now || "" }, group.now || "—")),
      infos.map((m) => h("span", { class: "chip info", dir: "auto", title: m.name }, m.name)),
    );
    const members = group.members.filter(
      (m) => !m.isInfo && (!filterText || m.name.toLowerCase().includes(filterText)),
    );
    const kept = new Set(group.members.map(cardKey));
    for (const key of cards.keys()) if (!kept.has(key)) cards.delete(key);
    const shown = members.map((m) => {
      const card = cardFor(m);
      card.update(s, group, selectable);
      return card.el;
    });
    syncChildren(grid, shown);
    noMatch.hidden = members.length > 0 || !filterText;
    noMatch.textContent = `本组没有名称包含「${filterText}」的节点`;
    const testable = session.testableMembers(group).length > 0;
    testButton.disabled = !testable;
    setUnavailable(testButton, groupTesting);
    testButton.title = groupTesting ? "正在测速…" : testable ? `测速「${fmt.isolate(group.name)}」的全部节点` : "本组没有可测速的节点";
  }

  function render(s) {
    if (!s.account) {
      fill(body, signedOutNotice("登录或导入订阅后显示节点。"));
      return;
    }
    if (body.firstChild !== content) fill(body, content);
    const groups = visibleGroups(s);
    renderTabs(s, groups);
    if (s.groupsLoading) {
      message.hidden = false;
      fill(message, h("p", null, "正在载入节点…"));
    } else if (!groups.length) {
      message.hidden = false;
      showError(groupsError, s.groupsError || "");
      fill(
        message,
        s.groupsError ? groupsError : h("p", null, "还没有节点"),
        s.connection.phase === "connected" ? null : prepareButton,
      );
    } else if (s.groupsError) {
      message.hidden = false;
      showError(groupsError, s.groupsError);
      fill(message, groupsError);
    } else {
      message.hidden = true;
    }
    renderGrid(s);
  }

  subscribe(["account", "groups", "groupsError", "groupsLoading", "delays", "testing", "switching", "settings", "connection"], (s, changed) => {
    if (el.hidden && !changed.includes("account")) return;
    render(s);
    if (changed.includes("connection")) providers.load();
  });
  render(get());
  return {
    el,
    onShow() {
      render(get());
      if (get().account) session.loadGroups({ prepareIfMissing: true });
      providers.load();
    },
  };
}
