// The page's only road to the back end: window.__QZ__.invoke(command, args) and its events.
// Every helper resolves with the command's result (JSON texts inside it already parsed) or
// rejects with a CommandError that carries the back end's own text.

const NOT_FOUND = /^Command (\S+) not found$/;

export class CommandError extends Error {
  constructor(command, detail) {
    super(detail);
    this.command = command;
    this.detail = detail;
  }
}

// A failure of the page's own making (bad input, a panel answer it cannot use): a finished
// Chinese sentence, shown as it is.
export class UserError extends Error {}

function detailOf(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// "<context>：<detail>", or the detail alone when it already begins with that context (the
// back end's "下载测速失败：…" under the page's "下载测速失败"; spaces do not count).
function withContext(context, detail) {
  if (!context) return detail;
  const squash = (text) => String(text).replace(/\s+/g, "");
  return squash(detail).startsWith(squash(context)) ? detail : `${context}：${detail}`;
}

// The sentence shown for a failed action: "<context>：<detail>". A command the back end does
// not offer reads as such, not as an English shell text.
export function describe(error, context) {
  if (error instanceof UserError) return withContext(context, error.message);
  let detail = error instanceof CommandError ? error.detail : detailOf(error);
  const missing = NOT_FOUND.exec(detail);
  if (missing) detail = `当前版本的应用不支持此功能（${missing[1]}）`;
  if (!detail) detail = "未知错误";
  return withContext(context, detail);
}

// The back end's words for a command that found no core running (the core exited meanwhile).
const CORE_GONE = /核心未运行|核心进程已退出/;
const coreGoneListeners = new Set();

// Calls `listener()` after each failure whose text says that no core runs: the state shown
// may be out of date on a screen that does not poll.
export function onCoreGone(listener) {
  coreGoneListeners.add(listener);
}

// Calls `window.__QZ__[method](...args)`; every failure becomes a CommandError of `command`.
async function callBridge(method, command, ...args) {
  const bridge = window.__QZ__;
  if (!bridge || typeof bridge[method] !== "function") {
    throw new CommandError(command, "页面未连接到应用后端");
  }
  try {
    return await bridge[method](...args);
  } catch (error) {
    const detail = detailOf(error);
    if (CORE_GONE.test(detail)) for (const listener of coreGoneListeners) listener();
    throw new CommandError(command, detail);
  }
}

export const invoke = (command, args = {}) => callBridge("invoke", command, command, args);

// Subscribes to a back-end event; resolves with a function that ends the subscription.
export const listen = (event, callback) =>
  callBridge("listen", "plugin:event|listen", event, (message) => callback(message.payload));

function parseJsonText(text, fallback) {
  if (typeof text !== "string") return text ?? fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

let progressCounter = 0;
// A progress identifier that tells this call's events from any other's.
export function newProgressId(kind) {
  progressCounter += 1;
  return `${kind}-${Date.now().toString(36)}-${progressCounter}`;
}

// Product.
export const appName = () => invoke("plugin:app|name");
export const appVersion = () => invoke("plugin:app|version");

// Core lifecycle and status.
export const coreStatus = () => invoke("core_status");
export const coreSetup = (args) => invoke("core_setup", { args });
export const coreStart = (nodeId = null) => invoke("core_start", { nodeId });
export const coreStop = () => invoke("core_stop");
export const coreClearConfig = () => invoke("core_clear_config");
export const coreUpdateConfig = (config) => invoke("core_update_config", { args: { config } });
export const coreTunPermissionStatus = () => invoke("core_tun_permission_status");
export const coreAuthorizeTun = () => invoke("core_authorize_tun");
export const coreCloseConnections = () => invoke("core_close_connections");
// Grants TUN rights while a core runs; a reconnect is what brings TUN up.
export const coreRestartWithTunAuthorization = () => invoke("core_restart_with_tun_authorization");
// The configuration the core runs with, as YAML text; replacing it takes effect on restart.
export const coreCurrentConfig = () => invoke("core_current_config");
export const coreReplaceConfig = (configYaml) => invoke("core_replace_config", { args: { configYaml } });
// GeoIP/GeoSite databases of the running core; no target updates all of them.
export const coreUpdateGeoData = (target) => invoke("core_update_geo_data", { args: target ? { target } : {} });

// core_runtime: {status, runtime} with the runtime document read. The document holds a copy
// of the connections document, so the separate connections text is not parsed again.
export async function coreRuntime() {
  const payload = await invoke("core_runtime");
  return { status: payload.status, runtime: parseJsonText(payload.runtime, null) };
}

// Proxy groups: the document's array of group objects.
export async function coreGetProxyGroups() {
  const payload = await invoke("core_get_proxy_groups");
  const groups = parseJsonText(payload && payload.groups, null);
  if (!Array.isArray(groups)) throw new CommandError("core_get_proxy_groups", "分流组数据无效");
  return groups;
}

// The running core's proxy providers as an array. The command hands over the core's
// "providers" member, an object keyed by name, or "[]" when the core has none.
export async function coreGetExternalProviders() {
  const payload = await invoke("core_get_external_providers");
  const doc = parseJsonText(payload && payload.providers, null);
  if (!doc || typeof doc !== "object") throw new CommandError("core_get_external_providers", "提供者数据无效");
  const list = Array.isArray(doc) ? doc : Object.entries(doc).map(([name, p]) => ({ name, ...p }));
  return list.filter((p) => p && typeof p.name === "string");
}
export const coreUpdateExternalProvider = (providerName) =>
  invoke("core_update_external_provider", { args: { providerName } });

export const coreChangeProxy = (groupName, proxyName) =>
  invoke("core_change_proxy", { args: { groupName, proxyName } });
export const coreCacheProxySelection = (groupName, proxyName) =>
  invoke("core_cache_proxy_selection", { args: { groupName, proxyName } });

// One delay test: {name, url, value} with value in milliseconds or -1.
export async function coreTestDelay(proxyName, testUrl, timeout = 5000) {
  const args = { proxyName, timeout };
  if (testUrl) args.testUrl = testUrl;
  const payload = await invoke("core_test_delay", { args });
  const delay = parseJsonText(payload && payload.delay, null);
  if (!delay || typeof delay.value !== "number") {
    throw new CommandError("core_test_delay", "测速结果无效");
  }
  return delay;
}

// Keychain-backed storage: the only place for tokens and passwords.
export async function secureGet(key) {
  const result = await invoke("secure_storage_get", { args: { key } });
  return result && typeof result.value === "string" ? result.value : null;
}
export const secureSet = (key, value) => invoke("secure_storage_set", { args: { key, value } });
export const secureRemove = (key) => invoke("secure_storage_remove", { args: { key } });

// The relay: one HTTP exchange performed by the back end. Resolves with {status, body, headers}
// for every HTTP status; rejects only when nothing came back.
export const httpRequest = (request) => invoke("app_http_request", { request });

export const openExternal = (url) => invoke("open_external_url", { url });
// Resolves with the saved path, or null when the user cancelled the dialog.
export const saveTextFile = (defaultFileName, content) =>
  invoke("app_save_text_file", { args: { defaultFileName, content } });

// Start at login.
export const autoLaunchEnabled = () => invoke("app_auto_launch_enabled");
export const setAutoLaunchEnabled = (enabled) => invoke("app_set_auto_launch_enabled", { enabled });

// Tools.
export const cfSpeedTest = (args) => invoke("app_cf_speed_test", { args });
export const speedTestDownload = (args) => invoke("app_speed_test_download", { args });
export const speedTestUpload = (args) => invoke("app_speed_test_upload", { args });
export const downloadAppUpdate = (args) => invoke("download_app_update", { args });

export const EVENTS = {
  cfScan: "cf_speed_test_progress",
  download: "speed_test_download_progress",
  upload: "speed_test_upload_progress",
  update: "app_update_download_progress",
};
