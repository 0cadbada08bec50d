/*
 * Drives the app_http_request command end to end through a HeadlessApp, against loopback servers
 * and proxies that each test starts, and checks the answers, error texts and diagnostic log lines.
 * AppHttpRequestTest builds, in declaration order, a scoped home, a cleared proxy environment, a
 * log capture, a local HttpServer with redirect and stalling routes, the fake core's controls and
 * finally the app; destruction runs in reverse, so the app goes first. start_tun_session writes a
 * fake running core into the app state so that the command picks the TUN mixed-port route.
 * AppHttpFallbackTest adds a table resolver and an HTTP proxy for the IP fallback, where a failed
 * request is retried at each public address its name resolves to. The plain tests at the end check
 * the host-header, public-address and literal-IP helpers on their own.
 */
#include "commands/http/app_http_request.h"

#include <fmt/format.h>

#include <map>
#include <regex>

#include "lib/headless_app.h"
#include "support/fake_core_child.h"
#include "support/host_resolver.h"
#include "support/log.h"
#include "support/loopback_servers.h"
#include "support/test_env.h"

namespace qz::commands {
namespace {

using namespace std::string_literals;
using qz::testing::ErrorIs;
using qz::testing::HttpProxyServer;
using qz::testing::HttpServer;
using qz::testing::IsOk;
using qz::testing::RawHttpServer;
using qz::testing::SilentServer;
using qz::testing::Socks5ProxyServer;
using qz::testing::test_certificates;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers from a table; a host that is not in it fails as an unknown name does.
class FakeResolver final : public HostResolver {
 public:
  // The registration lasts exactly as long as this object, so the command sees the table only
  // inside a fallback test.
  FakeResolver() { set_host_resolver_for_test(this); }
  ~FakeResolver() override { set_host_resolver_for_test(nullptr); }

  // Each call is logged before the lookup, including calls for unknown names, so tests can count
  // lookups even when resolution fails, e.g. "unknown.localhost:1". The lookup is an exact,
  // case-sensitive match on the host as given, and the lock serializes concurrent calls.
  Result<std::vector<std::string>> resolve(std::string_view host, std::uint16_t port) override {
    std::lock_guard lock(mutex_);
    asked.push_back(fmt::format("{}:{}", host, port));
    const auto it = answers.find(std::string(host));
    if (it == answers.end()) return fail("Name or service not known");
    return it->second;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> asked;  // "host:port" per call.
};

// libcurl's connect errors name the milliseconds they took ("after 3 ms"): not comparable.
std::string without_timing(const std::string& text) {
  // For example "... after 3 ms" becomes "... after N ms", so two failures of the same kind
  // compare equal.
  return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
}

// Every request a direct server sees is answered with "server:<Host header>".
void answer_with_host(httplib::Server& routes, std::string name) {
  routes.Get(".*", [name](const httplib::Request& req, httplib::Response& res) {
    res.set_content(name + ":" + req.get_header_value("Host"), "text/plain");
  });
}

class AppHttpRequestTest : public ::testing::Test {
 protected:
  AppHttpRequestTest() {
    // /r/N redirects to /r/N-1 until /r/0 answers "arrived". /r/5 therefore needs five redirects
    // and /r/6 needs six.
    server_.routes().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect(fmt::format("/r/{}", left - 1));
      }
    });
    // The head and a first chunk, then nothing until the test ends.
    server_.routes().Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      // After writing 5 bytes the provider blocks until the server stops. The client has a
      // complete head and part of the body but never its end, so only a body-read timeout can end
      // the request.
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        server_.stall_until_stopped();
        sink.done();
        return true;
      });
    });
    answer_with_host(server_.routes(), "server");  // Last: it matches every path.
    server_.start();
  }

  // Simulates a running core session with TUN on, its mixed port at the given proxy.
  void start_tun_session(std::uint16_t mixed_port) {
    // The state lock is held for all four writes, so the command never sees a half-set session.
    // The fake child keeps a pointer to running_core_, which is why that member is declared before
    // app_.
    auto state = app_.state().lock();
    state->child = std::make_unique<qz::testing::FakeCoreChild>(&running_core_);
    state->session_active = true;
    state->tun_enabled = true;
    state->mixed_port = mixed_port;
  }

  // The command takes its input under the "request" key; a call without that key fails, as
  // RequestErrorsHaveTheirTexts shows.
  CommandAnswer call(Json request) {
    return app_.call_and_wait("app_http_request", Json{{"request", std::move(request)}});
  }

  static Json get(std::string url) {
    return Json{{"method", "GET"}, {"url", std::move(url)}, {"headers", Json::object()}};
  }

  std::string body_of(const CommandAnswer& answer) {
    // Folding a failure into "error: <text>" lets table cases compare bodies and errors with one
    // StartsWith.
    if (!answer) return "error: " + answer.error();
    return (*answer)["body"].get<std::string>();
  }

  qz::testing::ScopedHome home_;
  qz::testing::ScopedNoProxyEnv no_proxy_env_;
  log::Capture log_;
  HttpServer server_;
  qz::testing::FakeCoreChild::Controls running_core_;  // Never ends; outlives app_.
  HeadlessApp app_;
};

TEST_F(AppHttpRequestTest, StatusesHeadersAndBodiesComeBackAsTheServerSentThem) {
  // The head repeats Set-Cookie and X-Twice and has a header value with bytes above 0x7F. The body
  // is 6 bytes: "ab", one 0xff byte and "cd!".
  RawHttpServer raw(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 6\r\nSet-Cookie: a=1; Path=/\r\nX-Twice: one\r\n"
      "Set-Cookie: b=2\r\nX-Twice: two\r\nX-High: caf\xc3\xa9\r\nConnection: close\r\n\r\nab\xff"
      "cd!");
  auto answer = call(get(raw.url("/missing")));
  ASSERT_THAT(answer, IsOk());
  // Header names come back lowercased. The two Set-Cookie values are joined with "\n", only the
  // last X-Twice value is kept, and the value with high bytes becomes empty. The invalid body byte
  // becomes U+FFFD. Comparing dumps also checks that the keys come out in sorted order.
  const Json expected = Json::parse(R"({"status":404,"body":"ab\ufffdcd!","headers":{
      "connection":"close","content-length":"6","set-cookie":"a=1; Path=/\nb=2",
      "x-high":"","x-twice":"two"}})");
  EXPECT_EQ(answer->dump(), expected.dump());

  // A 5xx status is still a successful answer, not a command error.
  RawHttpServer failing("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops");
  auto five_hundred = call(get(failing.url()));
  ASSERT_THAT(five_hundred, IsOk());
  EXPECT_EQ((*five_hundred)["status"], 500);
  EXPECT_EQ((*five_hundred)["body"], "oops");
}

TEST_F(AppHttpRequestTest, AGzipBodyComesBackUndecoded) {
  // The bytes are a fixed gzip stream.
  const std::string gzip =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05"
      "\x00\x00\x00"s;
  RawHttpServer raw(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\n\r\n{}",
                  gzip.size(), gzip));
  Json request = get(raw.url());
  request["headers"] = {{"Accept-Encoding", "gzip"}};
  auto answer = call(request);
  ASSERT_THAT(answer, IsOk());
  // The body is not inflated even though the request asked for gzip. It comes back as text: every
  // byte below 0x80 is kept and every byte above 0x7F becomes U+FFFD.
  EXPECT_EQ((*answer)["body"].get<std::string>(),
            "\x1f\uFFFD\x08\x00\x00\x00\x00\x00\x02\x03\uFFFDH\uFFFD\uFFFD\uFFFD\x07\x00\uFFFD"
            "\uFFFD\x10\x36\x05\x00\x00\x00"s);
}

TEST_F(AppHttpRequestTest, SendsMethodHeadersHostAndBodyAsGiven) {
  RawHttpServer raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Json request = get(raw.url("/in"));
  // The method is sent exactly as given, lowercase included. A hostHeader that is not blank is
  // sent untrimmed, so its leading spaces appear after "Host: ".
  request["method"] = "post";
  request["headers"] = {{"X-Token", "abc"}};
  request["body"] = "{\"a\":1}";
  request["hostHeader"] = "  panel.example.com  ";
  ASSERT_THAT(call(request), IsOk());
  // A whitespace-only hostHeader counts as absent, so the second request falls back to the URL's
  // host and port.
  request["hostHeader"] = "   ";
  request.erase("body");
  ASSERT_THAT(call(request), IsOk());
  const auto seen = raw.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Added header names go out lowercased, a fixed User-Agent is always sent, and a 7-byte body
  // gets Content-Length: 7 as the last header.
  EXPECT_THAT(seen[0],
              ::testing::StartsWith("post /in HTTP/1.1\r\nHost:   panel.example.com  \r\n"));
  EXPECT_THAT(seen[0], HasSubstr("\r\nUser-Agent: Orvane/1.0\r\n"));
  EXPECT_THAT(seen[0], HasSubstr("\r\nx-token: abc\r\n"));
  EXPECT_THAT(seen[0], ::testing::EndsWith("\r\nContent-Length: 7\r\n\r\n{\"a\":1}"));
  EXPECT_THAT(seen[1], HasSubstr(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", raw.port())));
}

// Each validation failure is reported as a fixed prefix followed by the text of the underlying
// parser. A missing argument field is reported before any request is built.
TEST_F(AppHttpRequestTest, RequestErrorsHaveTheirTexts) {
  Json request = get(server_.url());
  request["method"] = "GE T";
  EXPECT_THAT(call(request), ErrorIs("HTTP 方法无效：invalid HTTP method"));
  request = get(server_.url());
  request["headers"] = {{"bad name", "x"}};
  EXPECT_THAT(call(request), ErrorIs("请求头名称无效：invalid HTTP header name"));
  request["headers"] = {{"x-ok", "line\nbreak"}};
  EXPECT_THAT(call(request), ErrorIs("请求头值无效：failed to parse header value"));
  EXPECT_THAT(call(get("/relative")),
              ErrorIs("网络请求失败：invalid URL | caused by: relative URL without a base"));
  EXPECT_THAT(call(Json{{"url", "http://x"}, {"headers", Json::object()}}),
              ErrorIs("invalid args `request` for command `app_http_request`: missing field "
                      "`method`"));
  EXPECT_THAT(app_.call_and_wait("app_http_request", Json::object()),
              ErrorIs("invalid args `request` for command `app_http_request`: command "
                      "app_http_request missing required key request"));
}

TEST_F(AppHttpRequestTest, FollowsFiveRedirectsUnlessTurnedOff) {
  Json request = get(server_.url("/r/5"));
  // A null followRedirects means the default, which follows up to five redirects. /r/5 arrives,
  // and the sixth hop of /r/6 exceeds the maximum.
  request["followRedirects"] = nullptr;
  EXPECT_EQ(body_of(call(request)), "arrived");
  request["url"] = server_.url("/r/6");
  EXPECT_THAT(call(request),
              ErrorIs("网络请求失败：Number of redirects hit maximum amount | caused by: Maximum "
                      "(5) redirects followed"));
  request["url"] = server_.url("/r/1");
  // With redirects off, the 302 itself is the answer, and its Location header appears under a
  // lowercased key.
  request["followRedirects"] = false;
  auto answer = call(request);
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)["status"], 302);
  EXPECT_EQ((*answer)["headers"]["location"], "/r/0");
}

TEST_F(AppHttpRequestTest, TimeOuts) {
  SilentServer silent;
  // The silent server accepts TCP but never speaks, so the 150 ms connect timeout runs out during
  // the TLS handshake.
  Json request = get(fmt::format("https://127.0.0.1:{}/", silent.port()));
  request["connectTimeoutMs"] = 150;
  EXPECT_THAT(call(request),
              ErrorIs("网络请求失败：Timeout was reached | caused by: SSL connection "
                      "timeout"));
  request = get(fmt::format("http://127.0.0.1:{}/", silent.port()));
  // Over plain http the connection succeeds and the reply never comes, so the receive timeout
  // fires instead.
  request["receiveTimeoutMs"] = 150;
  auto waited = call(request);
  EXPECT_THAT(waited, qz::testing::ErrorContains("网络请求失败：Timeout was reached | caused by: "
                                                 "Operation timed out after"));
  // Here the head has already arrived, so the timeout is reported with the read-error prefix, not
  // the network-request one.
  request = get(server_.url("/stall-body"));
  request["receiveTimeoutMs"] = 400;
  EXPECT_THAT(call(request), qz::testing::ErrorContains("响应读取失败：Timeout was reached"));
  // A receive timeout of 0 is applied as a zero-millisecond limit, not taken as "no limit".
  request["receiveTimeoutMs"] = 0;
  EXPECT_THAT(call(request),
              ErrorIs("网络请求失败：Timeout was reached | caused by: time-out of 0 ms"));
}

TEST_F(AppHttpRequestTest, RoutesFollowTheTable) {
  HttpProxyServer mixed;
  Socks5ProxyServer named;
  start_tun_session(mixed.port());
  HttpServer second("127.0.0.2");
  answer_with_host(second.routes(), "server2");
  second.start();
  HttpServer six("::1");
  answer_with_host(six.routes(), "server6");
  six.start();
  const std::string p = std::to_string(server_.port());

  struct Case {
    std::string url;
    Json extra;
    std::string mode;
    std::string outcome;  // The body, or the start of the error.
  };
  const Case cases[] = {
      {"http://app.test/a", {{"proxyUrl", named.url()}}, "explicit", "socks5-proxy:app.test:80"},
      {"http://app.test/b", {{"proxyUrl", "   "}}, "tun-mixed", "http-proxy:http://app.test/b"},
      {"http://app.localhost:" + p + "/c",
       {{"bypassTunMixedProxy", true}},
       "direct",
       "server:app.localhost:" + p},
      {"http://app.localhost:" + p + "/d", Json::object(), "tun-mixed",
       "http-proxy:http://app.localhost:" + p + "/d"},
      {"http://LOCALHOST:" + p + "/", Json::object(), "direct", "server:LOCALHOST:" + p},
      {second.url("/"), Json::object(), "direct",
       "server2:127.0.0.2:" + std::to_string(second.port())},
      {"http://0.0.0.0:" + p + "/", Json::object(), "direct", "server:0.0.0.0:" + p},
      {six.url("/"), Json::object(), "direct", "server6:[::1]:" + std::to_string(six.port())},
      {"ftp://app.test/file", Json::object(), "direct",
       "error: 网络请求失败：Unsupported protocol"},
      {"http://10.0.0.1/e", Json::object(), "tun-mixed", "http-proxy:http://10.0.0.1/e"},
      {"http://Panel.Example.COM/f", Json::object(), "tun-mixed",
       "http-proxy:http://Panel.Example.COM/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Json request = get(c.url);
    request.update(c.extra);
    EXPECT_THAT(body_of(call(request)), ::testing::StartsWith(c.outcome));
    // The last log line of each call names the chosen mode, so the route is checked even for calls
    // that fail.
    EXPECT_THAT(log_.messages().back(), HasSubstr(" proxyMode=" + c.mode + " "));
  }
  // Only the proxied requests reached the proxies, each naming its own target.
  std::vector<std::string> mixed_targets;
  // Each hit records the request kind (the method, or CONNECT) and the target the proxy was asked
  // for.
  for (const auto& hit : mixed.hits()) mixed_targets.push_back(hit.kind + " " + hit.target);
  EXPECT_THAT(mixed_targets,
              ElementsAre("GET http://app.test/b", "GET http://app.localhost:" + p + "/d",
                          "GET http://10.0.0.1/e", "GET http://Panel.Example.COM/f"));
  ASSERT_EQ(named.hits().size(), 1u);

  // An https name through the mixed port asks for a tunnel to the name.
  EXPECT_FALSE(call(get("https://panel.example.com/api")).has_value());
  EXPECT_EQ(mixed.hits().back().kind + " " + mixed.hits().back().target,
            "CONNECT panel.example.com:443");
}

TEST_F(AppHttpRequestTest, ModeChoiceWithoutASession) {
  core::HttpRequest request;
  request.url = "http://app.test/";
  const AppHttpProxyMode direct{};
  const AppHttpProxyMode tun{AppHttpProxyMode::Kind::kTunMixed, "http://127.0.0.1:7890"};
  EXPECT_EQ(resolve_app_http_proxy_mode(request, {false, true, 7890}), direct);
  EXPECT_EQ(resolve_app_http_proxy_mode(request, {true, false, 7890}), direct);
  EXPECT_EQ(resolve_app_http_proxy_mode(request, {true, true, 7890}), tun);
  // The whole 127/8 range and the unspecified "::" stay direct, as does a URL that cannot be
  // parsed.
  request.url = "http://[::]:80/";
  EXPECT_EQ(resolve_app_http_proxy_mode(request, {true, true, 7890}), direct);
  request.url = "http://127.255.0.1/";
  EXPECT_EQ(resolve_app_http_proxy_mode(request, {true, true, 7890}), direct);
  request.url = "not a url";
  EXPECT_EQ(resolve_app_http_proxy_mode(request, {true, true, 7890}), direct);
  // An explicit proxy URL is trimmed and wins even when the state is empty.
  request.proxy_url = "  socks5://127.0.0.1:1  ";
  EXPECT_EQ(resolve_app_http_proxy_mode(request, {}),
            (AppHttpProxyMode{AppHttpProxyMode::Kind::kExplicit, "socks5://127.0.0.1:1"}));
  EXPECT_EQ(proxy_mode_name(tun), "tun-mixed");
}

TEST_F(AppHttpRequestTest, CertificatesAndTheirChecks) {
  auto https = HttpServer::https();
  answer_with_host(https->routes(), "secure");
  https->start();
  Json request = get(https->url("/"));
  // Without a CA the test server's certificate fails verification.
  EXPECT_THAT(
      call(request),
      ErrorIs("网络请求失败：SSL peer certificate or SSH remote key was not OK | caused by: "
              "SSL certificate problem: unable to get local issuer certificate"));
  request["certificatePem"] = test_certificates().ca_text();
  EXPECT_EQ(body_of(call(request)), fmt::format("secure:127.0.0.1:{}", https->port()));
  // A blank PEM is treated like no PEM, so verification fails again.
  request["certificatePem"] = "  \n ";  // Blank: as if absent.
  EXPECT_FALSE(call(request).has_value());
  // PEM markers around invalid content and text with no markers at all both fail while the
  // certificate is read, before any connection is made.
  request["certificatePem"] =
      "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_THAT(call(request), qz::testing::ErrorContains("证书内容无效："));
  request["certificatePem"] = "garbage";
  EXPECT_THAT(call(request), ErrorIs("证书内容无效：no start line"));
  request.erase("certificatePem");
  // Turning off certificate checks lets the same server be reached without a CA.
  request["allowInvalidCertificates"] = true;
  EXPECT_EQ(body_of(call(request)), fmt::format("secure:127.0.0.1:{}", https->port()));
}

TEST_F(AppHttpRequestTest, AClientBuildingFailureLeavesOnlyTheRequestLine) {
  Json request = get("http://app.test/api/v1/user/info");
  request["proxyUrl"] = "socks9://127.0.0.1:1";
  // The unknown proxy scheme fails while the client is built. By then the request line is already
  // logged, but no completion or failure line follows.
  EXPECT_THAT(call(request), ErrorIs("HTTP 代理配置无效：unknown proxy scheme"));
  // The URL is logged only as a category, here derived from the panel API path. Unset timeouts
  // show as "-".
  EXPECT_THAT(log_.messages(),
              ElementsAre("AppHTTP诊断 请求 method=GET url=[panel-api-url] proxyMode=explicit "
                          "timeoutConnect=- timeoutReceive=- ipFallback=false"));
}

TEST_F(AppHttpRequestTest, SuccessAndFailureLines) {
  Json request = get(server_.url("/api/v1/guest/comm/config?token=abc"));
  request["connectTimeoutMs"] = 5000;
  ASSERT_THAT(call(request), IsOk());
  // The request to this port fails, which produces a request line and a failure line.
  request = get(fmt::format("http://127.0.0.1:{}/link/abc", SilentServer().port()));
  request["enableIpFallback"] = true;
  EXPECT_FALSE(call(request).has_value());
  const auto lines = log_.messages();
  // The two calls produce four lines: a request line and a completion line for the first, then a
  // request line and a failure line for the second.
  ASSERT_EQ(lines.size(), 4u);
  // The query string and its token never appear; the path only selects the [panel-api-url]
  // category.
  EXPECT_EQ(lines[0],
            "AppHTTP诊断 请求 method=GET url=[panel-api-url] proxyMode=direct timeoutConnect=5000 "
            "timeoutReceive=- ipFallback=false");
  EXPECT_THAT(lines[1],
              ::testing::MatchesRegex("AppHTTP诊断 完成 method=GET url=\\[panel-api-url\\] "
                                      "proxyMode=direct status=200 elapsedMs=[0-9]+"));
  EXPECT_EQ(lines[2],
            "AppHTTP诊断 请求 method=GET url=[subscription-url] proxyMode=direct timeoutConnect=- "
            "timeoutReceive=- ipFallback=true");
  EXPECT_THAT(lines[3], ::testing::MatchesRegex(
                            "AppHTTP诊断 失败 method=GET url=\\[subscription-url\\] "
                            "proxyMode=direct elapsedMs=[0-9]+ error=\"网络请求失败：.*\""));
  // The subscription path itself is kept out of the failure text.
  EXPECT_THAT(lines[3], ::testing::Not(HasSubstr("/link/abc")));
}

TEST_F(AppHttpRequestTest, ABodyPastTheLimitIsAReadError) {
  // Announcing 200 MiB is enough: the head alone fails the request, nothing is held for it.
  RawHttpServer huge("HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\n\r\nabc");
  // 209715200 bytes is 200 × 1048576, well above the 64 MiB limit. The error is reported with the
  // read-error prefix.
  EXPECT_THAT(call(get(huge.url("/link/abc"))),
              ErrorIs("响应读取失败：response body exceeds the limit of 64 MiB"));
  // The failure line quotes the same error text the caller gets.
  EXPECT_THAT(log_.messages().back(),
              ::testing::EndsWith(" error=\"响应读取失败：response body exceeds the limit of 64 "
                                  "MiB\""));
}

TEST_F(AppHttpRequestTest, HeaderLinesPastTheBoundAreAReadError) {
  // A 5-byte body, then trailers without end, or a head of more lines than any real reply.
  struct Case {
    const char* what;
    qz::testing::HeaderFloodServer::Shape shape;
    const char* error;
  };
  // Trailers count toward the same bounds as the head. 200,000 short trailer lines break the
  // 2000-line bound first. 300 lines of 1024 bytes, 307200 bytes in all, stay under 2000 lines but
  // pass 256 KiB. 3000 head lines break the line bound.
  const Case cases[] = {
      {"200,000 trailers", {.trailer_lines = 200'000}, "2000 lines"},
      {"300 KiB of trailers", {.trailer_lines = 300, .line_bytes = 1024}, "256 KiB"},
      {"3000 head lines", {.head_lines = 3000}, "2000 lines"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    qz::testing::HeaderFloodServer flood(k.shape);
    EXPECT_THAT(call(get(flood.url("/link/abc"))),
                ErrorIs(fmt::format("响应读取失败：response headers exceed the limit of {}",
                                    k.error)));
  }
}

TEST_F(AppHttpRequestTest, AMethodWithALineBreakCannotForgeALogLine) {
  const std::filesystem::path folder = home_.home() / "logs";
  // The log is written to a real file, so the check sees the exact bytes written, not captured
  // messages.
  ASSERT_THAT(log::configure({.folder = folder, .file_name = "QZ.log"}), IsOk());
  Json request = get(server_.url());
  request["method"] = "GET\r\n[fake line] forged\ttoo \\x";
  auto answer = call(request);
  // Shutting the log down before reading makes the file complete.
  log::shutdown();
  EXPECT_THAT(answer, ErrorIs("HTTP 方法无效：invalid HTTP method"));
  const std::string text = qz::testing::read_file(folder / "QZ.log");
  std::vector<std::string> lines;
  // A text that ends in '\n' gives no empty last entry. The last line without '\n' is still taken
  // because npos is clamped to the size.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << text;  // The request line and the failure line, nothing else.
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("[fake line]")));
    EXPECT_THAT(line, ::testing::ContainsRegex("^\\[[0-9]{4}-[0-9]{2}-[0-9]{2}\\]\\["));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("\r")));
    // The method is escaped before it is logged: CR and LF become literal "\r\n", a space becomes
    // \x20, a tab becomes \t and a backslash is doubled. The forged text therefore stays inside
    // the method field.
    EXPECT_THAT(line,
                HasSubstr(" method=GET\\r\\n[fake\\x20line]\\x20forged\\ttoo\\x20\\\\x url="));
  }
  EXPECT_THAT(lines[0],
              HasSubstr("[INFO][orvane_client_react_lib::commands::http] AppHTTP诊断 请求"));
  EXPECT_THAT(lines[1],
              HasSubstr("[WARN][orvane_client_react_lib::commands::http] AppHTTP诊断 失败"));
}

// ---- The IP fallback ------------------------------------------------------------------

class AppHttpFallbackTest : public AppHttpRequestTest {
 protected:
  // Declared before proxy_, so the resolver is registered for the whole test and removed after the
  // proxy stops.
  FakeResolver resolver_;
  HttpProxyServer proxy_;
};

TEST_F(AppHttpFallbackTest, IsNotTriedForAddresses) {
  // Port 1 on loopback refuses, so both calls fail.
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    Json request = get(fmt::format("http://{}:1/", host));
    auto plain = call(request);
    ASSERT_FALSE(plain.has_value());
    request["enableIpFallback"] = true;
    auto retried = call(request);
    ASSERT_FALSE(retried.has_value());
    // For a literal address the fallback adds nothing: the error is unchanged and the resolver is
    // never asked.
    EXPECT_EQ(without_timing(retried.error()), without_timing(plain.error()));
  }
  EXPECT_TRUE(resolver_.asked.empty());
}

TEST_F(AppHttpFallbackTest, PrivateAnswersLeaveNoAddressToTry) {
  // Every answer is private, loopback, link-local or unspecified, so none of them is tried.
  resolver_.answers["app.localhost"] = {"10.0.0.1",   "127.0.0.1",   "192.168.1.1",
                                        "172.31.0.1", "fe80::1",     "fd00::1",
                                        "::1",        "169.254.1.1", "0.0.0.0"};
  Json request = get("http://app.localhost:1/");
  const auto first = call(request);
  ASSERT_FALSE(first.has_value());
  request["enableIpFallback"] = true;
  auto retried = call(request);
  ASSERT_FALSE(retried.has_value());
  // The first error is kept, and the fallback's reason is appended after " | ". The name is
  // resolved once, with the request's port.
  EXPECT_EQ(without_timing(retried.error()),
            without_timing(first.error()) + " | IP 回源失败：没有可用 IP");
  EXPECT_THAT(resolver_.asked, ElementsAre("app.localhost:1"));

  request["url"] = "http://unknown.localhost:1/";
  // An unknown name appends the DNS failure instead.
  EXPECT_THAT(call(request), qz::testing::ErrorContains(
                                 " | IP 回源失败：DNS 解析失败：Name or service not known"));
}

TEST_F(AppHttpFallbackTest, EveryFailedAttemptIsListed) {
  proxy_.refuse_unmapped(true);
  resolver_.answers["app.test"] = {"100.64.0.1", "10.9.9.9", "100.64.0.2", "100.64.0.1"};
  Json request = get("https://app.test/api/v1/user/info");
  request["proxyUrl"] = proxy_.url();
  const auto first = call(request);
  ASSERT_FALSE(first.has_value());
  request["enableIpFallback"] = true;
  const std::string refused = first.error();
  // The combined error is the first failure, then each address with its own failure, joined by " |
  // ".
  EXPECT_THAT(call(request), ErrorIs(fmt::format(
                                 "{0} | IP 回源失败：100.64.0.1: {0} | 100.64.0.2: {0}", refused)));
  std::vector<std::string> targets;
  for (const auto& hit : proxy_.hits()) targets.push_back(hit.target);
  // The first call and the fallback's first attempt both tunnel to the name; only then are the two
  // addresses tried.
  EXPECT_THAT(targets,
              ElementsAre("app.test:443", "app.test:443", "100.64.0.1:443", "100.64.0.2:443"));
  EXPECT_THAT(resolver_.asked, ElementsAre("app.test:443"));
  // One failure line, holding every attempt, redacted.
  const auto lines = log_.messages();
  EXPECT_THAT(lines.back(), HasSubstr("IP 回源失败：100.64.0.1: 网络请求失败："));
  // Each call writes one failure line, and the fallback attempts go into that same line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("失败 method") != l.npos; }),
            2);
}

TEST_F(AppHttpFallbackTest, APinnedAttemptKeepsTheNameForTlsAndHost) {
  auto https = HttpServer::https();
  answer_with_host(https->routes(), "secure");
  https->start();
  proxy_.refuse_unmapped(true);
  proxy_.map_target("100.64.0.9:443", https->port());
  resolver_.answers["app.test"] = {"10.1.1.1", "100.64.0.9"};
  Json request = get("https://app.test/");
  request["proxyUrl"] = proxy_.url();
  request["certificatePem"] = test_certificates().ca_text();
  request["enableIpFallback"] = true;
  // The attempt at the address still sends the name as Host. The port is left out because 443 is
  // the default for https.
  EXPECT_EQ(body_of(call(request)), "secure:app.test");
  std::vector<std::string> targets;
  for (const auto& hit : proxy_.hits()) targets.push_back(hit.target);
  EXPECT_THAT(targets, ElementsAre("app.test:443", "100.64.0.9:443"));
  // The path "/" falls in no named category, so the URL is logged as [url].
  EXPECT_THAT(log_.messages().back(),
              HasSubstr("完成 method=GET url=[url] proxyMode=explicit status=200"));

  // The handshake at the address names the host.
  qz::testing::TlsHelloRecorder hello;
  proxy_.map_target("100.64.0.10:443", hello.port());
  resolver_.answers["hello.test"] = {"100.64.0.10"};
  request["url"] = "https://hello.test/";
  EXPECT_FALSE(call(request).has_value());
  // The TLS handshake at the pinned address still sends the name in the client hello.
  EXPECT_THAT(hello.server_names(), ElementsAre("hello.test"));

  // A name the certificate does not carry fails the handshake at the same address.
  resolver_.answers["other.test"] = {"100.64.0.9"};
  request["url"] = "https://other.test/";
  // The same address serves a certificate that does not carry other.test, so verification fails at
  // that attempt.
  EXPECT_THAT(call(request), qz::testing::ErrorContains(
                                 "100.64.0.9: 网络请求失败：SSL peer certificate or SSH remote key "
                                 "was not OK"));

  // An explicit hostHeader is what the attempts send.
  request["url"] = "https://app.test/";
  request["hostHeader"] = "panel.example.com";
  // An explicit hostHeader replaces the name in the Host header of the attempts.
  EXPECT_EQ(body_of(call(request)), "secure:panel.example.com");
}

TEST(BuildHostHeaderTest, AddsOnlyAnExplicitPort) {
  struct Case {
    std::string_view url;
    std::string_view host;
  };
  // The port is added only when the URL spells it out and it is not the scheme's default: 443 is
  // dropped for https but kept for http, and 8443 is kept.
  const Case cases[] = {{"https://a.test/", "a.test"},
                        {"https://a.test:443/", "a.test"},
                        {"https://a.test:8443/", "a.test:8443"},
                        {"http://a.test:443/", "a.test:443"}};
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_THAT(url, IsOk());
    EXPECT_EQ(build_host_header(*url, url->host), c.host);
  }
}

TEST(IsPublicAddressTest, DropsTheReservedRanges) {
  for (std::string_view dropped :
       {"0.0.0.0",    "10.1.2.3",        "127.0.0.9",       "169.254.0.1",
        "172.16.0.1", "172.31.255.255",  "192.0.2.1",       "192.168.0.1",
        "198.18.0.1", "198.19.255.255",  "198.51.100.7",    "203.0.113.1",
        "224.0.0.1",  "239.255.255.255", "255.255.255.255", "::",
        "::1",        "fc00::1",         "fdff::1",         "fe80::1",
        "febf::1",    "ff02::1",         "not an address"}) {
    EXPECT_FALSE(is_public_address(dropped)) << dropped;
  }
  for (std::string_view kept :
       {"1.1.1.1", "100.64.0.1", "172.32.0.1", "0.0.0.1", "240.0.0.1", "255.255.255.254",
        "198.20.0.1", "::ffff:10.0.0.1", "2001:db8::1", "fec0::1"}) {
    EXPECT_TRUE(is_public_address(kept)) << kept;
  }
}

TEST(IsRequestHostIpTest, OnlyLiteralAddresses) {
  EXPECT_TRUE(is_request_host_ip("http://1.2.3.4/"));
  // A bracketed IPv6 host with a port counts as a literal address.
  EXPECT_TRUE(is_request_host_ip("https://[2001:db8::1]:8443/"));
  EXPECT_FALSE(is_request_host_ip("https://app.test/"));
  // A URL without a host, such as mailto, and text that is not a URL are both false.
  EXPECT_FALSE(is_request_host_ip("mailto:a@b"));
  EXPECT_FALSE(is_request_host_ip("not a url"));
}

}  // namespace
}  // namespace qz::commands
