// Failures as a user reads them: for the common causes (a name that does not resolve, a
// connection refused, cut or timed out, a certificate that does not verify, a proxy that wants
// a password, a port in use, a core that is not ready, missing TUN rights) one plain sentence
// of what happened and what to do leads; the full text (the page's context and the back end's
// own words) stays one click away under 详情 and goes to the application's log.

import { invoke } from "./api.js";

// First match wins: the more specific causes come before the generic network ones, because
// one text often carries several (a TLS handshake that timed out names both). Each rule
// matches the wording the back end (libcurl through the relay, the controller client, the
// core's start-up checks) really writes; a rule without a sentence marks a text that already
// says what to do, shown as it is.
// The administrator prompt's answer when the user pressed 取消 (AppleScript's error -128).
export const PROMPT_CANCELLED = /User canceled\. \(-128\)/;

const CAUSES = [
  // The DNS port's text says itself what usually holds the port.
  { test: /DNS端口启动失败/, sentence: "" },
  // The administrator prompt closed with 取消.
  { test: PROMPT_CANCELLED, sentence: "已取消授权。" },
  {
    test: /owner=\S*\s+mode=|TUN需要管理员权限|TUN授权后仍未生效/,
    sentence: "TUN 模式缺少管理员授权。请在「设置 → TUN 模式」中点「授权」，然后重新连接。",
  },
  {
    test: /代理端口启动失败|address already in use/,
    sentence: "本地端口已被其他程序占用。请退出占用端口的其他代理软件后重新连接，混合端口也可以在「设置」中更换。",
  },
  {
    test: /尚未写入配置|配置尚未写入/,
    sentence: "还没有生成核心配置。请先连接一次，或在「节点」中点「载入节点」。",
  },
  {
    test: /核心未运行|核心进程已退出/,
    sentence: "代理核心没有运行。请先在「首页」连接，再重试。",
    coreDown: true,
  },
  {
    test: /核心控制端口未就绪|请求\S{0,8}核心失败|读取\S{0,8}核心响应失败|节点测速失败 type=transport/,
    sentence: "代理核心没有响应，它可能仍在启动或已经退出。请稍后重试，或断开后重新连接。",
    coreDown: true,
  },
  {
    test: /CONNECT tunnel failed, response 407/,
    sentence: "代理服务器要求身份验证（HTTP 407）。请检查代理地址中的用户名和密码。",
  },
  {
    test: /Could not resolve (?:host|proxy)|Resolving timed out|DNS 解析失败/,
    sentence: "找不到服务器，域名无法解析。请检查地址是否填写正确、本机网络是否正常。",
  },
  {
    test: /Timeout was reached|timed out|i\/o timeout/i,
    sentence: "连接超时，服务器长时间没有响应。请检查网络后重试。",
  },
  // A server that answered the TLS greeting in plain HTTP: an https:// address (the scheme
  // the page adds to one typed without) of a server that speaks HTTP.
  {
    test: /wrong version number/,
    sentence: "服务器在这个地址上可能不支持 HTTPS 加密连接。如果它使用 HTTP，请把地址改为以 http:// 开头后重试。",
  },
  // Certificates, by what is wrong with them.
  {
    test: /certificate has expired/,
    sentence: "安全连接失败，服务器的证书已过期。请确认本机的日期和时间准确；时间无误时需由服务方更新证书。",
  },
  {
    test: /no alternative certificate subject name|subject name does not match|certificate subject name .* does not match/,
    sentence: "安全连接失败，服务器的证书不属于地址中的域名。请确认地址填写正确；公共网络也可能拦截了连接。",
  },
  {
    test: /unable to get local issuer certificate|self[- ]signed certificate|unable to verify the first certificate/,
    sentence: "安全连接失败，服务器的证书不是受信任的机构签发的，无法验证。请确认地址正确；公共网络也可能拦截了连接。",
  },
  {
    test: /Connection reset|Recv failure|Send failure|SSL_ERROR_SYSCALL|unexpected eof|Empty reply from server/i,
    sentence: "连接被中途断开。请稍后重试。",
  },
  {
    test: /SSL certificate problem|SSL peer certificate|certificate verify failed/,
    sentence: "安全连接失败，服务器的证书无法验证。请确认地址正确、本机时间准确后重试；公共网络也可能拦截了连接。",
  },
  // Any other failed TLS handshake.
  {
    test: /SSL connect error|SSL routines|TLS connect error/,
    sentence: "与服务器建立安全连接（TLS）失败。请确认地址和端口正确后重试。",
  },
  // libcurl writes a refused port and a network without a route to it in the same words.
  {
    test: /Couldn't connect to server/,
    sentence: "服务器没有接受连接，或本机到它的网络不通。请确认地址和端口正确、网络正常后重试。",
  },
  {
    test: /connection refused/i,
    sentence: "服务器拒绝了连接，对方的服务可能没有运行或端口不对。请确认地址后稍后重试。",
  },
];

// The page's context in front of a text ("无法连接到面板：…"): short and written in Chinese.
const CONTEXT = /^([^：]{1,24})：(.+)$/s;
const CJK = /[\u4e00-\u9fff]/;

// What a text quotes rather than says: web addresses, and the fields of the back end's
// delay-test and controller texts that carry a node's name (written as it is, quotes and all,
// and always followed by the test address), the test address, or the core's raw reply
// (always the last field).
const QUOTED = [/\bhttps?:\/\/\S+/g, /\bproxy=".*?" (?=url=")/gs, /\burl="[^"]*"/g, /\b(?:rawBody|body)=.*$/s];

function ownWords(text) {
  return QUOTED.reduce((rest, quoted) => rest.replace(quoted, " "), text);
}

// The lead sentence for `text`, or "" when its cause is none of the common ones or when the
// text already says what to do (the text is then shown as it is).
export function explain(text) {
  const full = String(text || "");
  const said = ownWords(full);
  const cause = CAUSES.find((c) => c.test.test(said));
  if (!cause || !cause.sentence) return "";
  const context = CONTEXT.exec(full);
  // A context cut inside an isolated outside name (one holding "：") would leave the isolate
  // open over the sentence after it: such a text leads with the sentence alone.
  const closed = (t) => (t.match(/\u2068/g) || []).length === (t.match(/\u2069/g) || []).length;
  return context && CJK.test(context[1]) && closed(context[1]) ? `${context[1]}：${cause.sentence}` : cause.sentence;
}

// Whether `text` is led by "the core is not running / not responding": a core that starts
// makes such a text untrue.
export function saysCoreDown(text) {
  const cause = CAUSES.find((c) => c.test.test(ownWords(String(text || ""))));
  return Boolean(cause && cause.coreDown);
}

// Whatever identifies a subscription or an account in a text is left out of the log.
function redact(text) {
  return text
    .replace(/([?&][^=&\s]*(?:token|auth|key|secret|password)[^=&\s]*=)[^&\s]+/gi, "$1[redacted]")
    .replace(/(Bearer\s+)\S+/gi, "$1[redacted]");
}

// One log line, whatever the text holds: line breaks and the other control characters are
// written as escapes (a line feed as \n, U+2028 as \u2028), so that a text from the panel or
// the back end can neither end its line nor forge the next one.
function oneLine(text) {
  return text.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g, (c) =>
    c === "\n" ? "\\n" : c === "\r" ? "\\r" : c === "\t" ? "\\t" : `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`,
  );
}

const WARN = 4;

// Writes a failure the page shows to the console and to the application's log.
export function logError(text) {
  const full = String(text || "");
  if (!full) return;
  console.warn(`QZ: ${full}`);
  invoke("plugin:log|log", { level: WARN, message: `页面显示错误：${oneLine(redact(full))}` }).catch(() => {});
}

// A text without a lead longer than this (or of more lines) shows its beginning alone, the
// whole under 详情: a core's parse error can run to thousands of characters.
const SHORT_CHARS = 160;
const SHORT_LINES = 2;

// The nodes that show `text`: the lead and a 详情 that opens onto the full text, or the text
// alone when it has no lead and is short.
export function errorContent(text) {
  const full = String(text || "");
  const lead = explain(full);
  const lines = full.split("\n");
  const long = full.length > SHORT_CHARS || lines.length > SHORT_LINES;
  if (!lead && !long) return [document.createTextNode(full)];
  const leadEl = document.createElement("span");
  leadEl.className = lead ? "error-lead" : "error-lead error-clip";
  leadEl.textContent = lead || `${lines.slice(0, SHORT_LINES).join(" ").slice(0, SHORT_CHARS)}…`;
  const details = document.createElement("details");
  details.className = "error-detail";
  const summary = document.createElement("summary");
  summary.textContent = "详情";
  const fullEl = document.createElement("span");
  fullEl.className = "error-full";
  fullEl.textContent = full;
  details.append(summary, fullEl);
  return [leadEl, details];
}

// What each element was last given, so that a render that changes nothing keeps an opened
// 详情 open and logs nothing twice.
const shown = new WeakMap();

// Shows `text` in `el` (hidden when empty); each new showing of a failure is logged.
export function showError(el, text) {
  const full = String(text || "");
  const wasHidden = el.hidden;
  el.hidden = !full;
  const last = shown.get(el);
  if (last && last.text === full && el.firstChild === last.first) {
    if (full && wasHidden) logError(full);
    return;
  }
  el.replaceChildren(...(full ? errorContent(full) : []));
  shown.set(el, { text: full, first: el.firstChild });
  if (full) logError(full);
}
