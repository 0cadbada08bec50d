#include "core/controller/controller_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/config/chain_proxy.h"
#include "core/config/runtime_config.h"
#include "core/runtime/core_log_redaction.h"
#include "core/state/core_state.h"
#include "support/clock.h"
#include "support/text.h"
#include "support/url.h"

namespace qz::core::controller {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// The path-segment percent-encode set of the URL standard for a special scheme: C0 controls,
// space, '"', '#', '<', '>', '?', '`', '{', '}', '/', '%', '\' and DEL; every byte above
// ASCII is escaped too.
bool needs_escape_in_segment(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  return std::string_view("\"#<>?`{}/%\\").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (needs_escape_in_segment(c)) {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::uint64_t elapsed_ms(const DelayTestContext& context) {
  const auto elapsed = clock().steady_now() - context.started_at;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string_view delay_reason(std::uint16_t status) {
  switch (status) {
    case 400:
      return "核心拒绝测速请求";
    case 404:
      return "节点不存在或名称与核心代理列表不一致";
    case 408:
    case 504:
      return "核心测速超时";
    default:
      return "核心测速接口返回错误";
  }
}

// One exchange with the controller: the status and the body, or the error of a request that
// got no answer. A body that breaks off after the head keeps the status and reports its
// reading error beside it.
struct Exchange {
  std::uint16_t status = 0;
  std::string body;
  std::optional<http::Error> read_error;
};

std::expected<Exchange, http::Error> exchange(const http::Client& client,
                                              const http::Request& request) {
  Exchange out;
  bool got_head = false;
  auto head = client.stream(
      request,
      [&](const http::ResponseHead& h) {
        got_head = true;
        out.status = h.status;
        return true;
      },
      [&](std::string_view chunk) {
        out.body.append(chunk);
        return true;
      });
  if (!head) {
    if (!got_head) return std::unexpected(std::move(head.error()));
    out.read_error = std::move(head.error());
    return out;
  }
  out.status = head->status;
  return out;
}

#ifdef QZ_TEST_HOOKS
std::mutex g_timeouts_mutex;
std::optional<ControllerTimeouts> g_timeouts_override;  // Guarded by g_timeouts_mutex.
#endif

// The request as sent: authorised, bounded by the request time-out unless it brings its own
// bound, and held to the in-memory body limit, since every reply is read whole.
http::Request prepared(const ControllerClient& client, http::Request request) {
  if (!request.timeout_ms) request.timeout_ms = to_timeout_ms(controller_timeouts().request);
  if (!request.max_body_bytes) request.max_body_bytes = http::kDefaultMaxBodyBytes;
  return client.authorize(std::move(request));
}

// A reply whose head came and whose body could not be read to its end (cut, stalled past the
// time-out, or longer than the body limit).
std::string read_error_text(const http::Error& error) {
  return redact_core_log_message(
      fmt::format("{}{}", kCoreReadErrorPrefix, http::format_error_chain(error)));
}

// send_json with a third outcome: `timed_out` is set when the exchange failed by a time-out.
Result<SortedJson> send_json_inner(const ControllerClient& client, http::Request request,
                                   const std::optional<DelayTestContext>& context,
                                   bool* timed_out) {
  auto reply = exchange(client.http(), prepared(client, std::move(request)));
  if (!reply) {
    if (timed_out != nullptr) *timed_out = reply.error().timed_out;
    return fail(format_core_request_transport_error(reply.error(), context));
  }
  if (reply->read_error) {
    if (timed_out != nullptr) *timed_out = reply->read_error->timed_out;
    return fail(read_error_text(*reply->read_error));
  }
  const std::string body = utf8_lossy(reply->body);
  if (!is_success(reply->status)) {
    return fail(format_core_response_error(reply->status, body, context));
  }
  if (trim(body).empty()) return SortedJson::object();
  auto parsed = parse_sorted_json(body);
  if (!parsed) return fail(format_core_response_parse_error(parsed.error(), body, context));
  return std::move(*parsed);
}

}  // namespace

// ---- Time-outs ------------------------------------------------------------------------

ControllerTimeouts controller_timeouts() {
#ifdef QZ_TEST_HOOKS
  std::lock_guard lock(g_timeouts_mutex);
  if (g_timeouts_override) return *g_timeouts_override;
#endif
  return kControllerTimeouts;
}

#ifdef QZ_TEST_HOOKS
void set_controller_timeouts_for_test(std::optional<ControllerTimeouts> timeouts) {
  std::lock_guard lock(g_timeouts_mutex);
  g_timeouts_override = timeouts;
}
#endif

std::uint64_t to_timeout_ms(std::chrono::milliseconds duration) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
}

// ---- Client ---------------------------------------------------------------------------

ControllerClient::ControllerClient(std::string base_url, std::string secret,
                                   std::shared_ptr<const http::Client> http)
    : base_url_(std::move(base_url)), secret_(std::move(secret)), http_(std::move(http)) {}

ControllerClient ControllerClient::make(std::string_view controller_addr, std::string secret) {
  return with_http_client(controller_addr, std::move(secret), shared_controller_http_client());
}

ControllerClient ControllerClient::with_http_client(std::string_view controller_addr,
                                                    std::string secret,
                                                    std::shared_ptr<const http::Client> http) {
  while (controller_addr.ends_with('/')) controller_addr.remove_suffix(1);
  return ControllerClient(fmt::format("http://{}", controller_addr), std::move(secret),
                          std::move(http));
}

std::shared_ptr<const http::Client> shared_controller_http_client() {
  static std::once_flag once;
  static std::shared_ptr<const http::Client>* client = nullptr;
  std::call_once(once, [] {
    http::ClientOptions options;
    // The controller is on loopback: a proxy from the environment (often the core's own
    // mixed port) would only stand between us and it, and would see the bearer secret.
    options.proxy.mode = http::ProxyMode::kNone;
    auto made = http::Client::create(std::move(options));
    // Without a proxy and extra roots only libcurl's own set-up can fail: nothing can work.
    if (!made) std::abort();
    client = new std::shared_ptr<const http::Client>(
        std::make_shared<const http::Client>(std::move(*made)));
  });
  return *client;
}

Result<std::string> ControllerClient::url_segments(const std::vector<std::string>& segments) const {
  auto parsed = parse_url(base_url_ + "/");
  if (!parsed) return fail(fmt::format("核心控制地址无效：{}", parsed.error()));
  if (segments.empty()) return parsed->to_string();
  if (!parsed->path.starts_with('/')) return fail("核心控制地址不能作为路径基准");
  std::string path = parsed->path;
  path.pop_back();  // The empty segment after the last "/" gives way to the first segment.
  bool appended = false;
  for (const std::string& segment : segments) {
    if (segment == "." || segment == "..") continue;
    path += '/';
    path += encode_segment(segment);
    appended = true;
  }
  if (appended) parsed->path = std::move(path);
  return parsed->to_string();
}

Result<std::string> ControllerClient::url(std::string_view path) const {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return url_segments(segments);
}

http::Request ControllerClient::authorize(http::Request request) const {
  if (!secret_.empty()) request.headers.push_back({"Authorization", "Bearer " + secret_});
  return request;
}

Status ControllerClient::send_checked(http::Request request) const {
  auto reply = exchange(*http_, prepared(*this, std::move(request)));
  if (!reply) return fail(format_core_request_transport_error(reply.error(), std::nullopt));
  // A success whose body never came whole is no answer: the core stalled or sent too much.
  if (is_success(reply->status) && reply->read_error) {
    return fail(read_error_text(*reply->read_error));
  }
  if (is_success(reply->status)) return {};
  const std::string body = reply->read_error ? std::string() : utf8_lossy(reply->body);
  return fail(redact_core_log_message(fmt::format("macOS核心响应失败 status={} body={}",
                                                  status_with_reason(reply->status),
                                                  compact_log_body(body))));
}

Result<SortedJson> ControllerClient::send_json(
    http::Request request, const std::optional<DelayTestContext>& context) const {
  return send_json_inner(*this, std::move(request), context, nullptr);
}

Result<SortedJson> ControllerClient::get_json(std::string_view path) const {
  auto target = url(path);
  if (!target) return fail(target.error());
  return send_json(http::Request{.method = "GET", .url = std::move(*target)});
}

Status ControllerClient::select_proxy(std::string_view group, std::string_view proxy) const {
  auto target = url_segments({"proxies", std::string(group)});
  if (!target) return fail(target.error());
  return send_checked(
      json_request("PUT", std::move(*target), SortedJson{{"name", std::string(proxy)}}));
}

Status ControllerClient::close_all_connections() const {
  auto target = url("connections");
  if (!target) return fail(target.error());
  return send_checked(http::Request{.method = "DELETE", .url = std::move(*target)});
}

Result<std::optional<SortedJson>> ControllerClient::get_connections_with_timeout(
    std::chrono::milliseconds limit) const {
  auto target = url("connections");
  if (!target) return fail(target.error());
  http::Request request{.method = "GET", .url = std::move(*target)};
  request.timeout_ms = to_timeout_ms(limit);
  bool timed_out = false;
  auto reply = send_json_inner(*this, std::move(request), std::nullopt, &timed_out);
  if (reply) return std::optional<SortedJson>(std::move(*reply));
  if (timed_out) return std::optional<SortedJson>();
  return fail(reply.error());
}

http::Request json_request(std::string method, std::string url, const SortedJson& body) {
  http::Request request{.method = std::move(method), .url = std::move(url)};
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = dump_json(body);
  return request;
}

// ---- Readiness ------------------------------------------------------------------------

namespace {

// The error of a core that went away during its start: the lead and its last error line.
// The readers are given a moment to read what the core wrote before it went.
std::string core_exited_error(desktop::StartupErrorReceiver& startup_errors) {
  const auto until = std::chrono::steady_clock::now() + kExitDrainLimit;
  for (;;) {
    auto got = startup_errors.try_receive();
    if (!got && got.error() == desktop::TryReceiveError::kClosed) break;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    startup_errors.wait_for_change(std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                   std::chrono::milliseconds(1));
  }
  const std::optional<std::string> line = startup_errors.last_error_line();
  if (!line || line->empty()) return fmt::format("{}，没有留下错误信息", kCoreExitedLead);
  return fmt::format("{}：{}", kCoreExitedLead, *line);
}

// The port after the last colon of an address ("127.0.0.1:9090" -> "9090").
std::string_view address_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
}

enum class ChannelState { kQuiet, kError, kGone };

}  // namespace

Status wait_for_controller_ready(const ControllerClient& client,
                                 desktop::StartupErrorReceiver startup_errors,
                                 const ReadyWaitOptions& options) {
  std::string error_text;
  // A printed start-up error, or a core that has gone, ends the wait.
  auto look = [&]() -> ChannelState {
    auto got = startup_errors.try_receive();
    if (got) {
      error_text = std::move(*got);
      return ChannelState::kError;
    }
    if (got.error() == desktop::TryReceiveError::kClosed ||
        (options.core_gone && options.core_gone())) {
      error_text = core_exited_error(startup_errors);
      return ChannelState::kGone;
    }
    return ChannelState::kQuiet;
  };

  std::string last_error;
  bool answered = false;
  // The whole wait has a bound too: a core that takes connections but never answers would
  // otherwise spend the request time-out on every one of the tries, for hours.
  const auto deadline =
      clock().steady_now() + kReadyTries * kReadyRetryDelay + controller_timeouts().request;
  const auto target = client.url("version");
  if (!target) return fail(fmt::format("macOS核心控制端口未就绪：{}", target.error()));
  const std::string_view own_port = address_port(client.base_url());
  for (int attempt = 0; attempt < kReadyTries && !answered; ++attempt) {
    if (look() != ChannelState::kQuiet) return fail(std::move(error_text));
    if (options.await_listening) {
      const std::optional<std::string> listening = startup_errors.controller_listening();
      if (!listening) {
        // The secret goes only to the core's own controller: until the core says it listens,
        // whatever answers on the port may be another program.
        last_error = std::string(kControllerNotListening);
        startup_errors.wait_for_change(kReadyRetryDelay);
        continue;
      }
      if (address_port(*listening) != own_port) {
        return fail(fmt::format("macOS核心控制端口未就绪：核心的控制端口监听在 {}", *listening));
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock().steady_now());
    if (attempt > 0 && left <= std::chrono::milliseconds::zero()) break;
    http::Request request{.method = "GET", .url = *target};
    request.timeout_ms = to_timeout_ms(
        std::clamp(left, std::chrono::milliseconds(1), controller_timeouts().request));
    auto version = client.send_json(std::move(request));
    if (version) {
      answered = true;
      break;
    }
    last_error = std::move(version.error());
    clock().sleep_for(kReadyRetryDelay);
  }
  if (!answered) {
    if (look() != ChannelState::kQuiet) return fail(std::move(error_text));
    return fail(fmt::format("macOS核心控制端口未就绪：{}", last_error));
  }
  // The core reports a listener it could not open before its controller answers; the output
  // reader may have queued that line while the version request was under way.
  if (look() != ChannelState::kQuiet) return fail(std::move(error_text));
  if (!options.stability_check) return {};
  // In TUN mode the tunnel comes up after the controller; a failure to bring it up shows
  // only in the output a moment later.
  for (int check = 0; check < kStabilityChecks; ++check) {
    clock().sleep_for(kStabilityDelay);
    if (look() != ChannelState::kQuiet) return fail(std::move(error_text));
  }
  return {};
}

// ---- Live proxy groups ----------------------------------------------------------------

namespace {

bool is_group_entry(const SortedJson& entry) {
  if (!entry.is_object()) return false;
  const auto type = entry.find("type");
  return type != entry.end() && type->is_string() &&
         config::is_proxy_group_type(type->get_ref<const std::string&>());
}

}  // namespace

SortedJson normalize_proxy_group(std::string_view name, const SortedJson& value,
                                 const SortedJson& proxies) {
  if (!value.is_object()) return value;
  SortedJson group = value;
  if (!group.contains("name")) group["name"] = name;

  SortedJson members = SortedJson::array();
  if (const auto all = group.find("all"); all != group.end() && all->is_array()) {
    for (const SortedJson& element : *all) {
      if (!element.is_string()) continue;
      const auto& member = element.get_ref<const std::string&>();
      if (config::is_chain_raw_name(member)) continue;
      const auto entry = proxies.find(member);
      if (entry == proxies.end()) continue;
      members.push_back(*entry);
    }
  }

  if (const auto now = group.find("now");
      now != group.end() && now->is_string() &&
      config::is_chain_raw_name(now->get_ref<const std::string&>())) {
    std::string_view original = trim(now->get_ref<const std::string&>());
    original.remove_prefix(config::kChainRawPrefix.size());
    std::optional<std::string> chosen;
    for (const SortedJson& member : members) {
      if (member_name(member) == original) {
        chosen = std::string(original);
        break;
      }
    }
    if (!chosen) {
      for (const SortedJson& member : members) {
        if (auto n = member_name(member)) {
          chosen = std::move(n);
          break;
        }
      }
    }
    group["now"] = chosen.value_or("");
  }
  group["all"] = std::move(members);
  return group;
}

SortedJson normalize_proxy_groups_from_proxies(const SortedJson& proxies) {
  SortedJson result = SortedJson::array();
  if (!proxies.is_object()) return result;
  std::vector<std::string> seen;
  auto is_seen = [&](const std::string& n) {
    return std::find(seen.begin(), seen.end(), n) != seen.end();
  };
  auto take = [&](const std::string& n) {
    if (config::is_chain_raw_name(n) || is_seen(n)) return;
    const auto entry = proxies.find(n);
    if (entry == proxies.end() || !is_group_entry(*entry)) return;
    seen.push_back(n);
    result.push_back(normalize_proxy_group(n, *entry, proxies));
  };

  if (const auto global = proxies.find("GLOBAL"); global != proxies.end()) {
    result.push_back(normalize_proxy_group("GLOBAL", *global, proxies));
    seen.emplace_back("GLOBAL");
    if (global->is_object()) {
      if (const auto all = global->find("all"); all != global->end() && all->is_array()) {
        for (const SortedJson& element : *all) {
          if (element.is_string()) take(element.get<std::string>());
        }
      }
    }
  }
  for (const auto& [n, entry] : proxies.items()) take(n);
  return result;
}

// ---- Error texts ----------------------------------------------------------------------

std::string compact_log_body(std::string_view body) {
  const std::u32string chars = utf8_decode(body);
  std::u32string joined;
  bool in_word = false;
  for (char32_t c : chars) {
    if (is_unicode_whitespace(c)) {
      in_word = false;
      continue;
    }
    if (!in_word && !joined.empty()) joined += U' ';
    in_word = true;
    joined += c;
  }
  if (joined.size() <= kCompactBodyLimit) return utf8_encode(joined);
  return utf8_encode(std::u32string_view(joined).substr(0, kCompactBodyLimit)) + "...";
}

std::string core_error_message(std::string_view body) {
  if (auto parsed = parse_sorted_json(body); parsed && parsed->is_object()) {
    for (const char* key : {"message", "error"}) {
      const auto it = parsed->find(key);
      if (it != parsed->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return std::string(trim(body));
}

std::string format_core_response_error(std::uint16_t status, std::string_view body,
                                       const std::optional<DelayTestContext>& context) {
  if (!context) {
    return redact_core_log_message(fmt::format("macOS核心响应失败 status={} message=\"{}\" body={}",
                                               status, core_error_message(body),
                                               compact_log_body(body)));
  }
  return redact_core_log_message(fmt::format(
      "节点测速失败 type=core_response status={} reason=\"{}\" message=\"{}\" proxy=\"{}\" "
      "url=\"{}\" coreTimeout={}ms elapsed={}ms rawBody={}",
      status, delay_reason(status), core_error_message(body), context->proxy_name,
      context->test_url, context->core_timeout_ms, elapsed_ms(*context), compact_log_body(body)));
}

std::string format_core_response_parse_error(std::string_view json_error, std::string_view body,
                                             const std::optional<DelayTestContext>& context) {
  if (!context) {
    return redact_core_log_message(fmt::format("解析macOS核心响应失败：{}", json_error));
  }
  return redact_core_log_message(
      fmt::format("节点测速失败 type=parse proxy=\"{}\" url=\"{}\" coreTimeout={}ms elapsed={}ms "
                  "reason=\"核心测速响应不是有效JSON：{}\" rawBody={}",
                  context->proxy_name, context->test_url, context->core_timeout_ms,
                  elapsed_ms(*context), json_error, compact_log_body(body)));
}

std::string format_core_request_transport_error(const http::Error& error,
                                                const std::optional<DelayTestContext>& context) {
  const std::string text = http::format_error_chain(error);
  if (!context)
    return redact_core_log_message(fmt::format("{}{}", kCoreTransportErrorPrefix, text));
  return redact_core_log_message(fmt::format(
      "节点测速失败 type=transport proxy=\"{}\" url=\"{}\" coreTimeout={}ms elapsed={}ms "
      "reason=\"{}\"",
      context->proxy_name, context->test_url, context->core_timeout_ms, elapsed_ms(*context),
      text));
}

std::optional<std::string> member_name(const SortedJson& value) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("name");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string status_with_reason(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace qz::core::controller

namespace qz::core {

Result<controller::ControllerClient> DesktopCoreState::controller() {
  refresh_process_state();
  if (!child) return fail("macOS核心未运行");
  return controller::ControllerClient::make(controller_addr, controller_secret);
}

Result<ControllerTarget> DesktopCoreState::controller_target() {
  Result<controller::ControllerClient> client = controller();
  if (!client) return fail(client.error());
  return ControllerTarget{std::move(*client), child->spawn_id()};
}

bool DesktopCoreState::child_still_runs(std::uint64_t spawn_id) {
  refresh_process_state();
  return child_spawn_id() == spawn_id;
}

}  // namespace qz::core
