#include "support/http_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>

#include "support/loopback_servers.h"
#include "support/test_cdn.h"
#include "support/test_env.h"
#include "support/text.h"

namespace qz::http {
namespace {

using qz::testing::ErrorContains;
using qz::testing::HeaderFloodServer;
using qz::testing::HttpProxyServer;
using qz::testing::HttpServer;
using qz::testing::IsOk;
using qz::testing::RawHttpServer;
using qz::testing::ScopedEnv;
using qz::testing::SilentServer;
using qz::testing::Socks5ProxyServer;
using qz::testing::test_certificates;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    server_.routes().Get(R"(/r/(\d+))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           const int left = std::stoi(req.matches[1]);
                           if (left == 0) {
                             res.set_content("arrived", "text/plain");
                           } else {
                             res.set_redirect(fmt::format("/r/{}", left - 1));
                           }
                         });
    server_.routes().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    server_.routes().Get(R"(/status/(\d+))",
                         [](const httplib::Request& req, httplib::Response& res) {
                           res.status = std::stoi(req.matches[1]);
                           res.set_content("status body", "text/plain");
                         });
    // The head and a first chunk, then nothing until the test ends.
    server_.routes().Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        server_.stall_until_stopped();
        sink.done();
        return true;
      });
    });
    server_.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(8 << 20, 'x'), "application/octet-stream");
    });
    server_.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(fmt::format("{}|{}|{}", req.get_header_value("Transfer-Encoding"),
                                  req.body.size(), req.body.substr(0, 12)),
                      "text/plain");
    });
    server_.start();
  }

  static std::expected<Client, Error> client(ClientOptions options = {}) {
    if (options.user_agent.empty()) options.user_agent = "qz-test";
    return Client::create(std::move(options));
  }

  static std::expected<Response, Error> get(const std::string& url, ClientOptions options = {}) {
    auto c = client(std::move(options));
    if (!c) return std::unexpected(c.error());
    return c->send({.method = "GET", .url = url});
  }

  qz::testing::ScopedNoProxyEnv no_proxy_env_;
  HttpServer server_;
};

MATCHER_P2(FailsWith, kind, text, "") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  const std::string chain = format_error_chain(arg.error());
  *result_listener << "failed with: " << chain;
  return arg.error().kind == kind && chain.find(text) != std::string::npos;
}

TEST_F(HttpClientTest, SendsTheRequestAsGiven) {
  RawHttpServer raw("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto c = client({.user_agent = "Orvane/1.0"});
  ASSERT_TRUE(c.has_value());
  auto reply = c->send({.method = "patch",
                        .url = raw.url("/p?q=1"),
                        .headers = {{"X-One", "a"}, {"X-One", "b"}, {"X-Empty", ""}},
                        .body = std::string("body\x01"
                                            "bytes")});
  ASSERT_TRUE(reply.has_value()) << format_error_chain(reply.error());
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "ok");
  ASSERT_EQ(raw.requests().size(), 1u);
  const std::string seen = raw.requests()[0];
  EXPECT_THAT(seen, ::testing::StartsWith("patch /p?q=1 HTTP/1.1\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nx-one: a\r\nx-one: b\r\nx-empty:\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nUser-Agent: Orvane/1.0\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nContent-Length: 10\r\n"));
  EXPECT_THAT(seen, ::testing::EndsWith("\r\n\r\nbody\x01"
                                        "bytes"));
  EXPECT_THAT(qz::ascii_lower(seen), Not(HasSubstr("content-type")));
  EXPECT_THAT(qz::ascii_lower(seen), Not(HasSubstr("expect")));
  EXPECT_THAT(qz::ascii_lower(seen), Not(HasSubstr("accept-encoding")));
}

TEST_F(HttpClientTest, RejectsBadMethodsAndHeadersBeforeSending) {
  auto c = client();
  ASSERT_TRUE(c.has_value());
  EXPECT_THAT(c->send({.method = "GE T", .url = server_.url()}),
              FailsWith(ErrorKind::kInvalidMethod, "invalid HTTP method"));
  EXPECT_THAT(c->send({.method = "GET", .url = server_.url(), .headers = {{"a b", "v"}}}),
              FailsWith(ErrorKind::kInvalidHeaderName, "invalid HTTP header name"));
  EXPECT_THAT(c->send({.method = "GET", .url = server_.url(), .headers = {{"x", "a\r\nb: c"}}}),
              FailsWith(ErrorKind::kInvalidHeaderValue, "failed to parse header value"));
  EXPECT_THAT(c->send({.method = "GET", .url = "not a url"}),
              FailsWith(ErrorKind::kSend, "invalid URL | caused by: relative URL without a base"));
}

TEST_F(HttpClientTest, EveryStatusIsAResponse) {
  for (int status : {404, 500}) {
    auto reply = get(server_.url(fmt::format("/status/{}", status)));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, "status body");
  }
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTheLimit) {
  auto five = get(server_.url("/r/5"), {.max_redirects = 5});
  ASSERT_TRUE(five.has_value()) << format_error_chain(five.error());
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(five->body, "arrived");
  EXPECT_THAT(get(server_.url("/r/6"), {.max_redirects = 5}),
              FailsWith(ErrorKind::kSend, "Number of redirects hit maximum amount"));
  EXPECT_TRUE(get(server_.url("/r/10"), {.max_redirects = 10}).has_value());

  auto off = get(server_.url("/r/1"), {.max_redirects = 0});
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->status, 302);
  bool has_location = false;
  for (const Header& h : off->headers) has_location |= h.name == "Location" && h.value == "/r/0";
  EXPECT_TRUE(has_location);
}

TEST_F(HttpClientTest, SpeaksOnlyHttpAndHttps) {
  EXPECT_THAT(get(server_.url("/to-file")), FailsWith(ErrorKind::kSend, "file"));
  EXPECT_THAT(get("file:///etc/hostname"), FailsWith(ErrorKind::kSend, "URL has no host"));
  EXPECT_THAT(get("file://localhost/etc/hostname"),
              FailsWith(ErrorKind::kSend, "Unsupported protocol"));
  EXPECT_THAT(get("ftp://127.0.0.1:1/x"), FailsWith(ErrorKind::kSend, "Unsupported protocol"));
}

TEST_F(HttpClientTest, TimeOutsAreTakenLiterally) {
  SilentServer silent;
  // The connect time-out covers the TLS handshake, which the silent server never answers.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(get(fmt::format("https://127.0.0.1:{}/", silent.port()), {.connect_timeout_ms = 200}),
              FailsWith(ErrorKind::kSend, "Timeout was reached"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_THAT(get(fmt::format("http://127.0.0.1:{}/", silent.port()), {.total_timeout_ms = 200}),
              FailsWith(ErrorKind::kSend, "Timeout was reached"));
  // The head came, the body stalls: a read failure.
  EXPECT_THAT(get(server_.url("/stall-body"), {.total_timeout_ms = 500}),
              FailsWith(ErrorKind::kRead, "Timeout was reached"));
  // Zero means zero.
  EXPECT_THAT(get(server_.url("/status/200"), {.connect_timeout_ms = 0}),
              FailsWith(ErrorKind::kSend, "Timeout was reached | caused by: time-out of 0 ms"));
  EXPECT_THAT(get(server_.url("/status/200"), {.total_timeout_ms = 0}),
              FailsWith(ErrorKind::kSend, "Timeout was reached"));
}

TEST_F(HttpClientTest, ExtraRootsAreAddedToThePublicOnes) {
  auto https = HttpServer::https();
  https->routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  https->start();
  const std::string url = https->url();
  const auto& certs = test_certificates();

  EXPECT_THAT(get(url), FailsWith(ErrorKind::kSend, "SSL"));
  auto trusted = get(url, {.extra_root_pem = certs.ca_text()});
  ASSERT_TRUE(trusted.has_value()) << format_error_chain(trusted.error());
  EXPECT_EQ(trusted->body, "secure");
  // Several certificates in one text: all are read.
  auto both =
      get(url, {.extra_root_pem = qz::testing::read_file(certs.other_ca_pem) + certs.ca_text()});
  EXPECT_TRUE(both.has_value());
  EXPECT_THAT(get(url, {.extra_root_pem = qz::testing::read_file(certs.other_ca_pem)}),
              FailsWith(ErrorKind::kSend, "SSL"));
  auto unchecked = get(url, {.verify_certificates = false});
  EXPECT_TRUE(unchecked.has_value());

  EXPECT_THAT(client({.extra_root_pem = "not a certificate"}),
              FailsWith(ErrorKind::kInvalidCertificate, "no start line"));
}

TEST_F(HttpClientTest, APinnedHostKeepsItsNameForTlsAndHost) {
  auto https = HttpServer::https();
  https->routes().Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  https->start();
  const auto& certs = test_certificates();
  const std::string url = fmt::format("https://app.test:{}/", https->port());
  auto reply = get(url, {.extra_root_pem = certs.ca_text(),
                         .pinned = PinnedAddress{"app.test", https->port(), "127.0.0.1"}});
  ASSERT_TRUE(reply.has_value()) << format_error_chain(reply.error());
  EXPECT_EQ(reply->body, fmt::format("app.test:{}", https->port()));
  // Port 0 pins every port of the host; an address port sends the connection there.
  auto any_port = get("https://app.test/",
                      {.extra_root_pem = certs.ca_text(),
                       .pinned = PinnedAddress{"app.test", 0, "127.0.0.1", https->port()}});
  ASSERT_TRUE(any_port.has_value()) << format_error_chain(any_port.error());
  EXPECT_EQ(any_port->body, "app.test");
  // The TLS server name is the host's name, not the address connected to.
  qz::testing::TlsHelloRecorder hello;
  EXPECT_FALSE(get(fmt::format("https://app.test:{}/", hello.port()),
                   {.pinned = PinnedAddress{"app.test", hello.port(), "127.0.0.1"}}));
  EXPECT_THAT(hello.server_names(), ElementsAre("app.test"));
  // The certificate is checked against the name: one it does not carry fails.
  const std::string wrong = fmt::format("https://wrong.test:{}/", https->port());
  EXPECT_THAT(get(wrong, {.extra_root_pem = certs.ca_text(),
                          .pinned = PinnedAddress{"wrong.test", https->port(), "127.0.0.1"}}),
              FailsWith(ErrorKind::kSend, "wrong.test"));
}

TEST_F(HttpClientTest, ExplicitProxiesOfEveryKind) {
  HttpProxyServer http_proxy;
  Socks5ProxyServer socks;
  struct Case {
    std::string proxy;
    std::string url;
    std::string body;
  };
  const std::string p = std::to_string(http_proxy.port());
  const Case cases[] = {
      {http_proxy.url(), "http://app.test/x?y=1", "http-proxy:http://app.test/x?y=1"},
      {"127.0.0.1:" + p, "http://app.test/", "http-proxy:http://app.test/"},
      {socks.url("socks5h"), "http://app.test:8080/", "socks5-proxy:app.test:8080"},
      {socks.url("socks5"), "http://10.0.0.1:81/", "socks5-proxy:10.0.0.1:81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto reply = get(c.url, {.proxy = {ProxyMode::kExplicit, c.proxy}});
    ASSERT_TRUE(reply.has_value()) << format_error_chain(reply.error());
    EXPECT_EQ(reply->body, c.body);
  }
  // An https request through an HTTP proxy asks for a tunnel to the name.
  EXPECT_FALSE(get("https://app.test/", {.proxy = {ProxyMode::kExplicit, http_proxy.url()}}));
  EXPECT_EQ(http_proxy.hits().back().kind, "CONNECT");
  EXPECT_EQ(http_proxy.hits().back().target, "app.test:443");

  EXPECT_THAT(client({.proxy = {ProxyMode::kExplicit, "socks9://127.0.0.1:1"}}),
              FailsWith(ErrorKind::kInvalidProxy, "unknown proxy scheme"));
}

TEST_F(HttpClientTest, APinnedAddressIsWhatTheProxyIsAskedFor) {
  HttpProxyServer http_proxy;
  Socks5ProxyServer socks;
  for (const std::string& proxy : {http_proxy.url(), socks.url("socks5h")}) {
    SCOPED_TRACE(proxy);
    auto reply =
        get("http://app.test:8080/", {.proxy = {ProxyMode::kExplicit, proxy},
                                      .pinned = PinnedAddress{"app.test", 8080, "100.64.0.7"}});
    ASSERT_TRUE(reply.has_value()) << format_error_chain(reply.error());
    EXPECT_THAT(reply->body, ::testing::EndsWith("-proxy:100.64.0.7:8080"));
  }
  EXPECT_EQ(http_proxy.hits().back().kind, "CONNECT");
}

TEST_F(HttpClientTest, EnvironmentProxiesApplyInEnvironmentMode) {
  HttpProxyServer proxy;
  {
    ScopedEnv upper("HTTP_PROXY", proxy.url());
    auto reply = get("http://app.test/upper");
    ASSERT_TRUE(reply.has_value()) << format_error_chain(reply.error());
    EXPECT_EQ(reply->body, "http-proxy:http://app.test/upper");
    ScopedEnv no("NO_PROXY", "127.0.0.1");
    auto bypassed = get(server_.url("/status/204"));
    ASSERT_TRUE(bypassed.has_value());
    EXPECT_EQ(bypassed->status, 204);
    // No proxy at all: the environment is ignored.
    auto none = get(server_.url("/status/200"), {.proxy = {ProxyMode::kNone, ""}});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->status, 200);
  }
  {
    ScopedEnv lower("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
    auto reply = get("http://app.test/lower");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "http-proxy:http://app.test/lower");
  }
  {
    ScopedEnv all("ALL_PROXY", proxy.url());
    EXPECT_FALSE(get("https://app.test/").has_value());
    EXPECT_EQ(proxy.hits().back().target, "app.test:443");
  }
  EXPECT_EQ(proxy.hits().size(), 3u);
}

TEST_F(HttpClientTest, StreamsBodiesBothWays) {
  auto c = client();
  ASSERT_TRUE(c.has_value());
  int chunks = 3;
  Request upload{.method = "POST", .url = server_.url("/echo")};
  upload.body_source = [&]() -> std::optional<std::string> {
    if (chunks-- == 0) return std::nullopt;
    return std::string(262144, '\0');
  };
  auto reply = c->send(upload);
  ASSERT_TRUE(reply.has_value()) << format_error_chain(reply.error());
  EXPECT_EQ(reply->body, std::string("chunked|786432|") + std::string(12, '\0'));

  std::size_t received = 0;
  std::uint16_t status = 0;
  auto head = c->stream(
      {.method = "GET", .url = server_.url("/big")},
      [&](const ResponseHead& h) {
        status = h.status;
        return true;
      },
      [&](std::string_view chunk) {
        received += chunk.size();
        return received < 100000;
      });
  ASSERT_TRUE(head.has_value()) << format_error_chain(head.error());
  EXPECT_EQ(status, 200);
  EXPECT_GE(received, 100000u);
  EXPECT_LT(received, std::size_t{8 << 20});
}

// This process's TCP connections to 127.0.0.1:`port`, each with its FD_CLOEXEC bit.
std::vector<std::pair<int, bool>> connections_to(std::uint16_t port) {
  std::vector<std::pair<int, bool>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    out.emplace_back(fd, flags >= 0 && (flags & FD_CLOEXEC) != 0);
  }
  return out;
}

TEST_F(HttpClientTest, ConnectionsAreClosedOnExec) {
  auto c = client();
  ASSERT_TRUE(c.has_value());
  std::vector<std::pair<int, bool>> seen;
  // The head and a first piece have come, the rest of the body stalls: the request is in
  // flight on its connection.
  auto head = c->stream(
      {.method = "GET", .url = server_.url("/stall-body")},
      [](const ResponseHead&) { return true; },
      [&](std::string_view) {
        seen = connections_to(server_.port());
        return false;
      });
  ASSERT_TRUE(head.has_value()) << format_error_chain(head.error());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].second) << "descriptor " << seen[0].first;
}

TEST_F(HttpClientTest, SendHoldsNoMoreThanTheBodyLimit) {
  qz::testing::TestCdn cdn({.tls = false});
  auto c = client();
  ASSERT_TRUE(c.has_value());
  struct Case {
    const char* what;
    std::uint64_t bytes;
    bool content_length;
    bool endless;
    bool ok;
  };
  // A limit of 1 MiB, met exactly or passed by one byte, announced or not.
  constexpr std::uint64_t kLimit = 1 << 20;
  const Case cases[] = {
      {"announced, exactly the limit", kLimit, true, false, true},
      {"chunked, exactly the limit", kLimit, false, false, true},
      {"announced, one byte more", kLimit + 1, true, false, false},
      {"chunked, one byte more", kLimit + 1, false, false, false},
      {"endless", 0, false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cdn.set_behaviour({.endless = k.endless, .send_content_length = k.content_length});
    // The time-out only makes sure that a missing limit ends the test; it is not what fails.
    auto reply = c->send({.method = "GET",
                          .url = cdn.url(fmt::format("/__down?bytes={}", k.bytes)),
                          .timeout_ms = 120'000,
                          .max_body_bytes = kLimit});
    if (k.ok) {
      ASSERT_TRUE(reply.has_value()) << format_error_chain(reply.error());
      EXPECT_EQ(reply->body.size(), k.bytes);
    } else {
      EXPECT_THAT(reply, FailsWith(ErrorKind::kRead, "response body exceeds the limit of 1 MiB"));
      if (!reply) {
        EXPECT_FALSE(reply.error().timed_out);
      }
    }
  }
  // The server sees the client go: nothing is left being sent.
  EXPECT_TRUE(cdn.wait_no_active_bodies(std::chrono::seconds(60)));

  // The default limit refuses a reply that announces 200 MiB on its head alone (without the
  // limit the client would wait for the rest, then fail on the closed connection).
  RawHttpServer huge("HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\n\r\nabc");
  const auto refused = c->send({.method = "GET", .url = huge.url()});
  EXPECT_THAT(refused, FailsWith(ErrorKind::kRead, "response body exceeds the limit of 64 MiB"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_error_chain(refused.error()), "response body exceeds the limit of 64 MiB");
  // An answer to HEAD has no body, whatever length it announces.
  auto head = c->send({.method = "HEAD", .url = huge.url()});
  ASSERT_TRUE(head.has_value()) << format_error_chain(head.error());
  EXPECT_EQ(head->status, 200);
}

TEST_F(HttpClientTest, StreamedBodiesHaveNoLimitUnlessTheRequestSetsOne) {
  qz::testing::TestCdn cdn({.tls = false});
  auto c = client();
  ASSERT_TRUE(c.has_value());
  // One byte past the default limit of send() streams through.
  const std::uint64_t total = kDefaultMaxBodyBytes + 1;
  std::uint64_t received = 0;
  auto counted = [&](std::string_view chunk) {
    received += chunk.size();
    return true;
  };
  auto head = c->stream({.method = "GET", .url = cdn.url(fmt::format("/__down?bytes={}", total))},
                        nullptr, counted);
  ASSERT_TRUE(head.has_value()) << format_error_chain(head.error());
  EXPECT_EQ(received, total);

  received = 0;
  bool got_head = false;
  auto limited = c->stream(
      {.method = "GET", .url = cdn.url("/__down?bytes=5000"), .max_body_bytes = 4096},
      [&](const ResponseHead&) { return got_head = true; }, counted);
  EXPECT_THAT(limited,
              FailsWith(ErrorKind::kRead, "response body exceeds the limit of 4096 bytes"));
  EXPECT_TRUE(got_head);  // The head came first: the failure is one of reading the body.
  EXPECT_EQ(received, 0u);
}

TEST_F(HttpClientTest, HeaderLinesOfTheHeadAndTheTrailersAreBounded) {
  auto c = client();
  ASSERT_TRUE(c.has_value());
  struct Case {
    const char* what;
    HeaderFloodServer::Shape shape;
    const char* error;  // Null: the reply is read whole.
  };
  // A reply brings 4 lines of its own: the status line, Transfer-Encoding, Connection and the
  // blank line after the head (libcurl does not pass on the one after the trailers).
  const Case cases[] = {
      {"a few headers and trailers", {.head_lines = 20, .trailer_lines = 3}, nullptr},
      {"exactly 2000 lines", {.head_lines = 1000, .trailer_lines = 996}, nullptr},
      {"one line more", {.head_lines = 1000, .trailer_lines = 997}, "2000 lines"},
      {"200,000 trailers", {.trailer_lines = 200'000}, "2000 lines"},
      {"300 KiB of trailers", {.trailer_lines = 300, .line_bytes = 1024}, "256 KiB"},
      {"3000 head lines", {.head_lines = 3000}, "2000 lines"},
      {"270 KiB of head", {.head_lines = 270, .line_bytes = 1024}, "256 KiB"},
      // Trailers that look like status lines start no new head and no new count.
      {"200,000 trailers as status lines",
       {.trailer_lines = 200'000, .trailer_prefix = "HTTP/1.1 200 OK "},
       "2000 lines"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    HeaderFloodServer server(k.shape);
    // The time-out only ends a test whose bound is missing; it is not what fails.
    const Request request{.method = "GET", .url = server.url(), .timeout_ms = 120'000};
    auto sent = c->send(request);
    std::string streamed;
    auto head = c->stream(request, nullptr, [&](std::string_view chunk) {
      streamed.append(chunk);
      return true;
    });
    if (k.error == nullptr) {
      ASSERT_TRUE(sent.has_value()) << format_error_chain(sent.error());
      ASSERT_TRUE(head.has_value()) << format_error_chain(head.error());
      EXPECT_EQ(sent->body, "hello");
      EXPECT_EQ(streamed, "hello");
      const std::size_t lines = k.shape.head_lines + k.shape.trailer_lines + 2;
      EXPECT_EQ(sent->headers.size(), lines);
      EXPECT_EQ(head->headers.size(), lines);
      EXPECT_EQ(sent->headers.back().name,
                fmt::format("X-Trail-{}", k.shape.trailer_lines - 1));
    } else {
      const std::string text = fmt::format("response headers exceed the limit of {}", k.error);
      EXPECT_THAT(sent, FailsWith(ErrorKind::kRead, text));
      EXPECT_THAT(head, FailsWith(ErrorKind::kRead, text));
      if (!sent) {
        EXPECT_FALSE(sent.error().timed_out);
      }
    }
  }
}

TEST(CollectResponseHeadersTest, JoinsCookiesAndKeepsTheLastOfOthers) {
  const HeaderList received = {{"Set-Cookie", "a=1"},      {"X-Twice", "first"},
                               {"set-cookie", "b=2"},      {"X-Twice", "second"},
                               {"X-Bytes", "caf\xc3\xa9"}, {"X-Del", "a\x7f"},
                               {"X-Tab", "a\tb c~"}};
  const std::map<std::string, std::string> expected = {{"set-cookie", "a=1\nb=2"},
                                                       {"x-twice", "second"},
                                                       {"x-bytes", ""},
                                                       {"x-del", ""},
                                                       {"x-tab", "a\tb c~"}};
  EXPECT_EQ(collect_response_headers(received), expected);
}

TEST(HttpRequestChecksTest, TokensAndValues) {
  EXPECT_THAT(check_method("get"), IsOk());
  EXPECT_THAT(check_method("M-SEARCH"), IsOk());
  EXPECT_THAT(check_method(""), ErrorContains("invalid HTTP method"));
  EXPECT_THAT(check_method("GET\n"), ErrorContains("invalid HTTP method"));
  EXPECT_THAT(check_header_name("X-Ok_1"), IsOk());
  EXPECT_THAT(check_header_name("x:y"), ErrorContains("invalid HTTP header name"));
  EXPECT_THAT(check_header_value("caf\xc3\xa9\t1"), IsOk());
  EXPECT_THAT(check_header_value("a\nb"), ErrorContains("failed to parse header value"));
}

TEST(NormalizeProxyUrlTest, WritesSchemeAndPort) {
  struct Case {
    std::string_view input;
    std::string_view output;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"proxy.test", "http://proxy.test:80"},
      {"https://proxy.test", "https://proxy.test:443"},
      {"socks5://127.0.0.1", "socks5://127.0.0.1:1080"},
      {"socks5h://u:p@127.0.0.1:9", "socks5h://u:p@127.0.0.1:9"},
      {"socks4a://h:1", "socks4a://h:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto out = normalize_proxy_url(c.input);
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(*out, c.output);
  }
  EXPECT_THAT(normalize_proxy_url("ftp://h:1"), ErrorContains("unknown proxy scheme"));
}

}  // namespace
}  // namespace qz::http
