// The page's HTTP relay: `app_http_request` performs one HTTP exchange for the page, directly,
// through a proxy the page names, or (while a core session in TUN mode runs) through the
// core's mixed port, optionally retried over the host's public addresses. Every HTTP status is
// a response; only a failure to build, send or read is an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_context.h"
#include "core/dto/http_dto.h"
#include "core/state/core_state.h"
#include "support/http_client.h"
#include "support/url.h"

namespace qz::commands {

inline constexpr std::string_view kAppHttpUserAgent = "Orvane/1.0";
inline constexpr std::uint32_t kAppHttpMaxRedirects = 5;

// The route of one request.
struct AppHttpProxyMode {
  enum class Kind { kDirect, kExplicit, kTunMixed };
  Kind kind = Kind::kDirect;
  std::string proxy_url;  // kExplicit: the trimmed proxyUrl; kTunMixed: the core's mixed port.

  bool operator==(const AppHttpProxyMode&) const = default;
};

// "direct", "explicit" or "tun-mixed".
std::string_view proxy_mode_name(const AppHttpProxyMode& mode);

// Chooses the route: an explicit proxyUrl wins; otherwise tun-mixed while a core session with
// TUN runs (unless bypassed), for http(s) URLs whose host is not loopback or unspecified.
AppHttpProxyMode resolve_app_http_proxy_mode(const core::HttpRequest& request,
                                             const core::HttpProxyState& state);

// A new client for the request: user agent, redirects (5, or none), the time-outs, the mode's
// proxy, certificate checks and extra roots; `pinned` sends the connection to one address.
// Errors: "HTTP 代理配置无效：{}", "证书内容无效：{}", "HTTP 客户端初始化失败：{}".
Result<http::Client> build_http_client(const core::HttpRequest& request,
                                       bool accept_invalid_certificates,
                                       const AppHttpProxyMode& mode,
                                       std::optional<http::PinnedAddress> pinned = std::nullopt);

// Sends `request` to `url` with `host_value` (when not blank) as an extra Host header and
// reads the whole reply. Blocks. Errors: "HTTP 方法无效：{}", "请求头名称无效：{}",
// "请求头值无效：{}", "网络请求失败：{}", "响应读取失败：{}".
Result<core::HttpResponse> execute_app_http_request(std::string_view url,
                                                    const std::optional<std::string>& host_value,
                                                    const http::Client& client,
                                                    const core::HttpRequest& request);

// True when the URL parses and its host is an IPv4 address or a bracketed IPv6 address.
bool is_request_host_ip(std::string_view url);

// The host, followed by ":" and the port when the URL names a non-default port.
std::string build_host_header(const Url& url, std::string_view host);

// True unless the address (text form, no brackets) lies in a loopback, private, link-local,
// documentation, benchmark, multicast or unspecified range, or is the broadcast address.
// Text that is no address is not public.
bool is_public_address(std::string_view address);

// The host's public addresses for `port`, in the resolver's order without duplicates. Blocks
// on the system resolver (host_resolver()). Error: "DNS 解析失败：{}".
Result<std::vector<std::string>> lookup_host_ips(std::string_view host, std::uint16_t port);

// The command body; argument `request`: HttpRequest. Answers the HttpResponse object.
CommandAnswer app_http_request(CommandContext& ctx, const Json& args);

}  // namespace qz::commands
