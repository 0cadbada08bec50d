// The stand-in core, run as a real process: its secret handling, controller answers, delay
// tests, mixed port, configuration patches, signals and failure switches, checked against the
// real core's recorded shapes in tests/fixtures/core.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/desktop/core_binary.h"
#include "support/core_bundle.h"
#include "support/loopback_servers.h"
#include "support/test_env.h"
#include "support/testcore_runner.h"

namespace qz::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// start() passes this as CLASH_OVERRIDE_SECRET, and call() sends it as the bearer token by
// default, so most tests are authorized without saying so.
constexpr const char* kSecret = "s3cr3t";

// Fixtures are read from the recorded real core's folder under the fixture directory set at
// compile time.
std::string fixture(std::string_view name) {
  return read_file(fs::path(QZ_TEST_FIXTURES_DIR) / "core" / name);
}

// A failed ASSERT returns only from this helper and reports the text that was missing; the calling
// test goes on with the text unchanged.
void replace(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The recorded real configuration with its listeners moved to free loopback ports.
std::string fixture_config(std::uint16_t mixed_port, std::uint16_t dns_port) {
  // The fixture's exact listener lines are replaced so that parallel tests do not collide on fixed
  // ports; if those lines change in the fixture, replace() fails.
  std::string text = fixture("config.yaml");
  replace(text, "mixed-port: 7890", "mixed-port: " + std::to_string(mixed_port));
  replace(text, "listen: 127.0.0.1:1053", "listen: 127.0.0.1:" + std::to_string(dns_port));
  return text;
}

// ordered_json keeps insertion order, so comparing the key lists checks the order of keys as well
// as the set.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

struct Answer {
  int status = 0;  // 0: no HTTP answer at all.
  std::string body;
  // This is set only when no HTTP answer arrived, and tells a closed connection apart from a read
  // time-out.
  httplib::Error error = httplib::Error::Success;
};

Answer call(const std::string& address, const std::string& method, const std::string& path,
            const std::string& body = "", std::optional<std::string> token = kSecret,
            std::chrono::milliseconds timeout = 5s) {
  httplib::Client client("http://" + address);
  // URL encoding is turned off so that paths such as /proxies/a%2Fb%20c reach the core exactly as
  // written instead of being encoded a second time.
  client.set_url_encode(false);
  client.set_read_timeout(timeout);
  httplib::Headers headers;
  // A nullopt token sends no Authorization header at all, which differs from sending a wrong
  // token.
  if (token) headers.emplace("Authorization", "Bearer " + *token);
  httplib::Result res = method == "PUT"      ? client.Put(path, headers, body, "application/json")
                        : method == "PATCH"  ? client.Patch(path, headers, body, "application/json")
                        : method == "POST"   ? client.Post(path, headers, body, "application/json")
                        : method == "DELETE" ? client.Delete(path, headers)
                                             : client.Get(path, headers);
  // A transport failure yields status 0 and an empty body, with the httplib error kept for the
  // tests that check it.
  if (!res) return {0, "", res.error()};
  return {res->status, res->body};
}

// Reads exactly `n` bytes (or what arrives before the peer closes or five quiet seconds pass).
std::string read_n(int fd, std::size_t n) {
  std::string out;
  char buffer[4096];
  // The loop stops early on 5 s of silence or on close, so a short answer shows up as a shorter
  // string instead of a hung test.
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    // It never asks for more than is still missing, so bytes past n stay in the socket for the
    // next read.
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// A tunnel through the mixed port; returns the connected socket after the handshake and the
// proxy's answer to it.
struct Tunnel {
  int fd = -1;
  std::string answer;
};

Tunnel http_connect(std::uint16_t mixed_port, const std::string& target) {
  // The tunnel starts with the connected socket and an empty answer.
  Tunnel t{connect_loopback(mixed_port)};
  write_all(t.fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(t.fd, &c, 1, 0) == 1) head += c;
  // Only the status line is kept; for example, "HTTP/1.1 200 Connection established".
  t.answer = head.substr(0, head.find("\r\n"));
  return t;
}

Tunnel socks5_connect(std::uint16_t mixed_port, const std::string& host, std::uint16_t port) {
  Tunnel t{connect_loopback(mixed_port)};
  // This is the SOCKS5 greeting offering only "no authentication"; the server's two-byte choice is
  // read and not checked.
  write_all(t.fd, std::string("\x05\x01\x00", 3));
  read_n(t.fd, 2);
  // This is a SOCKS5 CONNECT with a domain-name address. The single length byte limits host to 255
  // bytes, and the port is sent high byte first; for example, 8080 is sent as 0x1f 0x90.
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  write_all(t.fd, request);
  // Ten bytes is the length of a reply with an IPv4 bound address. The answer is the reply field
  // as decimal text, so "0" means success, or "none" when fewer than two bytes came.
  const std::string reply = read_n(t.fd, 10);
  t.answer = reply.size() >= 2 ? std::to_string(static_cast<int>(reply[1])) : "none";
  return t;
}

// Echoes every byte back on each connection.
TcpServer echo_server() {
  // Each connection's handler returns when the peer closes or a write fails.
  return TcpServer([](int fd) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  });
}

class TestCoreTest : public ::testing::Test {
 protected:
  // Starts the core on the fixture configuration with the secret in CLASH_OVERRIDE_SECRET.
  void start(std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
             std::string config = "", std::vector<std::string> args = {}) {
    TestCoreOptions options;
    // An empty config means the fixture config moved to this test's ports.
    options.config_yaml = config.empty() ? fixture_config(mixed_port_, dns_port_) : config;
    // The secret comes first, and the caller's entries are applied after it in order, so a case's
    // own CLASH_OVERRIDE_SECRET, even nullopt, wins.
    options.env = {{"CLASH_OVERRIDE_SECRET", kSecret}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.extra_args = std::move(args);
    auto started = TestCoreProcess::start(std::move(options));
    ASSERT_THAT(started, IsOk());
    // The new core is stored only after it has started, so a previous core in core_ is killed and
    // reaped at this assignment.
    core_ = std::move(*started);
  }

  Answer api(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(core_->controller_address(), method, path, body);
  }

  nlohmann::ordered_json api_json(const std::string& path) {
    const Answer answer = api("GET", path);
    // EXPECT rather than ASSERT, so a wrong status is reported with its path; parse still throws
    // on a body that is not JSON.
    EXPECT_EQ(answer.status, 200) << path;
    return nlohmann::ordered_json::parse(answer.body);
  }

  // This is a snapshot with no waiting, for lines that must already be there by the time of the
  // call.
  bool printed(std::string_view text) {
    for (const auto& line : core_->stdout_lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Both ports are picked once per test, so every core that one test starts uses the same listener
  // ports.
  std::uint16_t mixed_port_ = free_loopback_port();
  std::uint16_t dns_port_ = free_loopback_port();
  std::unique_ptr<TestCoreProcess> core_;
};

TEST_F(TestCoreTest, SecretComesFromTheEnvironmentTheFlagOrTheYaml) {
  struct Case {
    const char* name;
    std::optional<std::string> env_secret;
    std::vector<std::string> args;
    std::string yaml_secret_line;      // Replaces the fixture's secret line when not empty.
    std::optional<std::string> token;  // The secret that opens the controller.
  };
  // The environment wins over the flag, the flag applies when the variable is unset, an empty
  // override keeps the YAML's "change-me", and an empty YAML secret turns authorization off.
  const Case cases[] = {
      {"environment", "from-env", {}, "", "from-env"},
      {"flag", std::nullopt, {"-secret", "from-flag"}, "", "from-flag"},
      {"empty override keeps the YAML", "", {}, "", "change-me"},
      {"no secret at all", std::nullopt, {}, "secret: \"\"", std::nullopt},
  };
  // The expected 401 body is the fixture's JSON written compactly, followed by a newline.
  const std::string unauthorized = Json::parse(fixture("error.json")).dump() + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = fixture_config(mixed_port_, dns_port_);
    if (!c.yaml_secret_line.empty()) replace(config, "secret: \"change-me\"", c.yaml_secret_line);
    start({{"CLASH_OVERRIDE_SECRET", c.env_secret}}, config, c.args);
    const std::string address = core_->controller_address();

    const Answer open = call(address, "GET", "/version", "", c.token);
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(Json::parse(open.body), Json::parse(fixture("version.json")));
    if (c.token) {
      // A missing header and a wrong token must both be refused.
      for (const std::optional<std::string>& wrong :
           {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
        const Answer refused = call(address, "GET", "/version", "", wrong);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, unauthorized);
      }
    } else {
      // With no secret, any token is accepted.
      EXPECT_EQ(call(address, "GET", "/proxies", "", "anything").status, 200);
    }

    const auto records = core_->records();
    ASSERT_FALSE(records.empty());
    std::vector<std::string> argv = {testcore_path().string(),
                                     "-d",
                                     core_->home().string(),
                                     "-f",
                                     (core_->home() / "config.yaml").string(),
                                     "-ext-ctl",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Record 0 holds the process start with argv and env, record 1 the listening event, and record
    // 2 the first request.
    EXPECT_EQ(records[0]["argv"], Json(argv));
    // A nullopt secret removes the variable, so the record shows null.
    EXPECT_EQ(records[0]["env"]["CLASH_OVERRIDE_SECRET"],
              c.env_secret ? Json(*c.env_secret) : Json(nullptr));
    EXPECT_EQ(records[1]["event"], "listening");
    EXPECT_EQ(records[2]["path"], "/version");
    EXPECT_EQ(records[2]["authorization"], c.token ? Json("Bearer " + *c.token) : Json(nullptr));
  }
}

TEST_F(TestCoreTest, ProxiesAndProvidersHaveTheRealShapes) {
  start();
  const auto real = nlohmann::ordered_json::parse(fixture("proxies.json"))["proxies"];
  // Key order, types and, for groups, members and selection are compared; values such as delays
  // are not.
  const auto ours = api_json("/proxies")["proxies"];
  EXPECT_EQ(keys_of(ours), keys_of(real));
  for (const auto& [name, entry] : real.items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(keys_of(ours[name]), keys_of(entry));
    EXPECT_EQ(ours[name]["type"], entry["type"]);
    if (entry.contains("all")) {
      EXPECT_EQ(ours[name]["all"], entry["all"]);
      EXPECT_EQ(ours[name]["now"], entry["now"]);
    }
  }
  const auto real_providers = nlohmann::ordered_json::parse(fixture("providers.json"))["providers"];
  const auto providers = api_json("/providers/proxies")["providers"];
  EXPECT_EQ(keys_of(providers), keys_of(real_providers));
  for (const auto& [name, entry] : real_providers.items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(keys_of(providers[name]), keys_of(entry));
    std::vector<std::string> names, real_names;
    for (const auto& p : providers[name]["proxies"]) names.push_back(p["name"]);
    for (const auto& p : entry["proxies"]) real_names.push_back(p["name"]);
    EXPECT_EQ(names, real_names);
  }
}

TEST_F(TestCoreTest, SelectionAcceptsOnlyListedMembers) {
  std::string config = fixture_config(mixed_port_, dns_port_);
  // The added group's name contains a slash and a space, so it can only be reached through the
  // percent-encoded path below.
  replace(config, "proxy-groups:\n",
          "proxy-groups:\n  - {name: \"a/b c\", type: select, proxies: [ss-jp, DIRECT]}\n");
  start({}, config);
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  // One successful selection is followed by each error shape the real core gives: a member that is
  // not listed, a body that is not JSON, a target that is not a group, and an unknown name.
  const Case cases[] = {
      {"/proxies/Proxy", R"({"name":"ss-jp"})", 204, ""},
      {"/proxies/Proxy", R"({"name":"ss-xx"})", 400,
       "{\"message\":\"Selector update error: proxy not exist\"}\n"},
      {"/proxies/Proxy", "not json", 400, "{\"message\":\"Body invalid\"}\n"},
      {"/proxies/ss-hk", R"({"name":"DIRECT"})", 400, "{\"message\":\"Must be a Selector\"}\n"},
      {"/proxies/Nope", R"({"name":"DIRECT"})", 404, "{\"message\":\"Resource not found\"}\n"},
      {"/proxies/a%2Fb%20c", R"({"name":"DIRECT"})", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Answer answer = api("PUT", c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.reply);
  }
  EXPECT_EQ(api_json("/proxies/Proxy")["now"], "ss-jp");
  EXPECT_EQ(api_json("/proxies/a%2Fb%20c")["now"], "DIRECT");
  // The record keeps the path as received, still percent-encoded.
  bool recorded_raw = false;
  for (const auto& r : core_->records())
    recorded_raw |= r.value("path", "") == "/proxies/a%2Fb%20c";
  EXPECT_TRUE(recorded_raw);
}

TEST_F(TestCoreTest, DelayTestTimesARealRequest) {
  HttpServer target;
  target.routes().Get("/ok",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  target.start();
  SilentServer silent;
  start();
  const auto delay_path = [](const std::string& proxy, const std::string& url,
                             const std::string& timeout) {
    // The target URL is percent-encoded as a query value, so its own ':' and '/' do not split the
    // query.
    return "/proxies/" + proxy + "/delay?url=" + httplib::detail::encode_query_param(url) +
           "&timeout=" + timeout;
  };
  // Nothing listens on a port that was free a moment ago, so the delay test's connection is
  // refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/";
  struct Case {
    std::string name;
    std::string proxy;
    std::string url;
    std::string timeout;
    int status;
    std::string reply;  // Empty: a delay answer.
  };
  // Only targets on loopback are reached; a target outside loopback fails like a refused one, with
  // 503.
  const Case cases[] = {
      {"answered", "ss-hk", target.url("/ok"), "2000", 200, ""},
      {"group", "Proxy", target.url("/ok"), "2000", 200, ""},
      {"time-out", "ss-hk", "http://127.0.0.1:" + std::to_string(silent.port()) + "/", "200", 504,
       "{\"message\":\"Timeout\"}\n"},
      {"refused", "ss-hk", closed, "1000", 503,
       "{\"message\":\"An error occurred in the delay test\"}\n"},
      {"outside loopback", "ss-hk", "https://www.gstatic.com/generate_204", "1000", 503,
       "{\"message\":\"An error occurred in the delay test\"}\n"},
      {"bad time-out", "ss-hk", target.url("/ok"), "abc", 400, "{\"message\":\"Body invalid\"}\n"},
      {"unknown proxy", "nope", target.url("/ok"), "1000", 404,
       "{\"message\":\"Resource not found\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto begin = std::chrono::steady_clock::now();
    const Answer answer = api("GET", delay_path(c.proxy, c.url, c.timeout));
    if (c.name == "time-out") {
      // The silent server never answers: the delay test's own 200 ms time-out ended it,
      // well before this client's 5 s read time-out would have.
      EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    }
    EXPECT_EQ(answer.status, c.status);
    if (c.reply.empty()) {
      const Json delay = Json::parse(answer.body);
      EXPECT_EQ(keys_of(delay), keys_of(Json::parse(fixture("delay.json"))));
      EXPECT_GE(delay["delay"].get<int>(), 1);
    } else {
      EXPECT_EQ(answer.body, c.reply);
    }
  }
  // history[0] holds the answered case's delay, and history[1] holds 0 from the time-out that
  // followed.
  const auto history = api_json("/proxies/ss-hk")["history"];
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(keys_of(history[0]), (std::vector<std::string>{"time", "delay"}));
  EXPECT_GE(history[0]["delay"].get<int>(), 1);
  EXPECT_EQ(history[1]["delay"], 0);
}

TEST_F(TestCoreTest, MixedPortTunnelsToLoopbackAndCountsBytes) {
  TcpServer echo = echo_server();
  start();
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  struct Case {
    std::string kind;
    std::function<Tunnel()> open;
    std::string answer;
    std::string type;
  };
  // CONNECT is judged by its status line and SOCKS5 by its reply code, and each carries its own
  // metadata type.
  const Case cases[] = {
      {"CONNECT", [&] { return http_connect(mixed_port_, target); },
       "HTTP/1.1 200 Connection established", "HTTPS"},
      {"SOCKS5", [&] { return socks5_connect(mixed_port_, "127.0.0.1", echo.port()); }, "0",
       "Socks5"},
  };
  const auto real = nlohmann::ordered_json::parse(fixture("connections.json"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Tunnel t = c.open();
    ASSERT_EQ(t.answer, c.answer);
    write_all(t.fd, "hello, core");
    // The 11 bytes are the length of "hello, core".
    EXPECT_EQ(read_n(t.fd, 11), "hello, core");

    const auto snapshot = api_json("/connections");
    EXPECT_EQ(keys_of(snapshot), keys_of(real));
    ASSERT_EQ(snapshot["connections"].size(), 1u);
    const auto& entry = snapshot["connections"][0];
    EXPECT_EQ(keys_of(entry), keys_of(real["connections"][0]));
    EXPECT_EQ(keys_of(entry["metadata"]), keys_of(real["connections"][0]["metadata"]));
    // The echoed bytes count once in each direction.
    EXPECT_EQ(entry["upload"], 11);
    EXPECT_EQ(entry["download"], 11);
    EXPECT_EQ(entry["metadata"]["type"], c.type);
    EXPECT_EQ(entry["metadata"]["destinationPort"], std::to_string(echo.port()));
    EXPECT_EQ(entry["metadata"]["inboundPort"], std::to_string(mixed_port_));
    EXPECT_EQ(entry["chains"], Json({"ss-hk", "Auto", "Proxy"}));
    EXPECT_EQ(entry["rule"], "Match");

    ::close(t.fd);
    Json after;
    // The core is polled for up to 2000 × 5 ms, about 10 s, to notice the close; once it has none,
    // the connection list is null rather than an empty array.
    for (int i = 0; i < 2000; ++i) {
      after = api_json("/connections");
      if (after["connections"].is_null()) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(after["connections"].is_null()) << after.dump();
  }
  // Two tunnels of 11 bytes each give 22 uploaded bytes.
  EXPECT_EQ(api_json("/connections")["uploadTotal"], 22);

  // An absolute-form request goes through the same port.
  HttpServer web;
  web.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi there", "text/plain");
  });
  web.start();
  httplib::Client client("127.0.0.1", web.port());
  // With a proxy set, the client sends the GET in absolute form to the mixed port.
  client.set_proxy("127.0.0.1", mixed_port_);
  const auto res = client.Get("/hello");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hi there");
  // The total covers the two 11-byte echoes plus the 8-byte body "hi there"; the response head
  // makes it strictly greater.
  EXPECT_GT(api_json("/connections")["downloadTotal"].get<int>(), 22 + 8);
}

TEST_F(TestCoreTest, MixedPortRefusesTargetsOutsideLoopback) {
  start();
  Tunnel connect = http_connect(mixed_port_, "203.0.113.10:443");
  EXPECT_EQ(connect.answer, "HTTP/1.1 502 Bad Gateway");
  ::close(connect.fd);
  Tunnel socks = socks5_connect(mixed_port_, "example.com", 80);
  EXPECT_EQ(socks.answer, "2");  // Connection not allowed by ruleset.
  ::close(socks.fd);
  httplib::Client client("example.com", 80);
  client.set_proxy("127.0.0.1", mixed_port_);
  const auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  // Refused attempts leave no connection entry behind.
  EXPECT_TRUE(api_json("/connections")["connections"].is_null());
  EXPECT_TRUE(core_->wait_for_output("--> example.com:80 error:"));
}

TEST_F(TestCoreTest, DeletingConnectionsClosesThem) {
  TcpServer echo = echo_server();
  start();
  Tunnel t = http_connect(mixed_port_, "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_EQ(t.answer, "HTTP/1.1 200 Connection established");
  ASSERT_EQ(api_json("/connections")["connections"].size(), 1u);
  EXPECT_EQ(api("DELETE", "/connections").status, 204);
  EXPECT_TRUE(api_json("/connections")["connections"].is_null());
  pollfd p{t.fd, POLLIN, 0};
  // poll returns 1 once the core has closed its side, and the recv below then reads end of file.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::recv(t.fd, &byte, 1, 0), 0);  // The client's end sees the close.
  ::close(t.fd);
}

TEST_F(TestCoreTest, PatchMovesTheMixedPortAndTun) {
  TcpServer echo = echo_server();
  start();
  const std::uint16_t moved = free_loopback_port();
  EXPECT_EQ(api("PATCH", "/configs", R"({"mixed-port":)" + std::to_string(moved) + "}").status,
            204);
  EXPECT_EQ(api_json("/configs")["mixed-port"], moved);
  // The old port no longer accepts connections after the move.
  EXPECT_EQ(connect_loopback(mixed_port_), -1);
  Tunnel t = http_connect(moved, "127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_EQ(t.answer, "HTTP/1.1 200 Connection established");
  ::close(t.fd);

  // A taken port: the real error line, no listener, and still 204.
  TcpServer holder([](int) {});
  EXPECT_EQ(
      api("PATCH", "/configs", R"({"mixed-port":)" + std::to_string(holder.port()) + "}").status,
      204);
  EXPECT_TRUE(core_->wait_for_output(
      "level=error msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" +
      std::to_string(holder.port()) + ": bind: address already in use\""));
  // A listener that failed to bind is reported as port 0.
  EXPECT_EQ(api_json("/configs")["mixed-port"], 0);

  EXPECT_EQ(api("PATCH", "/configs", R"({"tun":{"enable":true,"device":"Orvane"}})").status, 204);
  EXPECT_EQ(api_json("/configs")["tun"]["enable"], true);
  EXPECT_EQ(api_json("/configs")["tun"]["device"], "Orvane");
  EXPECT_EQ(api("PATCH", "/configs", R"({"tun":{"stack":"system"}})").status, 204);
  // The earlier patch turned tun on; the second body has no "enable", and the check shows tun off
  // again.
  EXPECT_EQ(api_json("/configs")["tun"]["enable"], false);

  EXPECT_EQ(api("PATCH", "/configs", R"({"mode":"bogus"})").body,
            "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(api("PATCH", "/configs", R"({"dns":{"enable":false},"mode":"Global"})").status, 204);
  // The mode is accepted case-insensitively and stored in lower case.
  EXPECT_EQ(api_json("/configs")["mode"], "global");
}

TEST_F(TestCoreTest, TakenMixedPortAtStartIsReportedAndTheCoreRuns) {
  TcpServer holder([](int) {});
  // holder keeps the port bound, so the fixture config points the core's mixed listener at a taken
  // port.
  mixed_port_ = holder.port();
  start();
  EXPECT_EQ(api("GET", "/version").status, 200);
  EXPECT_TRUE(printed("msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" +
                      std::to_string(holder.port()) + ": bind: address already in use\""));
  EXPECT_EQ(api_json("/configs")["mixed-port"], 0);
}

TEST_F(TestCoreTest, ListenerFailuresArePrintedBeforeTheFirstAnswer) {
  struct Case {
    std::string variable;
    std::string value;
    bool enable_tun;
    std::string line;
  };
  // Each switch makes one listener fail while the controller still answers; the line is already
  // printed by the first answer, so printed() needs no wait.
  const Case cases[] = {
      {"QZ_TESTCORE_FAIL_MIXED", "1", false,
       "level=error msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" +
           std::to_string(mixed_port_) + ": bind: address already in use\""},
      {"QZ_TESTCORE_FAIL_DNS", "1", false,
       "level=error msg=\"Start DNS server(UDP) error: listen udp 127.0.0.1:" +
           std::to_string(dns_port_) + ": bind: address already in use\""},
      {"QZ_TESTCORE_FAIL_TUN", "1", true,
       "level=error msg=\"Start TUN listening error: configure tun interface: operation not "
       "permitted\""},
      {"QZ_TESTCORE_FAIL_TUN", "route", true,
       "level=error msg=\"Start TUN listening error: configure tun interface: add route "
       "1.0.0.0/8: file exists\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    std::string config = fixture_config(mixed_port_, dns_port_);
    // The match includes the trailing space so that only the intended "enable: false" in the
    // fixture is replaced.
    if (c.enable_tun) replace(config, "enable: false ", "enable: true ");
    start({{c.variable, c.value}}, config);
    EXPECT_EQ(api("GET", "/version").status, 200);
    EXPECT_TRUE(printed(c.line));
    if (c.enable_tun) {
      EXPECT_EQ(api_json("/configs")["tun"]["enable"], false);
    }
  }
}

TEST_F(TestCoreTest, LateStartupErrorFollowsTheFirstAnswer) {
  // Two seconds: long enough that the look right after the answer comes before the line on a
  // busy machine too.
  start({{"QZ_TESTCORE_LATE_ERROR_MS", "2000"}, {"QZ_TESTCORE_LATE_ERROR", "route"}});
  // Measured from before the request: the line's two seconds start after the answer, so no
  // slowness of the answer's way back can shorten the gap below them.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(api("GET", "/version").status, 200);
  EXPECT_FALSE(printed("Start TUN listening error"));
  EXPECT_TRUE(core_->wait_for_output(
      "Start TUN listening error: configure tun interface: add route 1.0.0.0/8: file exists", 15s));
  // Measured from before the request, this checks that the line came no sooner than the configured
  // 2000 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2000ms);
}

TEST_F(TestCoreTest, AHeldStartRefusesTheControllerAndDefersSigtermUntilReleased) {
  const std::uint16_t port = free_loopback_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  TempDir scratch;
  const fs::path gate = scratch.path() / "gate";
  TestCoreOptions options;
  options.config_yaml = fixture_config(mixed_port_, dns_port_);
  options.controller = address;
  // The gate file does not exist yet, and the core waits at its start until it appears.
  options.env = {{"QZ_TESTCORE_START_GATE", gate.string()}, {"CLASH_OVERRIDE_SECRET", kSecret}};
  // The controller line only comes after the gate, so start() must not wait for it.
  options.wait_for_controller = false;
  auto started = TestCoreProcess::start(std::move(options));
  ASSERT_THAT(started, IsOk());
  core_ = std::move(*started);
  // Once the start is recorded the core has blocked its signals and goes on to the gate.
  const auto recorded = [&] {
    for (const auto& r : core_->records()) {
      if (r["event"] == "start") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(recorded));
  // A fixed controller address lets the test try it before any controller line; nothing listens
  // there yet, so the connection fails.
  EXPECT_EQ(call(address, "GET", "/version").error, httplib::Error::Connection);

  ::kill(core_->pid(), SIGTERM);
  // The core blocks SIGTERM during the held start, so the signal stays pending and shows in /proc.
  ASSERT_TRUE(eventually([&] { return signal_pending(core_->pid(), SIGTERM); }));
  EXPECT_FALSE(printed("RESTful API listening at"));

  // Creating the gate file releases the start.
  write_file(gate, "");
  // The start completes, then the signal ends the core as usual.
  EXPECT_TRUE(core_->wait_for_output("RESTful API listening at", 15s));
  EXPECT_TRUE(core_->wait_for_output("Mihomo shutting down", 15s));
  EXPECT_EQ(core_->wait_exit(15s), 0);
}

TEST_F(TestCoreTest, EndsOnSigtermUnlessToldToIgnoreIt) {
  start();
  // It ends on the signal with exit code 0; one that ignored the signal would still run at
  // the end of the wait, as the second core below does.
  EXPECT_EQ(core_->terminate(10s), 0);

  // The first core has already exited, so replacing it here only reaps what is left.
  start({{"QZ_TESTCORE_IGNORE_SIGTERM", "1"}});
  // nullopt means the core was still running after 300 ms; it is killed when core_ is replaced or
  // the fixture ends.
  EXPECT_EQ(core_->terminate(300ms), std::nullopt);
  EXPECT_EQ(api("GET", "/version").status, 200);

  // It may exit before its controller line, so the start does not wait for that line.
  TestCoreOptions exiting;
  exiting.config_yaml = fixture_config(mixed_port_, dns_port_);
  exiting.env = {{"QZ_TESTCORE_EXIT_AFTER_MS", "200"}, {"QZ_TESTCORE_EXIT_CODE", "3"}};
  exiting.wait_for_controller = false;
  // This process lives in started, not core_, and is reaped or killed when started goes out of
  // scope.
  auto started = TestCoreProcess::start(std::move(exiting));
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ((*started)->wait_exit(5s), 3);
}

TEST_F(TestCoreTest, ErrorLinesGoToStandardErrorOnRequest) {
  // The error line goes to stderr on request and still appears on stdout, as checked below.
  start({{"QZ_TESTCORE_STDERR", "errors"}, {"QZ_TESTCORE_FAIL_MIXED", "1"}});
  EXPECT_EQ(api("GET", "/version").status, 200);
  ASSERT_TRUE(core_->wait_for_stderr("Start Mixed(http+socks) server error"));
  const auto err = core_->stderr_lines();
  // Exactly one stderr line shows that only error lines are routed there.
  ASSERT_EQ(err.size(), 1u);
  EXPECT_THAT(err[0], HasSubstr("Start Mixed(http+socks) server error"));
  EXPECT_TRUE(printed("Start Mixed(http+socks) server error"));
}

TEST_F(TestCoreTest, ControllerFaultsOnAChosenPath) {
  struct Case {
    std::string mode;
    int status;
    httplib::Error error;
  };
  // A closed, garbled or hung answer gives httplib a read error with no status; nonjson answers
  // 200 with a plain-text body.
  const Case cases[] = {
      {"close", 0, httplib::Error::Read},
      {"garbage", 0, httplib::Error::Read},
      {"hang", 0, httplib::Error::Read},
      {"nonjson", 200, httplib::Error::Success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    start({{"QZ_TESTCORE_CONTROLLER_FAULT", c.mode + ":/connections"}});
    // A short read time-out only where the wait is the point: the others answer at once.
    const Answer faulty = call(core_->controller_address(), "GET", "/connections", "", kSecret,
                               c.mode == "hang" ? 300ms : 5000ms);
    EXPECT_EQ(faulty.status, c.status);
    EXPECT_EQ(faulty.error, c.error);
    if (c.status == 200) {
      EXPECT_EQ(faulty.body, "this is not json\n");
    }
    // The fault hits only the chosen path; other paths still answer.
    EXPECT_EQ(api("GET", "/version").status, 200);
  }
}

TEST_F(TestCoreTest, AwkwardOutputIsWrittenBeforeTheController) {
  start({{"QZ_TESTCORE_FLOOD_MB", "2"},
         {"QZ_TESTCORE_LONG_LINE_KB", "512"},
         {"QZ_TESTCORE_BAD_UTF8", "1"}});
  // All this output comes before the controller line, and start() returns only after that line, so
  // the earlier lines are already collected.
  const auto out = core_->stdout_lines();
  std::size_t bytes = 0;
  for (const auto& line : out) bytes += line.size();
  EXPECT_GT(bytes, 2u * 1024 * 1024);
  EXPECT_TRUE(printed("\xff\xfe\xc3("));
  // The reader joins a line across its 64 KiB reads, so the 512 KiB run arrives as one line,
  // directly followed by the next field.
  EXPECT_TRUE(printed(std::string(512 * 1024, 'y') + "time="));
  EXPECT_TRUE(printed("msg=\"after invalid bytes\""));
  // The line after the invalid bytes also reaches stderr.
  EXPECT_TRUE(core_->wait_for_stderr("msg=\"after invalid bytes\""));
}

TEST_F(TestCoreTest, ProvidersUpdateAndGeo) {
  HttpServer subscription;
  subscription.routes().Get("/sub", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("proxies:\n  - {name: fresh, type: trojan, server: 192.0.2.1, port: 443}\n",
                    "text/yaml");
  });
  subscription.start();
  std::string config = fixture_config(mixed_port_, dns_port_);
  // An HTTP provider fed by the local subscription server is added, together with a group that
  // uses it.
  replace(config, "proxy-groups:\n",
          "proxy-providers:\n  sub: {type: http, url: \"" + subscription.url("/sub") +
              "\", path: ./providers/sub.yaml}\nproxy-groups:\n"
              "  - {name: Sub, type: select, use: [sub]}\n");
  start({{"QZ_TESTCORE_GEO_ERROR", "GEO database is updating, skip"}}, config);
  // Before the first update, the provider's group lists only "COMPATIBLE".
  EXPECT_EQ(api_json("/proxies/Sub")["all"], Json({"COMPATIBLE"}));
  EXPECT_EQ(api("PUT", "/providers/proxies/sub", "{}").status, 204);
  EXPECT_EQ(api_json("/proxies/Sub")["all"], Json({"fresh"}));
  EXPECT_EQ(api_json("/providers/proxies/sub")["vehicleType"], "HTTP");
  // The update writes the provider file at the relative path given, under the core's home.
  EXPECT_TRUE(fs::exists(core_->home() / "providers" / "sub.yaml"));
  EXPECT_EQ(api("PUT", "/providers/proxies/Proxy", "{}").status, 204);
  EXPECT_EQ(api("PUT", "/providers/proxies/none", "{}").body,
            "{\"message\":\"Resource not found\"}\n");
  // An extra path segment reaches the router's plain-text 404 instead of the JSON message.
  EXPECT_EQ(api("PUT", "/providers/proxies/x/y", "{}").body, "404 page not found\n");
  const Answer geo = api("POST", "/configs/geo", R"({"target":"all"})");
  EXPECT_EQ(geo.status, 500);
  // The geo error text is the one passed through the switch.
  EXPECT_EQ(geo.body, "{\"message\":\"GEO database is updating, skip\"}\n");
}

TEST(CoreBundleTest, TheCoreBinaryModuleAcceptsTheBundle) {
  TempDir resources;
  // The bundle puts the core binary under <resources>/core with the given name, where the core
  // module looks for it.
  const auto written = write_core_bundle(resources.path(), testcore_path(), "mihomo");
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(*written, resources.path() / "core" / "mihomo");
  const auto found = core::find_core_binary_in_dir(resources.path() / "core", true);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(*found, std::optional<fs::path>(resources.path() / "core" / "mihomo"));
}

}  // namespace
}  // namespace qz::testing
