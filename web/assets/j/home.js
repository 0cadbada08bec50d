// 首页: the connect button, state, current node, mode and TUN switches, rates and the
// subscription card.

import { describe, openExternal } from "./api.js";
import { createTrafficChart } from "./chart.js";
import { busyButton, conceal, confirmBanner, fill, h, icon, segmented, setBusy, setSegmented, setUnavailable, toggle } from "./dom.js";
import { showError } from "./errors.js";
import * as fmt from "./format.js";
import * as session from "./session.js";
import { get, set, subscribe, toast } from "./state.js";

// Carried by the back end's refusal of a setup or start in TUN mode without the core's rights.
const TUN_RIGHTS_MISSING = "TUN需要管理员权限";

export function signedOutNotice(text) {
  return h(
    "div",
    { class: "card empty-state signed-out" },
    h("p", null, text),
    h("button", { class: "btn primary", type: "button", onclick: () => set({ screen: "account" }) }, "去登录"),
  );
}

// Settings that only a new setup applies: the reconnect builds the configuration afresh from
// the subscription and the current settings. A reconnect started here that fails is told here,
// below the banner (which goes when the old session went with the failure).
export function reconnectBanner() {
  const button = h("button", { class: "btn small", type: "button" }, "按新设置重连");
  const failure = h("p", { class: "form-error banner-failure", role: "alert", hidden: true });
  const banner = h("div", { class: "banner", role: "status", hidden: true }, h("span", null, "部分设置重新连接后生效"), button);
  button.addEventListener("click", async () => {
    showError(failure, "");
    const result = await session.connect();
    if (result && result.error) showError(failure, result.error);
  });
  subscribe(["pendingReconnect", "connection"], (s) => {
    const { phase, error, reconnecting } = s.connection;
    // When it goes while focused (the reconnect's setup began), the focus moves to the next control.
    if (s.pendingReconnect && phase === "connected") banner.hidden = false;
    else conceal(banner);
    // Busy, not disabled, so that keyboard focus stays on it (a click meanwhile does nothing).
    setBusy(button, reconnecting);
    setUnavailable(button, reconnecting);
    // A connect begun since, or one that succeeded, replaces what was told here.
    if (phase === "connecting" || (phase === "connected" && !error && !reconnecting)) showError(failure, "");
  });
  return h("div", { class: "reconnect-box" }, banner, failure);
}

// Asked before a connect from the subscription would overwrite a configuration replaced by
// hand; the replaced configuration can be started instead.
export function dropConfigConfirm() {
  const el = confirmBanner({
    text: "",
    yes: "覆盖并连接",
    onYes: () => session.answerDropConfig("drop"),
    onNo: () => session.answerDropConfig(false),
    more: [{ text: "用替换的配置连接", onClick: () => session.answerDropConfig("replaced") }],
  });
  el.classList.add("drop-config");
  const [useReplaced] = el.more;
  subscribe(["confirmingDrop", "connection", "configReplaced"], (s) => {
    const connected = s.connection.phase === "connected";
    const runs = connected && s.configReplaced === "applied";
    el.text.textContent = runs
      ? "核心正在使用手动替换的配置；从订阅连接会重新生成配置，替换的内容将被覆盖。"
      : "当前配置是手动替换的；从订阅连接会重新生成配置，替换的内容将被覆盖。";
    useReplaced.hidden = runs;
    useReplaced.textContent = connected ? "用替换的配置重启" : "用替换的配置连接";
    if (s.confirmingDrop) el.ask();
    else el.close();
  });
  return el;
}

// The panel refused the saved sign-in: 重新登录 opens the sign-in form with the panel address
// and the e-mail filled in.
// A changed panel address asks the same: the saved sign-in belongs to the old one.
export function signInBanner() {
  const text = h("span");
  const el = h(
    "div",
    { class: "banner warn sign-in-expired", role: "alert", hidden: true },
    text,
    h("button", { class: "btn small", type: "button", onclick: () => set({ screen: "account" }) }, "重新登录"),
  );
  const show = (s) => {
    const moved = session.panelMoved(s);
    el.hidden = !(moved || (s.signInExpired && s.account && s.account.kind === "panel"));
    text.textContent = moved ? session.PANEL_MOVED : "登录已过期：面板不再接受保存的登录，请重新登录";
  };
  subscribe(["signInExpired", "account", "settings"], show);
  show(get());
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
  // A connect refused for missing TUN rights carries the way to grant them.
  const tunAuthorize = h("button", { class: "btn small", type: "button", id: "home-tun-authorize", hidden: true }, "授权 TUN");
  // The failure the rights were granted for: the button goes until the next one.
  let tunGrantedFor = "";
  tunAuthorize.addEventListener("click", async () => {
    const done = busyButton(tunAuthorize, "正在授权…");
    try {
      const status = await session.authorizeTun();
      if (status.authorized) {
        tunGrantedFor = get().connection.error;
        conceal(tunAuthorize, connectButton);
        toast("TUN 授权完成，可以重新连接");
      }
    } catch (e) {
      session.toastAuthorizeFailure(e);
    } finally {
      done();
    }
  });

  const nodeName = h("button", { class: "node-name link", type: "button", dir: "auto", onclick: () => set({ screen: "nodes" }) });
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
    hint: "接管所有应用的流量，首次开启时请求管理员授权",
    checked: get().settings.tunEnabled,
    onchange: async (on, e) => {
      if (!(await session.switchTun(on))) e.target.checked = get().settings.tunEnabled;
    },
  });
  const tunInput = tunRow.querySelector("input");

  const upRate = h("strong", { class: "num", id: "home-up" }, "0 B/s");
  const downRate = h("strong", { class: "num", id: "home-down" }, "0 B/s");
  const sessionTotal = h("span", { class: "num muted", id: "home-total" }, "");
  const proxyPort = h("span", { class: "num muted", id: "home-port" }, "");
  const uptime = h("span", { class: "num muted", id: "home-uptime" }, "");
  const chart = createTrafficChart({ compact: true });

  // Outside names sit in their own direction isolate (dir="auto"), cut with an ellipsis and
  // whole in their title.
  const planName = h("h3", { id: "plan-name", dir: "auto" });
  const planError = h("p", { class: "form-error", id: "plan-error", role: "alert", hidden: true });
  const usageBar = h("div", { class: "bar-fill" });
  const usageText = h("p", { class: "num", id: "plan-usage" });
  const expiry = h("p", { class: "muted", id: "plan-expiry" });
  const refreshButton = h("button", { class: "btn small", type: "button", id: "refresh-subscription" }, icon("refresh", 16), "更新订阅");
  const renewButton = h("button", { class: "btn small ghost", type: "button", id: "renew" }, "续费");
  refreshButton.addEventListener("click", async () => {
    const done = busyButton(refreshButton, "更新中…");
    showError(planError, "");
    try {
      await session.refreshSubscription();
    } catch (e) {
      // Told here, in the card where 更新订阅 was pressed.
      showError(planError, describe(e, "更新订阅失败"));
    } finally {
      done();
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
      tunAuthorize,
      h("div", { class: "current-node" }, h("span", { class: "muted" }, "当前节点"), nodeName, nodeBadge, nodeTest),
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
        planError,
      ),
    ),
  );

  const body = h("div", { class: "screen-body" });
  const el = h("section", { class: "screen", id: "screen-home", "aria-label": "首页" }, signInBanner(), reconnectBanner(), dropConfigConfirm(), body);

  function renderConnection(s) {
    const { phase, step, error, reconnecting } = s.connection;
    connectButton.dataset.phase = phase;
    el.dataset.phase = phase;
    const label = connectButton.querySelector(".connect-label");
    // A reconnect before its setup: the old session runs on, and 取消 leaves it so.
    label.textContent = reconnecting ? "取消" : { idle: "连接", failed: "重新连接", connecting: "取消", connected: "断开", disconnecting: "断开中…" }[phase];
    connectButton.setAttribute("aria-label", reconnecting ? "取消重新连接" : phase === "connected" ? "断开连接" : phase === "connecting" ? "取消连接" : "连接");
    setUnavailable(connectButton, phase === "disconnecting");
    const busy = reconnecting || phase === "connecting" || phase === "disconnecting";
    setBusy(connectButton, busy);
    phaseText.textContent = session.PHASE_TEXT[phase];
    stepText.textContent = busy ? step : "";
    // While connected an error is a reconnect or disconnect that failed with the core still running.
    const shown = phase === "failed" || phase === "connected" ? error : "";
    showError(errorText, shown);
    if (phase !== "failed") tunGrantedFor = "";
    if (phase === "failed" && error.includes(TUN_RIGHTS_MISSING) && error !== tunGrantedFor) tunAuthorize.hidden = false;
    else conceal(tunAuthorize, connectButton);
  }

  function renderNode(s) {
    const node = session.currentNode(s.groups, s.settings.mode);
    nodeName.textContent = node ? node.name : "—";
    nodeName.title = node ? node.path.join(" → ") : "";
    const badge = fmt.latency(node ? s.delays.get(node.name) : undefined);
    nodeBadge.textContent = node && s.testing.has(node.name) ? "测速中" : badge.text;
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
      planName.title = "";
      usageBar.style.width = "0%";
      usageText.textContent = "尚未读取订阅信息";
      expiry.textContent = "";
      return;
    }
    planName.textContent = sub.planName || "当前套餐";
    planName.title = planName.textContent;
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
    renderTraffic(s);
    renderPlan(s);
    setSegmented(modeSwitch, s.settings.mode);
    tunInput.checked = !!s.settings.tunEnabled;
  }

  // Each poll of the running core changes only the traffic and its history: that redraws
  // the rates card alone.
  const WHOLE = ["account", "connection", "groups", "delays", "testing", "settings", "subscription", "proxyPort"];
  subscribe([...WHOLE, "traffic", "history"], (s, changed) => {
    // A sign-in or sign-out mends or ends what a failed 更新订阅 said.
    if (changed.includes("account")) showError(planError, "");
    if (body.firstChild === content && !changed.some((key) => WHOLE.includes(key))) renderTraffic(s);
    else render(s);
  });
  render(get());
  return { el, onShow: () => render(get()) };
}
