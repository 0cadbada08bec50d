// 工具: the CDN edge scan, the download and upload line tests and the update download, each
// with its live progress from the back end's events.

import * as api from "./api.js";
import { UserError, describe } from "./api.js";
import { fill, h, setUnavailable, unavailable } from "./dom.js";
import { showError } from "./errors.js";
import * as fmt from "./format.js";
import { toast } from "./state.js";

// Progress events reach the one handler registered for their progress identifier.
const handlers = new Map();
const listening = new Map();

// Runs `work(progressId)` with `handler` hearing the events of this run, and of no other.
async function withProgress(kind, event, handler, work) {
  const progressId = api.newProgressId(kind);
  handlers.set(progressId, handler);
  try {
    if (!listening.has(event)) {
      const ready = api
        .listen(event, (payload) => {
          const target = payload && handlers.get(payload.progressId);
          if (target) target(payload);
        })
        .catch((error) => {
          listening.delete(event);
          throw error;
        });
      listening.set(event, ready);
    }
    await listening.get(event);
    return await work(progressId);
  } finally {
    handlers.delete(progressId);
  }
}

function progressBar(id) {
  const fillEl = h("div", { class: "bar-fill" });
  const bar = h("div", { class: "bar", id, role: "progressbar", "aria-valuemin": 0, "aria-valuemax": 100, "aria-valuenow": 0 }, fillEl);
  return {
    el: bar,
    set(share) {
      const value = Math.max(0, Math.min(100, Math.round(share)));
      fillEl.style.width = `${value}%`;
      bar.setAttribute("aria-valuenow", String(value));
    },
  };
}

function createScan() {
  const topN = h("input", { id: "scan-top", type: "number", min: 1, max: 50, value: 10, class: "short", "aria-label": "结果数量" });
  const concurrency = h("input", { id: "scan-concurrency", type: "number", min: 1, max: 1000, value: 200, class: "short", "aria-label": "并发数" });
  const start = h("button", { class: "btn primary", type: "button", id: "scan-start" }, "开始扫描");
  const bar = progressBar("scan-bar");
  const status = h("p", { class: "muted", id: "scan-status", role: "status" }, "找出当前网络下延迟低、速度快的 CDN 边缘地址。");
  const highlights = h("div", { class: "highlights", id: "scan-highlights" });
  const rows = h("tbody", { id: "scan-rows" });
  const table = h(
    "table",
    { class: "table", hidden: true },
    h("thead", null, h("tr", null, ["IP", "延迟", "丢包", "下载", "地区"].map((t) => h("th", { scope: "col" }, t)))),
    rows,
  );

  function onEvent(p) {
    const phase = p.phase === "download" ? "下载测速" : "延迟测试";
    const total = p.totalCount || 0;
    bar.set(total ? (p.testedCount / total) * 100 : 0);
    const latency = typeof p.latencyMs === "number" && p.latencyMs < 9999 ? ` · ${Math.round(p.latencyMs)} ms` : "";
    status.textContent = `${phase}：${p.testedCount}/${total}，可用 ${p.availableCount} 个 · ${p.currentIp}${latency}`;
  }

  function highlight(label, item) {
    if (!item) return h("div", { class: "highlight" }, h("span", { class: "muted" }, label), h("strong", null, "—"));
    return h(
      "div",
      { class: "highlight" },
      h("span", { class: "muted" }, label),
      h("strong", { class: "num" }, item.ip),
      h("small", { class: "num" }, `${Math.round(item.latencyMs)} ms · ${fmt.mbps(item.downloadMbps)}${item.colo ? ` · ${item.colo}` : ""}`),
    );
  }

  start.addEventListener("click", async () => {
    if (unavailable(start)) return;
    setUnavailable(start, true);
    bar.set(0);
    fill(highlights);
    table.hidden = true;
    delete status.dataset.error;
    status.textContent = "正在准备扫描…";
    try {
      const result = await withProgress("scan", api.EVENTS.cfScan, onEvent, (progressId) =>
        api.cfSpeedTest({
          topN: Number(topN.value) || 10,
          latencyConcurrency: Number(concurrency.value) || 200,
          progressId,
        }),
      );
      bar.set(100);
      const summary = result.summary || {};
      status.textContent = `扫描完成：测试 ${result.testedCount} 个地址，可用 ${result.availableCount} 个，用时 ${fmt.duration((summary.durationMs || 0) / 1000)}`;
      fill(highlights, highlight("最快", summary.fastest), highlight("最低延迟", summary.lowestLatency), highlight("最高延迟", summary.highestLatency));
      fill(
        rows,
        result.results.length
          ? result.results.map((r) =>
              h(
                "tr",
                null,
                h("td", { class: "num" }, r.ip),
                h("td", { class: "num" }, `${Math.round(r.latencyMs)} ms`),
                h("td", { class: "num" }, `${Math.round(r.lossRate * 100)}%`),
                h("td", { class: "num" }, fmt.mbps(r.downloadMbps)),
                h("td", null, r.colo || "—"),
              ),
            )
          : h("tr", null, h("td", { colspan: 5, class: "muted empty" }, "没有找到可用的地址")),
      );
      table.hidden = false;
    } catch (e) {
      showError(status, describe(e, "扫描失败"));
      status.dataset.error = "1";
      toast(describe(e, "扫描失败"), "error");
    } finally {
      setUnavailable(start, false);
    }
  });

  return h(
    "section",
    { class: "card tool", id: "tool-scan" },
    h("div", { class: "card-head" }, h("h3", null, "CDN 优选"), h("div", { class: "inline-fields" }, h("label", null, "结果数", topN), h("label", null, "并发", concurrency), start)),
    bar.el,
    status,
    highlights,
    h("div", { class: "table-wrap" }, table),
  );
}

// The download and upload tests share the line: run side by side they would measure each
// other. `line` holds the start buttons of both and whether one runs.
function createLineTest(kind, line) {
  const isDownload = kind === "download";
  const label = isDownload ? "下载测速" : "上传测速";
  const start = h("button", { class: "btn", type: "button", id: `line-${kind}` }, `开始${label}`);
  line.buttons.push(start);
  const speed = h("strong", { class: "num big", id: `line-${kind}-speed` }, "—");
  const detail = h("p", { class: "muted", id: `line-${kind}-detail`, role: "status" });
  const bar = progressBar(`line-${kind}-bar`);
  start.addEventListener("click", async () => {
    if (line.running) return;
    line.running = true;
    for (const button of line.buttons) {
      setUnavailable(button, true);
      if (button !== start) button.title = "另一项线路测速完成后再开始";
    }
    speed.textContent = fmt.mbps(0);
    detail.textContent = "测速中…";
    bar.set(0);
    const bytesKey = isDownload ? "downloadedBytes" : "uploadedBytes";
    try {
      const onEvent = (p) => {
        speed.textContent = fmt.mbps(p.mbps);
        bar.set(p.totalBytes ? (p[bytesKey] / p.totalBytes) * 100 : 0);
        detail.textContent = `${fmt.bytes(p[bytesKey])} / ${fmt.bytes(p.totalBytes)} · ${(p.elapsedMs / 1000).toFixed(1)} s`;
      };
      const result = await withProgress(kind, isDownload ? api.EVENTS.download : api.EVENTS.upload, onEvent, (progressId) => {
        const args = { bytes: isDownload ? 50_000_000 : 20_000_000, durationMs: 10_000, progressId };
        return isDownload ? api.speedTestDownload(args) : api.speedTestUpload(args);
      });
      speed.textContent = fmt.mbps(result.mbps);
      bar.set(100);
      detail.textContent = `完成：${fmt.bytes(result[bytesKey])}，用时 ${(result.durationMs / 1000).toFixed(1)} s`;
    } catch (e) {
      speed.textContent = "—";
      showError(detail, describe(e, `${label}失败`));
      toast(describe(e, `${label}失败`), "error");
    } finally {
      line.running = false;
      for (const button of line.buttons) {
        setUnavailable(button, false);
        button.removeAttribute("title");
      }
    }
  });
  return h("div", { class: "line-test" }, h("div", { class: "line-head" }, h("span", null, label), speed), bar.el, detail, start);
}

const UPDATE_STATES = {
  downloading: "正在下载",
  downloaded: "下载完成",
  verifying: "正在校验 SHA-256",
  opening: "正在打开安装包",
  finished: "完成",
};

function createUpdate() {
  const url = h("input", { id: "update-url", type: "url", placeholder: "安装包下载地址", spellcheck: false });
  const checksum = h("input", { id: "update-checksum", type: "text", placeholder: "SHA-256 校验值（可选）", spellcheck: false });
  const openAfter = h("input", { id: "update-open", type: "checkbox", checked: true });
  const start = h("button", { class: "btn primary", type: "submit", id: "update-start" }, "下载更新");
  const bar = progressBar("update-bar");
  const status = h("p", { class: "muted", id: "update-status", role: "status" });

  const form = h(
    "form",
    {
      novalidate: true,
      class: "form",
      onsubmit: async (e) => {
        e.preventDefault();
        if (unavailable(start)) return;
        const sum = checksum.value.trim();
        setUnavailable(start, true);
        bar.set(0);
        status.textContent = "正在开始下载…";
        delete status.dataset.error;
        try {
          let target;
          try {
            target = new URL(url.value.trim());
          } catch {
            throw new UserError("请填写有效的下载地址");
          }
          if (sum && !/^(sha256:)?[0-9a-fA-F]{64}$/.test(sum)) throw new UserError("SHA-256 校验值应为 64 位十六进制数字");
          const onEvent = (p) => {
            if (typeof p.percent === "number") bar.set(p.percent);
            const amount = p.totalBytes ? `${fmt.bytes(p.downloadedBytes)} / ${fmt.bytes(p.totalBytes)}` : fmt.bytes(p.downloadedBytes);
            status.textContent = `${UPDATE_STATES[p.state] || p.state}：${amount}`;
          };
          const path = await withProgress("update", api.EVENTS.update, onEvent, (progressId) => {
            const args = { url: target.href, openInstaller: openAfter.checked, progressId };
            if (sum) args.checksum = sum;
            return api.downloadAppUpdate(args);
          });
          bar.set(100);
          status.textContent = `${sum ? "SHA-256 校验通过，" : ""}已保存到 ${path}`;
        } catch (err) {
          showError(status, describe(err, "下载更新失败"));
          status.dataset.error = "1";
        } finally {
          setUnavailable(start, false);
        }
      },
    },
    h("label", { class: "field" }, h("span", null, "下载地址"), url),
    h("label", { class: "field" }, h("span", null, "SHA-256"), checksum),
    h("div", { class: "row-between" }, h("label", { class: "check" }, openAfter, h("span", null, "下载完成后打开安装包")), start),
  );
  return h("section", { class: "card tool", id: "tool-update" }, h("h3", null, "应用更新"), form, bar.el, status);
}

export function createTools() {
  const line = { running: false, buttons: [] };
  const el = h(
    "section",
    { class: "screen", id: "screen-tools", "aria-label": "工具" },
    h(
      "div",
      { class: "screen-body tools-grid" },
      createScan(),
      h("div", { class: "tools-column" }, h("section", { class: "card tool", id: "tool-line" }, h("h3", null, "线路测速"), h("div", { class: "line-tests" }, createLineTest("download", line), createLineTest("upload", line))), createUpdate()),
    ),
  );
  return { el };
}
