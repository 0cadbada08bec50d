// The traffic chart: the last 60 samples of upload and download rates as two SVG areas.

import { svg } from "./dom.js";
import { rate } from "./format.js";

const WIDTH = 600;
const HEIGHT = 160;
const SLOTS = 60;

function niceMax(value) {
  const floor = 64 * 1024;
  if (value <= floor) return floor;
  const power = 2 ** Math.ceil(Math.log2(value));
  return power;
}

function points(values, max) {
  const step = WIDTH / (SLOTS - 1);
  const offset = SLOTS - values.length;
  return values.map((v, i) => {
    const x = (offset + i) * step;
    const y = HEIGHT - (Math.min(v, max) / max) * (HEIGHT - 8);
    return `${x.toFixed(1)},${y.toFixed(1)}`;
  });
}

// `compact` draws the smaller chart of the home screen (no scale label).
export function createTrafficChart({ compact = false } = {}) {
  const upLine = svg("polyline", { class: "chart-line up", points: "" });
  const downLine = svg("polyline", { class: "chart-line down", points: "" });
  const upArea = svg("polygon", { class: "chart-area up", points: "" });
  const downArea = svg("polygon", { class: "chart-area down", points: "" });
  const grid = svg("g", { class: "chart-grid" });
  for (let i = 1; i < 4; i += 1) {
    const y = (HEIGHT / 4) * i;
    grid.append(svg("line", { x1: 0, x2: WIDTH, y1: y, y2: y }));
  }
  const root = svg(
    "svg",
    {
      viewBox: `0 0 ${WIDTH} ${HEIGHT}`,
      preserveAspectRatio: "none",
      class: "chart",
      role: "img",
      "aria-label": "最近 60 秒的上传与下载速率",
    },
    grid,
    downArea,
    upArea,
    downLine,
    upLine,
  );
  const wrap = document.createElement("div");
  wrap.className = compact ? "chart-wrap compact" : "chart-wrap";
  const label = document.createElement("span");
  label.className = "chart-max";
  wrap.append(root, label);

  function update(history) {
    const ups = history.map((s) => s.up);
    const downs = history.map((s) => s.down);
    const max = niceMax(Math.max(1, ...ups, ...downs));
    label.textContent = rate(max);
    if (history.length < 2) {
      for (const el of [upLine, downLine, upArea, downArea]) el.setAttribute("points", "");
      return;
    }
    const up = points(ups, max);
    const down = points(downs, max);
    const first = ((SLOTS - history.length) * WIDTH) / (SLOTS - 1);
    const base = [`${WIDTH},${HEIGHT}`, `${first.toFixed(1)},${HEIGHT}`];
    upLine.setAttribute("points", up.join(" "));
    downLine.setAttribute("points", down.join(" "));
    upArea.setAttribute("points", up.concat(base).join(" "));
    downArea.setAttribute("points", down.concat(base).join(" "));
  }

  return { el: wrap, update };
}
