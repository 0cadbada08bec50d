// The relay's diagnostics: one log line when a request starts and one when it ends, with the
// URL replaced by a class text and the error text redacted token by token, so that no host,
// path, query or secret reaches the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/http/app_http_request.h"
#include "core/dto/http_dto.h"

namespace qz::commands {

inline constexpr std::string_view kHttpLogTarget = "orvane_client_react_lib::commands::http";

// Info: "AppHTTP诊断 请求 method=… url=… proxyMode=… timeoutConnect=… timeoutReceive=…
// ipFallback=…".
void log_app_http_request_diagnostics(const core::HttpRequest& request,
                                      const AppHttpProxyMode& mode);
// Info: "AppHTTP诊断 完成 method=… url=… proxyMode=… status=… elapsedMs=…".
void log_app_http_response_diagnostics(const core::HttpRequest& request,
                                       const AppHttpProxyMode& mode, std::uint16_t status,
                                       std::chrono::milliseconds elapsed);
// Warn: "AppHTTP诊断 失败 method=… url=… proxyMode=… elapsedMs=… error=\"…\"".
void log_app_http_error_diagnostics(const core::HttpRequest& request, const AppHttpProxyMode& mode,
                                    std::string_view error, std::chrono::milliseconds elapsed);

// "[url]", "[remote-config-url]", "[subscription-url]", "[panel-api-url]" or
// "[sensitive-url]"; never any part of the URL itself.
std::string redact_url_for_log(std::string_view url);

// The error text split at white space, each piece passed through redact_log_token, joined by
// single spaces.
std::string redact_http_error_for_log(std::string_view error);

// "[url]" for a URL, "[redacted]" for an address-like key=value, "[sensitive]" for a
// secret-like key=value, otherwise the token unchanged.
std::string redact_log_token(std::string_view token);

}  // namespace qz::commands
