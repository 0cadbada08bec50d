// A stand-in for the application's command bridge, installed into the page before its own
// scripts. It answers the page's commands from a small scripted back end (core, Keychain,
// a panel behind app_http_request, the tools with their progress events) and records every
// call in window.__fake.calls, marked answered once its answer or error is handed back. A
// test shapes it with a scenario and with
// window.__fake.override(command, {result} | {error} | {delayMs} | {held: true}); held calls
// wait until window.__fake.release(command), which answers them and holds no further call.

function installFakeBridge(scenario) {
  const NO_CONFIG = "macOS核心尚未写入配置，无法读取分流组";
  const PANEL = "https://panel.example.test";
  const SUB_URL = "https://sub.example.test/api/v1/client/subscribe?token=SUBTOKEN-123";
  const AUTH = "Bearer AUTH-DATA-456";
  const PASSWORD = "right-password";
  const YAML =
    "mixed-port: 7890\nproxies:\n  - {name: 日本 · 东京 03, type: trojan, server: jp.example.test, port: 443, password: p}\n" +
    "proxy-groups:\n  - {name: 手动选择, type: select, proxies: [日本 · 东京 03]}\nrules:\n  - MATCH,手动选择\n";

  // As the core reports them (the back end hands over its proxy objects): types capitalised,
  // groups as Selector or URLTest, DIRECT and REJECT as Direct and Reject.
  const member = (name, type) => ({ alive: true, history: [], name, type });
  const nodes = ["日本 · 东京 03", "新加坡 · 狮城 01", "香港 · 中环 02", "美国 · 洛杉矶 01"];
  const DIRECT = member("DIRECT", "Direct");
  const selector = (name) => member(name, "Selector");
  const defaultGroups = () => [
    {
      name: "GLOBAL", type: "Selector", now: "DIRECT", hidden: false, history: [],
      // The chain's internal copy, as a configuration read before the core ran holds it.
      all: [DIRECT, selector("Velmordin"), selector("代理模式"), member("自动选择", "URLTest"), selector("手动选择"), member("Orvane链式原始::日本 · 东京 03", "Trojan")]
        .concat(nodes.map((n) => member(n, "Trojan"))),
    },
    { name: "Velmordin", type: "Selector", now: "代理模式", hidden: false, history: [], all: [selector("代理模式"), DIRECT] },
    { name: "代理模式", type: "Selector", now: "手动选择", hidden: false, history: [], all: [member("自动选择", "URLTest"), selector("手动选择"), DIRECT] },
    { name: "自动选择", type: "URLTest", now: nodes[0], hidden: false, history: [], testUrl: "https://probe.example.test/generate_204", all: nodes.map((n) => member(n, "Trojan")) },
    {
      name: "手动选择", type: "Selector", now: nodes[0], hidden: false, history: [],
      all: [member("剩余流量：187.33 GB", "Shadowsocks"), member("套餐到期：2027-03-01", "Shadowsocks")].concat(nodes.map((n) => member(n, "Trojan"))),
    },
    { name: "广告拦截", type: "Selector", now: "REJECT", hidden: true, history: [], all: [member("REJECT", "Reject"), DIRECT] },
  ];
  // The core's providers for `groups`: "default" (every proxy), and one of vehicle type
  // Compatible named after each group declared in the configuration (GLOBAL is the core's
  // own), next to `extra`, the subscription's own proxy-providers.
  const coreProviders = (groups, extra) => {
    const out = { default: { name: "default", type: "Proxy", vehicleType: "Compatible", proxies: nodes.map((n) => member(n, "Trojan")), testUrl: "", expectedStatus: "*", updatedAt: "0001-01-01T00:00:00Z" } };
    for (const g of groups) {
      if (g.name === "GLOBAL") continue;
      out[g.name] = { name: g.name, type: "Proxy", vehicleType: "Compatible", proxies: g.all, testUrl: g.testUrl || "", expectedStatus: "*", updatedAt: "0001-01-01T00:00:00Z" };
    }
    return { ...out, ...extra };
  };

  const fake = {
    calls: [],
    overrides: { ...(scenario.overrides || {}) },
    secure: { ...(scenario.secure || {}) },
    // `configured`: the back end's state knows a configuration, which only a setup or a
    // replacement in this process gives it (a new launch knows none). `stored`: a
    // configuration file is kept on disk, from this process or an earlier one.
    configured: !!scenario.configured,
    stored: scenario.stored ?? !!scenario.configured,
    running: !!scenario.running,
    groups: scenario.groups || defaultGroups(),
    // A core started for tests and updates alone, without a session (the back end starts one
    // from the configuration set up last).
    controlCore: false,
    // The port the core listens on, as the last setup or patch chose it; the ports of
    // `portsTaken` are held by another program, and the next free one is taken instead.
    mixedPort: 0,
    portsTaken: scenario.portsTaken || [],
    // Node name → the delay the core measures, or { error } for a test the back end rejects.
    delays: scenario.delays || { [nodes[0]]: 88, [nodes[1]]: 320, [nodes[2]]: -1, [nodes[3]]: 640 },
    inFlight: 0,
    maxInFlight: 0,
    runtimeCalls: 0,
    connectionCount: scenario.connectionCount ?? 3,
    logLines: 0,
    listeners: new Map(),
    nextListener: 1,
    panelMode: scenario.panelMode || "ok",
    selectedNode: "jp-tokyo-03",
    // undefined: the platform offers no start at login, as on this build.
    autoLaunch: scenario.autoLaunch,
    // The stored configuration's text.
    configYaml: scenario.configYaml || YAML,
    tunAuthorized: !!scenario.tunAuthorized,
    // null: a core without a "providers" member. `proxyProviders` are the subscription's own.
    providers: scenario.providers !== undefined ? scenario.providers : coreProviders(scenario.groups || defaultGroups(), scenario.proxyProviders || {}),
    subscriptionMode: scenario.subscriptionMode || "ok",
    // The plan's name as the panel gives it.
    planName: scenario.planName || "标准套餐",
  };
  window.__fake = fake;

  const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
  const status = () => ({
    running: fake.running, selected_node: fake.selectedNode,
    download_mbps: 0, upload_mbps: 0, latency_ms: 0, traffic_used_gb: 0, traffic_total_gb: 0,
  });
  fake.override = (command, answer) => { fake.overrides[command] = answer; };
  const freePort = (wished) => {
    let port = wished;
    while (fake.portsTaken.includes(port)) port += 1;
    return port;
  };
  // A core of either kind runs: the session's, or one started for tests and updates alone.
  const coreUp = () => fake.running || fake.controlCore;
  // As the back end's: without a core a control-only one is started from the configuration
  // set up last; with nothing set up that fails before anything starts.
  const ensureControlCore = () => {
    if (coreUp()) return;
    if (!fake.configured) throw "macOS核心尚未写入配置";
    fake.controlCore = true;
  };
  const MIXED_PORT = /^mixed-port:\s*(\d+)\s*$/m;
  const held = {};
  fake.release = (command) => {
    if (fake.overrides[command] && fake.overrides[command].held) delete fake.overrides[command];
    for (const go of held[command] || []) go();
    held[command] = [];
  };
  fake.emit = (event, payload) => {
    for (const [id, l] of fake.listeners) if (l.event === event) l.callback({ event, id, payload });
  };
  fake.callsOf = (command) => fake.calls.filter((c) => c.command === command);
  // The controller client's text for a change the core refused (PUT, PATCH, DELETE): the
  // status with its reason phrase, and the body.
  fake.controllerError = (status, reason, message) => `macOS核心响应失败 status=${status} ${reason} body=${JSON.stringify({ message })}`;

  function json(status, value, headers = {}) {
    return { status, body: JSON.stringify(value), headers: { "content-type": "application/json", ...headers } };
  }

  function panel(request) {
    const url = new URL(request.url);
    if (url.hostname === "sub.example.test") {
      if (fake.subscriptionMode === "html") return { status: 200, body: "<!doctype html><html><body>登录</body></html>", headers: {} };
      if (fake.subscriptionMode === "base64") return { status: 200, body: "c3M6Ly9hZXMtMTI4LWdjbTpwYXNzQGhvc3Q6MQ==", headers: {} };
      if (fake.subscriptionMode === "404") return json(404, { message: "订阅不存在" });
      return {
        status: 200, body: YAML,
        headers: { "subscription-userinfo": scenario.userinfo ?? "upload=1073741824; download=3221225472; total=107374182400; expire=1803859200" },
      };
    }
    if (fake.panelMode === "down") throw "网络请求失败：Couldn't connect to server | caused by: Failed to connect to panel.example.test port 443 after 3 ms: Couldn't connect to server";
    if (fake.panelMode === "html") return { status: 200, body: "<!doctype html><html><head><title>Welcome</title></head></html>", headers: {} };
    if (fake.panelMode === "error500") return json(500, { message: "服务器维护中，请稍后再试" });
    if (fake.panelMode === "empty") return { status: 200, body: "", headers: {} };
    if (url.pathname === "/api/v1/passport/auth/login") {
      if (fake.panelMode === "refuse401") return { status: 401, body: "", headers: {} };
      const body = JSON.parse(request.body || "{}");
      if (body.password !== PASSWORD) return json(422, { message: "邮箱或密码错误" });
      return json(200, { data: { token: "TOKEN-1", is_admin: 0, auth_data: AUTH } });
    }
    if (request.headers.Authorization !== AUTH) return json(403, { message: "未登录或登陆已过期" });
    if (url.pathname === "/api/v1/user/getSubscribe") {
      return json(200, {
        data: {
          subscribe_url: SUB_URL, token: "SUBTOKEN-123", u: 2147483648, d: 8589934592,
          transfer_enable: 107374182400, expired_at: "planExpiredAt" in scenario ? scenario.planExpiredAt : 1803859200, plan: { id: 1, name: fake.planName },
        },
      });
    }
    return json(404, { message: "Not Found" });
  }

  // The connection rows are built once per count, so that a test of a busy core measures the
  // page's work and not the fake's.
  let rowsCache = { count: -1, text: "" };
  function rowsText() {
    if (rowsCache.count === fake.connectionCount && rowsCache.chain === fake.chain) return rowsCache.text;
    const rows = Array.from({ length: fake.connectionCount }, (_, i) => ({
      id: `c${i}`, host: `site${i}.example.test:443`, app: "curl", destinationIP: "", process: i % 2 ? "curl" : "",
      rule: i === 0 ? "MATCH" : "DomainSuffix", rulePayload: i === 0 ? "" : "example.test",
      node: nodes[0], chains: fake.chain || [nodes[0], "手动选择", "代理模式"],
      upload: 1000 + i, download: 20000 + i, uploadSpeed: 1000, downloadSpeed: 20000, start: "",
    }));
    rowsCache = { count: fake.connectionCount, chain: fake.chain, text: JSON.stringify(rows) };
    return rowsCache.text;
  }

  function runtime() {
    fake.runtimeCalls += 1;
    if (!fake.running) {
      return { status: status(), connections: "[]", runtime: JSON.stringify({ traffic: { up: 0, down: 0 }, logs: [] }) };
    }
    const n = fake.runtimeCalls;
    fake.logLines += scenario.logsPerPoll ?? 2;
    const logs = [];
    for (let i = Math.max(1, fake.logLines - 299); i <= fake.logLines; i += 1) {
      const type = i % 10 === 0 ? "error" : i % 5 === 0 ? "warning" : "info";
      logs.push({ type, payload: `[TCP] line ${i} --> site${i % 7}.example.test:443`, time: String(1767225600000 + i * 1000) });
    }
    const doc = `{"uploadTotal":${1000 * n},"downloadTotal":${20000 * n},"activeCount":${fake.connectionCount},"connections":${rowsText()}}`;
    const up = 1500 * n;
    const down = 250000 + 50000 * n;
    const traffic = { up, down, sessionUp: 10 * up, sessionDown: 10 * down, sessionTotal: 10 * (up + down), uploadMbps: 0, downloadMbps: 0 };
    return {
      status: { ...status(), download_mbps: (down * 8) / 1e6, upload_mbps: (up * 8) / 1e6 },
      connections: doc,
      runtime: `{"traffic":${JSON.stringify(traffic)},"connections":${doc},"memory":{"inuse":0,"oslimit":0},"logs":${JSON.stringify(logs)},"activeConnectionCount":${fake.connectionCount}}`,
    };
  }

  async function progress(event, progressId, payloads, gapMs) {
    for (const p of payloads) {
      await sleep(gapMs);
      fake.emit(event, { progressId, ...p });
    }
  }

  const handlers = {
    "plugin:app|name": () => "QZ",
    "plugin:app|version": () => "1.6.5",
    "plugin:event|listen": () => fake.nextListener++,
    "plugin:event|unlisten": (a) => { fake.listeners.delete(a.eventId); return null; },
    core_status: () => status(),
    // Like the back end's, a setup that gets past its checks stops a running core first, and
    // so does every start; `fake.startError` is a start that fails after that.
    core_setup: (a) => {
      fake.running = false;
      fake.controlCore = false;
      fake.configured = true;
      fake.stored = true;
      fake.mixedPort = freePort(a.args.mixedPort ?? 7890);
      // The written configuration names the port chosen for it.
      const port = `mixed-port: ${fake.mixedPort}`;
      fake.configYaml = MIXED_PORT.test(a.args.configYaml) ? a.args.configYaml.replace(MIXED_PORT, port) : `${port}\n${a.args.configYaml}`;
      return { ok: true, homeDir: "/home/u/Library/Application Support/QZ", configPath: "/home/u/Library/Application Support/QZ/config.yaml", externalController: "127.0.0.1:9090", mixedPort: fake.mixedPort };
    },
    core_start: async () => {
      fake.running = false;
      fake.controlCore = false;
      if (fake.startError) throw fake.startError;
      if (!fake.configured) throw "macOS核心尚未写入配置";
      await sleep(scenario.startDelayMs ?? 20);
      // The core listens on the stored configuration's port, whatever a patch had moved it to.
      const listed = MIXED_PORT.exec(fake.configYaml);
      if (listed) fake.mixedPort = Number(listed[1]);
      fake.running = true;
      fake.runtimeCalls = 0;
      return status();
    },
    core_stop: () => { fake.running = false; fake.controlCore = false; return status(); },
    core_clear_config: () => { fake.running = false; fake.controlCore = false; fake.configured = false; fake.stored = false; return status(); },
    core_runtime: () => runtime(),
    core_get_proxy_groups: () => {
      if (!fake.configured && !fake.running) throw NO_CONFIG;
      return { groups: JSON.stringify(fake.groups) };
    },
    core_change_proxy: (a) => {
      if (!coreUp()) throw "macOS核心未运行";
      const g = fake.groups.find((x) => x.name === a.args.groupName);
      if (!g) throw fake.controllerError(404, "Not Found", "resource not found");
      g.now = a.args.proxyName;
      return null;
    },
    core_cache_proxy_selection: (a) => {
      const g = fake.groups.find((x) => x.name === a.args.groupName);
      if (g) g.now = a.args.proxyName;
      return null;
    },
    core_test_delay: async (a) => {
      ensureControlCore();
      fake.inFlight += 1;
      fake.maxInFlight = Math.max(fake.maxInFlight, fake.inFlight);
      await sleep(scenario.delayTestMs ?? 40);
      fake.inFlight -= 1;
      const value = Object.hasOwn(fake.delays, a.args.proxyName) ? fake.delays[a.args.proxyName] : 150;
      if (value && typeof value === "object") throw value.error;
      return { delay: JSON.stringify({ name: a.args.proxyName, url: a.args.testUrl || "https://probe.example.test/generate_204", value }) };
    },
    // The answer names the port the core listens on after the patch: the patch's mixed-port
    // (or the next free one), or the port it had when the patch leaves it out.
    core_update_config: (a) => {
      if (!fake.running) throw "macOS核心未运行";
      const wished = a.args.config["mixed-port"];
      if (wished !== undefined) fake.mixedPort = freePort(wished);
      return { mixedPort: fake.mixedPort };
    },
    core_close_connections: () => { fake.connectionCount = 0; return null; },
    // As the back end reports them: owner as uid:gid (root:admin is 0:80), mode in octal.
    core_tun_permission_status: () => ({ authorized: !!fake.tunAuthorized, corePath: "/opt/qz/core/mihomo", owner: fake.tunAuthorized ? "0:80" : "501:20", mode: fake.tunAuthorized ? "4755" : "0755", reason: fake.tunAuthorized ? "核心已具备TUN所需权限" : "核心不是root:admin setuid可执行文件", platform: "macOS" }),
    core_authorize_tun: () => { fake.tunAuthorized = true; return handlers.core_tun_permission_status(); },
    core_restart_with_tun_authorization: () => { fake.tunAuthorized = true; return handlers.core_tun_permission_status(); },
    // Both work without a setup, as the back end's do: the stored file is read from disk, and
    // a replacement makes its text the state's configuration (which a start then runs).
    core_current_config: () => {
      if (!fake.stored) throw "核心配置尚未写入";
      return fake.configYaml;
    },
    core_replace_config: (a) => {
      fake.configYaml = a.args.configYaml;
      fake.stored = true;
      fake.configured = true;
      return null;
    },
    // Without a session the back end starts a control-only core for the update.
    core_update_geo_data: async () => {
      ensureControlCore();
      await sleep(scenario.geoDelayMs ?? 30);
      return null;
    },
    core_get_external_providers: () => {
      if (!coreUp()) throw "macOS核心未运行";
      // The command hands over the core's "providers" member alone, or "[]" without one.
      return { providers: fake.providers ? JSON.stringify(fake.providers) : "[]" };
    },
    core_update_external_provider: (a) => {
      if (!coreUp()) throw "macOS核心未运行";
      const p = (fake.providers || {})[a.args.providerName];
      if (!p) throw fake.controllerError(404, "Not Found", "resource not found");
      p.updatedAt = "2026-02-03T04:05:06Z";
      return null;
    },
    // The back end's fixed list, the same on every machine: nothing measured, nothing a
    // connection uses.
    core_nodes: () => [
      { id: "jp-tokyo-03", name: "日本 · 东京 03", region: "日本", latency_ms: 28, load: 32, online: true },
      { id: "sg-lion-01", name: "新加坡 · 狮城 01", region: "新加坡", latency_ms: 36, load: 45, online: true },
      { id: "hk-central-02", name: "香港 · 中环 02", region: "香港", latency_ms: 18, load: 28, online: true },
      { id: "us-la-01", name: "美国 · 洛杉矶 01", region: "美国", latency_ms: 128, load: 65, online: true },
    ],
    core_select_node: (a) => { fake.selectedNode = a.nodeId; return status(); },
    app_auto_launch_enabled: () => {
      if (fake.autoLaunch === undefined) throw "当前平台暂不支持开机启动设置";
      return fake.autoLaunch;
    },
    app_set_auto_launch_enabled: (a) => {
      if (fake.autoLaunch === undefined) throw "当前平台暂不支持开机启动设置";
      fake.autoLaunch = a.enabled;
      return null;
    },
    secure_storage_get: (a) => ({ value: a.args.key in fake.secure ? fake.secure[a.args.key] : null }),
    secure_storage_set: (a) => { fake.secure[a.args.key] = a.args.value; return null; },
    secure_storage_remove: (a) => { delete fake.secure[a.args.key]; return null; },
    app_http_request: (a) => panel(a.request),
    open_external_url: () => null,
    app_save_text_file: () => "/home/u/Documents/qz-rules.yaml",
    app_cf_speed_test: async (a) => {
      const id = a.args.progressId;
      await progress("cf_speed_test_progress", id, [
        { testedCount: 0, totalCount: 45, availableCount: 0, currentIp: "104.16.0.1", latencyMs: null, lossRate: null, sent: null, received: null, phase: "latency" },
        { testedCount: 20, totalCount: 45, availableCount: 6, currentIp: "104.16.0.20", latencyMs: 52.5, lossRate: 0, sent: 1, received: 1, phase: "latency" },
        { testedCount: 45, totalCount: 45, availableCount: 12, currentIp: "104.16.0.45", latencyMs: 61, lossRate: 0, sent: 1, received: 1, phase: "latency" },
        { testedCount: 1, totalCount: 10, availableCount: 12, currentIp: "104.16.0.7", latencyMs: 45, lossRate: 0, sent: 1, received: 1, phase: "download" },
      ], scenario.eventGapMs ?? 30);
      const r = (ip, latencyMs, downloadMbps, colo) => ({ ip, sent: 1, received: 1, lossRate: 0, latencyMs, downloadMbps, colo });
      const results = [r("104.16.0.7", 45.2, 88.4, "NRT"), r("104.16.0.9", 41.0, 61.2, "HKG"), r("104.16.0.3", 77.9, 30.5, null)];
      const hl = (x) => ({ ip: x.ip, latencyMs: x.latencyMs, downloadMbps: x.downloadMbps, colo: x.colo });
      return { results, testedCount: 45, availableCount: 12, summary: { candidateCount: 45, availableCount: 12, topN: a.args.topN, durationMs: 12400, fastest: hl(results[0]), lowestLatency: hl(results[1]), highestLatency: hl(results[2]) } };
    },
    app_speed_test_download: async (a) => {
      const id = a.args.progressId;
      const total = a.args.bytes;
      await progress("speed_test_download_progress", id, [
        { downloadedBytes: 0, totalBytes: total, elapsedMs: 0, mbps: 0, state: "downloading" },
        { downloadedBytes: total / 2, totalBytes: total, elapsedMs: 2000, mbps: 48.6, state: "downloading" },
        { downloadedBytes: total, totalBytes: total, elapsedMs: 4000, mbps: 95.2, state: "finished" },
      ], scenario.eventGapMs ?? 30);
      return { downloadedBytes: total, totalBytes: total, durationMs: 4000, mbps: 95.2, status: 200, headers: {} };
    },
    app_speed_test_upload: async (a) => {
      const id = a.args.progressId;
      const total = a.args.bytes;
      await progress("speed_test_upload_progress", id, [
        { uploadedBytes: 0, totalBytes: total, elapsedMs: 0, mbps: 0, state: "uploading" },
        { uploadedBytes: total, totalBytes: total, elapsedMs: 3000, mbps: 31.4, state: "finished" },
      ], scenario.eventGapMs ?? 30);
      return { uploadedBytes: total, totalBytes: total, durationMs: 3000, mbps: 31.4, status: 200, headers: {} };
    },
    download_app_update: async (a) => {
      const id = a.args.progressId;
      const states = [
        { downloadedBytes: 0, totalBytes: 2000000, percent: 0, state: "downloading" },
        { downloadedBytes: 1000000, totalBytes: 2000000, percent: 50, state: "downloading" },
        { downloadedBytes: 2000000, totalBytes: 2000000, percent: 100, state: "downloaded" },
      ];
      if (a.args.checksum) states.push({ downloadedBytes: 2000000, totalBytes: 2000000, percent: 100, state: "verifying" });
      await progress("app_update_download_progress", id, states, scenario.eventGapMs ?? 30);
      if (a.args.checksum && !a.args.checksum.toLowerCase().endsWith("a".repeat(8))) throw "更新包 SHA-256 校验失败";
      return "/home/u/Library/Application Support/QZ/updates/QZ-1.7.0.dmg";
    },
  };

  async function invoke(command, args) {
    const copy = args === undefined ? {} : JSON.parse(JSON.stringify(args));
    const call = { command, args: copy, at: performance.now(), answered: false };
    fake.calls.push(call);
    try {
      const canned = fake.overrides[command];
      if (canned && canned.held) await new Promise((go) => (held[command] = held[command] || []).push(go));
      else await sleep(canned && canned.delayMs !== undefined ? canned.delayMs : 5);
      if (canned && "error" in canned) throw canned.error;
      if (canned && "result" in canned) return JSON.parse(JSON.stringify(canned.result));
      const handler = handlers[command];
      if (!handler) throw `Command ${command} not found`;
      const result = await handler(copy);
      // The runtime answer holds only texts and numbers: no copy needed.
      if (command === "core_runtime") return result;
      return result === undefined ? null : JSON.parse(JSON.stringify(result));
    } finally {
      // Marked as the answer goes back: the page's code that awaits it runs in the same turn,
      // so a test that sees the mark sees what the page made of the answer.
      call.answered = true;
      call.answeredAt = performance.now();
    }
  }

  function listen(event, callback) {
    // The real bridge subscribes through the built-in event command, then keeps the callback.
    return invoke("plugin:event|listen", { event }).then((id) => {
      fake.listeners.set(id, { event, callback });
      return () => {
        fake.listeners.delete(id);
        return invoke("plugin:event|unlisten", { event, eventId: id });
      };
    });
  }

  Object.defineProperty(window, "__QZ__", {
    value: Object.freeze({ invoke, listen, emit: (event, payload) => invoke("plugin:event|emit", { event, payload }) }),
    writable: false, configurable: false, enumerable: false,
  });
}

module.exports = { installFakeBridge };
