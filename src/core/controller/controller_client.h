// The one client of the proxy core's local controller API: request URLs with percent-encoded
// path segments, the bearer secret, one process-wide HTTP client whose connections every
// ControllerClient shares, the Chinese error texts of every failure (redacted), the
// readiness wait for a freshly started core and the live proxy-group list.
//
//   auto client = ControllerClient::make("127.0.0.1:9090", secret);
//   auto version = client.get_json("version");            // blocks, 30 s at most
//   if (!version) log(version.error());                   // "请求macOS核心失败：..."
//
// A ControllerClient is a few texts and a shared handle: cheap to copy, thread-safe, holding
// no other state. Every request blocks the calling thread until the controller answers, the
// connection fails or the request's time-out (ControllerTimeouts) runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop/startup_error_channel.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace qz::core::controller {

// What the delay-test error forms report; only the node delay test passes one.
struct DelayTestContext {
  std::string proxy_name;
  std::string test_url;  // As sent in the query.
  std::uint64_t core_timeout_ms = 0;
  // Taken with qz::clock().steady_now() just before the request is sent.
  std::chrono::steady_clock::time_point started_at;
};

// Time-outs of the controller requests. A healthy core answers on loopback within
// milliseconds; these bounds only make sure that a core which accepts a connection and never
// answers cannot keep a caller waiting for ever, nor the core-state lock that several callers
// hold across their request (and with it a stop, the tray and the exit path). A request that
// runs out of time fails with the transport form ("请求macOS核心失败：Timeout was reached ...").
struct ControllerTimeouts {
  // Every request that brings no bound of its own (get_json, select_proxy,
  // close_all_connections, send_checked, send_json), the readiness wait's version tries too.
  std::chrono::milliseconds request{std::chrono::seconds(30)};
  // PUT providers/proxies/{name}: the core downloads the provider before it answers; this
  // request holds no lock.
  std::chrono::milliseconds provider_update{std::chrono::seconds(120)};
  // POST configs/geo: the core downloads the geo databases, one after another, before it
  // answers; this request holds no lock.
  std::chrono::milliseconds geo_update{std::chrono::seconds(600)};
};
inline constexpr ControllerTimeouts kControllerTimeouts{};

// The time-outs in effect: kControllerTimeouts, or in a test build those a test has set.
ControllerTimeouts controller_timeouts();
#ifdef QZ_TEST_HOOKS
// Replaces the time-outs for every request sent afterwards; nullopt restores the defaults.
void set_controller_timeouts_for_test(std::optional<ControllerTimeouts> timeouts);
#endif

// A duration as the milliseconds of http::Request::timeout_ms (a negative one as 0).
std::uint64_t to_timeout_ms(std::chrono::milliseconds duration);

class ControllerClient {
 public:
  // "http://" and `controller_addr` without its trailing "/" characters; the secret as given
  // (may be empty). Uses the process-wide HTTP client, created on first use.
  static ControllerClient make(std::string_view controller_addr, std::string secret);
  // The same over another HTTP client (benchmarks and tests).
  static ControllerClient with_http_client(std::string_view controller_addr, std::string secret,
                                           std::shared_ptr<const http::Client> http);

  const std::string& base_url() const { return base_url_; }
  const std::string& secret() const { return secret_; }
  const http::Client& http() const { return *http_; }

  // The base URL, "/" and the segments, each percent-encoded with the path-segment set; a
  // segment that is exactly "." or ".." is skipped. Errors: "核心控制地址无效：{}",
  // "核心控制地址不能作为路径基准".
  Result<std::string> url_segments(const std::vector<std::string>& segments) const;
  // `path` split at every "/", empty parts dropped, then url_segments.
  Result<std::string> url(std::string_view path) const;

  // Adds "Authorization: Bearer <secret>" unless the secret is empty.
  http::Request authorize(http::Request request) const;

  // Any 2xx status whose body is read to its end is success (the body is not looked at).
  // Errors: "请求macOS核心失败：{}", "读取macOS核心响应失败：{}" (a 2xx whose body broke off,
  // stalled past the time-out or passed the body limit), "macOS核心响应失败 status=404 Not
  // Found body={}". A request without its own timeout_ms
  // gets controller_timeouts().request; so does one of send_json.
  Status send_checked(http::Request request) const;
  // The reply's JSON; a blank 2xx body gives an empty object. With a context the errors take
  // the delay-test forms.
  Result<SortedJson> send_json(http::Request request,
                               const std::optional<DelayTestContext>& context = std::nullopt) const;

  // GET of the path (see url()), then send_json without a context.
  Result<SortedJson> get_json(std::string_view path) const;
  // PUT proxies/{group} {"name": proxy}.
  Status select_proxy(std::string_view group, std::string_view proxy) const;
  // DELETE connections.
  Status close_all_connections() const;
  // get_json("connections") bounded by `limit`: the value, the error text, or nullopt when the
  // time-out elapsed first (the request is abandoned then).
  Result<std::optional<SortedJson>> get_connections_with_timeout(
      std::chrono::milliseconds limit) const;

 private:
  ControllerClient(std::string base_url, std::string secret,
                   std::shared_ptr<const http::Client> http);

  std::string base_url_;
  std::string secret_;
  std::shared_ptr<const http::Client> http_;
};

// The process-wide HTTP client of the controller: no proxy, and no time-outs of its own (each
// request carries its bound). Created once, on first use; safe against concurrent first use.
std::shared_ptr<const http::Client> shared_controller_http_client();

// A request of `method` on `url` with `body` as its JSON body (compact, content type
// application/json).
http::Request json_request(std::string method, std::string url, const SortedJson& body);

// Waits for a freshly started core: up to kReadyTries GET version tries kReadyRetryDelay
// apart, each bounded by the request time-out, and no try begun (nor left running) past
// kReadyTries × kReadyRetryDelay plus the request time-out from the start of the wait; a
// start-up error text that the core printed ends the wait at once with that text. A core
// that has gone (its output channel closed, or `core_gone` says so) ends it too, with
// kCoreExitedLead and the core's last error line. With `await_listening`, no request (and so
// no secret) goes out before the core has reported its controller listening at the client's
// address; each pause for that line counts as one try. With `stability_check`, the receiver
// is looked at kStabilityChecks more times kStabilityDelay apart after the first answer. Error
// after the last try: "macOS核心控制端口未就绪：{}" with the last request error. Blocks.
inline constexpr int kReadyTries = 180;
inline constexpr std::chrono::milliseconds kReadyRetryDelay{250};
inline constexpr int kStabilityChecks = 12;
inline constexpr std::chrono::milliseconds kStabilityDelay{100};
// How long a gone core's output is still read for its last lines.
inline constexpr std::chrono::milliseconds kExitDrainLimit{1000};
inline constexpr std::string_view kCoreExitedLead = "macOS核心启动失败，核心进程已退出";
inline constexpr std::string_view kControllerNotListening = "核心尚未报告控制端口已监听";
struct ReadyWaitOptions {
  bool stability_check = false;
  bool await_listening = false;
  std::function<bool()> core_gone;  // Empty: only the channel tells.
};
Status wait_for_controller_ready(const ControllerClient& client,
                                 desktop::StartupErrorReceiver startup_errors,
                                 const ReadyWaitOptions& options);
inline Status wait_for_controller_ready(const ControllerClient& client,
                                        desktop::StartupErrorReceiver startup_errors,
                                        bool stability_check) {
  return wait_for_controller_ready(client, std::move(startup_errors),
                                   ReadyWaitOptions{.stability_check = stability_check});
}

// The live proxy-groups document from the "proxies" object of a GET proxies reply: GLOBAL
// first, then the groups GLOBAL lists in its order, then the other groups in byte order of
// their names; chain-raw proxies left out; each group's "all" replaced by its member objects.
SortedJson normalize_proxy_groups_from_proxies(const SortedJson& proxies);
// One group object of that document (see above); a value that is not an object comes back
// unchanged.
SortedJson normalize_proxy_group(std::string_view name, const SortedJson& value,
                                 const SortedJson& proxies);

// The body on one line (white-space runs become single blanks), cut to 240 characters
// followed by "..." when longer.
inline constexpr std::size_t kCompactBodyLimit = 240;
std::string compact_log_body(std::string_view body);
// The body's JSON text member "message", else "error", else the whole body trimmed.
std::string core_error_message(std::string_view body);
std::string format_core_response_error(std::uint16_t status, std::string_view body,
                                       const std::optional<DelayTestContext>& context);
std::string format_core_response_parse_error(std::string_view json_error, std::string_view body,
                                             const std::optional<DelayTestContext>& context);
// Without a context: kCoreTransportErrorPrefix and the HTTP client's error text (no core
// answered: refused, cut or out of time).
inline constexpr std::string_view kCoreTransportErrorPrefix = "请求macOS核心失败：";
// A reply whose head came and whose body could not be read to its end.
inline constexpr std::string_view kCoreReadErrorPrefix = "读取macOS核心响应失败：";
std::string format_core_request_transport_error(const http::Error& error,
                                                const std::optional<DelayTestContext>& context);
// The "name" text of a JSON object, if any.
std::optional<std::string> member_name(const SortedJson& value);

// "404 Not Found"; a code without a standard phrase reads "599 <unknown status code>".
std::string status_with_reason(std::uint16_t status);

}  // namespace qz::core::controller
