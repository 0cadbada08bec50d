/*
 * Checks the log redaction helpers and the diagnostic lines written for app HTTP requests.
 * redact_url_for_log reduces a URL to a bracketed class label, and redact_http_error_for_log
 * rewrites an error message token by token. The log_app_http_* functions build their messages from
 * the request, the proxy mode, and the status or error with the elapsed time, and they pass the
 * URL and the error through those helpers.
 */
#include "commands/http/http_diagnostics.h"

#include "support/log.h"
#include "support/test_env.h"

namespace qz::commands {
namespace {

// No input keeps any of its own text. A path class (remote config, subscription, panel API v1)
// wins over a sensitive query, so the panel URL with token=abc stays [panel-api-url]. Query keys
// match whole names, case-insensitively and after percent-decoding, so access_token is a plain
// [url] while a bare key with no value counts as sensitive.
TEST(RedactUrlForLogTest, GivesOnlyTheUrlsClass) {
  struct Case {
    std::string_view url;
    std::string_view logged;
  };
  const Case cases[] = {
      {"not a url", "[url]"},
      {"https://panel.example.com/about/team?page=2", "[url]"},
      {"https://cdn.example.com/Conf/REMOTE.Config.JSON", "[remote-config-url]"},
      {"https://sub.example.com/SUBSCRIBE?x=1", "[subscription-url]"},
      {"https://sub.example.com/a/link/b", "[subscription-url]"},
      {"https://sub.example.com/subscription", "[subscription-url]"},
      {"https://sub.example.com/links/b", "[url]"},
      {"https://sub.example.com/api/client/subscribe.php?id=1", "[subscription-url]"},
      {"https://panel.example.com/api/v1/user/info?token=abc", "[panel-api-url]"},
      {"https://panel.example.com/api/v1/passport/auth/login", "[panel-api-url]"},
      {"https://panel.example.com/api/v1/guest/comm/config", "[panel-api-url]"},
      {"https://panel.example.com/api/v1/client/app", "[panel-api-url]"},
      {"https://panel.example.com/api/v2/user/info", "[url]"},
      {"https://x.example.com/q?ToKeN=abc", "[sensitive-url]"},
      {"https://x.example.com/q?%74oken=abc", "[sensitive-url]"},
      {"https://x.example.com/q?a=1&Secret=2", "[sensitive-url]"},
      {"https://x.example.com/q?authorization=1", "[sensitive-url]"},
      {"https://x.example.com/q?key", "[sensitive-url]"},
      {"https://x.example.com/q?access_token=abc", "[url]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url_for_log(c.url), c.logged);
  }
}

// Tokens are split on any whitespace, including newline, tab and the ideographic space, then
// rejoined with single spaces and trailing ones dropped. A token holding an ASCII colon becomes
// [url] (by:, mailto:, 'localhost:8080'), except a dotted address with a port; the full-width
// colon in the prefix does not count. Host, address and url keys give [redacted], secret-like keys
// give [sensitive], and key=abc is kept.
TEST(RedactHttpErrorForLogTest, RedactsTokenByToken) {
  struct Case {
    std::string_view error;
    std::string_view logged;
  };
  const Case cases[] = {
      {"网络请求失败：error sending request for url (https://panel.example.com/api?token=1)",
       "网络请求失败：error sending request for url [url]"},
      {"Timeout was reached | caused by: Operation timed out",
       "Timeout was reached | caused [url] Operation timed out"},
      {"bad HOST=panel.example.com now", "bad [redacted] now"},
      {"(Hostname=a) ip=1.2.3.4; address=x final_url=y url=z",
       "[redacted] [redacted] [redacted] "
       "[redacted] [redacted]"},
      {"password=hunter2 Token=abc secret=1", "[sensitive] [sensitive] [sensitive]"},
      {"key=abc keys", "key=abc keys"},
      {"HTTP 代理配置无效：unknown proxy scheme", "HTTP 代理配置无效：unknown proxy scheme"},
      {"line one\nline\ttwo\u3000three  ", "line one line two three"},
      {"mailto:someone 'localhost:8080'", "[url] [url]"},
      {"127.0.0.1:8080 refused", "127.0.0.1:8080 refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(redact_http_error_for_log(c.error), c.logged);
  }
  // Quotes and parentheses around a plain token are left as they are.
  EXPECT_EQ(redact_log_token("\"(x)\""), "\"(x)\"");
}

TEST(HttpDiagnosticsLinesTest, WritesTheThreeFormats) {
  log::Capture capture;
  core::HttpRequest request;
  request.method = "post";
  request.url = "https://panel.example.com/api/v1/user/info";
  request.receive_timeout_ms = 15000;
  const AppHttpProxyMode tun{AppHttpProxyMode::Kind::kTunMixed, "http://127.0.0.1:7890"};
  log_app_http_request_diagnostics(request, tun);
  // An unset connect timeout prints -, while an explicit 0 prints 0.
  request.connect_timeout_ms = 0;
  request.enable_ip_fallback = true;
  // A default-constructed proxy mode is logged as direct.
  log_app_http_request_diagnostics(request, {});
  log_app_http_response_diagnostics(request, tun, 204, std::chrono::milliseconds(12));
  // The error is redacted, its newline folded to a space, and wrapped in quotes; this line is the
  // one logged at warn.
  log_app_http_error_diagnostics(request, {AppHttpProxyMode::Kind::kExplicit, "x"},
                                 "网络请求失败：Could not resolve host: a.example\n(http://a)",
                                 std::chrono::milliseconds(3));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].target, "orvane_client_react_lib::commands::http");
  EXPECT_EQ(records[0].level, log::Level::kInfo);
  EXPECT_EQ(records[3].level, log::Level::kWarn);
  EXPECT_THAT(capture.messages(),
              ::testing::ElementsAre(
                  "AppHTTP诊断 请求 method=post url=[panel-api-url] proxyMode=tun-mixed "
                  "timeoutConnect=- timeoutReceive=15000 ipFallback=false",
                  "AppHTTP诊断 请求 method=post url=[panel-api-url] proxyMode=direct "
                  "timeoutConnect=0 timeoutReceive=15000 ipFallback=true",
                  "AppHTTP诊断 完成 method=post url=[panel-api-url] proxyMode=tun-mixed status=204 "
                  "elapsedMs=12",
                  "AppHTTP诊断 失败 method=post url=[panel-api-url] proxyMode=explicit elapsedMs=3 "
                  "error=\"网络请求失败：Could not resolve [url] a.example [url]\""));
}

}  // namespace
}  // namespace qz::commands
