// 首页: the connect button, state, current node, mode and TUN switches, rates and the
// subscription card.

import { coreNodes, coreSelectNode, describe, openExternal } from "./api.js";
import { createTrafficChart } from "./chart.js";
import { fill, h, icon, segmented, setSegmented, toggle } from "./dom.js";
import { showError } from "./errors.js";
import * as fmt from "./format.js";
import * as session from "./session.js";
import { get, set, subscribe, toast } from "./state.js";

export function signedOutNotice(text) {
  return h(
    "div",
    { class: "card empty-state signed-out" },
    h("p", null, text),
    h("button", { class: "btn primary", type: "button", onclick: () => set({ screen: "account" }) }, "去登录"),
  );
}

export function reconnectBanner() {
  const el = h(
    "div",
    { class: "banner", role: "status", hidden: true },
    h("span", null, "部分设置重新连接后生效"),
    h(
      "button",
      { class: "btn small", type: "button", onclick: () => session.connect() },
      "立即重连",
    ),
  );
  subscribe(["pendingReconnect", "connection"], (s) => {
    el.hidden = !(s.pendingReconnect && s.connection.phase === "connected");
  });
  return el;
}

export function createHome() {
  const connectButton = h(
    "button",
    {
      class: "connect-button",
      id: "connect-button",
      type: "button",
      onclick: () => session.toggleConnection(),
    },
    icon("power", 40),
    h("span", { class: "connect-label" }, "连接"),
  );
  const phaseText = h("p", { class: "phase-text", id: "home-phase" });
  const stepText = h("p", { class: "step-text", id: "home-step", role: "status" });
  const errorText = h("p", { class: "form-error", id: "home-error", role: "alert", hidden: true });

  const nodeName = h("button", { class: "node-name link", type: "button", onclick: () => set({ screen: "nodes" }) });
  const nodeBadge = h("span", { class: "badge" });
  const nodeTest = h("button", { class: "btn small ghost", type: "button", id: "home-test" }, "测速");
  nodeTest.addEventListener("click", async () => {
    const node = session.currentNode(get().groups, get().settings.mode);
    if (!node) return;
    try {
      await session.testDelay(node.name);
    } catch (e) {
      toast(describe(e, "测速失败"), "error");
    }
  });

  // Before any subscription node is loaded, the back end's own node list stands in as a hint;
  // picking one records it as the back end's selected node.
  const fallback = h("div", { class: "fallback-nodes", id: "fallback-nodes", hidden: true });
  let fallbackNodes = null;
  async function loadFallback() {
    if (fallbackNodes) return;
    fallbackNodes = [];
    try {
      const list = await coreNodes();
      fallbackNodes = Array.isArray(list) ? list.filter((n) => n && typeof n.id === "string") : [];
    } catch {
      // Without the list there is simply no hint.
    }
    render(get());
  }
  async function pickFallback(id) {
    try {
      const status = await coreSelectNode(id);
      set({ selectedNodeId: (status && status.selected_node) || id });
    } catch (e) {
      toast(describe(e, "选择节点失败"), "error");
    }
  }
  function renderFallback(s) {
    const show = s.groups.length === 0 && !!fallbackNodes && fallbackNodes.length > 0;
    fallback.hidden = !show;
    if (!show) return;
    fill(
      fallback,
      h("span", { class: "muted small" }, "推荐节点"),
      fallbackNodes.map((n) => {
        const badge = fmt.latency(n.latency_ms);
        const selected = n.id === s.selectedNodeId;
        return h(
          "button",
          { type: "button", class: `chip${selected ? " selected" : ""}`, "aria-pressed": selected ? "true" : "false", dataset: { node: n.id }, disabled: n.online === false, onclick: () => pickFallback(n.id) },
          n.name,
          h("span", { class: `badge ${badge.level}` }, badge.text),
        );
      }),
    );
  }

  const modeSwitch = segmented({
    name: "home-mode",
    label: "代理模式",
    options: [
      { value: "rule", label: "规则" },
      { value: "global", label: "全局" },
    ],
    value: get().settings.mode,
    onchange: (mode) => session.applySettings({ mode }),
  });
  const tunRow = toggle({
    id: "home-tun",
    label: "TUN 模式",
    hint: "接管所有应用的流量",
    checked: get().settings.tunEnabled,
    onchange: (tunEnabled) => session.applySettings({ tunEnabled }),
  });
  const tunInput = tunRow.querySelector("input");

  const upRate = h("strong", { class: "num", id: "home-up" }, "0 B/s");
  const downRate = h("strong", { class: "num", id: "home-down" }, "0 B/s");
  const sessionTotal = h("span", { class: "num muted", id: "home-total" }, "");
  const proxyPort = h("span", { class: "num muted", id: "home-port" }, "");
  const uptime = h("span", { class: "num muted", id: "home-uptime" }, "");
  const chart = createTrafficChart({ compact: true });

  const planName = h("h3", { id: "plan-name" });
  const usageBar = h("div", { class: "bar-fill" });
  const usageText = h("p", { class: "num", id: "plan-usage" });
  const expiry = h("p", { class: "muted", id: "plan-expiry" });
  const refreshButton = h("button", { class: "btn small", type: "button", id: "refresh-subscription" }, icon("refresh", 16), "更新订阅");
  const renewButton = h("button", { class: "btn small ghost", type: "button", id: "renew" }, "续费");
  refreshButton.addEventListener("click", async () => {
    refreshButton.disabled = true;
    try {
      await session.refreshSubscription();
    } catch (e) {
      toast(describe(e, "更新订阅失败"), "error");
    } finally {
      refreshButton.disabled = false;
    }
  });
  renewButton.addEventListener("click", () => {
    const base = get().settings.panelUrl;
    if (!base) return;
    openExternal(`${base}/#/plan`).catch((e) => toast(describe(e, "打开链接失败"), "error"));
  });

  const content = h(
    "div",
    { class: "home-grid" },
    h(
      "div",
      { class: "card connect-card" },
      h("div", { class: "connect-ring", id: "connect-ring" }, connectButton),
      phaseText,
      stepText,
      errorText,
      h("div", { class: "current-node" }, h("span", { class: "muted" }, "当前节点"), nodeName, nodeBadge, nodeTest),
      fallback,
      h("div", { class: "home-controls" }, h("div", { class: "control-row" }, h("span", null, "代理模式"), modeSwitch), tunRow),
    ),
    h(
      "div",
      { class: "side-column" },
      h(
        "div",
        { class: "card rates-card" },
        h("h3", null, "实时速率"),
        h(
          "div",
          { class: "rates" },
          h("div", { class: "rate up" }, icon("up", 18), h("span", null, "上传"), upRate),
          h("div", { class: "rate down" }, icon("down", 18), h("span", null, "下载"), downRate),
        ),
        chart.el,
        h("p", { class: "rates-foot" }, sessionTotal, proxyPort, uptime),
      ),
      h(
        "div",
        { class: "card plan-card" },
        h("div", { class: "plan-head" }, planName, h("div", { class: "plan-actions" }, renewButton, refreshButton)),
        h("div", { class: "bar", role: "presentation" }, usageBar),
        usageText,
        expiry,
      ),
    ),
  );

  const body = h("div", { class: "screen-body" });
  const el = h("section", { class: "screen", id: "screen-home", "aria-label": "首页" }, reconnectBanner(), body);

  function renderConnection(s) {
    const { phase, step, error } = s.connection;
    connectButton.dataset.phase = phase;
    el.dataset.phase = phase;
    const label = connectButton.querySelector(".connect-label");
    label.textContent = { idle: "连接", failed: "重新连接", connecting: "取消", connected: "断开", disconnecting: "断开中…" }[phase];
    connectButton.setAttribute("aria-label", phase === "connected" ? "断开连接" : phase === "connecting" ? "取消连接" : "连接");
    connectButton.disabled = phase === "disconnecting";
    phaseText.textContent = session.PHASE_TEXT[phase];
    stepText.textContent = phase === "connecting" || phase === "disconnecting" ? step : "";
    showError(errorText, phase === "failed" ? error : "");
  }

  function renderNode(s) {
    const node = session.currentNode(s.groups, s.settings.mode);
    nodeName.textContent = node ? node.name : "—";
    nodeName.title = node ? node.path.join(" → ") : "";
    const badge = fmt.latency(node ? s.delays[node.name] : undefined);
    nodeBadge.textContent = node && s.testing[node.name] ? "测速中" : badge.text;
    nodeBadge.className = `badge ${badge.level}`;
    nodeTest.disabled = !node || session.isPolicy(node.name);
  }

  function renderTraffic(s) {
    const t = s.traffic;
    upRate.textContent = fmt.rate(t ? t.up : 0);
    downRate.textContent = fmt.rate(t ? t.down : 0);
    sessionTotal.textContent = t ? `本次 ${fmt.bytes(t.sessionTotal)}` : "";
    const connected = s.connection.phase === "connected";
    proxyPort.textContent = connected && s.proxyPort ? `代理端口 ${s.proxyPort}` : "";
    const since = s.connection.since;
    uptime.textContent = s.connection.phase === "connected" && since ? `已连接 ${fmt.duration((Date.now() - since) / 1000)}` : "";
    chart.update(connected ? s.history : []);
  }

  function renderPlan(s) {
    const sub = s.subscription;
    renewButton.hidden = !(s.account && s.account.kind === "panel");
    if (!sub) {
      planName.textContent = "订阅";
      usageBar.style.width = "0%";
      usageText.textContent = "尚未读取订阅信息";
      expiry.textContent = "";
      return;
    }
    planName.textContent = sub.planName || "当前套餐";
    if (sub.total) {
      const share = fmt.percent(sub.used, sub.total);
      usageBar.style.width = `${share}%`;
      usageBar.dataset.level = share >= 90 ? "poor" : share >= 70 ? "fair" : "good";
      usageText.textContent = `已用 ${fmt.bytes(sub.used)} / ${fmt.bytes(sub.total)}（${share}%）`;
    } else {
      usageBar.style.width = "0%";
      usageText.textContent = sub.used ? `已用 ${fmt.bytes(sub.used)}` : "流量信息不可用";
    }
    expiry.textContent = sub.expiredAt === null && sub.total === null ? "" : `到期时间：${fmt.expiry(sub.expiredAt)}`;
  }

  function render(s) {
    if (!s.account) {
      fill(body, signedOutNotice("登录或导入订阅后即可连接。"));
      return;
    }
    if (body.firstChild !== content) fill(body, content);
    renderConnection(s);
    renderNode(s);
    renderFallback(s);
    if (!s.groups.length) loadFallback();
    renderTraffic(s);
    renderPlan(s);
    setSegmented(modeSwitch, s.settings.mode);
    tunInput.checked = !!s.settings.tunEnabled;
  }

  // Each poll of the running core changes only the traffic and its history: that redraws
  // the rates card alone.
  const WHOLE = ["account", "connection", "groups", "delays", "testing", "settings", "subscription", "proxyPort", "selectedNodeId"];
  subscribe([...WHOLE, "traffic", "history"], (s, changed) => {
    if (body.firstChild === content && !changed.some((key) => WHOLE.includes(key))) renderTraffic(s);
    else render(s);
  });
  render(get());
  return { el, onShow: () => render(get()) };
}
