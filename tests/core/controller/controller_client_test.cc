#include "core/controller/controller_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/desktop/core_process.h"
#include "core/desktop/ports.h"
#include "core/state/core_state.h"
#include "support/clock.h"
#include "support/core_app.h"
#include "support/fake_core_child.h"
#include "support/log.h"
#include "support/loopback_servers.h"
#include "support/test_env.h"

namespace qz::core::controller {
namespace {

using qz::testing::ErrorContains;
using qz::testing::ErrorIs;
using qz::testing::HttpServer;
using qz::testing::IsOk;
using qz::testing::RawHttpServer;
using qz::testing::SilentServer;
using qz::testing::TcpServer;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string addr(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// A port with nothing listening on it.
std::uint16_t closed_port() {
  SilentServer server;
  return server.port();
}

std::string raw_reply(std::string_view status_line, std::string_view body,
                      std::string_view type = "application/json") {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status_line, type, body.size(), body);
}

// The first line of a raw request.
std::string request_line(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// Steady time that stands still at kStart + kElapsed; sleeps return at once and are counted.
// `on_sleep` runs at each sleep (the try number counts from 1).
class StillClock final : public Clock {
 public:
  static constexpr auto kStart = std::chrono::steady_clock::time_point(std::chrono::hours(100));
  StillClock() { set_clock_for_test(this); }
  ~StillClock() override { set_clock_for_test(nullptr); }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return kStart + milliseconds(1234) + std::chrono::microseconds(900);
  }
  void sleep_for(milliseconds duration) override {
    sleeps.push_back(duration);
    if (on_sleep) on_sleep(static_cast<int>(sleeps.size()));
  }
  std::vector<milliseconds> sleeps;
  std::function<void(int)> on_sleep;
};

// ---- URLs and the secret ----------------------------------------------------------------

TEST(ControllerUrlTest, SegmentsArePercentEncodedAndDotSegmentsSkipped) {
  const ControllerClient client = ControllerClient::make("127.0.0.1:9090//", "");
  EXPECT_EQ(client.base_url(), "http://127.0.0.1:9090");
  struct Case {
    std::vector<std::string> segments;
    std::string url;
  };
  const Case cases[] = {
      {{}, "http://127.0.0.1:9090/"},
      {{"version"}, "http://127.0.0.1:9090/version"},
      {{"proxies", "a/b c"}, "http://127.0.0.1:9090/proxies/a%2Fb%20c"},
      {{"proxies", ".."}, "http://127.0.0.1:9090/proxies"},
      {{"proxies", "."}, "http://127.0.0.1:9090/proxies"},
      {{"proxies", "...", "x"}, "http://127.0.0.1:9090/proxies/.../x"},
      {{"proxies", "代理模式"},
       "http://127.0.0.1:9090/proxies/%E4%BB%A3%E7%90%86%E6%A8%A1%E5%BC%8F"},
      {{"proxies", "100%?#<>\"`{}\\|;=@[]", "delay"},
       "http://127.0.0.1:9090/proxies/100%25%3F%23%3C%3E%22%60%7B%7D%5C|;=@[]/delay"},
      {{"proxies", "tab\there\x7f"}, "http://127.0.0.1:9090/proxies/tab%09here%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(client.url_segments(c.segments), c.url);
  }
}

TEST(ControllerUrlTest, APathSplitsAtEverySlash) {
  const ControllerClient client = ControllerClient::make("127.0.0.1:9090", "");
  EXPECT_EQ(client.url("providers/proxies/x/y"), "http://127.0.0.1:9090/providers/proxies/x/y");
  EXPECT_EQ(client.url("//version/"), "http://127.0.0.1:9090/version");
  EXPECT_EQ(client.url(""), "http://127.0.0.1:9090/");
}

TEST(ControllerUrlTest, AnAddressThatIsNoUrlFailsWithoutARequest) {
  for (std::string_view bad : {"127.0.0.1:99999", "bad host:1", "127.0.0.1:90ab"}) {
    SCOPED_TRACE(bad);
    const ControllerClient client = ControllerClient::make(bad, "");
    EXPECT_THAT(client.url("version"), ErrorContains("核心控制地址无效："));
    EXPECT_THAT(client.get_json("version"), ErrorContains("核心控制地址无效："));
    EXPECT_THAT(client.select_proxy("g", "p"), ErrorContains("核心控制地址无效："));
  }
}

TEST(ControllerAuthTest, TheSecretGoesInABearerHeaderUnlessItIsEmpty) {
  struct Case {
    std::string secret;
    std::optional<std::string> header_line;  // As it goes out; nothing: no header at all.
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"s3cret", "authorization: Bearer s3cret\r\n"},
      {" ", "authorization: Bearer  \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    RawHttpServer server(raw_reply("200 OK", "{}"));
    ASSERT_THAT(ControllerClient::make(addr(server.port()), c.secret).get_json("version"), IsOk());
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    if (c.header_line) {
      EXPECT_THAT(request, HasSubstr(*c.header_line));
    } else {
      EXPECT_THAT(request, Not(HasSubstr("uthorization")));
    }
  }
}

// A controller that checks the bearer secret the way the core does.
class SecretController {
 public:
  explicit SecretController(std::string secret) {
    server_.routes().set_keep_alive_timeout(1);
    server_.routes().set_pre_routing_handler(
        [secret](const httplib::Request& req, httplib::Response& res) {
          if (req.get_header_value("Authorization") == "Bearer " + secret) {
            return httplib::Server::HandlerResponse::Unhandled;
          }
          res.status = 401;
          res.set_content("{\"message\":\"Unauthorized\"}\n", "application/json");
          return httplib::Server::HandlerResponse::Handled;
        });
    server_.routes().Get("/version", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"meta\":true,\"version\":\"v1.19.2\"}\n", "application/json");
    });
    server_.routes().Put("/proxies/(.*)",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.start();
  }
  std::string address() const { return addr(server_.port()); }

 private:
  HttpServer server_;
};

TEST(ControllerAuthTest, AWrongSecretGetsTheCoresUnauthorizedText) {
  SecretController core("right");
  const ControllerClient wrong = ControllerClient::make(core.address(), "wrong");
  EXPECT_THAT(
      wrong.get_json("version"),
      ErrorIs(
          R"(macOS核心响应失败 status=401 message="Unauthorized" body={"message":"Unauthorized"})"));
  EXPECT_THAT(
      wrong.select_proxy("g", "p"),
      ErrorIs(R"(macOS核心响应失败 status=401 Unauthorized body={"message":"Unauthorized"})"));
  const ControllerClient right = ControllerClient::make(core.address(), "right");
  EXPECT_THAT(right.get_json("version"), IsOk());
  EXPECT_THAT(right.select_proxy("g", "p"), IsOk());
}

// ---- Requests -----------------------------------------------------------------------------

TEST(ControllerRequestTest, RequestsGoToTheirEncodedPathsWithTheirBodies) {
  RawHttpServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  const ControllerClient client = ControllerClient::make(addr(server.port()), "");
  ASSERT_THAT(client.select_proxy("a/b c", "hk 01"), IsOk());
  ASSERT_THAT(client.select_proxy("..", "x"), IsOk());
  ASSERT_THAT(client.close_all_connections(), IsOk());
  auto provider = client.url(fmt::format("providers/proxies/{}", "x/y"));
  ASSERT_THAT(provider, IsOk());
  ASSERT_THAT(client.send_checked(json_request("PUT", *provider, SortedJson::object())), IsOk());

  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(request_line(requests[0]), "PUT /proxies/a%2Fb%20c HTTP/1.1");
  EXPECT_THAT(requests[0], HasSubstr("content-type: application/json\r\n"));
  EXPECT_THAT(requests[0], ::testing::EndsWith("\r\n\r\n{\"name\":\"hk 01\"}"));
  EXPECT_EQ(request_line(requests[1]), "PUT /proxies HTTP/1.1");
  EXPECT_EQ(request_line(requests[2]), "DELETE /connections HTTP/1.1");
  EXPECT_EQ(request_line(requests[3]), "PUT /providers/proxies/x/y HTTP/1.1");
  EXPECT_THAT(requests[3], ::testing::EndsWith("\r\n\r\n{}"));
}

TEST(ControllerRequestTest, RepliesBecomeValuesOrTheirErrorTexts) {
  struct Case {
    std::string reply;
    std::optional<SortedJson> value;
    std::string error;  // A prefix of the error text when no value.
  };
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", SortedJson::object(), ""},
      {raw_reply("200 OK", " \r\n\t"), SortedJson::object(), ""},
      {raw_reply("200 OK", "{\"delay\":132}\n"), SortedJson{{"delay", 132}}, ""},
      {raw_reply("200 OK", "hello", "text/plain"), std::nullopt,
       "解析macOS核心响应失败：[json.exception.parse_error.101] parse error"},
      {raw_reply("404 Not Found", "{\"message\":\"Resource not found\"}\n"), std::nullopt,
       R"(macOS核心响应失败 status=404 message="Resource not found" body={"message":"Resource not found"})"},
      {raw_reply("500 Internal Server Error", "{\"error\":\"boom\"}"), std::nullopt,
       R"(macOS核心响应失败 status=500 message="boom" body={"error":"boom"})"},
      {raw_reply("503 Service Unavailable", " {\"status\":1}\n"), std::nullopt,
       R"(macOS核心响应失败 status=503 message="{"status":1}" body={"status":1})"},
      {raw_reply("400 Bad Request", "bad\n\trequest  ", "text/plain"), std::nullopt,
       // The redaction puts every text on one line.
       "macOS核心响应失败 status=400 message=\"bad request\" body=bad request"},
      {"garbage\r\n\r\n", std::nullopt, "请求macOS核心失败："},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", std::nullopt,
       "读取macOS核心响应失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    RawHttpServer server(c.reply);
    auto got = ControllerClient::make(addr(server.port()), "").get_json("version");
    if (c.value) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), StartsWith(c.error));
    }
  }
}

TEST(ControllerRequestTest, CheckedRequestsLookAtTheStatusOfAWholeReply) {
  struct Case {
    std::string reply;
    std::string error;  // Empty: success; else a prefix of the error text.
  };
  const Case cases[] = {
      {raw_reply("200 OK", "not even json", "text/plain"), ""},
      // A success whose body breaks off is no answer: the body must be read to its end.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "读取macOS核心响应失败："},
      {raw_reply("400 Bad Request", "{\"message\":\"Selector update error: proxy not exist\"}"),
       R"(macOS核心响应失败 status=400 Bad Request body={"message":"Selector update error: proxy not exist"})"},
      // A body that breaks off counts as empty.
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nshort",
       "macOS核心响应失败 status=500 Internal Server Error body="},
      {raw_reply("599 Odd", "x"), "macOS核心响应失败 status=599 <unknown status code> body=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    RawHttpServer server(c.reply);
    const Status got = ControllerClient::make(addr(server.port()), "").close_all_connections();
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), StartsWith(c.error));
    }
  }
}

TEST(ControllerRequestTest, AnUnreachableCoreGivesTheTransportText) {
  const ControllerClient client = ControllerClient::make(addr(closed_port()), "");
  EXPECT_THAT(client.get_json("version"),
              ErrorContains("请求macOS核心失败：Couldn't connect to server"));
  EXPECT_THAT(client.close_all_connections(),
              ErrorContains("请求macOS核心失败：Couldn't connect to server"));
}

TEST(ControllerRequestTest, ErrorTextsAreRedacted) {
  RawHttpServer server(raw_reply(
      "503 Service Unavailable",
      R"({"message":"fetch https://sub.example/api/v1/client/subscribe?token=abc failed: /Users/me/core is gone"})"));
  EXPECT_THAT(ControllerClient::make(addr(server.port()), "").get_json("providers/proxies"),
              ErrorIs("macOS核心响应失败 status=503 message=\"fetch [subscription-url] failed: "
                      "[local-path] is gone\" body={\"message\":\"fetch [subscription-url] "
                      "failed: [local-path] is gone\"}"));
}

TEST(ControllerClientTest, TheSharedClientReusesItsConnection) {
  HttpServer server;
  std::mutex mutex;
  std::vector<int> ports;
  server.routes().Get("/version", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    ports.push_back(req.remote_port);
    res.set_content("{}", "application/json");
  });
  server.routes().set_keep_alive_timeout(1);
  server.start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(ControllerClient::make(addr(server.port()), "").get_json("version"), IsOk());
  }
  for (int i = 0; i < 2; ++i) {
    auto own = http::Client::create({});
    ASSERT_TRUE(own.has_value());
    const auto client = ControllerClient::with_http_client(
        addr(server.port()), "", std::make_shared<const http::Client>(std::move(*own)));
    ASSERT_THAT(client.get_json("version"), IsOk());
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
  EXPECT_NE(ports[3], ports[2]);
  EXPECT_NE(ports[4], ports[3]);
}

// ---- Connections with a time-out --------------------------------------------------------

TEST(ControllerConnectionsTest, ASilentOrStalledControllerTimesOut) {
  SilentServer silent;
  TcpServer stalled([](int fd) {
    qz::testing::read_http_request(fd);
    qz::testing::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"conn");
    char byte;
    (void)::recv(fd, &byte, 1, 0);  // Until the client gives up.
  });
  for (std::uint16_t port : {silent.port(), stalled.port()}) {
    SCOPED_TRACE(port);
    const auto started = std::chrono::steady_clock::now();
    auto got =
        ControllerClient::make(addr(port), "").get_connections_with_timeout(milliseconds(1200));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, std::nullopt);
    EXPECT_GE(took, milliseconds(1150));
    // Only the limit ends this wait: neither server ever finishes its answer.
    EXPECT_LT(took, milliseconds(6000));
  }
}

TEST(ControllerTimeoutTest, RequestsWithoutTheirOwnBoundEndAtTheControllerTimeOut) {
  SilentServer silent;
  const ControllerClient client = ControllerClient::make(addr(silent.port()), "");
  auto patch_url = client.url("configs");
  ASSERT_THAT(patch_url, IsOk());
  const auto text_of = [](const auto& outcome) {
    return outcome ? std::string("no error") : outcome.error();
  };
  const qz::testing::ShortControllerTimeouts short_bounds(milliseconds(300));
  const std::vector<std::string> errors = {
      text_of(client.get_json("version")),
      text_of(client.select_proxy("手动选择", "hk")),
      text_of(client.close_all_connections()),
      text_of(client.send_checked(json_request("PATCH", *patch_url, SortedJson::object()))),
  };
  for (const std::string& error : errors) {
    EXPECT_THAT(error, StartsWith("请求macOS核心失败：Timeout was reached"));
  }
}

TEST(ControllerRequestTest, AReplyPastTheBodyLimitIsRefusedOnItsHead) {
  // A controller announcing far more than any real reply: refused before a byte of it is held.
  TcpServer huge([](int fd) {
    qz::testing::read_http_request(fd);
    qz::testing::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\n\r\n{\"a\":");
    char byte;
    (void)::recv(fd, &byte, 1, 0);  // Until the client gives up.
  });
  auto got = ControllerClient::make(addr(huge.port()), "").get_json("proxies");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), HasSubstr("response body exceeds the limit of 64 MiB"));
}

TEST(ControllerRequestTest, HeaderLinesPastTheBoundFailTheReply) {
  // Trailers without end after a short body, and a head of more lines than any real reply.
  struct Case {
    const char* what;
    qz::testing::HeaderFloodServer::Shape shape;
    const char* error;
  };
  const Case cases[] = {
      {"200,000 trailers", {.trailer_lines = 200'000}, "读取macOS核心响应失败"},
      {"300 KiB of trailers", {.trailer_lines = 300, .line_bytes = 1024}, "读取macOS核心响应失败"},
      {"3000 head lines", {.head_lines = 3000}, "请求macOS核心失败"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    qz::testing::HeaderFloodServer flood(k.shape);
    auto got = ControllerClient::make(addr(flood.port()), "").get_json("proxies");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith(k.error));
    EXPECT_THAT(got.error(), HasSubstr("response headers exceed the limit of"));
  }
}

TEST(ControllerConnectionsTest, AnAnswerOrAnErrorComesBackAsSuch) {
  RawHttpServer server(
      raw_reply("200 OK", R"({"connections":null,"downloadTotal":1,"uploadTotal":2})"));
  auto got = ControllerClient::make(addr(server.port()), "")
                 .get_connections_with_timeout(milliseconds(1200));
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((**got)["downloadTotal"], 1);

  auto refused = ControllerClient::make(addr(closed_port()), "")
                     .get_connections_with_timeout(milliseconds(1200));
  EXPECT_THAT(refused, ErrorContains("请求macOS核心失败："));
  RawHttpServer garbage(raw_reply("200 OK", "<html>", "text/html"));
  EXPECT_THAT(ControllerClient::make(addr(garbage.port()), "")
                  .get_connections_with_timeout(milliseconds(1200)),
              ErrorContains("解析macOS核心响应失败："));
}

// ---- The delay test's forms -------------------------------------------------------------

class DelayFormTest : public ::testing::Test {
 protected:
  Result<SortedJson> delay_test(const std::string& reply) {
    RawHttpServer server(reply);
    return delay_test_at(addr(server.port()));
  }
  Result<SortedJson> delay_test_at(const std::string& address) {
    const ControllerClient client = ControllerClient::make(address, "");
    auto url = client.url_segments({"proxies", "hk-01", "delay"});
    EXPECT_THAT(url, IsOk());
    return client.send_json(http::Request{.method = "GET", .url = *url + "?url=x&timeout=5000"},
                            context_);
  }

  StillClock clock_;
  DelayTestContext context_{"hk-01", "http://127.0.0.1:1/generate_204", 5000, StillClock::kStart};
};

TEST_F(DelayFormTest, CoreResponsesNameTheirReason) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {raw_reply("404 Not Found", "{\"message\":\"Resource not found\"}\n"),
       R"(节点测速失败 type=core_response status=404 reason="节点不存在或名称与核心代理列表不一致" message="Resource not found" proxy="hk-01" url="[url]" coreTimeout=5000ms elapsed=1234ms rawBody={"message":"Resource not found"})"},
      {raw_reply("502 Bad Gateway", "bad gateway", "text/plain"),
       R"(节点测速失败 type=core_response status=502 reason="核心测速接口返回错误" message="bad gateway" proxy="hk-01" url="[url]" coreTimeout=5000ms elapsed=1234ms rawBody=bad gateway)"},
      {raw_reply("504 Gateway Timeout", "{\"message\":\"Timeout\"}"),
       R"(节点测速失败 type=core_response status=504 reason="核心测速超时" message="Timeout" proxy="hk-01" url="[url]" coreTimeout=5000ms elapsed=1234ms rawBody={"message":"Timeout"})"},
      {raw_reply("400 Bad Request", "{\"message\":\"Body invalid\"}"),
       R"(节点测速失败 type=core_response status=400 reason="核心拒绝测速请求" message="Body invalid" proxy="hk-01" url="[url]" coreTimeout=5000ms elapsed=1234ms rawBody={"message":"Body invalid"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_THAT(delay_test(c.reply), ErrorIs(c.error));
  }
  EXPECT_THAT(delay_test(raw_reply("200 OK", "{\"delay\":132}")), IsOk());
}

TEST_F(DelayFormTest, ParseAndTransportFailuresHaveTheirOwnForms) {
  auto parse = delay_test(raw_reply("200 OK", "nope", "text/plain"));
  ASSERT_FALSE(parse.has_value());
  EXPECT_THAT(
      parse.error(),
      StartsWith(
          R"(节点测速失败 type=parse proxy="hk-01" url="[url]" coreTimeout=5000ms elapsed=1234ms reason="核心测速响应不是有效JSON：[json.exception.parse_error.101])"));
  EXPECT_THAT(parse.error(), ::testing::EndsWith("\" rawBody=nope"));

  EXPECT_THAT(
      delay_test_at(addr(closed_port())),
      ErrorContains(
          R"(节点测速失败 type=transport proxy="hk-01" url="[url]" coreTimeout=5000ms elapsed=1234ms reason="Couldn't connect to server)"));
  // Reading the body fails the same way with or without a context.
  EXPECT_THAT(delay_test("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"),
              ErrorContains("读取macOS核心响应失败："));
}

// ---- Error texts ------------------------------------------------------------------------

TEST(CompactLogBodyTest, PutsTheBodyOnOneLineAndCutsIt) {
  struct Case {
    std::string body;
    std::string compact;
  };
  const std::string two_forty(240, 'a');
  std::string wide;
  for (int i = 0; i < 241; ++i) wide += "代";
  std::string wide_cut;
  for (int i = 0; i < 240; ++i) wide_cut += "代";
  const Case cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"a\n\tb   c\r\n", "a b c"},
      {"x\u3000y", "x y"},  // Unicode white space too.
      {two_forty, two_forty},
      {two_forty + "b", two_forty + "..."},
      {wide, wide_cut + "..."},  // Characters, not bytes.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    EXPECT_EQ(compact_log_body(c.body), c.compact);
  }
}

TEST(CoreErrorMessageTest, PrefersMessageThenErrorThenTheTrimmedBody) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"message":" spaced ","error":"e"})", " spaced "},
      {R"({"error":"only error"})", "only error"},
      {R"({"message":5,"error":"e"})", "e"},
      {"  {\"code\":1}\n", "{\"code\":1}"},
      {"404 page not found\n", "404 page not found"},
      {"[\"message\"]", "[\"message\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(core_error_message(c.body), c.message);
  }
}

// ---- Readiness ----------------------------------------------------------------------------

TEST(ControllerReadyTest, APrintedStartupErrorEndsTheWaitBeforeAnyRequest) {
  RawHttpServer server(raw_reply("200 OK", "{}"));
  auto [sender, receiver] = desktop::make_startup_error_channel();
  sender.send("macOS代理端口启动失败：x");
  EXPECT_THAT(wait_for_controller_ready(ControllerClient::make(addr(server.port()), ""),
                                        std::move(receiver), false),
              ErrorIs("macOS代理端口启动失败：x"));
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST(ControllerReadyTest, AnAnsweringCoreIsReady) {
  RawHttpServer server(raw_reply("200 OK", "{\"version\":\"v1.19.2\"}"));
  auto [sender, receiver] = desktop::make_startup_error_channel();
  EXPECT_THAT(wait_for_controller_ready(ControllerClient::make(addr(server.port()), ""),
                                        std::move(receiver), false),
              IsOk());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(request_line(server.requests()[0]), "GET /version HTTP/1.1");
}

// A closed channel means both readers ended: the core has gone. The wait ends before any
// request, with the core's last error line when it left one.
TEST(ControllerReadyTest, ACoreThatHasGoneEndsTheWaitWithItsLastErrorLine) {
  RawHttpServer server(raw_reply("200 OK", "{}"));
  const ControllerClient client = ControllerClient::make(addr(server.port()), "");
  EXPECT_THAT(wait_for_controller_ready(client, desktop::StartupErrorReceiver(), false),
              ErrorIs("macOS核心启动失败，核心进程已退出，没有留下错误信息"));
  {
    auto [sender, receiver] = desktop::make_startup_error_channel();
    sender.note_error_line("Parse config error: x");
    { auto gone = std::move(sender); }
    EXPECT_THAT(wait_for_controller_ready(client, std::move(receiver), false),
                ErrorIs("macOS核心启动失败，核心进程已退出：Parse config error: x"));
  }
  {
    // The process is gone while its output is still open (a child of it holds the pipes).
    auto [sender, receiver] = desktop::make_startup_error_channel();
    sender.note_error_line("boom");
    EXPECT_THAT(wait_for_controller_ready(client, std::move(receiver),
                                          ReadyWaitOptions{.core_gone = [] { return true; }}),
                ErrorIs("macOS核心启动失败，核心进程已退出：boom"));
  }
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST(ControllerReadyTest, GivesUpAfterTheLastTryWithTheLastError) {
  StillClock clock;
  auto [sender, receiver] = desktop::make_startup_error_channel();
  const ControllerClient client = ControllerClient::make(addr(closed_port()), "");
  auto got = wait_for_controller_ready(client, std::move(receiver), true);
  EXPECT_THAT(
      got, ErrorContains("macOS核心控制端口未就绪：请求macOS核心失败：Couldn't connect to server"));
  EXPECT_EQ(clock.sleeps, std::vector<milliseconds>(180, milliseconds(250)));
}

TEST(ControllerReadyTest, ACoreThatNeverAnswersEndsTheWaitAtItsOverallBound) {
  // Each pause moves the steady reading by 15 s, as if every try had hung for that long: the
  // wait ends once 180 × 250 ms plus the request time-out have passed, not after 180 tries.
  class JumpingClock final : public Clock {
   public:
    JumpingClock() { set_clock_for_test(this); }
    ~JumpingClock() override { set_clock_for_test(nullptr); }
    std::chrono::system_clock::time_point now() override {
      return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point steady_now() override { return steady; }
    void sleep_for(milliseconds) override {
      ++sleeps;
      steady += std::chrono::seconds(15);
    }
    std::chrono::steady_clock::time_point steady{std::chrono::hours(100)};
    int sleeps = 0;
  } clock;
  SilentServer silent;
  const qz::testing::ShortControllerTimeouts short_bounds(milliseconds(300));
  auto [sender, receiver] = desktop::make_startup_error_channel();
  auto got = wait_for_controller_ready(ControllerClient::make(addr(silent.port()), ""),
                                       std::move(receiver), false);
  EXPECT_THAT(got,
              ErrorContains("macOS核心控制端口未就绪：请求macOS核心失败：Timeout was reached"));
  // Tries at 0, 15, 30 and 45 s (45.3 s is the bound); none at 60 s.
  EXPECT_EQ(clock.sleeps, 4);
}

TEST(ControllerReadyTest, AStartupErrorBetweenTriesEndsTheWait) {
  StillClock clock;
  auto [sender, receiver] = desktop::make_startup_error_channel();
  clock.on_sleep = [&sender](int n) {
    if (n == 3) sender.send("macOS DNS端口启动失败：y");
  };
  EXPECT_THAT(wait_for_controller_ready(ControllerClient::make(addr(closed_port()), ""),
                                        std::move(receiver), false),
              ErrorIs("macOS DNS端口启动失败：y"));
  EXPECT_EQ(clock.sleeps.size(), 3u);
}

TEST(ControllerReadyTest, InTunModeALateStartupErrorFailsTheWait) {
  for (bool stability : {true, false}) {
    SCOPED_TRACE(stability);
    StillClock clock;
    HttpServer server;
    auto [sender, receiver] = desktop::make_startup_error_channel();
    server.routes().Get("/version", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    server.routes().set_keep_alive_timeout(1);  // The shared client keeps its connection open.
    server.start();
    // The core answers at once and prints its TUN failure half a second later, while the
    // checks after the first answer are under way.
    clock.on_sleep = [&sender](int n) {
      if (n == 5) sender.send("macOS TUN启动失败：z");
    };
    const Status got = wait_for_controller_ready(ControllerClient::make(addr(server.port()), ""),
                                                 std::move(receiver), stability);
    if (stability) {
      EXPECT_THAT(got, ErrorIs("macOS TUN启动失败：z"));
      EXPECT_EQ(clock.sleeps, std::vector<milliseconds>(5, kStabilityDelay));
    } else {
      EXPECT_THAT(got, IsOk());
      EXPECT_TRUE(clock.sleeps.empty());
    }
  }
}

// ---- Live proxy groups --------------------------------------------------------------------

SortedJson parse(std::string_view text) { return SortedJson::parse(text); }

std::vector<std::string> names_of(const SortedJson& groups) {
  std::vector<std::string> out;
  for (const SortedJson& g : groups) out.push_back(member_name(g).value_or("?"));
  return out;
}

TEST(LiveGroupsTest, WithoutGlobalGroupsComeInByteOrder) {
  const SortedJson proxies = parse(R"({
    "b-group": {"type": "Selector", "all": ["ss-1"], "now": "ss-1"},
    "A-group": {"type": "URLTest", "all": ["ss-1"], "now": "ss-1"},
    "代理模式": {"type": "Fallback", "all": ["ss-1"], "now": "ss-1"},
    "lb": {"type": "LoadBalance", "all": []},
    "ss-1": {"type": "Shadowsocks", "name": "ss-1"},
    "DIRECT": {"type": "Direct", "name": "DIRECT"},
    "odd": {"all": ["ss-1"]},
    "numbered": {"type": 5}
  })");
  EXPECT_THAT(names_of(normalize_proxy_groups_from_proxies(proxies)),
              ElementsAre("A-group", "b-group", "lb", "代理模式"));
}

TEST(LiveGroupsTest, GlobalFirstThenItsOrderThenTheRestOnceEach) {
  const SortedJson proxies = parse(R"({
    "GLOBAL": {"type": "Selector", "all": ["DIRECT", "Zeta", 7, "Alpha", "Zeta", "Orvane链式原始::Raw", "missing"], "now": "DIRECT"},
    "Alpha": {"type": "Selector", "all": ["Zeta"], "name": "Alpha"},
    "Beta": {"type": "select", "all": []},
    "Zeta": {"type": "URLTest", "all": ["DIRECT"], "name": "Zeta"},
    "Orvane链式原始::Raw": {"type": "Selector", "all": [], "name": "Orvane链式原始::Raw"},
    "DIRECT": {"type": "Direct", "name": "DIRECT"}
  })");
  const SortedJson groups = normalize_proxy_groups_from_proxies(proxies);
  EXPECT_THAT(names_of(groups), ElementsAre("GLOBAL", "Zeta", "Alpha", "Beta"));
  // GLOBAL's members: the entries the map knows, chain-raw and non-texts left out.
  std::vector<std::string> global_members;
  for (const SortedJson& m : groups[0]["all"])
    global_members.push_back(member_name(m).value_or("?"));
  EXPECT_THAT(global_members, ElementsAre("DIRECT", "Zeta", "Alpha", "Zeta"));
  // A member is the map's whole object; a group without a "name" gets its key.
  EXPECT_EQ(groups[1]["all"][0], proxies["DIRECT"]);
  EXPECT_EQ(groups[2]["all"][0]["type"], "URLTest");
  EXPECT_EQ(groups[3]["name"], "Beta");
  EXPECT_FALSE(proxies["Beta"].contains("name"));
}

TEST(LiveGroupsTest, AChainRawChoiceShowsTheNodeItWraps) {
  struct Case {
    std::string all;  // JSON array.
    std::string now;
    std::string shown;
  };
  const Case cases[] = {
      {R"(["hk", "jp"])", " Orvane链式原始::jp", "jp"},
      {R"(["hk", "jp"])", "Orvane链式原始::tw", "hk"},
      {R"(["Orvane链式原始::jp", "missing"])", "Orvane链式原始::jp", ""},
      {R"([])", "Orvane链式原始::jp", ""},
      {R"(["hk", "jp"])", "jp", "jp"},  // Not chain-raw: left as the core sent it.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    SortedJson proxies = parse(R"({
      "hk": {"type": "Shadowsocks", "name": "hk"},
      "jp": {"type": "Shadowsocks", "name": "jp"},
      "Orvane链式原始::jp": {"type": "Shadowsocks", "name": "Orvane链式原始::jp"}
    })");
    proxies["Proxy"] = SortedJson{{"type", "Selector"},
                                  {"now", c.now},
                                  {"all", parse(c.all)},
                                  {"hidden", false},
                                  {"icon", ""}};
    const SortedJson groups = normalize_proxy_groups_from_proxies(proxies);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["now"], c.shown);
    EXPECT_EQ(groups[0]["hidden"], false);  // The core's other members stay.
    EXPECT_EQ(groups[0]["name"], "Proxy");
  }
}

TEST(LiveGroupsTest, ANonObjectGlobalIsKeptAsItIs) {
  const SortedJson groups = normalize_proxy_groups_from_proxies(parse(R"({"GLOBAL": "odd"})"));
  EXPECT_EQ(groups, parse(R"(["odd"])"));
}

// ---- Against the stand-in core ----------------------------------------------------------

class StandInControllerTest : public ::testing::Test {
 protected:
  StandInControllerTest() {
    state_.controller_addr = fmt::format("127.0.0.1:{}", pick_controller_port());
  }
  ~StandInControllerTest() override { stop(); }

  // Starts the stand-in core through the real spawn and waits for its controller.
  Status start(std::string_view extra_yaml = "", bool stability_check = false) {
    const fs::path home = home_.home() / "core";
    fs::create_directories(home);
    const fs::path config = home / "config.runtime.yaml";
    qz::testing::write_file(config, qz::testing::read_file(fs::path(QZ_TEST_FIXTURES_DIR) / "core" /
                                                           "standin-groups.yaml") +
                                        std::string(extra_yaml));
    auto receiver = state_.spawn_core_process(QZ_TESTCORE_BIN, home, config);
    if (!receiver) return fail(receiver.error());
    return wait_for_controller_ready(client(), std::move(*receiver), stability_check);
  }
  void stop() {
    if (!state_.child) return;
    desktop::stop_core_process(*state_.child);
    state_.child.reset();
  }
  ControllerClient client() const {
    return ControllerClient::make(state_.controller_addr, state_.controller_secret);
  }
  // The requests the core recorded, as "METHOD path authorization".
  std::vector<std::string> recorded_requests() const {
    std::vector<std::string> out;
    std::istringstream in(qz::testing::read_file(record_));
    for (std::string line; std::getline(in, line);) {
      const auto entry = nlohmann::json::parse(line);
      if (entry["event"] != "request") continue;
      out.push_back(fmt::format(
          "{} {} {}", entry["method"].get<std::string>(), entry["path"].get<std::string>(),
          entry["authorization"].is_null() ? "-" : entry["authorization"].get<std::string>()));
    }
    return out;
  }

  qz::testing::ScopedHome home_;
  fs::path record_ = home_.home() / "record.jsonl";
  qz::testing::ScopedEnv record_env_{"QZ_TESTCORE_RECORD", record_.string()};
  log::Capture log_;
  DesktopCoreState state_ = DesktopCoreState::make_default();
};

TEST_F(StandInControllerTest, EncodedPathsAndNoHeaderReachTheCore) {
  state_.controller_secret = "";  // The core then has no secret either.
  ASSERT_THAT(start(), IsOk());
  const ControllerClient core = client();
  ASSERT_THAT(core.select_proxy("a/b c", "jp"), IsOk());
  EXPECT_THAT(core.select_proxy("..", "jp"),
              ErrorIs("macOS核心响应失败 status=405 Method Not Allowed body="));
  auto provider = core.url(fmt::format("providers/proxies/{}", "x/y"));
  ASSERT_THAT(provider, IsOk());
  EXPECT_THAT(core.send_checked(json_request("PUT", *provider, SortedJson::object())),
              ErrorContains("macOS核心响应失败 status=404 Not Found"));
  auto proxies = core.get_json("proxies");
  ASSERT_THAT(proxies, IsOk());
  EXPECT_EQ((*proxies)["proxies"]["a/b c"]["now"], "jp");
  EXPECT_THAT(recorded_requests(),
              ElementsAre("GET /version -", "PUT /proxies/a%2Fb%20c -", "PUT /proxies -",
                          "PUT /providers/proxies/x/y -", "GET /proxies -"));
}

TEST_F(StandInControllerTest, TheLiveGroupListFollowsGlobalAndHidesChainRawProxies) {
  ASSERT_THAT(start(), IsOk());
  ASSERT_THAT(client().select_proxy("手动选择", "Orvane链式原始::tw"), IsOk());
  auto reply = client().get_json("proxies");
  ASSERT_THAT(reply, IsOk());
  const SortedJson groups = normalize_proxy_groups_from_proxies((*reply)["proxies"]);
  EXPECT_THAT(names_of(groups), ElementsAre("GLOBAL", "代理模式", "手动选择", "自动选择", "a/b c"));
  const SortedJson& manual = groups[2];
  EXPECT_EQ(manual["now"], "tw");
  EXPECT_THAT(names_of(manual["all"]), ElementsAre("hk", "jp", "tw"));
  EXPECT_EQ(manual["type"], "Selector");
  EXPECT_TRUE(manual.contains("hidden"));
  // GLOBAL lists the raw copy too; the live list leaves it out there as well.
  EXPECT_THAT(names_of(groups[0]["all"]), ElementsAre("DIRECT", "REJECT", "hk", "jp", "tw",
                                                      "代理模式", "手动选择", "自动选择", "a/b c"));
}

// Real time and real sleeps, except that each pause between the checks after the first answer
// also waits (up to half a minute) until `line` is in the log. The output reader hands a
// line's start-up error on before it logs the line, so the check after that pause finds the
// error however late a busy machine delivers it; a wait that never looked would still miss it.
class ChecksWaitForALineClock final : public Clock {
 public:
  ChecksWaitForALineClock(const log::Capture& log, std::string line)
      : log_(log), line_(std::move(line)) {
    set_clock_for_test(this);
  }
  ~ChecksWaitForALineClock() override { set_clock_for_test(nullptr); }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(milliseconds duration) override {
    static_assert(kStabilityDelay != kReadyRetryDelay, "the two pauses are told apart by length");
    if (duration == kStabilityDelay) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!log_.contains(line_) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    std::this_thread::sleep_for(duration);
  }

 private:
  const log::Capture& log_;
  const std::string line_;
};

TEST_F(StandInControllerTest, InTunModeATunFailureAfterTheFirstAnswerFailsTheStart) {
  qz::testing::ScopedEnv late("QZ_TESTCORE_LATE_ERROR_MS", "500");
  qz::testing::ScopedEnv kind("QZ_TESTCORE_LATE_ERROR", "tun");
  {
    ChecksWaitForALineClock clock(log_, "Start TUN listening error");
    EXPECT_THAT(start("", /*stability_check=*/true),
                ErrorIs("macOS TUN启动失败：Start TUN listening error: configure tun interface: "
                        "operation not permitted"));
  }
  stop();
  EXPECT_THAT(start("", /*stability_check=*/false), IsOk());
}

TEST_F(StandInControllerTest, GarbageEarlyClosesAndHangsGiveTheirTexts) {
  qz::testing::ScopedEnv faults("QZ_TESTCORE_CONTROLLER_FAULT",
                                "garbage:/proxies,close:/providers/proxies,nonjson:/configs,"
                                "hang:/connections");
  ASSERT_THAT(start(), IsOk());
  EXPECT_THAT(client().get_json("proxies"), ErrorContains("请求macOS核心失败："));
  EXPECT_THAT(client().get_json("providers/proxies"), ErrorContains("请求macOS核心失败："));
  EXPECT_THAT(client().get_json("configs"),
              ErrorContains("解析macOS核心响应失败：[json.exception.parse_error.101]"));
  const auto started = std::chrono::steady_clock::now();
  auto connections = client().get_connections_with_timeout(milliseconds(1200));
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(6000));  // Ended by the limit.
  ASSERT_THAT(connections, IsOk());
  EXPECT_EQ(*connections, std::nullopt);
  // The client is still good for the next request.
  EXPECT_THAT(client().get_json("version"), IsOk());
}

// ---- The state's controller -------------------------------------------------------------

TEST(StateControllerTest, NeedsARunningCore) {
  DesktopCoreState state = DesktopCoreState::make_default();
  EXPECT_THAT(state.controller(), ErrorIs("macOS核心未运行"));

  qz::testing::FakeCoreChild::Controls core;
  state.child = std::make_unique<qz::testing::FakeCoreChild>(&core);
  state.controller_addr = "127.0.0.1:4567/";
  auto client = state.controller();
  ASSERT_THAT(client, IsOk());
  EXPECT_EQ(client->base_url(), "http://127.0.0.1:4567");
  EXPECT_EQ(client->secret(), state.controller_secret);

  core.exit_status = "exit status: 1";  // The core is gone: the refresh notices it.
  EXPECT_THAT(state.controller(), ErrorIs("macOS核心未运行"));
  EXPECT_EQ(state.child, nullptr);
}

}  // namespace
}  // namespace qz::core::controller
