#include "commands/http/http_diagnostics.h"

#include <fmt/format.h>

#include <array>

#include "support/log.h"
#include "support/text.h"
#include "support/url.h"

namespace qz::commands {
namespace {

constexpr std::string_view kRequestLine =
    "AppHTTP诊断 请求 method={} url={} proxyMode={} timeoutConnect={} timeoutReceive={} "
    "ipFallback={}";
constexpr std::string_view kResponseLine =
    "AppHTTP诊断 完成 method={} url={} proxyMode={} status={} elapsedMs={}";
constexpr std::string_view kFailureLine =
    "AppHTTP诊断 失败 method={} url={} proxyMode={} elapsedMs={} error=\"{}\"";

constexpr std::string_view kUrlClass = "[url]";
constexpr std::string_view kRemoteConfigClass = "[remote-config-url]";
constexpr std::string_view kSubscriptionClass = "[subscription-url]";
constexpr std::string_view kPanelApiClass = "[panel-api-url]";
constexpr std::string_view kSensitiveClass = "[sensitive-url]";
constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kSensitive = "[sensitive]";

constexpr std::array<std::string_view, 3> kSubscriptionSegments = {"link", "subscribe",
                                                                   "subscription"};
constexpr std::array<std::string_view, 4> kPanelApiPrefixes = {"/api/v1/user/", "/api/v1/passport/",
                                                               "/api/v1/guest/", "/api/v1/client/"};
constexpr std::array<std::string_view, 6> kSensitiveQueryNames = {
    "token", "auth", "authorization", "password", "key", "secret"};
constexpr std::array<std::string_view, 6> kAddressKeys = {"url",      "final_url", "host",
                                                          "hostname", "ip",        "address"};
constexpr std::array<std::string_view, 3> kSecretKeys = {"token", "password", "secret"};
constexpr std::string_view kTokenEdgeChars = "\"'(),;[]";

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (std::string_view item : list) {
    if (text == item) return true;
  }
  return false;
}

std::string timeout_text(const std::optional<std::uint64_t>& ms) {
  return ms ? std::to_string(*ms) : std::string("-");
}

// A method that is an HTTP token (every method the relay sends) as it is. Any other text, which
// the request refuses, is written with its blanks, control bytes, bytes above ASCII and
// backslashes escaped: a line break in it can neither end the log line and forge the next one,
// nor a blank add a field of its own.
std::string method_for_log(std::string_view method) {
  if (http::check_method(method)) return std::string(method);
  std::string out;
  for (const unsigned char c : method) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c > 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace

std::string redact_url_for_log(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::string(kUrlClass);
  const std::string path = ascii_lower(url->path);
  if (path.find("remote.config.json") != std::string::npos) return std::string(kRemoteConfigClass);
  std::string_view rest = path;
  for (;;) {
    const auto slash = rest.find('/');
    if (is_one_of(rest.substr(0, slash), kSubscriptionSegments)) {
      return std::string(kSubscriptionClass);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (path.find("/client/subscribe") != std::string::npos) return std::string(kSubscriptionClass);
  for (std::string_view prefix : kPanelApiPrefixes) {
    if (path.find(prefix) != std::string::npos) return std::string(kPanelApiClass);
  }
  for (const auto& [name, value] : url->query_pairs()) {
    if (is_one_of(ascii_lower(name), kSensitiveQueryNames)) return std::string(kSensitiveClass);
  }
  return std::string(kUrlClass);
}

std::string redact_log_token(std::string_view token) {
  std::string_view stripped = token;
  while (!stripped.empty() && kTokenEdgeChars.find(stripped.front()) != std::string_view::npos) {
    stripped.remove_prefix(1);
  }
  while (!stripped.empty() && kTokenEdgeChars.find(stripped.back()) != std::string_view::npos) {
    stripped.remove_suffix(1);
  }
  if (parse_url(stripped)) return std::string(kUrlClass);
  const auto eq = stripped.find('=');
  if (eq != std::string_view::npos) {
    const std::string key = ascii_lower(stripped.substr(0, eq));
    if (is_one_of(key, kAddressKeys)) return std::string(kRedacted);
    if (is_one_of(key, kSecretKeys)) return std::string(kSensitive);
  }
  return std::string(token);
}

std::string redact_http_error_for_log(std::string_view error) {
  const std::u32string text = utf8_decode(error);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_unicode_whitespace(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !is_unicode_whitespace(text[i])) ++i;
    if (i == begin) break;
    if (!out.empty()) out += ' ';
    out += redact_log_token(utf8_encode(std::u32string_view(text).substr(begin, i - begin)));
  }
  return out;
}

void log_app_http_request_diagnostics(const core::HttpRequest& request,
                                      const AppHttpProxyMode& mode) {
  if (!log::enabled(log::Level::kInfo)) return;
  log::info(kHttpLogTarget,
            fmt::format(fmt::runtime(kRequestLine), method_for_log(request.method),
                        redact_url_for_log(request.url), proxy_mode_name(mode),
                        timeout_text(request.connect_timeout_ms),
                        timeout_text(request.receive_timeout_ms),
                        request.enable_ip_fallback.value_or(false) ? "true" : "false"));
}

void log_app_http_response_diagnostics(const core::HttpRequest& request,
                                       const AppHttpProxyMode& mode, std::uint16_t status,
                                       std::chrono::milliseconds elapsed) {
  if (!log::enabled(log::Level::kInfo)) return;
  log::info(kHttpLogTarget, fmt::format(fmt::runtime(kResponseLine), method_for_log(request.method),
                                        redact_url_for_log(request.url), proxy_mode_name(mode),
                                        status, elapsed.count()));
}

void log_app_http_error_diagnostics(const core::HttpRequest& request, const AppHttpProxyMode& mode,
                                    std::string_view error, std::chrono::milliseconds elapsed) {
  if (!log::enabled(log::Level::kWarn)) return;
  log::warn(kHttpLogTarget, fmt::format(fmt::runtime(kFailureLine), method_for_log(request.method),
                                        redact_url_for_log(request.url), proxy_mode_name(mode),
                                        elapsed.count(), redact_http_error_for_log(error)));
}

}  // namespace qz::commands
