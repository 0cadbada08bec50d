#include "probe.h"

#include <httplib.h>

#include <chrono>
#include <regex>

#include "net.h"

namespace qz::testcore {
namespace {

struct UrlParts {
  std::string origin;  // "http://127.0.0.1:8080"
  std::string host;
  std::string target;  // "/generate_204?x=1"
};

Result<UrlParts> split_url(const std::string& url) {
  static const std::regex kUrl(R"(^(https?)://([^/?#]+)([^#]*))", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(url, m, kUrl)) return fail("parse \"" + url + "\": invalid URL");
  UrlParts parts;
  const std::string authority = m[2].str();
  const auto host_port = split_host_port(authority);
  parts.host = host_port ? host_port->host : authority;
  if (parts.host.size() > 1 && parts.host.front() == '[') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.origin = m[1].str() + "://" + authority;
  parts.target = m[3].str().empty() ? "/" : m[3].str();
  if (!is_loopback_host(parts.host)) {
    return fail("Get \"" + url + "\": refused: the stand-in core requests only loopback URLs");
  }
  return parts;
}

void set_timeouts(httplib::Client& client, int timeout_ms) {
  const auto ms = std::chrono::milliseconds(timeout_ms);
  client.set_connection_timeout(ms);
  client.set_read_timeout(ms);
  client.set_write_timeout(ms);
  client.enable_server_certificate_verification(false);
}

}  // namespace

DelayOutcome measure_delay(const std::string& url, int timeout_ms) {
  const auto parts = split_url(url);
  if (!parts) return DelayFailure{parts.error()};
  const auto start = std::chrono::steady_clock::now();
  httplib::Client client(parts->origin);
  set_timeouts(client, timeout_ms);
  const auto res = client.Head(parts->target.c_str());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  if (elapsed >= timeout_ms) return DelayTimeout{};
  if (!res) return DelayFailure{httplib::to_string(res.error())};
  // A loopback answer can take less than a millisecond; the real core reports a delay of 0
  // as a failed test, so the stand-in reports at least 1.
  return std::max<int>(1, static_cast<int>(elapsed));
}

Result<std::string> fetch_url(const std::string& url, int timeout_ms) {
  const auto parts = split_url(url);
  if (!parts) return fail(parts.error());
  httplib::Client client(parts->origin);
  set_timeouts(client, timeout_ms);
  const auto res = client.Get(parts->target.c_str());
  if (!res) return fail("Get \"" + url + "\": " + httplib::to_string(res.error()));
  if (res->status < 200 || res->status > 299) {
    return fail("unexpected status code: " + std::to_string(res->status));
  }
  return res->body;
}

}  // namespace qz::testcore
