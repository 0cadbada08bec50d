// What the page does with the back end: the account and its secrets, connecting and
// disconnecting, the proxy groups and their choices, delay tests, settings that reach a
// running core, and polling of the runtime statistics. Screens call these and render the store.

import * as api from "./api.js";
import { UserError, describe } from "./api.js";
import { PROMPT_CANCELLED, saysCoreDown } from "./errors.js";
import { isolate } from "./format.js";
import * as panel from "./panel.js";
import { dismissToast, dismissToasts, get, set, toast, updateSettings } from "./state.js";

// Keychain entries. Nothing secret is ever written to localStorage.
export const AUTH_KEY = "qz.panel.auth";
export const PASSWORD_KEY = "qz.panel.password";
export const SUBSCRIPTION_KEY = "qz.subscription.url";
export const chainPasswordKey = (id) => `qz.chain.${id}.password`;

const CHAIN_RAW_PREFIX = "Orvane链式原始::";
const POLICIES = new Set(["DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"]);
const INFO_PREFIXES = ["剩余流量", "距离下次重置", "套餐到期"];
const NO_CONFIG = "尚未写入配置";
export const PANEL_MOVED = "面板地址已更改：保存的登录只用于登录时的地址，请在新地址重新登录";
const DELAY_CONCURRENCY = 6;
// The mixed port a setup uses when none is set (设置 says "留空为 7890").
const DEFAULT_MIXED_PORT = 7890;
// The back end's text for a delay test the core answered with an error status: the status,
// and the core's own message.
const CORE_DELAY_ANSWER = /^节点测速失败 type=core_response status=(\d+) .*?\bmessage="((?:[^"\\]|\\.)*)"/s;
const POLL_MS = 1000;
const HISTORY_LENGTH = 60;
const LOG_LIMIT = 1000;
const CORE_STOPPED = "核心已停止运行，请重新连接";

export const PHASE_TEXT = {
  idle: "未连接",
  connecting: "连接中…",
  connected: "已连接",
  disconnecting: "断开中…",
  failed: "连接失败",
};

// The subscription URL, once read from secure storage, stays in memory for this page only.
let subscriptionUrlCache = null;

export function isInfoNode(name) {
  return INFO_PREFIXES.some((prefix) => String(name).trim().startsWith(prefix));
}

export function isPolicy(name) {
  return POLICIES.has(String(name).trim().toUpperCase());
}

export function isSelectType(type) {
  const t = String(type || "").trim().toLowerCase();
  return t === "select" || t === "selector";
}

// Outside a running session there are no rates: the last session's figures, its curve and
// its connections go with it.
function setConnection(phase, extra = {}) {
  const previous = get().connection;
  const connection = {
    phase,
    step: extra.step || "",
    error: extra.error || "",
    since: phase === "connected" ? extra.since || previous.since || Date.now() : 0,
    // A reconnect that has not yet reached the setup: the old session still carries traffic.
    reconnecting: phase === "connected" && !!extra.reconnecting,
  };
  set(phase === "connected" ? { connection } : { connection, traffic: null, history: [], connections: [] });
  updatePolling();
}

// ---- Account ----------------------------------------------------------------------------

// Work done on the account's behalf (a connect or restart, 更新订阅, the plan figures, the
// node list): a sign-out waits for all of it to end before it stops the core and forgets the
// secrets, and while it runs no new work starts and no running work takes another step.
const accountWork = new Set();
let signingOut = false;

class Cancelled extends Error {}

function tracked(promise) {
  accountWork.add(promise);
  const done = () => accountWork.delete(promise);
  promise.then(done, done);
  return promise;
}

function stopIfSigningOut() {
  if (signingOut) throw new Cancelled();
}

async function secret(key, what) {
  try {
    return await api.secureGet(key);
  } catch (error) {
    throw new UserError(describe(error, `读取${what}失败`));
  }
}

async function storeSecret(key, value, what) {
  try {
    await api.secureSet(key, value);
  } catch (error) {
    throw new UserError(describe(error, `保存${what}失败`));
  }
}

async function subscriptionUrl() {
  if (subscriptionUrlCache) return subscriptionUrlCache;
  const url = await secret(SUBSCRIPTION_KEY, "订阅地址");
  if (url) {
    subscriptionUrlCache = url;
    return url;
  }
  // A panel account whose subscription could not be read at sign-in asks the panel again.
  const account = get().account;
  if (account && account.kind === "panel") {
    await withPanelAuth(fetchPanelSubscription);
    if (subscriptionUrlCache) return subscriptionUrlCache;
  }
  throw new UserError("没有可用的订阅，请先登录或导入订阅");
}

class PanelMoved extends UserError {}

// Failures that a sign-in mends (the panel refused the saved sign-in, 面板地址 changed): their
// toasts go once a sign-in succeeds.
const signInToasts = new Set();

// Tells a failure of work on the account in a toast, remembered when a sign-in mends it.
export function toastAccountFailure(error, what) {
  const id = toast(describe(error, what), "error");
  if (error instanceof panel.AuthError || error instanceof PanelMoved) signInToasts.add(id);
}

// The origin (scheme, host and port) of a panel address, or "" for one that is not valid.
export function panelOrigin(address) {
  try {
    return new URL(panel.normalizePanelUrl(address)).origin;
  } catch {
    return "";
  }
}

// The saved token and password belong to the origin the account signed in at: while 面板地址
// points elsewhere they go nowhere, and the screens ask for a sign-in on the new address.
export function panelMoved(s = get()) {
  const { account, settings } = s;
  return !!account && account.kind === "panel" && panelOrigin(settings.panelUrl) !== account.origin;
}

// Start-up: whether the saved account still has its secret, and whether a core runs.
export async function restore() {
  let { account } = get();
  // An account saved before origins were kept signed in at the panel address saved with it
  // (the sign-in wrote that address, and credentials followed it): that origin becomes its own.
  if (account && account.kind === "panel" && typeof account.origin !== "string") {
    account = { ...account, origin: panelOrigin(get().settings.panelUrl) };
    set({ account });
  }
  if (account) {
    const key = account.kind === "panel" ? AUTH_KEY : SUBSCRIPTION_KEY;
    try {
      const value = await api.secureGet(key);
      if (!value) set({ account: null, subscription: null });
      else if (account.kind === "import") subscriptionUrlCache = value;
    } catch (error) {
      toast(describe(error, "读取安全存储失败"), "error");
    }
  }
  try {
    const status = await api.coreStatus();
    if (status && status.running) setConnection("connected", { since: Date.now() });
  } catch (error) {
    toast(describe(error, "读取核心状态失败"), "error");
  }
}

function subscriptionFromPanel(sub) {
  return {
    planName: sub.planName,
    used: sub.upload + sub.download,
    total: sub.total,
    expiredAt: sub.expiredAt,
    updatedAt: Date.now(),
  };
}

function subscriptionFromInfo(info, label) {
  return {
    planName: label,
    used: info ? info.upload + info.download : null,
    total: info ? info.total : null,
    expiredAt: info ? info.expiredAt : null,
    updatedAt: Date.now(),
  };
}

export async function signIn({ panelUrl, email, password, remember }) {
  const base = panel.normalizePanelUrl(panelUrl);
  const user = String(email || "").trim();
  if (!user) throw new UserError("请填写邮箱");
  if (!password) throw new UserError("请填写密码");
  updateSettings({ panelUrl: base });
  const auth = await panel.login(base, user, password);
  await storeSecret(AUTH_KEY, auth, "登录凭据");
  if (remember) await storeSecret(PASSWORD_KEY, password, "密码");
  else await api.secureRemove(PASSWORD_KEY).catch(() => {});
  set({
    account: { kind: "panel", email: user, origin: new URL(base).origin },
    subscription: null,
    groups: [],
    delays: new Map(),
    signInExpired: false,
  });
  for (const id of signInToasts) dismissToast(id);
  signInToasts.clear();
  try {
    await fetchPanelSubscription(base, auth);
  } catch (error) {
    toast(describe(error, "已登录，但读取订阅失败"), "error");
  }
}

// The subscription document for a setup; an imported account's figures come with it.
async function downloadForSetup() {
  const { yaml, info } = await panel.downloadSubscription(await subscriptionUrl());
  const account = get().account;
  if (info && account && account.kind === "import") {
    set({ subscription: subscriptionFromInfo(info, account.label) });
  }
  return yaml;
}

async function fetchPanelSubscription(base, auth) {
  const sub = await panel.subscription(base, auth);
  stopIfSigningOut();
  // Written only when it changed: each Keychain write runs a tool on the window's thread.
  const known = subscriptionUrlCache ?? (await api.secureGet(SUBSCRIPTION_KEY).catch(() => null));
  if (sub.url !== known) await storeSecret(SUBSCRIPTION_KEY, sub.url, "订阅地址");
  subscriptionUrlCache = sub.url;
  set({ subscription: subscriptionFromPanel(sub) });
}

export async function importSubscription(text) {
  const url = panel.checkSubscriptionUrl(text);
  const { info } = await panel.downloadSubscription(url);
  await storeSecret(SUBSCRIPTION_KEY, url, "订阅地址");
  subscriptionUrlCache = url;
  const label = `导入的订阅 · ${new URL(url).hostname}`;
  set({
    account: { kind: "import", label },
    subscription: subscriptionFromInfo(info, label),
    groups: [],
    delays: new Map(),
  });
}

// Runs a panel call with the saved token; when the panel refuses it and the password is
// kept, signs in again once and repeats the call. A refusal that stands marks the sign-in as
// expired: the screens then offer 重新登录.
async function withPanelAuth(work) {
  try {
    return await withPanelAuthOnce(work);
  } catch (error) {
    if (error instanceof panel.AuthError) set({ signInExpired: true });
    throw error;
  }
}

async function withPanelAuthOnce(work) {
  const { account, settings } = get();
  if (panelMoved()) throw new PanelMoved(PANEL_MOVED);
  const base = panel.normalizePanelUrl(settings.panelUrl);
  let auth = await secret(AUTH_KEY, "登录凭据");
  if (!auth) throw new panel.AuthError("登录已失效，请重新登录");
  try {
    return await work(base, auth);
  } catch (error) {
    if (!(error instanceof panel.AuthError)) throw error;
    const password = await secret(PASSWORD_KEY, "密码");
    if (!password) throw error;
    try {
      auth = await panel.login(base, account.email, password);
    } catch (refusal) {
      // The kept password no longer signs in (changed on the panel): the sign-in has expired.
      if (refusal instanceof panel.SignInRefused) throw new panel.AuthError(`登录已失效，请重新登录（${isolate(refusal.message)}）`);
      throw refusal;
    }
    await storeSecret(AUTH_KEY, auth, "登录凭据");
    return work(base, auth);
  }
}

// The plan and traffic figures of a panel account, read at start-up.
export function refreshPlan() {
  const { account } = get();
  // A changed panel address is told by the sign-in banner, not by a failure at start-up.
  if (!account || account.kind !== "panel" || signingOut || panelMoved()) return Promise.resolve();
  return tracked(
    withPanelAuth(fetchPanelSubscription).catch((error) => {
      if (!(error instanceof Cancelled)) toastAccountFailure(error, "读取订阅信息失败");
    }),
  );
}

// "更新订阅": the plan and traffic figures again, the subscription downloaded and read, and the
// node list set up from it when no core runs. Rejects with the failure of any of these: it is
// told where 更新订阅 was pressed, and success only when the subscription was read.
export function refreshSubscription() {
  if (signingOut) return Promise.resolve();
  return tracked(
    refreshSubscriptionNow().catch((error) => {
      if (!(error instanceof Cancelled)) throw error;
    }),
  );
}

async function refreshSubscriptionNow() {
  const { account } = get();
  if (!account) throw new UserError("请先登录或导入订阅");
  if (account.kind === "panel") await withPanelAuth(fetchPanelSubscription);
  stopIfSigningOut();
  // A setup now would also overwrite a configuration replaced by hand: the subscription is
  // only downloaded and read then (an imported one's figures come with it).
  const phase = get().connection.phase;
  if ((phase !== "idle" && phase !== "failed") || get().configReplaced) {
    await downloadForSetup();
    stopIfSigningOut();
    toast("订阅已更新，重新连接后使用新的节点列表");
  } else {
    await prepareNodesNow({ report: true });
    toast("订阅已更新");
  }
}

// Signs out: a connect, reconnect or 更新订阅 under way is cancelled and waited for, the core
// is stopped, and only then are the account and its secrets forgotten. A core that does not
// stop keeps the account (its session is still the account's): resolves false then.
export async function signOut() {
  if (signingOut) return false;
  signingOut = true;
  try {
    const { phase, since } = get().connection;
    const run = ++connectRun;
    set({ confirmingDrop: false });
    if (phase !== "idle" && phase !== "failed") setConnection("disconnecting", { step: "正在退出登录…" });
    await Promise.allSettled([...accountWork]);
    const problems = [];
    // Always stopped: a delay test may have started a core even without a connection.
    try {
      await api.coreStop();
    } catch (error) {
      const text = describe(error, "停止核心失败");
      await settleAfterFailure(run, text, { since, runningText: `未能退出登录，连接仍在使用：${text}` });
      if (get().connection.phase === "connected") {
        toast(`未能退出登录：${text}`, "error");
        return false;
      }
      problems.push(text);
    }
    await api.coreClearConfig().catch(() => {});
    configKnown = false;
    for (const key of [AUTH_KEY, PASSWORD_KEY, SUBSCRIPTION_KEY]) {
      await api.secureRemove(key).catch((error) => problems.push(describe(error, "清除登录信息失败")));
    }
    subscriptionUrlCache = null;
    setConnection("idle");
    set({
      account: null,
      subscription: null,
      groups: [],
      groupsError: "",
      delays: new Map(),
      traffic: null,
      history: [],
      connections: [],
      pendingReconnect: false,
      configReplaced: false,
      confirmingDrop: false,
      signInExpired: false,
      screen: "account",
    });
    // What was told about the account's work is no longer the user's concern.
    dismissToasts();
    for (const text of problems) toast(text, "error");
    return true;
  } finally {
    signingOut = false;
  }
}

// ---- Connecting ---------------------------------------------------------------------------

async function chainProxyConfig(chain) {
  const entries = [];
  for (const entry of chain.entries || []) {
    const out = {
      id: entry.id,
      name: entry.name,
      protocol: entry.protocol,
      server: entry.server,
      port: entry.port,
    };
    if (entry.username) out.username = entry.username;
    if (entry.hasPassword) {
      const password = await secret(chainPasswordKey(entry.id), `链式代理「${entry.name}」的密码`);
      if (password) out.password = password;
    }
    entries.push(out);
  }
  return { enabled: !!chain.enabled, activeId: chain.activeId || null, entries };
}

// The core_setup record for a configuration document and the current settings.
export async function buildSetupArgs(configYaml, selectedMap, overrides = {}) {
  const { settings: s, account, lastNode } = get();
  const args = {
    configYaml,
    mode: s.mode === "global" ? "global" : "rule",
    selectedMap,
    customRuleConfig: {
      enabled: !!s.customRules.enabled,
      mode: s.customRules.mode === "override" ? "override" : "added",
      addedRules: [...s.customRules.addedRules],
      overrideRules: [...s.customRules.overrideRules],
    },
    chainProxyConfig: await chainProxyConfig(s.chainProxy),
    tunEnabled: !!s.tunEnabled,
    allowLan: !!s.allowLan,
    ipv6: !!s.ipv6,
    dnsOverride: !!s.dnsOverride,
    dnsIpv6: !!s.dnsIpv6,
    dnsMode: s.dnsMode,
    dnsNameservers: [...s.dnsNameservers],
    dnsProxyServerNameservers: [...s.dnsProxyServerNameservers],
    profileKey: account && account.kind === "panel" ? `panel:${account.email}` : "import",
  };
  if (Number.isInteger(s.mixedPort)) args.mixedPort = s.mixedPort;
  if (lastNode) args.selectedNodeName = lastNode;
  return { ...args, ...overrides };
}

// The live patch: every setting the running core can take, not only the one that changed,
// because keys a patch leaves out fall back to the back end's defaults. The mixed port is the
// exception: it goes only with a change of it (`port`), because the back end keeps the port the
// core listens on when a patch leaves it out, and the core may listen on another port than the
// wished one (that one was taken); sending the wished one again would move the core.
export function buildLivePatch(s = get().settings, { port = false } = {}) {
  const patch = {
    mode: s.mode === "global" ? "global" : "rule",
    "allow-lan": !!s.allowLan,
    ipv6: !!s.ipv6,
    tun: { enable: !!s.tunEnabled },
  };
  if (port) patch["mixed-port"] = Number.isInteger(s.mixedPort) ? s.mixedPort : DEFAULT_MIXED_PORT;
  if (s.dnsOverride) {
    patch.dns = { enable: true, ipv6: !!s.dnsIpv6, "enhanced-mode": s.dnsMode };
    if (s.dnsNameservers.length) patch.dns.nameserver = [...s.dnsNameservers];
    if (s.dnsProxyServerNameservers.length) {
      patch.dns["proxy-server-nameserver"] = [...s.dnsProxyServerNameservers];
    }
  }
  return patch;
}

// The choices to seed the next setup with: the saved ones, overlaid by what the back end
// holds now (which includes choices made from the tray menu).
async function currentSelections() {
  let selected = get().selections;
  try {
    selected = selectionsWith(selected, normalizeGroups(await api.coreGetProxyGroups()));
    set({ selections: selected });
  } catch {
    // No configuration yet in this run: the saved choices are all there is.
  }
  return Object.assign(Object.create(null), selected);
}

// `saved` overlaid by each select group's current choice.
function selectionsWith(saved, groups) {
  const selections = Object.assign(Object.create(null), saved);
  for (const group of groups) {
    if (isSelectType(group.type) && group.now) selections[group.name] = group.now;
  }
  return selections;
}

let connectRun = 0;

// What a failed connect, restart or disconnect left behind, as the back end reports it. A
// failure before the setup stopped the old core (the subscription download, a refused setup)
// leaves that session running: it stays shown as connected, with `runningText` beside it,
// and is never shown as disconnected while traffic still goes through the core.
async function settleAfterFailure(run, text, { since = 0, runningText = text } = {}) {
  let running = false;
  try {
    const status = await api.coreStatus();
    running = !!(status && status.running);
  } catch {
    // Not even the status answers: the failure is all the page can show.
  }
  if (run !== connectRun) return;
  if (running) setConnection("connected", { since: since || Date.now(), error: runningText });
  else setConnection("failed", { error: text });
}

// Connects from the subscription. A configuration replaced by hand would be overwritten by
// the setup: unless `dropReplaced` says the user agreed, the page asks first (confirmingDrop).
// Resolves with how it ended: {ok}, {error} with the text shown, {cancelled}, or null when
// nothing was started.
export function connect(options) {
  const { phase, reconnecting } = get().connection;
  if (signingOut || phase === "connecting" || phase === "disconnecting" || reconnecting) return Promise.resolve(null);
  return tracked(connectNow(options));
}

async function connectNow({ dropReplaced = false } = {}) {
  const { connection, configReplaced } = get();
  if (configReplaced && !dropReplaced) {
    set({ confirmingDrop: true });
    return null;
  }
  set({ confirmingDrop: false });
  const reconnect = connection.phase === "connected";
  const since = reconnect ? connection.since : 0;
  const run = ++connectRun;
  // Until the setup a reconnect leaves the old session running and carrying traffic: it is
  // shown as connected, with its rates and curve. The setup stops it.
  let oldSession = reconnect;
  let keptHistory = null;
  // A disconnect, a cancel or a sign-out while this runs ends it: no later step goes to the
  // back end.
  const step = (text) => {
    if (run !== connectRun) throw new Cancelled();
    // An old core that stopped by itself meanwhile leaves nothing to keep.
    if (oldSession && get().connection.phase !== "connected") oldSession = false;
    if (oldSession) setConnection("connected", { step: text, since, reconnecting: true });
    else setConnection("connecting", { step: text });
  };
  try {
    step("正在下载订阅…");
    const yaml = await downloadForSetup();
    step("正在读取节点选择…");
    const selectedMap = await currentSelections();
    const setupArgs = await buildSetupArgs(yaml, selectedMap);
    if (oldSession) keptHistory = get().history;
    oldSession = false;
    step("正在准备核心…");
    let prepared;
    try {
      prepared = await api.coreSetup(setupArgs);
    } catch (error) {
      throw new UserError(describe(error, "准备核心失败"));
    }
    configKnown = true;
    set({ proxyPort: (prepared && prepared.mixedPort) || 0, configReplaced: false });
    step("正在启动核心…");
    let status;
    try {
      status = await api.coreStart(null);
    } catch (error) {
      throw new UserError(describe(error, "启动核心失败"));
    }
    if (run !== connectRun) return { cancelled: true };
    enterSession(status);
    return { ok: true };
  } catch (error) {
    if (run !== connectRun || error instanceof Cancelled) return { cancelled: true };
    const text = describe(error);
    await settleAfterFailure(run, text, { since, runningText: `未能重新连接，原来的连接仍在使用：${text}` });
    // A setup refused before it stopped the old core: that session goes on, curve and all.
    if (keptHistory && get().connection.phase === "connected") set({ history: keptHistory });
    return { error: get().connection.error || text };
  }
}

// Cancels a reconnect that has not reached the setup: the old session goes on untouched.
export function cancelReconnect() {
  const { reconnecting, since } = get().connection;
  if (!reconnecting) return;
  connectRun += 1;
  setConnection("connected", { since });
}

// A start's answer: a running core begins a new session (its own logs, history and rates, the
// groups read again); anything else is a failure.
function enterSession(status) {
  if (!status || !status.running) throw new UserError("核心没有进入运行状态");
  logCursor = null;
  set({ pendingReconnect: false, logs: [], history: [], traffic: null, connections: [] });
  setConnection("connected", { since: Date.now() });
  // A running core makes the errors saying that none runs or answers untrue.
  dismissToasts((text, kind) => kind === "error" && saysCoreDown(text));
  loadGroups().catch(() => {});
}

export async function disconnect() {
  const { phase, since } = get().connection;
  if (phase === "disconnecting") return;
  const run = ++connectRun;
  setConnection("disconnecting", { step: "正在断开…" });
  try {
    await api.coreStop();
    setConnection("idle");
  } catch (error) {
    await settleAfterFailure(run, describe(error, "断开失败"), { since });
  }
}

// Stops the core and starts it again on the configuration it holds, without a new setup: how
// a replaced configuration takes effect (a connect would write one from the subscription).
// Resolves as connect() does.
export function restartCore() {
  const { phase, reconnecting } = get().connection;
  if (signingOut || phase === "connecting" || phase === "disconnecting" || reconnecting) return Promise.resolve(null);
  return tracked(restartNow());
}

async function restartNow() {
  const { phase, since } = get().connection;
  const run = ++connectRun;
  set({ confirmingDrop: false });
  setConnection("connecting", { step: phase === "connected" ? "正在重启核心…" : "正在启动核心…" });
  // A new launch of the application knows no configuration until one is set up or replaced:
  // the stored one is handed to it again first, before anything is stopped.
  if (get().configReplaced && !configKnown) {
    try {
      await adoptStoredConfig();
    } catch (error) {
      if (run !== connectRun) return { cancelled: true };
      await settleAfterFailure(run, describe(error), { since });
      return { error: get().connection.error };
    }
    if (run !== connectRun) return { cancelled: true };
  }
  try {
    await api.coreStop();
    if (run !== connectRun) return { cancelled: true };
    const status = await api.coreStart(null);
    if (run !== connectRun) return { cancelled: true };
    // Settings waiting for a new setup still wait: a restart applies none of them.
    const waiting = get().pendingReconnect;
    enterSession(status);
    set({ pendingReconnect: waiting });
    // The core now runs the configuration replaced by hand.
    if (get().configReplaced) set({ configReplaced: "applied" });
  } catch (error) {
    if (run !== connectRun) return { cancelled: true };
    await settleAfterFailure(run, describe(error, phase === "connected" ? "重启核心失败" : "启动核心失败"), { since });
    return { error: get().connection.error };
  }
  // The stored configuration holds the mode, LAN access, IPv6 and TUN of its own setup (a
  // replaced one its own, with LAN access off): the page's settings go to the core now, as a
  // change of them does, so that what runs is what the page shows. The port stays the one the
  // configuration names; 代理端口 shows it.
  try {
    await sendLiveSettings({ port: false });
  } catch (error) {
    if (run !== connectRun) return { cancelled: true };
    // A core that ended meanwhile is told as such.
    if (get().connection.phase !== "connected") return { error: get().connection.error };
    const text = `已连接，但设置未能生效：${describe(error)}`;
    setConnection("connected", { since: get().connection.since, error: text });
    return { error: text };
  }
  return { ok: true };
}

export function toggleConnection() {
  const { phase, reconnecting } = get().connection;
  if (reconnecting) return cancelReconnect();
  return phase === "connected" || phase === "connecting" ? disconnect() : connect();
}

// The user's answer to confirmingDrop: connect from the subscription after all (overwriting
// the replaced configuration), start the replaced configuration, or neither.
export function answerDropConfig(answer) {
  set({ confirmingDrop: false });
  if (answer === "drop") connect({ dropReplaced: true });
  else if (answer === "replaced") restartCore();
}

// Whether this page load has set up or replaced the core's configuration. Until then the back
// end knows none (a new launch of the application), even while a replaced one is stored: a
// start on it is refused, and its nodes are not known.
let configKnown = false;
let adopting = null;
const REPLACED_GONE = "替换的配置已不在本机，请从订阅重新连接";

class ReplacedGone extends UserError {}

// Makes the stored configuration the back end's again: it is read and replaced with itself.
// One hand-over serves every caller while it runs. A file that is gone ends the replaced
// configuration (rejects with ReplacedGone); any other failure is told as it is.
function adoptStoredConfig() {
  adopting ||= adoptStoredConfigNow().finally(() => {
    adopting = null;
  });
  return adopting;
}

async function adoptStoredConfigNow() {
  let text;
  try {
    text = await api.coreCurrentConfig();
  } catch (error) {
    if (error instanceof api.CommandError && /配置尚未写入/.test(error.detail)) {
      set({ configReplaced: false });
      throw new ReplacedGone(REPLACED_GONE);
    }
    throw new UserError(describe(error, "读取替换的配置失败"));
  }
  try {
    await api.coreReplaceConfig(text);
  } catch (error) {
    throw new UserError(describe(error, "载入替换的配置失败"));
  }
  configKnown = true;
}

// Replaces the core's configuration with `text` (设置 → 当前配置); a restart runs it.
export async function replaceConfig(text) {
  await api.coreReplaceConfig(text);
  configKnown = true;
  set({ configReplaced: "pending" });
}

// The nodes of the replaced configuration, handed to the back end first when this page load
// has not. Resolves false when its file is gone (told in a toast; nothing is replaced now).
async function loadReplacedNodes() {
  set({ groupsLoading: true });
  try {
    if (!configKnown) await adoptStoredConfig();
    await loadGroups();
    return true;
  } catch (error) {
    if (error instanceof ReplacedGone) {
      // Told once, whichever of the callers sharing the hand-over gets here first.
      if (!get().toasts.some((t) => t.text === REPLACED_GONE)) toast(REPLACED_GONE, "error");
      return false;
    }
    set({ groupsError: describe(error) });
    return true;
  } finally {
    set({ groupsLoading: false });
  }
}

// Without a running core: download the subscription and set the core up (nothing starts),
// so the node list can be shown and chosen from before the first connect.
export function prepareNodes() {
  if (signingOut) return Promise.resolve();
  return tracked(
    prepareNodesNow().catch((error) => {
      if (!(error instanceof Cancelled)) throw error;
    }),
  );
}

// With `report` a failure is also thrown to the caller, after it is shown on 节点.
async function prepareNodesNow({ report = false } = {}) {
  if (get().connection.phase !== "idle" && get().connection.phase !== "failed") return;
  if (!get().account) return;
  // A configuration replaced by hand is not overwritten: its own nodes are shown. When its
  // file is gone, the nodes come from the subscription.
  if (get().configReplaced && (await loadReplacedNodes())) return;
  set({ groupsLoading: true });
  try {
    const yaml = await downloadForSetup();
    stopIfSigningOut();
    const phase = get().connection.phase;
    // A connect begun meanwhile does its own setup.
    if ((phase !== "idle" && phase !== "failed") || get().configReplaced) return;
    try {
      await api.coreSetup(await buildSetupArgs(yaml, Object.assign(Object.create(null), get().selections), { tunEnabled: false }));
      configKnown = true;
      set({ configReplaced: false });
    } catch (error) {
      throw new UserError(describe(error, "载入节点失败"));
    }
    stopIfSigningOut();
    await loadGroups();
  } catch (error) {
    if (error instanceof Cancelled) throw error;
    set({ groupsError: describe(error, "载入节点失败") });
    if (report) throw error;
  } finally {
    set({ groupsLoading: false });
  }
}

// ---- Proxy groups -------------------------------------------------------------------------

// The groups document as the screens use it: chain-internal names left out, each member
// marked as group, policy or information entry.
export function normalizeGroups(raw) {
  const list = Array.isArray(raw) ? raw.filter((g) => g && typeof g.name === "string") : [];
  const names = new Set(list.map((g) => g.name));
  return list
    .filter((g) => !g.name.startsWith(CHAIN_RAW_PREFIX))
    .map((g) => {
      const members = (Array.isArray(g.all) ? g.all : [])
        .map((m) => (typeof m === "string" ? { name: m } : m))
        .filter((m) => m && typeof m.name === "string" && !m.name.startsWith(CHAIN_RAW_PREFIX))
        .map((m) => ({
          name: m.name,
          type: typeof m.type === "string" ? m.type : "",
          isGroup: names.has(m.name),
          isPolicy: isPolicy(m.name),
          isInfo: isInfoNode(m.name),
        }));
      return {
        name: g.name,
        type: typeof g.type === "string" ? g.type : "",
        now: typeof g.now === "string" ? g.now : "",
        hidden: g.hidden === true,
        testUrl: typeof g.testUrl === "string" ? g.testUrl : "",
        members,
      };
    });
}

// The node that traffic goes through: from the mode's top group, follow each group's choice.
export function currentNode(groups, mode) {
  if (!groups.length) return null;
  const byName = new Map(groups.map((g) => [g.name, g]));
  let group =
    mode === "global"
      ? byName.get("GLOBAL")
      : groups.find((g) => g.name !== "GLOBAL" && !g.hidden && isSelectType(g.type)) ||
        groups.find((g) => g.name !== "GLOBAL" && !g.hidden);
  if (!group) return null;
  const path = [group.name];
  let name = group.now;
  for (let i = 0; i < 16 && byName.has(name) && !path.includes(name); i += 1) {
    path.push(name);
    group = byName.get(name);
    name = group.now || (group.members[0] && group.members[0].name) || "";
  }
  return name ? { name, path } : null;
}

export async function loadGroups({ prepareIfMissing = false } = {}) {
  try {
    const groups = normalizeGroups(await api.coreGetProxyGroups());
    set({ groups, groupsError: "", selections: selectionsWith(get().selections, groups) });
  } catch (error) {
    const detail = error instanceof api.CommandError ? error.detail : "";
    if (prepareIfMissing && detail.includes(NO_CONFIG) && get().account) {
      await prepareNodes();
      return;
    }
    set({
      groupsError: detail.includes(NO_CONFIG)
        ? "尚未载入节点：连接一次或点击「载入节点」"
        : describe(error, "读取节点失败"),
    });
  }
}

// A node picked in a group that traffic does not pass through (手动选择 while 代理模式 points
// at 自动选择) would change nothing the user sees: the group on the route that lists the
// picked group is switched to it as well, as the back end does for the node picked at setup.
function routeGroupListing(groupName) {
  const { groups, settings } = get();
  const route = currentNode(groups, settings.mode);
  if (!route || route.path.includes(groupName)) return null;
  for (const name of route.path) {
    const group = groups.find((g) => g.name === name);
    if (group && isSelectType(group.type) && group.members.some((m) => m.name === groupName)) {
      return group.now === groupName ? null : group.name;
    }
  }
  return null;
}

// Switches a group's choice. While one switch of a group is under way (`switching`, shown on
// its card) another pick in that group is ignored; resolves false then and on failure.
export async function selectProxy(groupName, proxyName) {
  if (get().switching.has(groupName)) return false;
  set({ switching: new Map(get().switching).set(groupName, proxyName) });
  try {
    return await switchProxy(groupName, proxyName);
  } finally {
    const switching = new Map(get().switching);
    switching.delete(groupName);
    set({ switching });
  }
}

async function switchProxy(groupName, proxyName) {
  const connected = get().connection.phase === "connected";
  const isNodeChoice = !get().groups.some((g) => g.name === proxyName) && !isPolicy(proxyName);
  const parent = isNodeChoice ? routeGroupListing(groupName) : null;
  try {
    if (connected) await api.coreChangeProxy(groupName, proxyName);
    else await api.coreCacheProxySelection(groupName, proxyName);
  } catch (error) {
    toast(describe(error, "切换节点失败"), "error");
    return false;
  }
  const groups = get().groups.map((g) => (g.name === groupName ? { ...g, now: proxyName } : g));
  set({
    groups,
    selections: Object.assign(Object.create(null), get().selections, { [groupName]: proxyName }),
    lastNode: isNodeChoice ? proxyName : get().lastNode,
  });
  if (parent) return selectProxy(parent, groupName);
  if (connected) loadGroups().catch(() => {});
  return true;
}

// The node's result in a delay test the core answered with an error: -1 when the core timed
// the test out (HTTP 408 or 504), { error } when the node failed it (HTTP 503, the core's
// answer for a node it could not reach through); null for any other failure, which is no
// result of the node (the test could not run).
function delayResult(error) {
  if (!(error instanceof api.CommandError)) return null;
  const answer = CORE_DELAY_ANSWER.exec(String(error.detail));
  if (!answer) return null;
  const status = Number(answer[1]);
  if (status === 408 || status === 504) return -1;
  if (status === 503) return { error: `测速失败：${answer[2] ? isolate(answer[2]) : `HTTP ${status}`}` };
  return null;
}

// Tests one node and stores its result; resolves with the delay in milliseconds, -1 when the
// core timed the test out (shown as 超时), or { error } when the node failed the test (shown
// as 失败 with the core's reason). A test that could not run keeps the node's last result and
// rejects with its error.
export async function testDelay(name, testUrl) {
  set({ testing: new Set(get().testing).add(name) });
  try {
    const result = await api.coreTestDelay(name, testUrl || undefined);
    set({ delays: new Map(get().delays).set(name, result.value) });
    return result.value;
  } catch (error) {
    const result = delayResult(error);
    if (result === null) throw error;
    set({ delays: new Map(get().delays).set(name, result) });
    return result;
  } finally {
    const testing = new Set(get().testing);
    testing.delete(name);
    set({ testing });
  }
}

// Runs `work` over `items` with at most `limit` calls in flight.
export async function runLimited(items, limit, work) {
  let next = 0;
  const lanes = Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) {
      const item = items[next];
      next += 1;
      await work(item);
    }
  });
  await Promise.all(lanes);
}

export function testableMembers(group) {
  return group.members.filter((m) => !m.isGroup && !m.isPolicy && !m.isInfo);
}

// Tests every node of a group; resolves with the number of nodes the core timed out, the
// number that failed their test, and the first error of a test that could not run.
export async function testGroup(group) {
  let timedOut = 0;
  let failed = 0;
  let firstError = null;
  await runLimited(testableMembers(group), DELAY_CONCURRENCY, async (member) => {
    try {
      const value = await testDelay(member.name, group.testUrl);
      if (typeof value === "object") failed += 1;
      else if (value < 0) timedOut += 1;
    } catch (error) {
      if (!firstError) firstError = error;
    }
  });
  return { timedOut, failed, firstError };
}

// ---- Settings -----------------------------------------------------------------------------

// Keys whose change a running core takes through core_update_config.
const LIVE_KEYS = new Set(["mode", "allowLan", "mixedPort", "ipv6", "tunEnabled"]);

// Patches the running core with the current settings (the mixed port with `port`).
async function sendLiveSettings({ port }) {
  const answer = await api.coreUpdateConfig(buildLivePatch(get().settings, { port }));
  // The port the core listens on after the patch, as the back end chose it (the next free
  // one when the wished port is taken).
  const listened = answer && answer.mixedPort;
  if (Number.isInteger(listened) && listened > 0) set({ proxyPort: listened });
}

// Saves a settings change; while connected it is patched into the core when it can be, and
// otherwise marked as waiting for a reconnect. Resolves with "saved", "live" or "reconnect".
export async function changeSettings(patch) {
  const before = get().settings;
  updateSettings(patch);
  if (get().connection.phase !== "connected") return "saved";
  const keys = Object.keys(patch);
  if (!keys.every((key) => LIVE_KEYS.has(key))) {
    set({ pendingReconnect: true });
    return "reconnect";
  }
  try {
    await sendLiveSettings({ port: "mixedPort" in patch });
    return "live";
  } catch (error) {
    if ("tunEnabled" in patch && patch.tunEnabled) {
      // TUN did not come on: the switch shows what is true.
      updateSettings({ tunEnabled: before.tunEnabled });
      throw new UserError(describe(error, "开启 TUN 失败"));
    }
    set({ pendingReconnect: true });
    throw new UserError(describe(error, "设置已保存，但未能立即生效"));
  }
}

// A settings change from a screen, told in a toast: "设置已生效" once the running core took
// it, "已保存，重新连接后生效" when it waits for a reconnect, the failure otherwise.
export async function applySettings(patch) {
  try {
    const result = await changeSettings(patch);
    if (result === "live") toast("设置已生效");
    else if (result === "reconnect") toast("已保存，重新连接后生效");
  } catch (e) {
    toast(describe(e), "error");
  }
}

// Grants the core TUN rights through the system's administrator prompt; resolves with the
// rights status. A running core keeps the rights it started with: while connected the grant
// takes effect with a reconnect, which the reconnect banner offers.
export async function authorizeTun() {
  if (get().connection.phase !== "connected") return api.coreAuthorizeTun();
  const status = await api.coreRestartWithTunAuthorization();
  if (status && status.authorized) set({ pendingReconnect: true });
  return status;
}

// Tells a failed TUN grant: a prompt the user cancelled is no error, anything else is.
export function toastAuthorizeFailure(error) {
  if (error instanceof api.CommandError && PROMPT_CANCELLED.test(error.detail)) toast("已取消授权");
  else toast(describe(error, "TUN 授权失败"), "error");
}

// The TUN switches. Switching TUN on without the core's rights asks for them at once; when
// they are not granted TUN stays off (no connect could bring it up) and the failure is told.
// Resolves with whether the switch now shows what it was turned to.
export async function switchTun(on) {
  if (!on) {
    await applySettings({ tunEnabled: false });
    return true;
  }
  let status;
  try {
    status = await api.coreTunPermissionStatus();
  } catch (error) {
    toast(describe(error, "读取 TUN 授权状态失败"), "error");
    return false;
  }
  try {
    if (!status.authorized) {
      status = await authorizeTun();
      if (!status.authorized) throw new UserError(status.reason || "核心没有所需权限");
      if (get().connection.phase === "connected") {
        // The running core started without the rights: TUN comes up with the reconnect.
        updateSettings({ tunEnabled: true });
        toast("TUN 授权完成，重新连接后生效");
        return true;
      }
      toast("TUN 授权完成");
    }
  } catch (error) {
    toastAuthorizeFailure(error);
    return false;
  }
  await applySettings({ tunEnabled: true });
  return get().settings.tunEnabled;
}

// ---- Runtime statistics -------------------------------------------------------------------

// The screens that show traffic, connections or the core's log poll core_runtime every second;
// the others read only the status, every few seconds, so that a core that ended is shown as
// ended on every screen.
const POLL_SCREENS = new Set(["home", "dashboard", "logs"]);
const STATUS_POLL_MS = 2000;
let polling = false;
let pollTimer = 0;
let pollKind = "";
let pollChain = 0; // A new chain of polls ends the one before it, even with an answer under way.
let logCursor = null;

function shouldPoll() {
  const s = get();
  return s.connection.phase === "connected" && document.visibilityState === "visible";
}

const kindNow = () => (POLL_SCREENS.has(get().screen) ? "runtime" : "status");

// Starts or stops polling to match what is on screen; a screen that shows traffic gets its
// first figures at once.
export function updatePolling() {
  const want = shouldPoll();
  if (want && (!polling || pollKind !== kindNow())) {
    clearTimeout(pollTimer);
    polling = true;
    pollChain += 1;
    pollOnce(pollChain);
  } else if (!want && polling) {
    polling = false;
    clearTimeout(pollTimer);
  }
}

async function pollOnce(chain) {
  if (!polling || chain !== pollChain) return;
  const kind = kindNow();
  pollKind = kind;
  const started = performance.now();
  // An answer is about the session it was asked in: one that ended and started again
  // meanwhile (a reconnect) is not judged by it.
  const { since } = get().connection;
  try {
    const answer = await (kind === "runtime" ? api.coreRuntime() : api.coreStatus());
    if (get().connection.since === since) {
      if (kind === "runtime") applyRuntime(answer);
      else applyStatus(answer);
    }
  } catch (error) {
    // core_runtime does not fail; only a broken bridge gets here.
    if (chain !== pollChain) return;
    toast(describe(error, kind === "runtime" ? "读取运行状态失败" : "读取核心状态失败"), "error");
    polling = false;
    return;
  }
  if (!polling || chain !== pollChain) return;
  const period = kind === "runtime" ? POLL_MS : STATUS_POLL_MS;
  const wait = Math.max(200, period - (performance.now() - started));
  pollTimer = setTimeout(() => pollOnce(chain), wait);
}

function applyStatus(status) {
  const { phase, reconnecting } = get().connection;
  if (phase === "connected" && !reconnecting && status && !status.running) {
    setConnection("failed", { error: CORE_STOPPED });
  }
}

function sameLog(a, b) {
  return a.time === b.time && a.type === b.type && a.payload === b.payload;
}

function mergeLogs(existing, incoming) {
  if (!Array.isArray(incoming) || incoming.length === 0) return existing;
  let start = 0;
  if (logCursor) {
    for (let i = incoming.length - 1; i >= 0; i -= 1) {
      if (sameLog(incoming[i], logCursor)) {
        start = i + 1;
        break;
      }
    }
  }
  logCursor = incoming[incoming.length - 1];
  if (start >= incoming.length) return existing;
  const added = incoming.slice(start).map((e) => ({
    type: String(e.type || "info"),
    payload: String(e.payload ?? ""),
    time: String(e.time ?? ""),
  }));
  const out = existing.concat(added);
  return out.length > LOG_LIMIT ? out.slice(out.length - LOG_LIMIT) : out;
}

export function clearLogs() {
  set({ logs: [] });
}

function applyRuntime({ status, runtime }) {
  const s = get();
  if (s.connection.phase !== "connected") return;
  if (!status || !status.running) {
    setConnection("failed", { error: CORE_STOPPED });
    return;
  }
  const traffic = (runtime && runtime.traffic) || {};
  const sample = { up: Number(traffic.up) || 0, down: Number(traffic.down) || 0 };
  const history = s.history.concat([sample]);
  const doc = (runtime && runtime.connections) || {};
  set({
    traffic: {
      up: sample.up,
      down: sample.down,
      sessionUp: Number(traffic.sessionUp) || 0,
      sessionDown: Number(traffic.sessionDown) || 0,
      sessionTotal: Number(traffic.sessionTotal) || 0,
      activeCount: Number(doc.activeCount) || 0,
      memory: (runtime && runtime.memory && Number(runtime.memory.inuse)) || 0,
    },
    history: history.length > HISTORY_LENGTH ? history.slice(-HISTORY_LENGTH) : history,
    connections: Array.isArray(doc.connections) ? doc.connections : [],
    logs: mergeLogs(s.logs, runtime && runtime.logs),
  });
}

export async function closeAllConnections() {
  await api.coreCloseConnections();
  set({ connections: [] });
}

// A command found no core running: while a session is shown the status is read at once,
// and a core that exited ends the session on every screen (not only those that poll).
let checkingCore = false;
api.onCoreGone(async () => {
  if (checkingCore || get().connection.phase !== "connected") return;
  checkingCore = true;
  try {
    applyStatus(await api.coreStatus());
  } catch {
    // Not even the status answers: the failure that brought us here is told by its caller.
  } finally {
    checkingCore = false;
  }
});

// Called when the window is shown again: the core may have been changed from the tray.
export async function resync() {
  try {
    const status = await api.coreStatus();
    const phase = get().connection.phase;
    // A disconnect or sign-out under way tells its own outcome.
    if (status.running && phase !== "connected" && phase !== "connecting" && phase !== "disconnecting") {
      setConnection("connected", { since: Date.now() });
    } else if (!status.running && phase === "connected") {
      setConnection("idle");
    }
  } catch {
    // The next action reports a broken bridge.
  }
  if (get().account) loadGroups().catch(() => {});
  updatePolling();
}
