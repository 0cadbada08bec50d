// The records of the page's HTTP relay: the request the page hands over (read by json_record)
// and the response sent back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/json.h"
#include "support/json_record.h"

namespace qz::core {

struct HttpRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::optional<bool> follow_redirects;
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<std::uint64_t> receive_timeout_ms;
  std::optional<std::string> proxy_url;
  std::optional<bool> allow_invalid_certificates;
  std::optional<std::string> certificate_pem;
  std::optional<bool> enable_ip_fallback;
  std::optional<std::string> host_header;
  std::optional<bool> bypass_tun_mixed_proxy;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // Valid UTF-8.
  std::map<std::string, std::string> headers;
};

// {"status", "body", "headers"} in this order. The rvalue form moves the body.
Json to_json(const HttpResponse& response);
Json to_json(HttpResponse&& response);

}  // namespace qz::core

namespace qz::json_record {

template <>
struct RecordFields<core::HttpRequest> {
  using R = core::HttpRequest;
  static constexpr std::string_view kName = "HttpRequest";
  static constexpr auto kFields = std::make_tuple(
      field("method", &R::method), field("url", &R::url), field("headers", &R::headers),
      field("body", &R::body), field("followRedirects", &R::follow_redirects),
      field("connectTimeoutMs", &R::connect_timeout_ms),
      field("receiveTimeoutMs", &R::receive_timeout_ms), field("proxyUrl", &R::proxy_url),
      field("allowInvalidCertificates", &R::allow_invalid_certificates),
      field("certificatePem", &R::certificate_pem),
      field("enableIpFallback", &R::enable_ip_fallback), field("hostHeader", &R::host_header),
      field("bypassTunMixedProxy", &R::bypass_tun_mixed_proxy));
};

}  // namespace qz::json_record
