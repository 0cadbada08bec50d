// Number and time formatting for the page: traffic totals, rates, latencies, dates.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// Outside text (a name, message or address from the panel, the subscription or the core) for a
// sentence of the page's own, in a direction isolate (FIRST STRONG ISOLATE … POP DIRECTIONAL
// ISOLATE): a direction mark inside it cannot turn the page's words after it around.
export function isolate(text) {
  return `\u2068${text}\u2069`;
}

// Byte totals with one decimal: "512 B", "1.5 KB", "12.3 GB".
export function bytes(value) {
  let n = Number(value);
  if (!Number.isFinite(n) || n < 0) n = 0;
  let unit = 0;
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(n)} B` : `${n.toFixed(1)} ${UNITS[unit]}`;
}

// Traffic rates from bytes per second, always in the same form: "0 B/s", "1.5 MB/s".
export function rate(bytesPerSecond) {
  return `${bytes(bytesPerSecond)}/s`;
}

// Line speeds measured in megabits per second: "12.3 Mbps".
export function mbps(value) {
  const n = Number(value);
  return `${Number.isFinite(n) && n > 0 ? n.toFixed(1) : "0.0"} Mbps`;
}

// Latency badges: the text and the colour class of a delay in milliseconds.
// -1 (or any negative value) is a failed test; undefined means not tested yet.
export function latency(ms) {
  if (ms === undefined || ms === null) return { text: "—", level: "none" };
  // A test the core ran and the node failed: the core's reason goes into the title.
  if (typeof ms === "object") return { text: "失败", level: "failed", title: ms.error };
  if (ms < 0) return { text: "超时", level: "timeout", title: "测速超时" };
  const level = ms < 200 ? "good" : ms < 500 ? "fair" : "poor";
  return { text: `${Math.round(ms)} ms`, level };
}

function pad(n) {
  return String(n).padStart(2, "0");
}

// A Unix time in seconds as "2027-03-01"; null or 0 means no expiry.
export function date(unixSeconds) {
  const n = Number(unixSeconds);
  if (!unixSeconds || !Number.isFinite(n) || n <= 0) return "长期有效";
  const d = new Date(n * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// A plan's expiry: a Unix time in seconds as its date, 0 (the panel's "no expiry") as 长期有效,
// anything else (not told) as 未知.
export function expiry(unixSeconds) {
  if (unixSeconds === 0) return "长期有效";
  const n = Number(unixSeconds);
  return unixSeconds && Number.isFinite(n) && n > 0 ? date(n) : "未知";
}

// Milliseconds since the epoch (number or decimal text) as "10:15:30".
export function clock(ms) {
  const d = new Date(Number(ms));
  if (Number.isNaN(d.getTime())) return "--:--:--";
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// A duration in whole seconds as "1:02:03" or "02:03".
export function duration(totalSeconds) {
  const s = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = `${pad(m)}:${pad(s % 60)}`;
  return h > 0 ? `${h}:${rest}` : rest;
}

// A share as "37%"; 0 when the total is unknown.
export function percent(part, total) {
  if (!total || total <= 0) return 0;
  return Math.max(0, Math.min(100, Math.round((part / total) * 100)));
}
