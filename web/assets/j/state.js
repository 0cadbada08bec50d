// The page's one store. Screens read it with get(), change it with set() and hear about
// changes through subscribe(). Plain preferences (panel address, settings, node choices) are
// kept in localStorage; tokens and passwords never come here (see api.secureSet).

const PREFS_KEY = "qz.prefs.v1";

export const DEFAULT_SETTINGS = Object.freeze({
  panelUrl: "",
  mode: "rule",
  tunEnabled: false,
  allowLan: false,
  mixedPort: null,
  ipv6: false,
  dnsOverride: false,
  dnsMode: "fake-ip",
  dnsIpv6: false,
  dnsNameservers: [],
  dnsProxyServerNameservers: [],
  customRules: { enabled: false, mode: "added", addedRules: [], overrideRules: [] },
  // Entries hold no password: that lives in secure storage under chainPasswordKey(id).
  chainProxy: { enabled: false, activeId: "", entries: [] },
  theme: "system",
});

function freshState() {
  return {
    screen: "home",
    product: { name: "QZ", version: "" },
    // kind: "panel" (signed in with email and password) or "import" (a subscription URL).
    account: null,
    subscription: null,
    settings: structuredClone(DEFAULT_SETTINGS),
    // Group name → chosen member. Names come from the subscription: the maps keyed by them
    // hold no inherited keys (a group named "constructor" or "__proto__" is a group like any).
    selections: Object.create(null),
    lastNode: "",
    // While connected, `error` holds a failed reconnect or disconnect that left the core running.
    connection: { phase: "idle", step: "", error: "", since: 0, reconnecting: false },
    pendingReconnect: false,
    // The core's configuration was replaced by hand (设置 → 当前配置): "pending" until a start
    // runs it, "applied" after. A connect from the subscription would overwrite it, so
    // confirmingDrop asks the user first. Kept across restarts of the application.
    configReplaced: false,
    confirmingDrop: false,
    // The panel refused the saved sign-in and no kept password renewed it.
    signInExpired: false,
    // The local port the core listens on for HTTP and SOCKS, as the last setup chose it.
    proxyPort: 0,
    groups: [],
    groupsError: "",
    groupsLoading: false,
    // Node name → its last delay result; node names under test.
    delays: new Map(),
    testing: new Set(),
    // Group name → the member a switch is under way to.
    switching: new Map(),
    traffic: null,
    history: [],
    connections: [],
    logs: [],
    toasts: [],
  };
}

let state = freshState();
const listeners = new Set();

export function get() {
  return state;
}

// Shallow merge of `patch` into the state; listeners hear the names of the changed keys.
export function set(patch) {
  const changed = [];
  for (const [key, value] of Object.entries(patch)) {
    if (state[key] !== value) changed.push(key);
  }
  if (changed.length === 0) return;
  state = { ...state, ...patch };
  if (changed.some((key) => PERSISTED.includes(key))) savePrefs();
  for (const listener of [...listeners]) listener(state, changed);
}

// Calls `listener(state, changedKeys)` after every change of one of `keys` (all keys when
// none are named); returns the unsubscribe function.
export function subscribe(keys, listener) {
  const wanted = keys && keys.length ? new Set(keys) : null;
  const wrapped = (s, changed) => {
    if (!wanted || changed.some((key) => wanted.has(key))) listener(s, changed);
  };
  listeners.add(wrapped);
  return () => listeners.delete(wrapped);
}

export function updateSettings(patch) {
  set({ settings: { ...state.settings, ...patch } });
}

const PERSISTED = ["settings", "account", "subscription", "selections", "lastNode", "configReplaced"];

function savePrefs() {
  const prefs = {};
  for (const key of PERSISTED) prefs[key] = state[key];
  try {
    localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
  } catch {
    // Storage full or unavailable: the page goes on with what it holds in memory.
  }
}

function mergeSettings(saved) {
  const out = structuredClone(DEFAULT_SETTINGS);
  if (!saved || typeof saved !== "object") return out;
  for (const key of Object.keys(out)) {
    if (saved[key] === undefined) continue;
    const base = out[key];
    if (base && typeof base === "object" && !Array.isArray(base)) {
      out[key] = { ...base, ...saved[key] };
    } else {
      out[key] = saved[key];
    }
  }
  return out;
}

// Reads the saved preferences into the state (once, at start-up).
export function loadPrefs() {
  let prefs = null;
  try {
    prefs = JSON.parse(localStorage.getItem(PREFS_KEY) || "null");
  } catch {
    prefs = null;
  }
  if (!prefs || typeof prefs !== "object") return;
  state = {
    ...state,
    settings: mergeSettings(prefs.settings),
    account: prefs.account && typeof prefs.account === "object" ? prefs.account : null,
    subscription: prefs.subscription || null,
    selections: Object.assign(Object.create(null), prefs.selections && typeof prefs.selections === "object" ? prefs.selections : {}),
    lastNode: typeof prefs.lastNode === "string" ? prefs.lastNode : "",
    configReplaced: ["pending", "applied"].includes(prefs.configReplaced) ? prefs.configReplaced : false,
  };
}

let toastId = 0;
const ERRORS_KEPT = 20;
const INFOS_KEPT = 3;

// The newest errors and infos of `list`, in its order.
function keepToasts(list) {
  const errors = list.filter((t) => t.kind === "error").slice(-ERRORS_KEPT);
  const infos = list.filter((t) => t.kind !== "error").slice(-INFOS_KEPT);
  return list.filter((t) => errors.includes(t) || infos.includes(t));
}

// A short message below the screen; kind "error" stays until dismissed, others fade. An error
// already waiting with the same text becomes the newest, counted once more.
export function toast(text, kind = "info") {
  toastId += 1;
  const same = kind === "error" ? state.toasts.find((t) => t.kind === "error" && t.text === text) : null;
  const item = { id: toastId, text, kind, repeat: same ? same.repeat + 1 : 1 };
  set({ toasts: keepToasts([...state.toasts.filter((t) => t !== same), item]) });
  if (kind !== "error") setTimeout(() => dismissToast(item.id), 4000);
  return item.id;
}

export function dismissToast(id) {
  set({ toasts: state.toasts.filter((t) => t.id !== id) });
}

// Closes every toast whose text `test` accepts (all of them without a test).
export function dismissToasts(test = () => true) {
  const kept = state.toasts.filter((t) => !test(t.text, t.kind));
  if (kept.length !== state.toasts.length) set({ toasts: kept });
}
