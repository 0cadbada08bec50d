// core_runtime and core_update_config through the dispatcher: against a scripted controller
// on loopback whose answers, delays and received requests the test controls, and against the
// stand-in core with the stand-in macOS tools.
#include "commands/core/runtime_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/controller/controller_client.h"
#include "core/desktop/core_binary.h"
#include "core/runtime/runtime_stats.h"
#include "lib/headless_app.h"
#include "support/core_app.h"
#include "support/fake_core_child.h"
#include "support/file_owners.h"
#include "support/log.h"
#include "support/loopback_servers.h"
#include "support/manual_clock.h"
#include "support/tcp_listeners.h"
#include "support/test_env.h"

namespace qz::commands {
namespace {

using namespace std::chrono_literals;
using qz::testing::ErrorIs;
using qz::testing::FakeCoreChild;
using qz::testing::IsOk;

// Answers GET connections with the body set by the test (after an optional delay) and PATCH
// configs with the status set by the test; records the PATCH bodies and the authorisation.
class ScriptedController {
 public:
  ScriptedController() {
    server_.routes().Get("/connections",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::chrono::milliseconds delay;
                           {
                             std::lock_guard lock(mutex_);
                             authorizations_.push_back(req.get_header_value("Authorization"));
                             delay = delay_;
                             res.status = connections_status_;
                             res.set_content(connections_body_, "application/json");
                           }
                           std::unique_lock lock(mutex_);
                           released_.wait_for(lock, delay, [this] { return stopping_; });
                         });
    server_.routes().Patch("/configs", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void()> during;
      {
        std::lock_guard lock(mutex_);
        patches_.push_back(req.body);
        authorizations_.push_back(req.get_header_value("Authorization"));
        res.status = patch_status_;
        if (patch_status_ >= 300)
          res.set_content(R"({"message":"Body invalid"})", "application/json");
        during = during_patch_;
      }
      if (during) during();
    });
    // One request per connection, so stopping the server never waits on an idle keep-alive.
    server_.routes().set_keep_alive_max_count(1);
    server_.start();
  }

  ~ScriptedController() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
  }

  std::string addr() const { return fmt::format("127.0.0.1:{}", server_.port()); }
  void set_connections(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    connections_body_ = std::move(body);
    connections_status_ = status;
  }
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  void set_patch_status(int status) {
    std::lock_guard lock(mutex_);
    patch_status_ = status;
  }
  // Runs while the PATCH is being answered (the command holds no lock then).
  void set_during_patch(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    during_patch_ = std::move(work);
  }
  std::vector<std::string> patches() const {
    std::lock_guard lock(mutex_);
    return patches_;
  }
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;  // Ends a delayed answer early; guarded by mutex_.
  std::string connections_body_ = R"({"uploadTotal":0,"downloadTotal":0,"connections":null})";
  int connections_status_ = 200;
  int patch_status_ = 204;
  std::chrono::milliseconds delay_{0};
  std::function<void()> during_patch_;
  std::vector<std::string> patches_;
  std::vector<std::string> authorizations_;
  qz::testing::HttpServer server_;
};

std::string connections_reply(std::uint64_t upload_total, std::uint64_t download_total,
                              std::string_view connections = "null") {
  return fmt::format(R"({{"uploadTotal":{},"downloadTotal":{},"connections":{},"memory":0}})",
                     upload_total, download_total, connections);
}

class RuntimeCommandsTest : public ::testing::Test {
 protected:
  // A core session whose controller is the scripted one.
  void start_session() {
    auto state = app_.state().lock();
    state->child = std::make_unique<FakeCoreChild>(&controls_);
    state->session_active = true;
    state->controller_addr = controller_.addr();
  }
  CommandAnswer call(std::string name, Json args = Json::object()) {
    return app_.call_and_wait(std::move(name), std::move(args));
  }
  SortedJson runtime_document(const CommandAnswer& answer) {
    return SortedJson::parse(answer->at("runtime").get<std::string>());
  }

  qz::testing::ScopedNoProxyEnv no_proxy_;
  qz::testing::ScopedHome home_;
  ScriptedController controller_;
  FakeCoreChild::Controls controls_;
  HeadlessApp app_;
};

TEST_F(RuntimeCommandsTest, WithoutASessionTheAnswerIsTheEmptyDocument) {
  const CommandAnswer answer = call("core_runtime");
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(dump_json(*answer),
            R"({"status":{"running":false,"selected_node":"jp-tokyo-03","download_mbps":0.0,)"
            R"("upload_mbps":0.0,"latency_ms":0,"traffic_used_gb":0.0,"traffic_total_gb":0.0},)"
            R"("connections":"[]","runtime":"{\"traffic\":{\"up\":0,\"down\":0,\"sessionUp\":0,)"
            R"(\"sessionDown\":0,\"sessionTotal\":0,\"uploadMbps\":0,\"downloadMbps\":0},)"
            R"(\"connections\":{\"uploadTotal\":0,\"downloadTotal\":0,\"activeCount\":0,)"
            R"(\"connections\":[]},\"memory\":{\"inuse\":0,\"oslimit\":0},\"logs\":[],)"
            R"(\"activeConnectionCount\":0}"})");
  EXPECT_TRUE(controller_.authorizations().empty());
}

TEST_F(RuntimeCommandsTest, TheSecondCallReportsTheRateSinceTheFirst) {
  qz::testing::ManualClock clock;
  start_session();
  controller_.set_connections(connections_reply(5'000, 7'000));
  const CommandAnswer first = call("core_runtime");
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(runtime_document(first).at("traffic").at("up"), 0);

  clock.advance(2s);
  controller_.set_connections(connections_reply(1'005'000, 7'000));
  const CommandAnswer second = call("core_runtime");
  ASSERT_THAT(second, IsOk());
  const SortedJson traffic = runtime_document(second).at("traffic");
  EXPECT_EQ(traffic.at("up"), 500000);
  EXPECT_EQ(traffic.at("uploadMbps"), 4.0);
  EXPECT_EQ(traffic.at("sessionUp"), 1000000);
  EXPECT_EQ(SortedJson::parse(second->at("connections").get<std::string>()).at("uploadTotal"),
            1005000);
  EXPECT_TRUE(second->at("status").at("running").get<bool>());

  // The status reports the rate of the last sample.
  const CommandAnswer status = call("core_status");
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->at("upload_mbps"), 4.0);

  // Every request carried the session's secret.
  std::string secret = app_.state().lock()->controller_secret;
  for (const std::string& header : controller_.authorizations()) {
    EXPECT_EQ(header, "Bearer " + secret);
  }
}

TEST_F(RuntimeCommandsTest, RowsTotalsAndTunLinesThroughTheDispatcher) {
  // 2025-03-01T10:16:04Z on the wall clock.
  qz::testing::ManualClock clock{std::chrono::system_clock::time_point(1740824164s)};
  start_session();
  app_.state().lock()->tun_enabled = true;
  const std::string two_connections =
      R"({"upload_total":9000,"download_total":100,"connections":[)"
      R"({"id":"a","upload":4000,"download":0,"start":"2025-03-01T18:16:02+08:00",)"
      R"("chains":["DIRECT"],"metadata":{"host":"www.youtube.com","destinationPort":"443"}},)"
      R"({"id":"b","upload":1000,"download":0,"chains":["hk","代理模式"],"metadata":{}}]})";
  log::Capture capture;
  const CommandAnswer first = call("core_runtime");
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(SortedJson::parse(first->at("connections").get<std::string>()).at("activeCount"), 0);
  controller_.set_connections(two_connections);
  const CommandAnswer second = call("core_runtime");
  ASSERT_THAT(second, IsOk());
  const SortedJson rows = SortedJson::parse(second->at("connections").get<std::string>());
  // Totals from the other spelling of the keys.
  EXPECT_EQ(rows.at("uploadTotal"), 9000);
  EXPECT_EQ(rows.at("downloadTotal"), 100);
  // First seen two seconds after its start: 4000 bytes / 2 s.
  EXPECT_EQ(rows.at("connections")[0].at("uploadSpeed"), 2000);
  EXPECT_EQ(rows.at("connections")[0].at("host"), "www.youtube.com:443");
  EXPECT_EQ(rows.at("connections")[1].at("host"), "未知连接");

  // The same snapshot again: one TUN line for both.
  call("core_runtime");
  std::size_t lines = 0;
  for (const std::string& message : capture.messages()) {
    if (message ==
        "macOS TUN诊断 运行时连接 active=2 up=9000 down=100 youtubeLike=1 googleLike=0 "
        "browserLike=0 directLike=1 proxyLike=1") {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1u);

  // "b" closed; the reported total grew by 500 while the sum fell.
  clock.advance(1s);
  controller_.set_connections(
      R"({"upload_total":9500,"download_total":100,"connections":[)"
      R"({"id":"a","upload":4200,"download":0,"metadata":{"host":"www.youtube.com"}}]})");
  const CommandAnswer closed = call("core_runtime");
  const SortedJson runtime = runtime_document(closed);
  EXPECT_EQ(runtime.at("traffic").at("up"), 500);
  EXPECT_EQ(runtime.at("activeConnectionCount"), 1);
  EXPECT_EQ(app_.state().lock()->connection_samples.size(), 1u);
}

TEST_F(RuntimeCommandsTest, ASilentControllerIsGivenUpAfterTheBound) {
  start_session();
  controller_.set_connections(connections_reply(10, 10));
  ASSERT_THAT(call("core_runtime"), IsOk());  // A first sample exists.

  controller_.set_delay(30s);
  log::Capture capture;
  const auto started = std::chrono::steady_clock::now();
  const CommandAnswer answer = call("core_runtime");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_THAT(answer, IsOk());
  EXPECT_GE(took, 1150ms);
  EXPECT_LT(took, 15s);  // Given up long before the controller would answer.
  EXPECT_EQ(answer->at("connections"), "[]");
  EXPECT_EQ(answer->at("runtime"), std::string(core::empty_runtime_payload()));
  EXPECT_TRUE(answer->at("status").at("running").get<bool>());
  bool warned = false;
  for (const log::Record& record : capture.records()) {
    if (record.message == "macOS核心运行统计读取失败：macOS核心连接统计读取超时") {
      warned = record.level == log::Level::kWarn &&
               record.target == "orvane_client_react_lib::commands::core";
    }
  }
  EXPECT_TRUE(warned);
  // The counters are left as they were.
  EXPECT_TRUE(app_.state().lock()->prev_traffic.has_value());
}

TEST_F(RuntimeCommandsTest, AControllerErrorIsLoggedAndAnsweredEmpty) {
  start_session();
  controller_.set_connections(R"({"message":"Unauthorized"})", 401);
  log::Capture capture;
  const CommandAnswer answer = call("core_runtime");
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->at("connections"), "[]");
  EXPECT_TRUE(capture.contains("macOS核心运行统计读取失败：macOS核心响应失败 status=401"));

  controller_.set_connections("not json");
  EXPECT_EQ(call("core_runtime")->at("runtime"), std::string(core::empty_runtime_payload()));
  EXPECT_TRUE(capture.contains("macOS核心运行统计读取失败：解析macOS核心响应失败："));
}

TEST_F(RuntimeCommandsTest, ConfigUpdateArgumentErrorsSendNothing) {
  start_session();
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(),
       "invalid args `args` for command `core_update_config`: command core_update_config "
       "missing required key args"},
      {{{"args", "mixed-port"}},
       "invalid args `args` for command `core_update_config`: invalid type: string "
       "\"mixed-port\", expected struct DesktopConfigUpdateArgs"},
      {{{"args", {{"patch", {{"mixed-port", 7891}}}}}},
       "invalid args `args` for command `core_update_config`: missing field `config`"},
      {{{"args", Json::array({Json::object(), 1})}},
       "invalid args `args` for command `core_update_config`: invalid length 2, expected "
       "fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_THAT(call("core_update_config", c.args), ErrorIs(c.error));
  }
  EXPECT_TRUE(controller_.patches().empty());
  EXPECT_EQ(app_.state().lock()->mixed_port, 7890);
}

TEST_F(RuntimeCommandsTest, ConfigUpdateSendsTheNormalisedPatchAndAdoptsIt) {
  start_session();
  const CommandAnswer answer =
      call("core_update_config",
           {{"args", {{"config", {{"mode", "global"}, {"tun", {{"enable", false}}}}}}}});
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(*answer, (Json{{"mixedPort", 7890}}));
  ASSERT_EQ(controller_.patches().size(), 1u);
  const SortedJson sent = SortedJson::parse(controller_.patches()[0]);
  EXPECT_EQ(sent.at("mode"), "global");
  EXPECT_EQ(sent.at("mixed-port"), 7890);  // The running core keeps its port.
  EXPECT_EQ(sent.at("tun").at("device"), "Orvane");
  EXPECT_EQ(sent.at("tun").at("enable"), false);
  EXPECT_EQ(sent.at("sniffer").at("enable"), true);
  // Written compactly with its keys in byte order.
  EXPECT_EQ(dump_json(sent), controller_.patches()[0]);
  EXPECT_EQ(controller_.authorizations().back(),
            "Bearer " + app_.state().lock()->controller_secret);
}

TEST_F(RuntimeCommandsTest, APatchOpensNoListenerAndReachesNoSetting) {
  start_session();
  // What a page could ask of the controller beyond its settings: servers and port forwards on
  // every interface, a further proxy port, the mixed port's access rules, routes of its own.
  const SortedJson hostile = SortedJson::parse(R"({
    "mode": "rule", "allow-lan": false,
    "ss-config": "ss://YWVzLTEyOC1nY206cGFzcw@0.0.0.0:18388",
    "vmess-config": "vmess://x@0.0.0.0:18389", "tuic-server": {"enable": true, "listen": "0.0.0.0:18443"},
    "tcptun-config": "0.0.0.0:12222=127.0.0.1:22", "udptun-config": "0.0.0.0:12223=127.0.0.1:53",
    "port": 18390, "socks-port": 18391, "redir-port": 18392, "tproxy-port": 18393,
    "bind-address": "*", "authentication": ["u:p"], "skip-auth-prefixes": ["0.0.0.0/0"],
    "lan-allowed-ips": ["0.0.0.0/0"], "lan-disallowed-ips": [], "secret": "mine",
    "external-controller-unix": "/tmp/x.sock", "listeners": [{"name": "m", "type": "mixed", "port": 18394}],
    "tun": {"enable": false, "inet4-route-address": ["0.0.0.0/1"], "include-uid": [0],
            "file-descriptor": 3, "route-address-set": ["x"]}})");
  ASSERT_THAT(call("core_update_config", {{"args", {{"config", hostile}}}}), IsOk());
  ASSERT_EQ(controller_.patches().size(), 1u);
  const SortedJson sent = SortedJson::parse(controller_.patches()[0]);
  for (const char* key :
       {"ss-config", "vmess-config", "tuic-server", "tcptun-config", "udptun-config", "port",
        "socks-port", "redir-port", "tproxy-port", "bind-address", "authentication",
        "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips", "secret",
        "external-controller-unix", "listeners"}) {
    EXPECT_FALSE(sent.contains(key)) << key;
  }
  for (const char* key :
       {"inet4-route-address", "include-uid", "file-descriptor", "route-address-set"}) {
    EXPECT_FALSE(sent.at("tun").contains(key)) << key;
  }
  // The page's own settings go through.
  EXPECT_EQ(sent.at("mode"), "rule");
  EXPECT_EQ(sent.at("allow-lan"), false);
  EXPECT_EQ(sent.at("mixed-port"), 7890);
  EXPECT_EQ(sent.at("tun").at("route-address"), SortedJson::array());
}

TEST_F(RuntimeCommandsTest, ANullPatchIsSentAsNull) {
  start_session();
  ASSERT_THAT(call("core_update_config", {{"args", {{"config", nullptr}}}}), IsOk());
  ASSERT_EQ(controller_.patches().size(), 1u);
  EXPECT_EQ(controller_.patches()[0], "null");
}

TEST_F(RuntimeCommandsTest, ARefusedPatchChangesNothing) {
  start_session();
  controller_.set_patch_status(400);
  EXPECT_THAT(
      call("core_update_config",
           {{"args", {{"config", {{"mixed-port", 80}, {"tun", {{"enable", false}}}}}}}}),
      ErrorIs(R"(macOS核心响应失败 status=400 Bad Request body={"message":"Body invalid"})"));
  auto state = app_.state().lock();
  EXPECT_EQ(state->mixed_port, 7890);
  EXPECT_FALSE(state->tun_enabled);
}

TEST_F(RuntimeCommandsTest, AControlOnlyCoreIsNeverPatched) {
  start_session();
  app_.state().lock()->session_active = false;
  EXPECT_THAT(call("core_update_config", {{"args", {{"config", {{"tun", {{"enable", true}}}}}}}}),
              ErrorIs("macOS核心未运行"));
  EXPECT_THAT(call("core_update_config", {{"args", {{"config", Json::object()}}}}),
              ErrorIs("macOS核心未运行"));
  EXPECT_TRUE(controller_.patches().empty());
  EXPECT_FALSE(app_.state().lock()->tun_enabled);
}

TEST_F(RuntimeCommandsTest, ACoreRestartedDuringThePatchIsLeftAlone) {
  start_session();
  app_.state().lock()->tun_enabled = true;
  FakeCoreChild::Controls restarted;
  controller_.set_during_patch([&] {
    // A start without setup: same controller address and secret, another spawn.
    app_.state().lock()->child = std::make_unique<FakeCoreChild>(&restarted);
  });
  ASSERT_THAT(call("core_update_config",
                   {{"args", {{"config", {{"mixed-port", 80}, {"tun", {{"enable", false}}}}}}}}),
              IsOk());
  ASSERT_EQ(controller_.patches().size(), 1u);
  auto state = app_.state().lock();
  EXPECT_EQ(state->mixed_port, 7890);
  EXPECT_TRUE(state->tun_enabled);
}

// ---- With the stand-in core --------------------------------------------------------------

namespace fs = std::filesystem;
using qz::testing::CoreApp;
using qz::testing::pick_mixed_port;

// A loopback TCP server that sends back whatever it receives.
class EchoServer {
 public:
  std::uint16_t port() const { return server_.port(); }

 private:
  qz::testing::TcpServer server_{[](int fd) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0 || !qz::testing::write_all(fd, std::string_view(buffer, n))) return;
    }
  }};
};

// A CONNECT tunnel through the core's mixed port to a loopback target, kept open.
class Tunnel {
 public:
  Tunnel(std::uint16_t proxy_port, std::uint16_t target_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(proxy_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect to the mixed port";
      return;
    }
    const std::string target = fmt::format("localhost:{}", target_port);
    qz::testing::write_all(fd_, fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target));
    const std::string head = qz::testing::read_http_request(fd_);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  }
  ~Tunnel() { ::close(fd_); }

  // Sends `bytes` bytes and reads them back.
  void exchange(std::size_t bytes) {
    ASSERT_TRUE(qz::testing::write_all(fd_, std::string(bytes, 'x')));
    std::size_t received = 0;
    char buffer[16384];
    while (received < bytes) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      received += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_ = -1;
};

// The bodies of the PATCH configs requests the stand-in cores received.
std::vector<SortedJson> patch_bodies(const CoreApp& app) {
  std::vector<SortedJson> bodies;
  for (const auto& record : app.core_records()) {
    if (record.value("event", "") != "request" || record.value("method", "") != "PATCH") continue;
    bodies.push_back(SortedJson::parse(record.value("body", "null")));
  }
  return bodies;
}

// GET configs of the running core.
SortedJson live_configs(CoreApp& app) {
  auto state = app.app().state().lock();
  auto client =
      core::controller::ControllerClient::make(state->controller_addr, state->controller_secret);
  auto configs = client.get_json("configs");
  EXPECT_THAT(configs, IsOk());
  return configs ? *configs : SortedJson();
}

const SortedJson* find_row(const SortedJson& rows, std::string_view host) {
  for (const SortedJson& row : rows) {
    if (row.at("host") == host) return &row;
  }
  return nullptr;
}

TEST(RuntimeWithCoreTest, ARealConnectionShowsItsBytesAndARateOnTheSecondCall) {
  CoreApp app;
  EchoServer echo;
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup({}, port), IsOk());
  ASSERT_THAT(app.call("core_start"), IsOk());

  Tunnel tunnel(port, echo.port());
  tunnel.exchange(10'000);
  const std::string host = fmt::format("localhost:{}", echo.port());
  SortedJson first;
  ASSERT_TRUE(qz::testing::eventually([&] {
    auto answer = app.call("core_runtime");
    if (!answer) return false;
    first = SortedJson::parse(answer->at("runtime").get<std::string>());
    const SortedJson* row = find_row(first.at("connections").at("connections"), host);
    return row != nullptr && row->at("upload") >= 10'000 && row->at("download") >= 10'000;
  }));
  EXPECT_EQ(first.at("activeConnectionCount"), 1);
  const SortedJson& row = *find_row(first.at("connections").at("connections"), host);
  EXPECT_EQ(row.at("app"), "localhost");
  ASSERT_FALSE(row.at("chains").empty());  // Through the selected node.
  EXPECT_EQ(row.at("node"), row.at("chains").front());
  EXPECT_GE(first.at("connections").at("uploadTotal"), 10'000);

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tunnel.exchange(200'000);
  SortedJson later;
  ASSERT_TRUE(qz::testing::eventually([&] {
    later = SortedJson::parse(app.call("core_runtime")->at("runtime").get<std::string>());
    return later.at("traffic").at("sessionUp") >= 200'000;
  }));
  // The call that saw the new bytes reports a rate since the call before it.
  EXPECT_GT(later.at("traffic").at("up"), 0);
  EXPECT_GT(later.at("traffic").at("down"), 0);
  const SortedJson* moved = find_row(later.at("connections").at("connections"), host);
  ASSERT_NE(moved, nullptr);
  EXPECT_GT(moved->at("uploadSpeed"), 0);
  EXPECT_GE(moved->at("upload"), 210'000);
  auto state = app.app().state().lock();
  EXPECT_GE(state->session_download, 200'000u);
  EXPECT_EQ(state->connection_samples.size(), 1u);
}

TEST(ConfigUpdateWithCoreTest, TheMixedPortIsKeptOrMovedAndTheSystemProxyFollows) {
  CoreApp app;
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup({}, port), IsOk());
  ASSERT_THAT(app.call("core_start"), IsOk());

  // Kept: the running core holds its own port.
  ASSERT_THAT(app.call("core_update_config", {{"args", {{"config", {{"mode", "global"}}}}}}),
              IsOk());
  ASSERT_EQ(patch_bodies(app).size(), 1u);
  EXPECT_EQ(patch_bodies(app)[0].at("mixed-port"), port);
  EXPECT_EQ(live_configs(app).at("mode"), "global");
  EXPECT_EQ(live_configs(app).at("mixed-port"), port);
  EXPECT_TRUE(app.system_proxy_points_at(port));

  // Moved: the wished port is taken, the next free one is sent, the core moves there and the
  // state and the system proxy follow once it accepted.
  qz::testing::TcpServer taken([](int) {});
  ASSERT_GE(taken.port(), 1024);
  const std::uint16_t wished = taken.port() <= 49151 ? taken.port() : port;
  ASSERT_THAT(app.call("core_update_config", {{"args", {{"config", {{"mixed-port", wished}}}}}}),
              IsOk());
  const std::uint16_t moved = patch_bodies(app).back().at("mixed-port").get<std::uint16_t>();
  EXPECT_GT(moved, wished);
  EXPECT_EQ(live_configs(app).at("mixed-port"), moved);
  EXPECT_EQ(app.app().state().lock()->mixed_port, moved);
  EXPECT_TRUE(app.system_proxy_points_at(moved));
  EchoServer echo;
  Tunnel tunnel(moved, echo.port());
  tunnel.exchange(10);
}

TEST(ConfigUpdateWithCoreTest, ModeSwitchesRepeatingATakenWishKeepTheCoresPort) {
  CoreApp app;
  // Another program holds the wished port, so the setup chose another one for the wish.
  const std::uint16_t wished = pick_mixed_port();
  auto other_program = qz::testing::LoopbackListener::open(
      "127.0.0.1", wished, qz::testing::LoopbackListener::Mode::kAccepting);
  ASSERT_NE(other_program, nullptr);
  auto setup = app.setup({}, wished);
  ASSERT_THAT(setup, IsOk());
  const std::uint16_t port = setup->at("mixedPort").get<std::uint16_t>();
  ASSERT_NE(port, wished);
  ASSERT_THAT(app.call("core_start"), IsOk());
  ASSERT_TRUE(app.system_proxy_points_at(port));

  // The page's 规则/全局 switches carry its wished port every time.
  for (const char* mode : {"global", "rule", "global"}) {
    SCOPED_TRACE(mode);
    auto answer = app.call("core_update_config",
                           {{"args", {{"config", {{"mode", mode}, {"mixed-port", wished}}}}}});
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(*answer, (Json{{"mixedPort", port}}));
    EXPECT_EQ(patch_bodies(app).back().at("mixed-port"), port);
    EXPECT_EQ(live_configs(app).at("mode"), mode);
    EXPECT_EQ(live_configs(app).at("mixed-port"), port);
    EXPECT_EQ(app.app().state().lock()->mixed_port, port);
    EXPECT_TRUE(app.system_proxy_points_at(port));
  }
  EchoServer echo;
  Tunnel tunnel(port, echo.port());
  tunnel.exchange(10);
}

TEST(ConfigUpdateWithCoreTest, ANullPatchAppliesTheSystemProxyAgain) {
  CoreApp app;
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup({}, port), IsOk());
  ASSERT_THAT(app.call("core_start"), IsOk());
  const std::size_t before = app.networksetup_calls().size();
  ASSERT_THAT(app.call("core_update_config", {{"args", {{"config", nullptr}}}}), IsOk());
  ASSERT_EQ(patch_bodies(app).size(), 1u);
  EXPECT_TRUE(patch_bodies(app)[0].is_null());
  const auto calls = app.networksetup_calls();
  ASSERT_GT(calls.size(), before);
  bool proxy_set_again = false;
  for (std::size_t i = before; i < calls.size(); ++i) {
    if (calls[i].size() == 4 && calls[i][0] == "-setwebproxy" &&
        calls[i][3] == std::to_string(port)) {
      proxy_set_again = true;
    }
  }
  EXPECT_TRUE(proxy_set_again);
}

TEST(ConfigUpdateWithCoreTest, TunOnAndOffSwitchTheDnsAndTheSystemProxy) {
  CoreApp app;
  qz::testing::StandinFileOwners owners(app.tool_state_dir());
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup(Json{{"chainProxyConfig",
                              {{"enabled", true},
                               {"activeId", "up"},
                               {"entries", Json::array({{{"id", "up"},
                                                         {"name", "upstream"},
                                                         {"protocol", "socks5"},
                                                         {"server", "203.0.113.5"},
                                                         {"port", 1080}}})}}}},
                        port),
              IsOk());
  ASSERT_THAT(app.call("core_start"), IsOk());
  const Json tun_on = {
      {"args", {{"config", {{"tun", {{"enable", true}}}, {"dns", Json::object()}}}}}};

  // Without the rights the patch is refused before anything is sent.
  EXPECT_THAT(app.call("core_update_config", tun_on),
              ErrorIs("macOS TUN需要管理员权限后才能开启：核心不是root:admin setuid可执行文件。"
                      "请先在TUN开关处完成授权。"));
  EXPECT_TRUE(patch_bodies(app).empty());
  EXPECT_TRUE(app.system_proxy_points_at(port));

  fs::permissions(app.core_binary(), fs::perms(04755));
  owners.set(fs::canonical(app.core_binary()), 0, 80);
  ASSERT_THAT(app.call("core_update_config", tun_on), IsOk());
  const SortedJson sent = patch_bodies(app).back();
  EXPECT_EQ(sent.at("tun").at("route-exclude-address"), SortedJson::array({"203.0.113.5/32"}));
  EXPECT_EQ(sent.at("tun").at("device"), "Orvane");
  EXPECT_EQ(sent.at("dns").at("enhanced-mode"), "fake-ip");
  EXPECT_EQ(sent.at("dns").at("enable"), true);
  EXPECT_EQ(live_configs(app).at("tun").at("enable"), true);
  EXPECT_TRUE(app.app().state().lock()->tun_enabled);
  EXPECT_TRUE(app.system_proxy_off());
  EXPECT_EQ(app.first_service_dns(), std::vector<std::string>{"223.5.5.5"});

  ASSERT_THAT(
      app.call("core_update_config", {{"args", {{"config", {{"tun", {{"enable", false}}}}}}}}),
      IsOk());
  EXPECT_EQ(patch_bodies(app).back().at("tun").at("route-exclude-address"), SortedJson::array());
  EXPECT_EQ(live_configs(app).at("tun").at("enable"), false);
  EXPECT_FALSE(app.app().state().lock()->tun_enabled);
  EXPECT_TRUE(app.first_service_dns().empty());
  EXPECT_TRUE(app.system_proxy_points_at(port));
}

TEST(ConfigUpdateWithCoreTest, AControlOnlyCoreReceivesNoPatch) {
  CoreApp app;
  ASSERT_THAT(app.setup(), IsOk());
  // A delay test without a session leaves a control-only core running.
  app.call("core_test_delay", {{"args", {{"proxyName", "DIRECT"}, {"timeout", 200}}}});
  ASSERT_TRUE(app.has_core_process());
  ASSERT_FALSE(app.app().state().lock()->session_active);

  EXPECT_THAT(
      app.call("core_update_config", {{"args", {{"config", {{"tun", {{"enable", true}}}}}}}}),
      ErrorIs("macOS核心未运行"));
  EXPECT_THAT(app.call("core_update_config", {{"args", {{"config", Json::object()}}}}),
              ErrorIs("macOS核心未运行"));
  for (const std::string& request : app.core_requests()) {
    EXPECT_FALSE(request.starts_with("PATCH")) << request;
  }
  EXPECT_TRUE(app.networksetup_calls().empty());
}

TEST(ConfigUpdateWithCoreTest, APatchTheCoreRefusesChangesNothing) {
  CoreApp app;
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup({}, port), IsOk());
  ASSERT_THAT(app.call("core_start"), IsOk());
  const std::size_t calls = app.networksetup_calls().size();
  const std::uint16_t other = pick_mixed_port();

  // A wrong kind among good values: the core's reader refuses the whole patch.
  EXPECT_THAT(
      app.call("core_update_config",
               {{"args", {{"config", {{"mixed-port", other}, {"mode", 5}}}}}}),
      ErrorIs(R"(macOS核心响应失败 status=400 Bad Request body={"message":"Body invalid"})"));
  EXPECT_EQ(live_configs(app).at("mixed-port"), port);
  EXPECT_EQ(live_configs(app).at("mode"), "rule");
  EXPECT_EQ(app.app().state().lock()->mixed_port, port);
  EXPECT_EQ(app.networksetup_calls().size(), calls);
}

}  // namespace
}  // namespace qz::commands
