// 设置: proxy mode, TUN with its rights, LAN access, the mixed port, IPv6, DNS override,
// custom rules, the chain proxy list, start at login, the geo data, the core's current
// configuration, the panel address, the theme and signing out.

import * as api from "./api.js";
import { UserError, describe } from "./api.js";
import { busyButton, conceal, confirmBanner, h, segmented, setSegmented, setUnavailable, syncChildren, toggle } from "./dom.js";
import { showError } from "./errors.js";
import { normalizePanelUrl } from "./panel.js";
import { dropConfigConfirm, reconnectBanner, signInBanner } from "./home.js";
import * as session from "./session.js";
import { get, set, subscribe, toast, updateSettings } from "./state.js";

const DNS_MODES = [
  { value: "fake-ip", label: "Fake-IP" },
  { value: "redir-host", label: "Redir-Host" },
  { value: "normal", label: "Normal" },
];
const RULE_HINT = "例：DOMAIN-SUFFIX,example.com,DIRECT";
const RULE_SHAPE = /^[A-Za-z0-9-]+,.+/;

function lines(text) {
  return String(text)
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
}

function section(title, ...children) {
  return h("section", { class: "card settings-section" }, h("h3", null, title), children);
}

function row(label, control, hint) {
  return h(
    "div",
    { class: "control-row" },
    h("span", { class: "switch-text" }, h("span", null, label), hint ? h("small", null, hint) : null),
    control,
  );
}

const apply = session.applySettings;

function newEntryId() {
  return `c${Date.now().toString(36)}${Math.floor(Math.random() * 1e6).toString(36)}`;
}

export function createSettings() {
  const s0 = get().settings;

  // Connection.
  const mode = segmented({
    name: "set-mode",
    label: "代理模式",
    options: [
      { value: "rule", label: "规则" },
      { value: "global", label: "全局" },
    ],
    value: s0.mode,
    onchange: (value) => apply({ mode: value }),
  });
  const allowLan = toggle({ id: "set-allow-lan", label: "允许局域网连接", hint: "局域网内的设备可使用本机的代理端口", checked: s0.allowLan, onchange: (v) => apply({ allowLan: v }) });
  const ipv6 = toggle({ id: "set-ipv6", label: "IPv6", checked: s0.ipv6, onchange: (v) => apply({ ipv6: v }) });
  const portInput = h("input", { id: "set-mixed-port", type: "number", min: 1024, max: 49151, placeholder: "自动", inputmode: "numeric", class: "short" });
  const portError = h("p", { class: "form-error", role: "alert", hidden: true });
  portInput.addEventListener("change", () => {
    const text = portInput.value.trim();
    portError.hidden = true;
    if (!text) return apply({ mixedPort: null });
    const port = Number(text);
    if (!Number.isInteger(port) || port < 1024 || port > 49151) {
      portError.textContent = "端口需在 1024 到 49151 之间";
      portError.hidden = false;
      return undefined;
    }
    return apply({ mixedPort: port });
  });

  // TUN.
  const tun = toggle({
    id: "set-tun",
    label: "TUN 模式",
    hint: "接管所有应用的流量，首次开启时请求管理员授权",
    checked: s0.tunEnabled,
    onchange: async (v, e) => {
      if (!(await session.switchTun(v))) e.target.checked = get().settings.tunEnabled;
      checkTun();
    },
  });
  const tunInput = tun.querySelector("input");
  const tunStatus = h("p", { class: "tun-status", id: "tun-status", role: "status" }, "正在检查授权状态…");
  const tunDetail = h("p", { class: "muted small", id: "tun-detail" });
  const authorize = h("button", { class: "btn small", type: "button", id: "tun-authorize" }, "授权");
  function showTun(status) {
    tunStatus.textContent = status.authorized ? "已授权" : `未授权：${status.reason || "核心没有所需权限"}`;
    tunStatus.dataset.ok = status.authorized ? "1" : "0";
    tunDetail.textContent = status.corePath ? `所有者 ${status.owner || "—"} · 权限 ${status.mode || "—"}` : "";
    // Granted: the button goes, and a keyboard user's focus moves to the switch it was for.
    if (status.authorized) conceal(authorize, tunInput);
    else authorize.hidden = false;
  }
  async function checkTun() {
    try {
      showTun(await api.coreTunPermissionStatus());
    } catch (e) {
      showError(tunStatus, describe(e, "读取授权状态失败"));
      tunStatus.dataset.ok = "0";
    }
  }
  authorize.addEventListener("click", async () => {
    const done = busyButton(authorize, "正在授权…");
    try {
      // A running core keeps its rights until it starts again: the reconnect banner offers that.
      const connected = get().connection.phase === "connected";
      const status = await session.authorizeTun();
      showTun(status);
      if (status.authorized) toast(connected ? "TUN 授权完成，重新连接后生效" : "TUN 授权完成");
    } catch (e) {
      session.toastAuthorizeFailure(e);
    } finally {
      done();
    }
  });

  // DNS.
  const dnsOverride = toggle({ id: "set-dns-override", label: "覆盖 DNS", hint: "使用下面的设置代替订阅中的 DNS", checked: s0.dnsOverride, onchange: (v) => apply({ dnsOverride: v }) });
  const dnsMode = h("select", { id: "set-dns-mode", "aria-label": "DNS 模式", onchange: (e) => apply({ dnsMode: e.target.value }) }, DNS_MODES.map((m) => h("option", { value: m.value }, m.label)));
  const dnsIpv6 = toggle({ id: "set-dns-ipv6", label: "DNS 解析 IPv6", checked: s0.dnsIpv6, onchange: (v) => apply({ dnsIpv6: v }) });
  const nameservers = h("textarea", { id: "set-dns-servers", rows: 3, placeholder: "每行一个，例：https://dns.example/dns-query", spellcheck: false });
  const proxyNameservers = h("textarea", { id: "set-dns-proxy-servers", rows: 2, placeholder: "解析节点域名所用的服务器，每行一个", spellcheck: false });
  nameservers.addEventListener("change", () => apply({ dnsNameservers: lines(nameservers.value) }));
  proxyNameservers.addEventListener("change", () => apply({ dnsProxyServerNameservers: lines(proxyNameservers.value) }));
  const dnsFields = h(
    "div",
    { class: "sub-fields" },
    row("DNS 模式", dnsMode),
    dnsIpv6,
    h("label", { class: "field" }, h("span", null, "上游 DNS 服务器"), nameservers),
    h("label", { class: "field" }, h("span", null, "节点域名解析服务器"), proxyNameservers),
  );

  // Custom rules.
  const rulesEnabled = toggle({ id: "set-rules", label: "启用自定义规则", checked: s0.customRules.enabled, onchange: (v) => apply({ customRules: { ...get().settings.customRules, enabled: v } }) });
  const rulesMode = segmented({
    name: "set-rules-mode",
    label: "规则方式",
    options: [
      { value: "added", label: "追加到订阅规则前" },
      { value: "override", label: "完全替换订阅规则" },
    ],
    value: s0.customRules.mode,
    onchange: (value) => apply({ customRules: { ...get().settings.customRules, mode: value } }),
  });
  const ruleInput = h("input", { id: "rule-input", type: "text", placeholder: RULE_HINT, spellcheck: false, "aria-label": "新规则" });
  const ruleError = h("p", { class: "form-error", role: "alert", hidden: true });
  const ruleList = h("ul", { class: "edit-list", id: "rule-list" });
  const ruleKey = () => (get().settings.customRules.mode === "override" ? "overrideRules" : "addedRules");
  const addRule = h("button", { class: "btn small", type: "submit" }, "添加");
  const exportRules = h("button", { class: "btn small ghost", type: "button", id: "rules-export" }, "导出");
  const ruleForm = h(
    "form",
    {
      novalidate: true,
      class: "inline-form",
      onsubmit: (e) => {
        e.preventDefault();
        const text = ruleInput.value.trim().replace(/\s+/g, " ");
        ruleError.hidden = true;
        if (!RULE_SHAPE.test(text)) {
          ruleError.textContent = `规则格式不正确，${RULE_HINT}`;
          ruleError.hidden = false;
          return;
        }
        const rules = get().settings.customRules;
        const key = ruleKey();
        if (rules[key].includes(text)) {
          ruleError.textContent = "这条规则已在列表中";
          ruleError.hidden = false;
          return;
        }
        ruleInput.value = "";
        apply({ customRules: { ...rules, [key]: [...rules[key], text] } });
      },
    },
    ruleInput,
    addRule,
  );
  exportRules.addEventListener("click", async () => {
    const rules = get().settings.customRules[ruleKey()];
    const content = `rules:\n${rules.map((r) => `  - ${r}`).join("\n")}\n`;
    try {
      const path = await api.saveTextFile("qz-rules.yaml", content);
      if (path) toast(`规则已导出到 ${path}`);
    } catch (e) {
      toast(describe(e, "导出规则失败"), "error");
    }
  });

  // Chain proxy.
  const chainEnabled = toggle({ id: "set-chain", label: "启用链式代理", hint: "流量先经过选中的上游代理", checked: s0.chainProxy.enabled, onchange: (v) => apply({ chainProxy: { ...get().settings.chainProxy, enabled: v } }) });
  const chainList = h("ul", { class: "edit-list chain-list", id: "chain-list" });
  const chainError = h("p", { class: "form-error", role: "alert", hidden: true });
  const chainFields = {
    name: h("input", { id: "chain-name", type: "text", placeholder: "名称", "aria-label": "名称" }),
    protocol: h("select", { id: "chain-protocol", "aria-label": "协议" }, h("option", { value: "socks5" }, "SOCKS5"), h("option", { value: "http" }, "HTTP")),
    server: h("input", { id: "chain-server", type: "text", placeholder: "服务器地址", "aria-label": "服务器地址", spellcheck: false }),
    port: h("input", { id: "chain-port", type: "number", min: 1, max: 65535, placeholder: "端口", "aria-label": "端口", class: "short" }),
    username: h("input", { id: "chain-user", type: "text", placeholder: "用户名（可选）", "aria-label": "用户名", autocomplete: "off" }),
    password: h("input", { id: "chain-password", type: "password", placeholder: "密码（可选）", "aria-label": "密码", autocomplete: "new-password" }),
  };
  const chainForm = h(
    "form",
    {
      novalidate: true,
      class: "chain-form",
      onsubmit: async (e) => {
        e.preventDefault();
        chainError.hidden = true;
        try {
          await addChainEntry();
        } catch (err) {
          chainError.textContent = describe(err);
          chainError.hidden = false;
        }
      },
    },
    Object.values(chainFields),
    h("button", { class: "btn small", type: "submit" }, "添加"),
  );
  async function addChainEntry() {
    const name = chainFields.name.value.trim();
    const server = chainFields.server.value.trim();
    const port = Number(chainFields.port.value);
    if (!name) throw new UserError("请填写名称");
    if (!server || /\s/.test(server)) throw new UserError("请填写服务器地址");
    if (!Number.isInteger(port) || port < 1 || port > 65535) throw new UserError("端口需在 1 到 65535 之间");
    const id = newEntryId();
    const password = chainFields.password.value;
    if (password) {
      try {
        await api.secureSet(session.chainPasswordKey(id), password);
      } catch (err) {
        throw new UserError(describe(err, "保存密码失败"));
      }
    }
    const chain = get().settings.chainProxy;
    const entry = { id, name, protocol: chainFields.protocol.value, server, port, username: chainFields.username.value.trim(), hasPassword: !!password };
    for (const input of Object.values(chainFields)) if (input.tagName === "INPUT") input.value = "";
    await apply({ chainProxy: { ...chain, entries: [...chain.entries, entry], activeId: chain.activeId || id } });
  }

  // Start at login: where the platform does not offer it, the switch stays off with the reason.
  const autoLaunch = toggle({ id: "set-auto-launch", label: "开机启动", hint: "正在读取…", disabled: true, onchange: (v) => setAutoLaunch(v) });
  const autoLaunchInput = autoLaunch.querySelector("input");
  const autoLaunchNote = autoLaunch.querySelector("small");
  autoLaunchNote.id = "auto-launch-note";
  async function checkAutoLaunch() {
    try {
      const answer = await api.autoLaunchEnabled();
      autoLaunchInput.checked = answer === true || (!!answer && answer.enabled === true);
      autoLaunchInput.disabled = false;
      autoLaunchNote.textContent = "登录系统时自动打开应用";
      delete autoLaunchNote.dataset.error;
    } catch (e) {
      autoLaunchInput.checked = false;
      autoLaunchInput.disabled = true;
      autoLaunchNote.textContent = describe(e);
    }
  }
  async function setAutoLaunch(enabled) {
    autoLaunchInput.disabled = true;
    try {
      await api.setAutoLaunchEnabled(enabled);
      autoLaunchNote.textContent = "登录系统时自动打开应用";
      delete autoLaunchNote.dataset.error;
      toast(enabled ? "已开启开机启动" : "已关闭开机启动");
    } catch (e) {
      autoLaunchInput.checked = !enabled;
      autoLaunchNote.textContent = describe(e, "设置开机启动失败");
      autoLaunchNote.dataset.error = "1";
    } finally {
      autoLaunchInput.disabled = false;
    }
  }

  // GeoIP/GeoSite databases of the running core.
  const geoButton = h("button", { class: "btn small", type: "button", id: "geo-update" }, "更新 GeoIP/GeoSite 数据");
  const geoError = h("p", { class: "form-error", id: "geo-error", role: "alert", hidden: true });
  geoButton.addEventListener("click", async () => {
    const done = busyButton(geoButton, "正在更新…");
    geoError.hidden = true;
    try {
      await api.coreUpdateGeoData();
      toast("GeoIP/GeoSite 数据已更新");
    } catch (e) {
      showError(geoError, describe(e, "更新数据失败"));
    } finally {
      done();
    }
  });

  // The configuration the core runs with: view, edit and replace, export. The text holds node
  // passwords: it stays in this textarea and is never logged.
  const configText = h("textarea", { id: "config-text", class: "mono", rows: 14, spellcheck: false, hidden: true, "aria-label": "当前配置" });
  const configView = h("button", { class: "btn small", type: "button", id: "config-view" }, "查看");
  const configSave = h("button", { class: "btn small", type: "button", id: "config-save", hidden: true }, "保存");
  const configExport = h("button", { class: "btn small ghost", type: "button", id: "config-export" }, "导出");
  const configError = h("p", { class: "form-error", id: "config-error", role: "alert", hidden: true });
  const configConfirm = confirmBanner({ id: "config-confirm", text: "用编辑后的内容替换当前配置？", yes: "替换", onYes: () => replaceConfig() });
  // Restarting keeps the replaced configuration; a connect from the subscription would not.
  // While the configuration is kept the way to start it stays, and a failed start is told here.
  const configDoneText = h("span");
  const configRestart = h("button", { class: "btn small", type: "button", id: "config-restart" });
  const configDone = h("div", { class: "banner", id: "config-done", role: "status", hidden: true }, configDoneText, configRestart);
  configRestart.addEventListener("click", async () => {
    configError.hidden = true;
    const result = await session.restartCore();
    if (result && result.error) showError(configError, result.error);
  });
  function renderReplaced(s) {
    const { phase, reconnecting } = s.connection;
    const connected = phase === "connected";
    if (s.configReplaced) configDone.hidden = false;
    else conceal(configDone, configView);
    configDoneText.textContent = !connected
      ? "手动替换的配置已保存，尚未运行；从订阅连接会覆盖它"
      : s.configReplaced === "applied"
        ? "核心正在使用手动替换的配置"
        : "配置已替换，重启核心后生效";
    configRestart.textContent = connected ? "用此配置重启" : "用此配置连接";
    // Hidden while focused (the restart took effect): the focus moves to 查看.
    if (connected && s.configReplaced === "applied") conceal(configRestart, configView);
    else configRestart.hidden = false;
    // Not disabled, so that keyboard focus stays: restartCore() refuses while another run is on.
    setUnavailable(configRestart, reconnecting || phase === "connecting" || phase === "disconnecting");
  }
  const configFail = (e, what) => {
    showError(configError, describe(e, what));
  };
  configView.addEventListener("click", async () => {
    configError.hidden = true;
    setUnavailable(configView, true);
    try {
      configText.value = await api.coreCurrentConfig();
      configText.hidden = false;
      configSave.hidden = false;
    } catch (e) {
      configFail(e, "读取配置失败");
    } finally {
      setUnavailable(configView, false);
    }
  });
  configSave.addEventListener("click", () => {
    configError.hidden = true;
    if (!configText.value.trim()) return configFail(new UserError("配置不能为空"));
    configConfirm.ask();
    return undefined;
  });
  async function replaceConfig() {
    setUnavailable(configSave, true);
    try {
      await session.replaceConfig(configText.value);
    } catch (e) {
      configFail(e, "保存配置失败");
    } finally {
      setUnavailable(configSave, false);
    }
  }
  configExport.addEventListener("click", async () => {
    configError.hidden = true;
    try {
      const path = await api.saveTextFile("qz-config.yaml", await api.coreCurrentConfig());
      if (path) toast(`配置已导出到 ${path}`);
    } catch (e) {
      configFail(e, "导出配置失败");
    }
  });

  // Panel and account.
  const panelInput = h("input", { id: "set-panel", type: "url", placeholder: "https://panel.example.com", spellcheck: false });
  const panelError = h("p", { class: "form-error", role: "alert", hidden: true });
  panelInput.addEventListener("change", () => {
    panelError.hidden = true;
    try {
      const value = panelInput.value.trim() ? normalizePanelUrl(panelInput.value) : "";
      panelInput.value = value;
      updateSettings({ panelUrl: value });
      // The sign-in banner above asks for a sign-in on the new address.
      toast(session.panelMoved() ? "面板地址已保存，请在新地址重新登录" : "面板地址已保存");
    } catch (e) {
      panelError.textContent = describe(e);
      panelError.hidden = false;
    }
  });
  // Told where the address was changed, too: the banner at the top may be out of view.
  const panelMoved = h(
    "div",
    { class: "banner warn", id: "panel-moved", role: "status", hidden: true },
    h("span", null, session.PANEL_MOVED),
    h("button", { class: "btn small", type: "button", onclick: () => set({ screen: "account" }) }, "重新登录"),
  );
  const accountText = h("p", { class: "muted", id: "account-text" });
  const signOut = h("button", { class: "btn danger", type: "button", id: "sign-out" }, "退出登录");
  // Waits for a connect or 更新订阅 under way to end first, which can take the download's time.
  async function leave() {
    const done = busyButton(signOut, "正在退出…");
    try {
      if (await session.signOut()) toast("已退出登录");
    } finally {
      done();
    }
  }
  // Signing out stops a running core: asked first, as replacing the configuration is.
  const signOutConfirm = confirmBanner({ id: "sign-out-confirm", text: "退出登录会断开当前连接。继续？", yes: "断开并退出", onYes: leave });
  // The question holds only while there is a connection to end (it may end elsewhere).
  subscribe(["connection"], (s) => {
    if (!["connected", "connecting"].includes(s.connection.phase)) signOutConfirm.close();
  });
  signOut.addEventListener("click", () => {
    if (["connected", "connecting"].includes(get().connection.phase)) signOutConfirm.ask();
    else leave();
  });
  const theme = segmented({
    name: "set-theme",
    label: "外观",
    options: [
      { value: "system", label: "跟随系统" },
      { value: "light", label: "浅色" },
      { value: "dark", label: "深色" },
    ],
    value: s0.theme,
    onchange: (value) => updateSettings({ theme: value }),
  });

  const el = h(
    "section",
    { class: "screen", id: "screen-settings", "aria-label": "设置" },
    signInBanner(),
    reconnectBanner(),
    dropConfigConfirm(),
    h(
      "div",
      { class: "screen-body settings-grid" },
      h(
        "div",
        { class: "settings-column" },
        section("连接", row("代理模式", mode), allowLan, row("混合端口", portInput, "HTTP 与 SOCKS 共用的本地端口，留空为 7890"), portError, ipv6),
        section("TUN 模式", tun, h("div", { class: "tun-box" }, h("div", null, tunStatus, tunDetail), authorize)),
        section("DNS", dnsOverride, dnsFields, h("p", { class: "muted small" }, "DNS 设置重新连接后生效")),
      ),
      h(
        "div",
        { class: "settings-column" },
        section(
          "自定义规则",
          rulesEnabled,
          rulesMode,
          ruleForm,
          ruleError,
          ruleList,
          h("div", { class: "row-end" }, exportRules),
        ),
        section("链式代理", chainEnabled, chainList, chainForm, chainError),
        section("通用", autoLaunch, h("div", { class: "control-row" }, h("span", { class: "switch-text" }, h("span", null, "规则数据"), h("small", null, "更新运行中核心的 GeoIP/GeoSite 数据库")), geoButton), geoError),
        section(
          "当前配置",
          h("p", { class: "muted small" }, "核心正在使用的配置；替换后用「用此配置重启」生效。从订阅连接会重新生成配置（覆盖前会先询问）"),
          h("div", { class: "row-end" }, configView, configSave, configExport),
          configText,
          configConfirm,
          configDone,
          configError,
        ),
        section("面板与账户", h("label", { class: "field" }, h("span", null, "面板地址"), panelInput), panelError, panelMoved, row("外观", theme), h("div", { class: "account-row" }, accountText, signOut), signOutConfirm),
      ),
    ),
  );

  // Both lists keep their items (by rule text, by entry id) from one render to the next, so
  // that an arrow key on the active chain entry keeps the focus on the radio it chose; the
  // 删除 of an item hands the focus to the next item's 删除 (or the one before, or the form).
  const ruleItems = new Map();
  const noRules = h("li", { class: "muted" });
  function focusAfterRemoval(list, item, fallback) {
    const items = [...list.children].filter((li) => li !== item && li.querySelector("button"));
    const at = [...list.children].indexOf(item);
    const next = items.find((li) => [...list.children].indexOf(li) > at) || items[items.length - 1];
    return () => (next && next.isConnected ? next.querySelector("button") : fallback).focus();
  }
  function ruleItem(rule) {
    if (ruleItems.has(rule)) return ruleItems.get(rule);
    const li = h(
      "li",
      null,
      h("code", null, rule),
      h(
        "button",
        {
          type: "button",
          class: "btn small ghost",
          "aria-label": `删除规则 ${rule}`,
          onclick: () => {
            const rules = get().settings.customRules;
            const key = ruleKey();
            const refocus = li.contains(document.activeElement) ? focusAfterRemoval(ruleList, li, ruleInput) : null;
            apply({ customRules: { ...rules, [key]: rules[key].filter((r) => r !== rule) } });
            if (refocus) refocus();
          },
        },
        "删除",
      ),
    );
    ruleItems.set(rule, li);
    return li;
  }

  function renderRules(s) {
    const rules = s.settings.customRules;
    const key = rules.mode === "override" ? "overrideRules" : "addedRules";
    const list = rules[key];
    for (const rule of ruleItems.keys()) if (!list.includes(rule)) ruleItems.delete(rule);
    noRules.textContent = rules.mode === "override" ? "还没有替换规则" : "还没有追加的规则";
    syncChildren(ruleList, list.length ? list.map(ruleItem) : [noRules]);
    exportRules.disabled = list.length === 0;
  }

  const chainItems = new Map();
  const noChain = h("li", { class: "muted" }, "还没有上游代理");
  function chainItem(entry) {
    const known = chainItems.get(entry.id);
    if (known && known.entry === entry) return known;
    const radio = h("input", {
      type: "radio",
      name: "chain-active",
      value: entry.id,
      onchange: () => apply({ chainProxy: { ...get().settings.chainProxy, activeId: entry.id } }),
    });
    const li = h(
      "li",
      { dataset: { id: entry.id } },
      h("label", { class: "check" }, radio, h("span", null, entry.name, h("small", null, ` ${entry.protocol}://${entry.server}:${entry.port}${entry.username ? ` · ${entry.username}` : ""}`))),
      h(
        "button",
        {
          type: "button",
          class: "btn small ghost",
          "aria-label": `删除 ${entry.name}`,
          onclick: async () => {
            const refocus = li.contains(document.activeElement) ? focusAfterRemoval(chainList, li, chainFields.name) : null;
            if (entry.hasPassword) await api.secureRemove(session.chainPasswordKey(entry.id)).catch(() => {});
            const current = get().settings.chainProxy;
            const entries = current.entries.filter((e) => e.id !== entry.id);
            const activeId = current.activeId === entry.id ? (entries[0] ? entries[0].id : "") : current.activeId;
            apply({ chainProxy: { ...current, entries, activeId } });
            if (refocus) refocus();
          },
        },
        "删除",
      ),
    );
    const item = { entry, li, radio };
    chainItems.set(entry.id, item);
    return item;
  }

  function renderChain(s) {
    const chain = s.settings.chainProxy;
    const ids = new Set(chain.entries.map((e) => e.id));
    for (const id of chainItems.keys()) if (!ids.has(id)) chainItems.delete(id);
    const items = chain.entries.map(chainItem);
    for (const item of items) item.radio.checked = chain.activeId === item.entry.id;
    syncChildren(chainList, items.length ? items.map((item) => item.li) : [noChain]);
  }

  function render(s) {
    const st = s.settings;
    setSegmented(mode, st.mode);
    allowLan.querySelector("input").checked = st.allowLan;
    ipv6.querySelector("input").checked = st.ipv6;
    tun.querySelector("input").checked = st.tunEnabled;
    if (document.activeElement !== portInput) portInput.value = Number.isInteger(st.mixedPort) ? String(st.mixedPort) : "";
    dnsOverride.querySelector("input").checked = st.dnsOverride;
    dnsFields.hidden = !st.dnsOverride;
    dnsMode.value = st.dnsMode;
    dnsIpv6.querySelector("input").checked = st.dnsIpv6;
    if (document.activeElement !== nameservers) nameservers.value = st.dnsNameservers.join("\n");
    if (document.activeElement !== proxyNameservers) proxyNameservers.value = st.dnsProxyServerNameservers.join("\n");
    rulesEnabled.querySelector("input").checked = st.customRules.enabled;
    setSegmented(rulesMode, st.customRules.mode);
    renderRules(s);
    chainEnabled.querySelector("input").checked = st.chainProxy.enabled;
    renderChain(s);
    if (document.activeElement !== panelInput) panelInput.value = st.panelUrl;
    setSegmented(theme, st.theme);
    const account = s.account;
    accountText.textContent = !account ? "未登录" : account.kind === "panel" ? `已登录：${account.email}` : account.label;
    signOut.hidden = !account;
    panelMoved.hidden = !session.panelMoved(s);
  }

  subscribe(["settings", "account"], render);
  subscribe(["configReplaced", "connection"], renderReplaced);
  render(get());
  renderReplaced(get());
  return {
    el,
    onShow() {
      render(get());
      checkTun();
      checkAutoLaunch();
    },
  };
}
