// The service's panel and subscription downloads, spoken through the back end's HTTP relay.
// Every failure becomes a UserError with a Chinese sentence; the panel's own message is shown
// where it sends one.

import { UserError, describe, httpRequest } from "./api.js";
import { isolate } from "./format.js";

const TIMEOUTS = { connectTimeoutMs: 10000, receiveTimeoutMs: 20000 };
const SUBSCRIPTION_TIMEOUTS = { connectTimeoutMs: 10000, receiveTimeoutMs: 30000 };

// The signed-in token is refused: the caller signs in again.
export class AuthError extends UserError {}

// The panel refused a sign-in (wrong e-mail or password, a blocked account).
export class SignInRefused extends UserError {}

// "panel.example.com/" -> "https://panel.example.com". Throws UserError for anything that is
// not an http(s) address.
export function normalizePanelUrl(text) {
  let value = String(text || "").trim();
  if (!value) throw new UserError("请填写面板地址");
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(value)) value = `https://${value}`;
  let url;
  try {
    url = new URL(value);
  } catch {
    throw new UserError("面板地址格式不正确");
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") {
    throw new UserError("面板地址只支持 http 或 https");
  }
  if (!url.hostname) throw new UserError("面板地址缺少主机名");
  const path = url.pathname.replace(/\/+$/, "");
  return `${url.protocol}//${url.host}${path}`;
}

export function checkSubscriptionUrl(text) {
  const value = String(text || "").trim();
  if (!value) throw new UserError("请填写订阅地址");
  let url;
  try {
    url = new URL(value);
  } catch {
    throw new UserError("订阅地址格式不正确");
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") {
    throw new UserError("订阅地址只支持 http 或 https");
  }
  return url.href;
}

function parseJson(text) {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

function panelMessage(parsed) {
  const value = parsed.ok ? parsed.value : null;
  if (value && typeof value.message === "string" && value.message.trim()) {
    return value.message.trim();
  }
  return "";
}

// `signIn` marks the sign-in request itself: a refusal there is about the credentials given,
// not about a sign-in that has expired.
async function panelCall(base, method, path, { auth, body, signIn = false } = {}) {
  const headers = { Accept: "application/json" };
  // Not followed: a redirect would carry the token or the password to an address the user
  // did not sign in at.
  const request = { method, url: `${base}${path}`, headers, followRedirects: false, ...TIMEOUTS };
  if (auth) headers.Authorization = auth;
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    request.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await httpRequest(request);
  } catch (error) {
    throw new UserError(describe(error, "无法连接到面板"));
  }
  const text = typeof response.body === "string" ? response.body : "";
  const parsed = parseJson(text);
  const status = response.status;
  if (status >= 200 && status < 300) {
    if (!text.trim()) throw new UserError("面板没有返回任何内容");
    if (!parsed.ok || !parsed.value || typeof parsed.value !== "object") {
      throw new UserError(`面板返回的不是有效数据（HTTP ${status}），请检查面板地址是否正确`);
    }
    return parsed.value;
  }
  if (status >= 300 && status < 400) {
    const location = (response.headers || {}).location;
    throw new UserError(
      `面板把请求转到了另一个地址（HTTP ${status}${location ? `：${isolate(location)}` : ""}），登录信息不会发往那里；请把面板地址改为面板实际的地址`,
    );
  }
  const message = panelMessage(parsed);
  if (signIn && (status === 401 || status === 403)) {
    throw new SignInRefused(message || `面板拒绝了登录（HTTP ${status}），请检查邮箱和密码`);
  }
  if (signIn && message && status >= 400 && status < 500) throw new SignInRefused(message);
  if (status === 401 || status === 403) {
    throw new AuthError(message || "登录已失效，请重新登录");
  }
  if (message) throw new UserError(message);
  if (!parsed.ok && text.trim()) {
    throw new UserError(`面板返回错误（HTTP ${status}），返回内容不是有效数据，请检查面板地址`);
  }
  throw new UserError(`面板返回错误（HTTP ${status}）`);
}

function dataOf(reply) {
  if (!reply.data || typeof reply.data !== "object") {
    throw new UserError(panelMessage({ ok: true, value: reply }) || "面板返回的数据不完整");
  }
  return reply.data;
}

// Signs in; resolves with the value to send back as Authorization.
export async function login(base, email, password) {
  const reply = await panelCall(base, "POST", "/api/v1/passport/auth/login", {
    body: { email, password },
    signIn: true,
  });
  const data = dataOf(reply);
  const auth = typeof data.auth_data === "string" && data.auth_data ? data.auth_data : "";
  if (!auth) throw new UserError("面板没有返回登录凭据");
  return auth;
}

// The user's subscription: {url, planName, upload, download, total, expiredAt}.
export async function subscription(base, auth) {
  const data = dataOf(await panelCall(base, "GET", "/api/v1/user/getSubscribe", { auth }));
  if (typeof data.subscribe_url !== "string" || !data.subscribe_url) {
    throw new UserError("面板没有返回订阅地址，请确认账户已购买套餐");
  }
  return {
    url: data.subscribe_url,
    planName: (data.plan && data.plan.name) || "",
    upload: Number(data.u) || 0,
    download: Number(data.d) || 0,
    total: Number(data.transfer_enable) || 0,
    expiredAt: panelExpiry(data.expired_at),
  };
}

// The panel's `expired_at`: a Unix time in seconds; null (or 0) is its word for a plan that
// does not expire, given here as 0. Anything else (the key missing) is not known: null.
function panelExpiry(value) {
  if (value === null || value === 0 || value === "0") return 0;
  const seconds = typeof value === "string" && /^\d+$/.test(value) ? Number(value) : value;
  return typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0 ? seconds : null;
}

// "upload=1; download=2; total=3; expire=4" -> {upload, download, total, expiredAt}. expire=0
// says the plan does not expire (expiredAt 0); without an expire the expiry is not known (null).
export function parseUserinfo(header) {
  if (!header) return null;
  const out = {};
  for (const part of String(header).split(";")) {
    const [key, value] = part.split("=").map((s) => s && s.trim());
    if (key && value !== undefined && /^\d+$/.test(value)) out[key.toLowerCase()] = Number(value);
  }
  if (!("total" in out) && !("upload" in out) && !("download" in out)) return null;
  return {
    upload: out.upload || 0,
    download: out.download || 0,
    total: out.total || 0,
    expiredAt: "expire" in out ? out.expire : null,
  };
}

// The core's YAML is a mapping with proxies, groups or providers at its top level.
export function checkCoreYaml(text) {
  const body = String(text || "").replace(/^\uFEFF/, "");
  if (!body.trim()) throw new UserError("订阅内容为空");
  const start = body.trimStart();
  if (start.startsWith("<")) {
    throw new UserError("订阅地址返回的是网页而不是配置文件，请检查订阅地址");
  }
  if (start.startsWith("{")) {
    const parsed = parseJson(start);
    const message = panelMessage(parsed);
    if (message) throw new UserError(message);
  }
  if (!/^(proxies|proxy-groups|proxy-providers)\s*:/m.test(body)) {
    throw new UserError("订阅内容不是有效的 YAML 配置（没有找到节点列表）");
  }
  return body;
}

// Downloads the subscription document (asking for the core's format with flag=meta):
// resolves with {yaml, info} where info comes from the subscription-userinfo header.
export async function downloadSubscription(url) {
  let target;
  try {
    target = new URL(url);
  } catch {
    throw new UserError("订阅地址格式不正确");
  }
  if (!target.searchParams.has("flag")) target.searchParams.append("flag", "meta");
  let response;
  try {
    response = await httpRequest({
      method: "GET",
      url: target.href,
      headers: { Accept: "application/yaml, text/yaml, text/plain, */*" },
      ...SUBSCRIPTION_TIMEOUTS,
    });
  } catch (error) {
    throw new UserError(describe(error, "无法下载订阅"));
  }
  const body = typeof response.body === "string" ? response.body : "";
  if (response.status < 200 || response.status >= 300) {
    const message = panelMessage(parseJson(body));
    throw new UserError(`下载订阅失败（HTTP ${response.status}）${message ? `：${isolate(message)}` : ""}`);
  }
  const yaml = checkCoreYaml(body);
  const headers = response.headers || {};
  return { yaml, info: parseUserinfo(headers["subscription-userinfo"]) };
}
