// The first page: shows the product, the core status and the node list through the bridge.
"use strict";

(function () {
  const bridge = window.__QZ__;

  function invoke(command, args) {
    if (!bridge) return Promise.reject("the command bridge is not available");
    return bridge.invoke(command, args || {});
  }

  function text(id, value) {
    document.getElementById(id).textContent = value;
  }

  function showError(message) {
    const el = document.getElementById("error");
    el.textContent = String(message);
    el.hidden = false;
  }

  let selected = "";

  function renderStatus(status) {
    selected = status.selected_node;
    text("status-running", status.running ? "运行中" : "未运行");
    text("status-node", status.selected_node || "—");
    text("status-latency", status.latency_ms + " ms");
    text("status-speed", status.download_mbps.toFixed(1) + " / " + status.upload_mbps.toFixed(1) + " Mbps");
  }

  function renderNodes(nodes) {
    const list = document.getElementById("nodes");
    list.replaceChildren();
    for (const node of nodes) {
      const item = document.createElement("li");
      if (node.id === selected) item.className = "selected";
      const name = document.createElement("span");
      name.textContent = node.name;
      const latency = document.createElement("span");
      latency.className = "meta";
      latency.textContent = node.latency_ms + " ms";
      const load = document.createElement("span");
      load.className = "meta";
      load.textContent = "负载 " + node.load + "%";
      const online = document.createElement("span");
      online.className = node.online ? "online" : "meta";
      online.textContent = node.online ? "在线" : "离线";
      item.append(name, latency, load, online);
      list.append(item);
    }
  }

  async function refresh() {
    document.getElementById("error").hidden = true;
    try {
      renderStatus(await invoke("core_status"));
      renderNodes(await invoke("core_nodes"));
    } catch (error) {
      showError(error);
    }
  }

  async function start() {
    document.getElementById("refresh").addEventListener("click", refresh);
    try {
      const [name, version] = await Promise.all([
        invoke("plugin:app|name"),
        invoke("plugin:app|version"),
      ]);
      text("product", name);
      text("version", "v" + version);
      document.title = name;
    } catch (error) {
      showError(error);
    }
    await refresh();
    document.documentElement.dataset.ready = "1";
  }

  start();
})();
