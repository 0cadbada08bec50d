#include "commands/http/app_http_request.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "commands/http/http_diagnostics.h"
#include "support/clock.h"
#include "support/host_resolver.h"
#include "support/text.h"

namespace qz::commands {
namespace {

constexpr std::string_view kCommand = "app_http_request";
constexpr std::string_view kTunMixedProxy = "http://127.0.0.1:{}";

constexpr std::string_view kInvalidProxy = "HTTP 代理配置无效：{}";
constexpr std::string_view kInvalidCertificate = "证书内容无效：{}";
constexpr std::string_view kClientInitFailed = "HTTP 客户端初始化失败：{}";
constexpr std::string_view kInvalidMethod = "HTTP 方法无效：{}";
constexpr std::string_view kInvalidHeaderName = "请求头名称无效：{}";
constexpr std::string_view kInvalidHeaderValue = "请求头值无效：{}";
constexpr std::string_view kSendFailed = "网络请求失败：{}";
constexpr std::string_view kReadFailed = "响应读取失败：{}";
constexpr std::string_view kFallbackInvalidUrl = "URL 无效：{}";
constexpr std::string_view kFallbackNoHost = "URL 缺少 host";
constexpr std::string_view kDnsFailed = "DNS 解析失败：{}";
constexpr std::string_view kAttemptFailed = "{}: {}";
constexpr std::string_view kNoAddress = "没有可用 IP";
constexpr std::string_view kFallbackFailed = "{} | IP 回源失败：{}";
constexpr std::string_view kEntrySeparator = " | ";
constexpr std::uint16_t kFallbackDefaultPort = 443;

std::string format_text(std::string_view pattern, std::string_view detail) {
  return fmt::format(fmt::runtime(pattern), detail);
}

bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

std::optional<in_addr> parse_ipv4(std::string_view text) {
  in_addr out{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &out) != 1) return std::nullopt;
  return out;
}

std::optional<in6_addr> parse_ipv6(std::string_view text) {
  in6_addr out{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &out) != 1) return std::nullopt;
  return out;
}

bool in_v4_range(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

// The response for the page: collected headers, then the body as text.
core::HttpResponse to_page_response(http::Response&& reply) {
  core::HttpResponse out;
  out.status = reply.status;
  out.headers = http::collect_response_headers(reply.headers);
  // Most bodies are valid UTF-8 already: keep them without a copy.
  out.body = is_valid_utf8(reply.body) ? std::move(reply.body) : utf8_lossy(reply.body);
  return out;
}

std::string error_text(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::kInvalidProxy:
      return format_text(kInvalidProxy, error.message);
    case http::ErrorKind::kInvalidCertificate:
      return format_text(kInvalidCertificate, error.message);
    case http::ErrorKind::kInit:
      return format_text(kClientInitFailed, error.message);
    case http::ErrorKind::kInvalidMethod:
      return format_text(kInvalidMethod, error.message);
    case http::ErrorKind::kInvalidHeaderName:
      return format_text(kInvalidHeaderName, error.message);
    case http::ErrorKind::kInvalidHeaderValue:
      return format_text(kInvalidHeaderValue, error.message);
    case http::ErrorKind::kSend:
      return format_text(kSendFailed, http::format_error_chain(error));
    case http::ErrorKind::kRead:
      return format_text(kReadFailed, http::format_error_chain(error));
  }
  return error.message;
}

// Retries the request once per public address of its host; the first success wins.
Result<core::HttpResponse> run_ip_fallback(const core::HttpRequest& request,
                                           const AppHttpProxyMode& mode) {
  auto url = parse_url(request.url);
  if (!url) return fail(format_text(kFallbackInvalidUrl, url.error()));
  if (!url->has_host()) return fail(std::string(kFallbackNoHost));
  const std::string host = url->host_unbracketed();
  const std::optional<std::string> host_value =
      is_blank(request.host_header) ? build_host_header(*url, url->host) : *request.host_header;
  const std::uint16_t port = url->port_or_default().value_or(kFallbackDefaultPort);
  auto addresses = lookup_host_ips(host, port);
  if (!addresses) return fail(addresses.error());
  std::vector<std::string> failures;
  for (const std::string& address : *addresses) {
    auto client = build_http_client(request, request.allow_invalid_certificates.value_or(false),
                                    mode, http::PinnedAddress{host, port, address});
    if (!client) return fail(client.error());
    auto attempt = execute_app_http_request(request.url, host_value, *client, request);
    if (attempt) return attempt;
    failures.push_back(fmt::format(fmt::runtime(kAttemptFailed), address, attempt.error()));
  }
  if (failures.empty()) return fail(std::string(kNoAddress));
  std::string joined;
  for (const std::string& entry : failures) {
    if (!joined.empty()) joined += kEntrySeparator;
    joined += entry;
  }
  return fail(joined);
}

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().steady_now() - start);
}

}  // namespace

std::string_view proxy_mode_name(const AppHttpProxyMode& mode) {
  switch (mode.kind) {
    case AppHttpProxyMode::Kind::kDirect:
      return "direct";
    case AppHttpProxyMode::Kind::kExplicit:
      return "explicit";
    case AppHttpProxyMode::Kind::kTunMixed:
      return "tun-mixed";
  }
  return "direct";
}

AppHttpProxyMode resolve_app_http_proxy_mode(const core::HttpRequest& request,
                                             const core::HttpProxyState& state) {
  using Kind = AppHttpProxyMode::Kind;
  if (request.proxy_url) {
    const std::string_view proxy = trim(*request.proxy_url);
    if (!proxy.empty()) return {Kind::kExplicit, std::string(proxy)};
  }
  const AppHttpProxyMode direct{Kind::kDirect, {}};
  if (!state.usable || !state.tun_enabled || request.bypass_tun_mixed_proxy.value_or(false)) {
    return direct;
  }
  auto url = parse_url(request.url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return direct;
  if (!url->has_host()) return direct;
  std::string_view host = trim(url->host);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == '[') host.remove_suffix(1);
  while (!host.empty() && host.front() == ']') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (ascii_iequals(host, "localhost")) return direct;
  if (auto v4 = parse_ipv4(host)) {
    const std::uint32_t address = ntohl(v4->s_addr);
    if ((address >> 24) == 127 || address == 0) return direct;
  } else if (auto v6 = parse_ipv6(host)) {
    if (IN6_IS_ADDR_UNSPECIFIED(&*v6) || IN6_IS_ADDR_LOOPBACK(&*v6)) return direct;
  }
  return {Kind::kTunMixed, fmt::format(fmt::runtime(kTunMixedProxy), state.mixed_port)};
}

Result<http::Client> build_http_client(const core::HttpRequest& request,
                                       bool accept_invalid_certificates,
                                       const AppHttpProxyMode& mode,
                                       std::optional<http::PinnedAddress> pinned) {
  http::ClientOptions options;
  options.user_agent = std::string(kAppHttpUserAgent);
  options.max_redirects = request.follow_redirects == false ? 0 : kAppHttpMaxRedirects;
  options.connect_timeout_ms = request.connect_timeout_ms;
  options.total_timeout_ms = request.receive_timeout_ms;
  if (mode.kind != AppHttpProxyMode::Kind::kDirect) {
    options.proxy = {http::ProxyMode::kExplicit, mode.proxy_url};
  }
  options.verify_certificates = !accept_invalid_certificates;
  if (!is_blank(request.certificate_pem)) options.extra_root_pem = *request.certificate_pem;
  options.pinned = std::move(pinned);
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(error_text(client.error()));
  return std::move(*client);
}

Result<core::HttpResponse> execute_app_http_request(std::string_view url,
                                                    const std::optional<std::string>& host_value,
                                                    const http::Client& client,
                                                    const core::HttpRequest& request) {
  http::Request out;
  out.method = request.method;
  out.url = std::string(url);
  for (const auto& [name, value] : request.headers) out.headers.push_back({name, value});
  if (!is_blank(host_value)) out.headers.push_back({"host", *host_value});
  out.body = request.body;
  auto reply = client.send(out);
  if (!reply) return fail(error_text(reply.error()));
  return to_page_response(std::move(*reply));
}

bool is_request_host_ip(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->has_host()) return false;
  if (url->host.front() == '[') return parse_ipv6(url->host_unbracketed()).has_value();
  return parse_ipv4(url->host).has_value();
}

std::string build_host_header(const Url& url, std::string_view host) {
  // The parser already drops a port equal to the scheme's default.
  if (url.port) return fmt::format("{}:{}", host, *url.port);
  return std::string(host);
}

bool is_public_address(std::string_view address) {
  if (auto v4 = parse_ipv4(address)) {
    const std::uint32_t a = ntohl(v4->s_addr);
    struct Range {
      std::uint32_t network;
      int prefix;
    };
    constexpr std::array<Range, 12> kDropped = {{
        {0x00000000, 32},  // 0.0.0.0
        {0x0A000000, 8},   // 10.0.0.0/8
        {0x7F000000, 8},   // 127.0.0.0/8
        {0xA9FE0000, 16},  // 169.254.0.0/16
        {0xAC100000, 12},  // 172.16.0.0/12
        {0xC0000200, 24},  // 192.0.2.0/24
        {0xC0A80000, 16},  // 192.168.0.0/16
        {0xC6120000, 15},  // 198.18.0.0/15
        {0xC6336400, 24},  // 198.51.100.0/24
        {0xCB007100, 24},  // 203.0.113.0/24
        {0xE0000000, 4},   // 224.0.0.0/4
        {0xFFFFFFFF, 32},  // 255.255.255.255
    }};
    return std::none_of(kDropped.begin(), kDropped.end(),
                        [&](const Range& r) { return in_v4_range(a, r.network, r.prefix); });
  }
  if (auto v6 = parse_ipv6(address)) {
    const std::uint8_t* b = v6->s6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&*v6) || IN6_IS_ADDR_LOOPBACK(&*v6)) return false;
    if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
    if (b[0] == 0xFF) return false;                           // ff00::/8
    return true;
  }
  return false;
}

Result<std::vector<std::string>> lookup_host_ips(std::string_view host, std::uint16_t port) {
  auto found = host_resolver().resolve(host, port);
  if (!found) return fail(format_text(kDnsFailed, found.error()));
  std::vector<std::string> kept;
  for (const std::string& address : *found) {
    if (!is_public_address(address)) continue;
    // Duplicates are compared by address, so "::ffff:1.2.3.4" and "1.2.3.4" stay apart.
    if (std::find(kept.begin(), kept.end(), address) == kept.end()) kept.push_back(address);
  }
  return kept;
}

CommandAnswer app_http_request(CommandContext& ctx, const Json& args) {
  auto request = required_arg<core::HttpRequest>(args, "request", kCommand);
  if (!request) return fail(request.error());
  const auto start = clock().steady_now();

  AppHttpProxyMode mode;
  {
    auto state = ctx.state.lock();
    mode = resolve_app_http_proxy_mode(*request, state->app_http_proxy_state());
  }
  log_app_http_request_diagnostics(*request, mode);

  auto client =
      build_http_client(*request, request->allow_invalid_certificates.value_or(false), mode);
  if (!client) return fail(client.error());

  auto first = execute_app_http_request(request->url, request->host_header, *client, *request);
  if (first) {
    log_app_http_response_diagnostics(*request, mode, first->status, elapsed_since(start));
    return core::to_json(std::move(*first));
  }
  std::string error = first.error();
  if (request->enable_ip_fallback.value_or(false) && !is_request_host_ip(request->url)) {
    auto retried = run_ip_fallback(*request, mode);
    if (retried) {
      log_app_http_response_diagnostics(*request, mode, retried->status, elapsed_since(start));
      return core::to_json(std::move(*retried));
    }
    error = fmt::format(fmt::runtime(kFallbackFailed), error, retried.error());
  }
  log_app_http_error_diagnostics(*request, mode, error, elapsed_since(start));
  return fail(error);
}

}  // namespace qz::commands
