// The core's life through the dispatcher, with the stand-in core and the stand-in macOS tools:
// setup, start, a real request through the mixed port, stop; the failure roads; starts that
// other commands overtake; a core that stops answering; the configuration at rest.
#include "commands/core/core_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "core/desktop/lifecycle.h"
#include "core/desktop/startup_error_channel.h"
#include "support/core_app.h"
#include "support/file_owners.h"
#include "support/log.h"
#include "support/loopback_servers.h"
#include "support/testcore_runner.h"

namespace qz::commands {
namespace {

namespace fs = std::filesystem;
using qz::testing::CoreApp;
using qz::testing::ErrorContains;
using qz::testing::ErrorIs;
using qz::testing::eventually;
using qz::testing::get_through_proxy;
using qz::testing::IsOk;
using qz::testing::pick_mixed_port;
using qz::testing::process_alive;

constexpr std::string_view kSuperseded = "macOS核心启动已被新的操作取代";

// A loopback HTTP server that answers GET /hello with "hello".
class TargetServer {
 public:
  TargetServer() {
    server_.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.start();
  }
  std::string url(std::string_view path = "/hello") const { return server_.url(path); }

 private:
  qz::testing::HttpServer server_;
};

bool has_plaintext_files(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "config.runtime.yaml", ec) || fs::exists(dir / "config.control.yaml", ec);
}

bool any_call_starts_with(const std::vector<std::vector<std::string>>& calls,
                          std::string_view first) {
  for (const auto& call : calls) {
    if (!call.empty() && call.front() == first) return true;
  }
  return false;
}

std::size_t count_calls(const std::vector<std::vector<std::string>>& calls,
                        const std::vector<std::string>& wanted) {
  std::size_t n = 0;
  for (const auto& call : calls) n += call == wanted ? 1 : 0;
  return n;
}

// The TUN rights the stand-in administrator prompt would have given the bundled core.
void authorize_bundled_core(const CoreApp& app, const qz::testing::StandinFileOwners& owners) {
  fs::permissions(app.core_binary(), fs::perms(04755));
  owners.set(fs::canonical(app.core_binary()), 0, 80);
}

TEST(CoreCommandsTest, SetupStartRequestStop) {
  CoreApp app;
  TargetServer target;
  const std::uint16_t port = pick_mixed_port();

  auto setup = app.setup({}, port);
  ASSERT_THAT(setup, IsOk());
  EXPECT_EQ((*setup)["ok"], true);
  EXPECT_EQ((*setup)["mixedPort"], port);
  EXPECT_EQ((*setup)["homeDir"], app.runtime_dir().string());
  EXPECT_EQ((*setup)["configPath"], (app.runtime_dir() / "config.yaml").string());
  EXPECT_TRUE(std::string((*setup)["externalController"]).starts_with("127.0.0.1:"));
  // The stored configuration is encrypted; the node's password is nowhere in clear.
  const std::string stored = qz::testing::read_file(app.runtime_dir() / "config.yaml");
  EXPECT_TRUE(stored.starts_with("ORVANE_CORE_CONFIG_V1:"));
  EXPECT_EQ(stored.find("trojan-secret-7f3a"), std::string::npos);
  for (const char* geo : {"geoip.metadb", "ASN.mmdb", "GeoIP.dat", "GeoSite.dat"}) {
    EXPECT_TRUE(fs::exists(app.runtime_dir() / geo)) << geo;
  }
  // Setup starts no core and touches no system setting.
  EXPECT_FALSE(app.has_core_process());
  EXPECT_TRUE(app.networksetup_calls().empty());
  EXPECT_EQ(app.shell_actions(), std::vector<std::string>{"refresh_tray"});

  auto started = app.call("core_start", Json{{"nodeId", "hk-central-02"}});
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["selected_node"], "hk-central-02");
  EXPECT_TRUE(app.system_proxy_points_at(port));
  EXPECT_TRUE(app.first_service_dns().empty());
  EXPECT_FALSE(has_plaintext_files(app.runtime_dir()));
  EXPECT_EQ(get_through_proxy(port, target.url()), Result<std::string>("hello"));

  const int pid = *app.core_pid();
  auto stopped = app.call("core_stop");
  ASSERT_THAT(stopped, IsOk());
  EXPECT_EQ((*stopped)["running"], false);
  EXPECT_EQ((*stopped)["selected_node"], "hk-central-02");
  EXPECT_TRUE(app.system_proxy_off());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(app.has_core_process());
}

TEST(CoreCommandsTest, TunSessionSetsTheTunDnsAndRestoresItAtStop) {
  CoreApp app;
  qz::testing::StandinFileOwners owners(app.tool_state_dir());
  authorize_bundled_core(app, owners);
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup(Json{{"tunEnabled", true}}, port), IsOk());

  ASSERT_THAT(app.call("core_start"), IsOk());
  EXPECT_TRUE(app.system_proxy_off());
  EXPECT_EQ(app.first_service_dns(), std::vector<std::string>{"223.5.5.5"});
  EXPECT_FALSE(any_call_starts_with(app.networksetup_calls(), "-setwebproxy"));

  ASSERT_THAT(app.call("core_stop"), IsOk());
  EXPECT_TRUE(app.system_proxy_off());
  EXPECT_TRUE(app.first_service_dns().empty());
}

TEST(CoreCommandsTest, TunSetupAndStartRefuseABinaryWithoutTheRights) {
  CoreApp app;
  EXPECT_THAT(app.setup(Json{{"tunEnabled", true}}),
              ErrorIs("macOS TUN需要管理员权限后才能开启：核心不是root:admin "
                      "setuid可执行文件。请先在TUN开关处完成授权。"));
}

TEST(CoreCommandsTest, StartNeedsASetupAndAStoredConfiguration) {
  CoreApp app;
  EXPECT_THAT(app.call("core_start"), ErrorIs("macOS核心尚未写入配置"));

  ASSERT_THAT(app.setup(), IsOk());
  auto cleared = app.call("core_clear_config");
  ASSERT_THAT(cleared, IsOk());
  EXPECT_EQ((*cleared)["running"], false);
  EXPECT_FALSE(fs::exists(app.runtime_dir() / "config.yaml"));
  EXPECT_THAT(app.call("core_start"), ErrorIs("macOS核心配置路径缺失"));
  // A second clear stops nothing, deletes nothing and succeeds.
  EXPECT_THAT(app.call("core_clear_config"), IsOk());
  EXPECT_THAT(app.call("core_get_proxy_groups"), ErrorIs("macOS核心尚未写入配置，无法读取分流组"));
}

TEST(CoreCommandsTest, AFailedWaitStopsTheCoreAndUndoesTheSystemSettings) {
  CoreApp app;
  ASSERT_THAT(app.setup(), IsOk());
  app.switches_for_next_core({{"QZ_TESTCORE_FAIL_MIXED", "1"}});

  EXPECT_THAT(app.call("core_start"), ErrorContains("macOS代理端口启动失败："));
  EXPECT_FALSE(app.has_core_process());
  EXPECT_FALSE(has_plaintext_files(app.runtime_dir()));
  auto status = app.call("core_status");
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ((*status)["running"], false);
  // The session was marked active, so its way out switched the proxy off; it was never on.
  const auto calls = app.networksetup_calls();
  EXPECT_EQ(count_calls(calls, {"-setwebproxystate", "Wi-Fi", "off"}), 1u);
  EXPECT_FALSE(any_call_starts_with(calls, "-setwebproxy"));
}

TEST(CoreCommandsTest, ACoreKilledDuringASessionIsNoticedByTheNextStatus) {
  CoreApp app;
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup({}, port), IsOk());
  ASSERT_THAT(app.call("core_start"), IsOk());
  ASSERT_TRUE(app.system_proxy_points_at(port));
  const int pid = *app.core_pid();

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !process_alive(pid); }));
  log::Capture capture;
  auto status = app.call("core_status");
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ((*status)["running"], false);
  EXPECT_TRUE(capture.contains("macOS核心进程已退出 status=signal: 9 (SIGKILL)"))
      << ::testing::PrintToString(capture.messages());
  EXPECT_TRUE(app.system_proxy_off());
  EXPECT_FALSE(app.has_core_process());
}

TEST(CoreCommandsTest, AControlOnlyCoreIsNoSessionAndTheNextStartEndsIt) {
  CoreApp app;
  TargetServer target;
  ASSERT_THAT(app.setup(), IsOk());

  auto delay = app.call("core_test_delay",
                        Json{{"args", {{"proxyName", "node-a"}, {"testUrl", target.url()}}}});
  ASSERT_THAT(delay, IsOk());
  const auto control_pid = app.core_pid();
  ASSERT_TRUE(control_pid.has_value());
  auto status = app.call("core_status");
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ((*status)["running"], false);
  EXPECT_TRUE(app.networksetup_calls().empty());
  EXPECT_FALSE(has_plaintext_files(app.runtime_dir()));
  // A second test reuses the running control-only core.
  ASSERT_THAT(app.call("core_test_delay",
                       Json{{"args", {{"proxyName", "node-b"}, {"testUrl", target.url()}}}}),
              IsOk());
  EXPECT_EQ(app.core_pid(), control_pid);

  ASSERT_THAT(app.call("core_start"), IsOk());
  EXPECT_FALSE(process_alive(*control_pid));
  EXPECT_NE(app.core_pid(), control_pid);
  // The control-only core was no session: its stop switched nothing off.
  EXPECT_EQ(count_calls(app.networksetup_calls(), {"-setwebproxystate", "Wi-Fi", "off"}), 0u);
}

// ---- Starts that other commands overtake ------------------------------------------------

// The next core is held before it binds anything, until the test releases it; it then
// reports its mixed port as taken: its start's wait fails with that text (never by the 45 s
// time-out), and a SIGTERM sent meanwhile takes effect once that is done.
void held_failing_next_core(CoreApp& app) {
  app.switches_for_next_core({app.held_start(), {"QZ_TESTCORE_FAIL_MIXED", "1"}});
}

// Waits until the stop that another command began has signalled the held core.
bool stop_has_reached(int pid) {
  return eventually([&] { return qz::testing::signal_pending(pid, SIGTERM); });
}

TEST(CoreCommandsTest, AStopDuringTheWaitLeavesTheSystemSettingsAlone) {
  CoreApp app;
  ASSERT_THAT(app.setup(), IsOk());
  held_failing_next_core(app);
  auto start = app.call_async("core_start");
  ASSERT_TRUE(eventually([&] { return app.core_starts() == 1; }));
  const int pid = *app.core_pid();

  auto stop = app.call_async("core_stop");
  ASSERT_TRUE(stop_has_reached(pid));
  app.release_held_start();
  auto stopped = stop.get();
  ASSERT_THAT(stopped, IsOk());
  EXPECT_EQ((*stopped)["running"], false);
  EXPECT_THAT(start.get(), ErrorIs(kSuperseded));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(app.system_proxy_off());
  EXPECT_FALSE(any_call_starts_with(app.networksetup_calls(), "-setwebproxy"));
  EXPECT_FALSE(app.has_core_process());
}

TEST(CoreCommandsTest, ASetupDuringTheWaitLeavesTheSystemSettingsAlone) {
  CoreApp app;
  ASSERT_THAT(app.setup(), IsOk());
  held_failing_next_core(app);
  auto start = app.call_async("core_start");
  ASSERT_TRUE(eventually([&] { return app.core_starts() == 1; }));
  const int pid = *app.core_pid();

  auto setup =
      app.call_async("core_setup", Json{{"args",
                                         {{"configYaml", qz::testing::small_subscription()},
                                          {"mixedPort", pick_mixed_port()}}}});
  ASSERT_TRUE(stop_has_reached(pid));
  app.release_held_start();
  ASSERT_THAT(setup.get(), IsOk());
  EXPECT_THAT(start.get(), ErrorIs(kSuperseded));
  EXPECT_TRUE(app.system_proxy_off());
  EXPECT_FALSE(any_call_starts_with(app.networksetup_calls(), "-setwebproxy"));
  EXPECT_FALSE(app.has_core_process());
}

TEST(CoreCommandsTest, AnOvertakenStartLeavesTheNewSessionRunning) {
  CoreApp app;
  TargetServer target;
  ASSERT_THAT(app.setup(), IsOk());
  held_failing_next_core(app);
  auto first = app.call_async("core_start");
  ASSERT_TRUE(eventually([&] { return app.core_starts() == 1; }));
  const int pid = *app.core_pid();

  // The setup takes the lock and stops the first core, which stays held until released; the
  // second start queues for the lock while the setup holds it, so it runs before the first
  // start's wait fails and comes back for the lock.
  const std::uint16_t port = pick_mixed_port();
  auto setup = app.call_async(
      "core_setup",
      Json{{"args", {{"configYaml", qz::testing::small_subscription()}, {"mixedPort", port}}}});
  ASSERT_TRUE(stop_has_reached(pid));
  auto second = app.call_async("core_start");
  ASSERT_TRUE(eventually([&] { return app.app().state().waiting() == 1; }));
  app.release_held_start();

  EXPECT_THAT(first.get(), ErrorIs(kSuperseded));
  ASSERT_THAT(setup.get(), IsOk());
  auto started = second.get();
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ((*started)["running"], true);
  auto status = app.call("core_status");
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ((*status)["running"], true);
  EXPECT_TRUE(app.system_proxy_points_at(port));
  EXPECT_EQ(get_through_proxy(port, target.url()), Result<std::string>("hello"));
}

TEST(CoreCommandsTest, AStopWhileTheStartSwitchesTheSystemProxyEndsWithItOff) {
  CoreApp app;
  // Six services make the switch-over take a while: eight networksetup runs each.
  nlohmann::json services = nlohmann::json::array();
  for (int i = 0; i < 6; ++i) {
    services.push_back(
        {{"name", "Service " + std::to_string(i)}, {"device", "en" + std::to_string(i)}});
  }
  qz::testing::write_file(app.tool_state_dir() / "networksetup.json",
                          nlohmann::json{{"services", services}}.dump());
  ASSERT_THAT(app.setup(), IsOk());

  auto start = app.call_async("core_start");
  ASSERT_TRUE(
      eventually([&] { return any_call_starts_with(app.networksetup_calls(), "-setwebproxy"); }));
  ASSERT_THAT(app.call("core_stop"), IsOk());
  ASSERT_THAT(start.get(), IsOk());

  const nlohmann::json state = app.networksetup_state();
  for (const auto& service : state["services"]) {
    for (const char* kind : {"web", "secure", "socks"}) {
      EXPECT_FALSE(service[kind].value("on", false)) << service["name"] << " " << kind;
    }
  }
  EXPECT_FALSE(app.has_core_process());
}

// ---- A core that stops answering ---------------------------------------------------------

// The controller time-out while a core hangs, and the margin on top of it within which an
// answer must come: far above it, so only a request that never ends misses it.
constexpr std::chrono::seconds kHungBound(5);
constexpr std::chrono::seconds kHungMargin(60);
constexpr std::string_view kTimedOut = "请求macOS核心失败：Timeout was reached";

// Whether one of the controller requests after the first `skip` starts with `start`.
bool has_request_since(const CoreApp& app, std::size_t skip, std::string_view start) {
  const auto requests = app.core_requests();
  return std::any_of(
      requests.begin() + static_cast<std::ptrdiff_t>(std::min(skip, requests.size())),
      requests.end(), [&](const std::string& r) { return r.starts_with(start); });
}

// Starts a session on a core that answers normally and, once the test calls
// trigger_controller_faults(), reads every controller request and never answers it.
void start_session_that_hangs_later(CoreApp& app, std::uint16_t port) {
  ASSERT_THAT(app.setup({}, port), IsOk());
  app.switches_for_next_core(
      {{"QZ_TESTCORE_CONTROLLER_FAULT", "hang:*"}, app.controller_fault_trigger()});
  ASSERT_THAT(app.call("core_start"), IsOk());
  ASSERT_TRUE(app.system_proxy_points_at(port));
}

// Waits up to `limit` for `answer`; when it does not come, the core is killed so that the
// request behind it ends and the test can finish.
template <typename T>
bool answered_within(std::future<T>& answer, std::chrono::seconds limit, int core_pid) {
  if (answer.wait_for(limit) == std::future_status::ready) return true;
  ::kill(core_pid, SIGKILL);
  return false;
}

// For each body that asks the controller, with its request hanging: a status, then a stop
// (core_stop, or the exit's stop when `exit_path`), answer, and the stop leaves no core and the
// system proxy off.
void expect_status_and_stop_while_a_request_hangs(bool exit_path) {
  // A request time-out far above the bound below: an answer within the bound came while the
  // request still hung, so that request held no lock.
  constexpr std::chrono::seconds kRequestTimeout(120);
  constexpr std::chrono::seconds kAnswerBound(20);
  struct Case {
    std::string command;
    Json args;
    std::string request;  // The start of the request that hangs.
  };
  const std::vector<Case> cases = {
      {"core_change_proxy", Json{{"args", {{"groupName", "手动选择"}, {"proxyName", "node-b"}}}},
       "PUT /proxies/"},
      {"core_get_proxy_groups", Json::object(), "GET /proxies"},
      {"core_get_external_providers", Json::object(), "GET /providers/proxies"},
      {"core_close_connections", Json::object(), "DELETE /connections"},
      // The replay of the cached pick into the new core.
      {"core_start", Json::object(), "PUT /proxies/"},
  };
  for (const Case& c : cases) {
    {
      SCOPED_TRACE(c.command);
      CoreApp app;
      const std::uint16_t port = pick_mixed_port();
      qz::testing::ShortControllerTimeouts long_requests(kRequestTimeout);
      std::future<CommandAnswer> answer;
      if (c.command == "core_start") {
        ASSERT_THAT(app.setup({}, port), IsOk());
        ASSERT_THAT(app.call("core_cache_proxy_selection",
                             Json{{"args", {{"groupName", "手动选择"}, {"proxyName", "node-b"}}}}),
                    IsOk());
        // Only the replay hangs: the core starts and answers its readiness questions.
        app.switches_for_next_core({{"QZ_TESTCORE_CONTROLLER_FAULT",
                                     "hang:/proxies/%E6%89%8B%E5%8A%A8%E9%80%89%E6%8B%A9"}});
        answer = app.call_async(c.command, c.args);
        ASSERT_TRUE(eventually([&] { return has_request_since(app, 0, c.request); }));
      } else {
        ASSERT_NO_FATAL_FAILURE(start_session_that_hangs_later(app, port));
        app.trigger_controller_faults();
        const std::size_t seen = app.core_requests().size();
        answer = app.call_async(c.command, c.args);
        ASSERT_TRUE(eventually([&] { return has_request_since(app, seen, c.request); }));
      }
      const int pid = *app.core_pid();

      auto status = app.call_async("core_status");
      ASSERT_TRUE(answered_within(status, kAnswerBound, pid))
          << "the status waits behind the hung request";
      EXPECT_THAT(status.get(), IsOk());
      auto stop = std::async(std::launch::async, [&]() -> CommandAnswer {
        if (!exit_path) return app.call("core_stop");
        app.app().run_exit_path();
        return Json(nullptr);
      });
      ASSERT_TRUE(answered_within(stop, kAnswerBound, pid))
          << "the stop waits behind the hung request";
      auto stopped = stop.get();
      ASSERT_THAT(stopped, IsOk());
      if (!exit_path) {
        EXPECT_EQ((*stopped)["running"], false);
      }
      EXPECT_FALSE(process_alive(pid));
      EXPECT_FALSE(app.has_core_process());
      EXPECT_TRUE(app.system_proxy_off());
      // The hung request ends with its core; the start was still replaying when stopped.
      ASSERT_TRUE(answered_within(answer, kAnswerBound, pid));
      auto answered = answer.get();
      if (c.command == "core_start") {
        EXPECT_THAT(answered, ErrorIs(kSuperseded));
      }
    }
  }
}

TEST(CoreCommandsTest, StatusAndStopAnswerWhileAControllerRequestHangs) {
  expect_status_and_stop_while_a_request_hangs(false);
}

TEST(CoreCommandsTest, TheExitStopsPromptlyWhileAControllerRequestHangs) {
  expect_status_and_stop_while_a_request_hangs(true);
}

TEST(CoreCommandsTest, EveryControllerCommandEndsAgainstAHungController) {
  struct Case {
    std::string command;
    Json args;
    std::string request;  // The start of the request the command sends to the core.
    std::string error;    // Empty: the command succeeds.
  };
  const std::string timed_out(kTimedOut);
  const std::vector<Case> cases = {
      {"core_change_proxy", Json{{"args", {{"groupName", "手动选择"}, {"proxyName", "node-b"}}}},
       "PUT /proxies/", timed_out},
      {"core_close_connections", Json::object(), "DELETE /connections", timed_out},
      // The live list fails; the cached document answers.
      {"core_get_proxy_groups", Json::object(), "GET /proxies", ""},
      {"core_get_external_providers", Json::object(), "GET /providers/proxies", timed_out},
      {"core_update_external_provider", Json{{"args", {{"providerName", "remote"}}}},
       "PUT /providers/proxies/remote", timed_out},
      {"core_update_config", Json{{"args", {{"config", {{"mode", "global"}}}}}}, "PATCH /configs",
       timed_out},
      {"core_update_geo_data", Json{{"args", Json::object()}}, "POST /configs/geo", timed_out},
      {"core_test_delay", Json{{"args", {{"proxyName", "node-a"}, {"timeout", 100}}}},
       "GET /proxies/node-a/delay", "节点测速失败 type=transport proxy=\"node-a\""},
  };
  CoreApp app;
  ASSERT_NO_FATAL_FAILURE(start_session_that_hangs_later(app, pick_mixed_port()));
  const int pid = *app.core_pid();
  qz::testing::ShortControllerTimeouts short_timeouts(std::chrono::seconds(2));
  app.trigger_controller_faults();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::size_t seen = app.core_requests().size();
    auto answer = app.call_async(c.command, c.args);
    ASSERT_TRUE(answered_within(answer, std::chrono::seconds(2) + kHungMargin, pid));
    if (c.error.empty()) {
      EXPECT_THAT(answer.get(), IsOk());
    } else {
      EXPECT_THAT(answer.get(), ErrorContains(c.error));
    }
    // The request reached the core, which never answered it.
    EXPECT_TRUE(has_request_since(app, seen, c.request));
  }
  EXPECT_TRUE(process_alive(pid));
}

// ---- A live change followed by a stop and a start ----------------------------------------

TEST(CoreCommandsTest, AStartAfterALiveMixedPortMoveFollowsTheStoredConfiguration) {
  CoreApp app;
  TargetServer target;
  const std::uint16_t stored_port = pick_mixed_port();
  ASSERT_THAT(app.setup({}, stored_port), IsOk());
  ASSERT_THAT(app.call("core_start"), IsOk());

  const std::uint16_t live_port = pick_mixed_port();
  ASSERT_THAT(
      app.call("core_update_config", Json{{"args", {{"config", {{"mixed-port", live_port}}}}}}),
      IsOk());
  EXPECT_TRUE(app.system_proxy_points_at(live_port));
  EXPECT_EQ(get_through_proxy(live_port, target.url()), Result<std::string>("hello"));
  EXPECT_EQ(app.app().state().lock()->mixed_port, live_port);
  // The live update leaves the stored configuration as it was.
  auto stored = app.call("core_current_config");
  ASSERT_THAT(stored, IsOk());
  EXPECT_NE(std::string(*stored).find(fmt::format("mixed-port: {}\n", stored_port)),
            std::string::npos);

  ASSERT_THAT(app.call("core_stop"), IsOk());
  ASSERT_THAT(app.call("core_start"), IsOk());
  EXPECT_TRUE(app.system_proxy_points_at(stored_port));
  EXPECT_EQ(get_through_proxy(stored_port, target.url()), Result<std::string>("hello"));
  EXPECT_EQ(app.app().state().lock()->mixed_port, stored_port);
}

TEST(CoreCommandsTest, AStartAfterALiveTunSwitchTakesTheStoredRoad) {
  CoreApp app;
  TargetServer target;
  qz::testing::StandinFileOwners owners(app.tool_state_dir());
  authorize_bundled_core(app, owners);
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup({}, port), IsOk());
  ASSERT_THAT(app.call("core_start"), IsOk());

  ASSERT_THAT(
      app.call("core_update_config", Json{{"args", {{"config", {{"tun", {{"enable", true}}}}}}}}),
      IsOk());
  EXPECT_TRUE(app.system_proxy_off());
  EXPECT_EQ(app.first_service_dns(), std::vector<std::string>{"223.5.5.5"});
  EXPECT_TRUE(app.app().state().lock()->tun_enabled);

  ASSERT_THAT(app.call("core_stop"), IsOk());
  EXPECT_TRUE(app.first_service_dns().empty());
  ASSERT_THAT(app.call("core_start"), IsOk());
  EXPECT_TRUE(app.system_proxy_points_at(port));
  EXPECT_TRUE(app.first_service_dns().empty());
  EXPECT_EQ(get_through_proxy(port, target.url()), Result<std::string>("hello"));
  EXPECT_FALSE(app.app().state().lock()->tun_enabled);
}

// ---- The configuration at rest -------------------------------------------------------------

TEST(CoreCommandsTest, PlaintextExistsOnlyWhileTheCoreStarts) {
  CoreApp app;
  ASSERT_THAT(app.setup(), IsOk());
  app.switches_for_next_core({app.held_start()});
  auto start = app.call_async("core_start");
  ASSERT_TRUE(eventually([&] { return app.core_starts() == 1; }));
  const fs::path runtime_file = app.runtime_dir() / "config.runtime.yaml";
  ASSERT_TRUE(fs::exists(runtime_file));
  struct stat info {};
  ASSERT_EQ(::stat(runtime_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  app.release_held_start();
  ASSERT_THAT(start.get(), IsOk());
  EXPECT_FALSE(has_plaintext_files(app.runtime_dir()));
}

TEST(CoreCommandsTest, CurrentAndReplacedConfigurationRoundTripEncrypted) {
  CoreApp app;
  EXPECT_THAT(app.call("core_current_config"), ErrorIs("核心配置尚未写入"));
  ASSERT_THAT(app.setup(), IsOk());
  auto current = app.call("core_current_config");
  ASSERT_THAT(current, IsOk());
  const std::string text = *current;
  EXPECT_NE(text.find("trojan-secret-7f3a"), std::string::npos);
  EXPECT_NE(text.find("external-controller:"), std::string::npos);

  const std::string replaced = text + "# replaced by the page\n";
  ASSERT_THAT(app.call("core_replace_config", Json{{"args", {{"configYaml", replaced}}}}), IsOk());
  // Stored in its safe form, written anew: the writer's own text comes back without the comment.
  EXPECT_EQ(app.call("core_current_config"), CommandAnswer(Json(text)));
  const std::string stored = qz::testing::read_file(app.runtime_dir() / "config.yaml");
  EXPECT_TRUE(stored.starts_with("ORVANE_CORE_CONFIG_V1:"));

  // A text the group snapshot refuses changes nothing.
  EXPECT_THAT(app.call("core_replace_config", Json{{"args", {{"configYaml", "- a\n"}}}}),
              ErrorIs("Mihomo YAML 顶层不是对象"));
  EXPECT_EQ(app.call("core_current_config"), CommandAnswer(Json(text)));
  // The replaced configuration starts.
  ASSERT_THAT(app.call("core_start"), IsOk());
}

TEST(CoreCommandsTest, ASetupWhileTheKeychainIsLockedStaysReadableOnceItAnswersAgain) {
  CoreApp app;
  ASSERT_THAT(app.setup(), IsOk());  // The configuration key goes to the Keychain.
  const std::vector<fs::path> lock = {
      app.tool_state_dir() / "security.refuse-find-generic-password",
      app.tool_state_dir() / "security.refuse-add-generic-password"};
  for (const fs::path& refusal : lock) qz::testing::write_file(refusal, "");
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup({}, port), IsOk());  // Sealed with a new key kept in the key file.
  for (const fs::path& refusal : lock) fs::remove(refusal);

  auto current = app.call("core_current_config");
  ASSERT_THAT(current, IsOk());
  EXPECT_NE(std::string(*current).find(fmt::format("mixed-port: {}\n", port)), std::string::npos);
  const std::string replaced = std::string(*current) + "# replaced by the page\n";
  ASSERT_THAT(app.call("core_replace_config", Json{{"args", {{"configYaml", replaced}}}}), IsOk());
  EXPECT_EQ(app.call("core_current_config"), CommandAnswer(*current));
  ASSERT_THAT(app.call("core_start"), IsOk());
  EXPECT_TRUE(app.system_proxy_points_at(port));
}

// A Keychain call can wait on the user for minutes (a prompt left open, a locked Keychain).
// The commands that need the configuration's key ask the Keychain before they take the state
// lock: while the Keychain tool waits, a status and a stop answer at once, and the command
// goes on once the Keychain answers.
TEST(CoreCommandsTest, StatusAndStopAnswerWhileAKeychainCallWaits) {
  using namespace std::chrono_literals;
  for (const std::string command : {"core_setup", "core_start", "core_current_config"}) {
    SCOPED_TRACE(command);
    CoreApp app;
    ASSERT_THAT(app.setup(), IsOk());
    ASSERT_THAT(app.call("core_start"), IsOk());
    const fs::path hang = app.tool_state_dir() / "security.hang";
    const fs::path hanging_pid = app.tool_state_dir() / "security.hang-pid";
    qz::testing::write_file(hang, "");
    Json args = Json::object();
    if (command == "core_setup") {
      args = Json{{"args",
                   {{"configYaml", qz::testing::small_subscription()},
                    {"mixedPort", pick_mixed_port()}}}};
    }
    auto waiting = app.call_async(command, args);
    // The Keychain tool has been started and waits.
    ASSERT_TRUE(eventually([&] { return fs::exists(hanging_pid); }, 60s));

    auto status = app.call_async("core_status");
    // Far longer than a status takes; the Keychain tool waits on for 120 s.
    if (status.wait_for(60s) != std::future_status::ready) {
      fs::remove(hang);
      FAIL() << "the status waited behind the Keychain call";
    }
    ASSERT_THAT(status.get(), IsOk());
    auto stopped = app.call("core_stop");
    ASSERT_THAT(stopped, IsOk());
    EXPECT_EQ((*stopped)["running"], false);
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout) << "the Keychain call ended";

    fs::remove(hang);
    if (command == "core_start") {
      // The stop came after the start began: the start spawns nothing.
      EXPECT_THAT(waiting.get(), ErrorIs(kSuperseded));
    } else {
      EXPECT_THAT(waiting.get(), IsOk());
    }
  }
}

TEST(CoreCommandsTest, BadSubscriptionsLeaveThePreviousSetupUsable) {
  CoreApp app;
  TargetServer target;
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup({}, port), IsOk());

  struct Case {
    Json record;
    std::string error;  // A prefix of the expected error.
  };
  const Case cases[] = {
      {{{"configYaml", "proxies: [unclosed"}}, "解析Mihomo YAML失败："},
      {{{"configYaml", "- just\n- a list\n"}}, "Mihomo YAML 顶层不是对象"},
      {{{"configYaml", ""}}, "Mihomo YAML 顶层不是对象"},
      {{{"configYaml", qz::testing::small_subscription()}, {"mixedPort", 70000}},
       "invalid args `args` for command `core_setup`: invalid value: integer `70000`, expected "
       "u16"},
      {{{"configYaml", qz::testing::small_subscription()}, {"mixedPort", "7890"}},
       "invalid args `args` for command `core_setup`: invalid type: string \"7890\", expected "
       "u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump());
    auto answer = app.call("core_setup", Json{{"args", c.record}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
  }
  ASSERT_THAT(app.call("core_start"), IsOk());
  EXPECT_TRUE(app.system_proxy_points_at(port));
  EXPECT_EQ(get_through_proxy(port, target.url()), Result<std::string>("hello"));
}

TEST(CoreCommandsTest, ASubscriptionWithoutProxiesGivesOnlyTheSyntheticGlobalGroup) {
  CoreApp app;
  auto setup = app.call("core_setup", Json{{"args", {{"configYaml", "mode: rule\n"}}}});
  ASSERT_THAT(setup, IsOk());
  auto groups = app.call("core_get_proxy_groups");
  ASSERT_THAT(groups, IsOk());
  const auto document = nlohmann::json::parse(std::string((*groups)["groups"]));
  ASSERT_EQ(document.size(), 1u);
  EXPECT_EQ(document[0]["name"], "GLOBAL");
  EXPECT_EQ(document[0]["now"], "DIRECT");
}

TEST(CoreCommandsTest, ArgumentErrorsComeBeforeTheBody) {
  CoreApp app;
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"core_setup", Json::object(),
       "invalid args `args` for command `core_setup`: command core_setup missing required key "
       "args"},
      {"core_start",
       {{"nodeId", 7}},
       "invalid args `nodeId` for command `core_start`: invalid type: integer `7`, expected a "
       "string"},
      {"core_change_proxy",
       {{"args", {"手动选择"}}},
       "invalid args `args` for command `core_change_proxy`: invalid length 1, expected struct "
       "DesktopProxyChangeArgs with 2 elements"},
      {"core_cache_proxy_selection",
       {{"args", {"a", "b", "c"}}},
       "invalid args `args` for command `core_cache_proxy_selection`: invalid length 3, "
       "expected fewer elements in array"},
      {"core_test_delay",
       {{"args", {{"proxyName", "a"}, {"timeout", -1}}}},
       "invalid args `args` for command `core_test_delay`: invalid value: integer `-1`, "
       "expected u64"},
      {"core_replace_config",
       {{"args", Json::object()}},
       "invalid args `args` for command `core_replace_config`: missing field `configYaml`"},
      {"core_update_external_provider",
       {{"args", 5}},
       "invalid args `args` for command `core_update_external_provider`: invalid type: integer "
       "`5`, expected struct DesktopExternalProviderArgs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_THAT(app.call(c.command, c.args), ErrorIs(c.error));
  }
  // The array form of a record is read; the body then runs (and finds no core).
  EXPECT_THAT(app.call("core_change_proxy", Json{{"args", {"手动选择", "node-b"}}}),
              ErrorIs("macOS核心未运行"));
  EXPECT_TRUE(app.networksetup_calls().empty());
}

// ---- A core that exits, starts a stop overtakes, a held controller port ----------------

// The small subscription with a group member that no proxy provides: the core refuses it
// with a fatal line and exits at once, as the real core does.
std::string refused_subscription() {
  std::string text = qz::testing::small_subscription();
  const std::string members = "proxies: [node-a, node-b, \"日本 · 东京 03\"]";
  text.replace(text.find(members), members.size(),
               "proxies: [node-gone, node-a, node-b, \"日本 · 东京 03\"]");
  return text;
}

constexpr std::string_view kRefusedReason =
    "macOS核心启动失败，核心进程已退出：Parse config error: proxy group[1]: 手动选择: "
    "'node-gone' not found";

// Far below the 45 s of a wait that ignored the exit, far above what the answer takes.
constexpr auto kPromptly = std::chrono::seconds(15);

template <typename T>
bool ready_within(std::future<T>& answer, std::chrono::seconds limit) {
  return answer.wait_for(limit) == std::future_status::ready;
}

TEST(CoreCommandsTest, ACoreThatExitsAtOnceEndsTheWaitWithItsLastErrorLine) {
  CoreApp app;
  ASSERT_THAT(app.setup(), IsOk());
  ASSERT_THAT(
      app.call("core_replace_config", Json{{"args", {{"configYaml", refused_subscription()}}}}),
      IsOk());
  struct Case {
    std::string command;
    Json args;
  };
  const Case cases[] = {
      {"core_start", Json::object()},
      {"core_test_delay", Json{{"args", {{"proxyName", "node-a"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    log::Capture capture;
    auto answer = app.call_async(c.command, c.args);
    ASSERT_TRUE(ready_within(answer, kPromptly)) << "the wait went on after the core exited";
    EXPECT_THAT(answer.get(), ErrorIs(std::string(kRefusedReason)));
    // The line itself went to the log as every core line does.
    EXPECT_TRUE(capture.contains("Parse config error: proxy group[1]: 手动选择: 'node-gone' not "
                                 "found"))
        << ::testing::PrintToString(capture.messages());
    EXPECT_FALSE(app.has_core_process());
    EXPECT_FALSE(has_plaintext_files(app.runtime_dir()));
  }
  EXPECT_TRUE(app.system_proxy_off());
}

// Six delay tests at once, as the page's 测速 sends them, with no core running: one
// control-only core is started for all of them, its wait holds no lock, and when its start
// fails the others share the failure instead of each starting a core of their own.
TEST(CoreCommandsTest, SixDelayTestsShareOneControlStartThatHoldsNoLock) {
  struct Case {
    std::string name;
    bool refused_configuration;  // Else the core's controller never answers.
  };
  const Case cases[] = {{"a core that exits at once", true},
                        {"a core that never answers", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreApp app;
    ASSERT_THAT(app.setup(), IsOk());
    if (c.refused_configuration) {
      ASSERT_THAT(app.call("core_replace_config",
                           Json{{"args", {{"configYaml", refused_subscription()}}}}),
                  IsOk());
    } else {
      app.switches_for_every_core({{"QZ_TESTCORE_CONTROLLER_FAULT", "hang:*"}});
    }

    // All six are queued for the lock before the first of them can start a core.
    std::vector<std::future<CommandAnswer>> delays;
    {
      auto held = app.app().state().lock();
      for (int i = 0; i < 6; ++i) {
        delays.push_back(app.call_async(
            "core_test_delay", Json{{"args", {{"proxyName", "node-a"}, {"timeout", 100}}}}));
      }
      ASSERT_TRUE(eventually([&] { return app.app().state().waiting() == 6; }));
    }
    if (!c.refused_configuration) {
      ASSERT_TRUE(eventually([&] { return app.core_starts() == 1; }));
      // The start waits for a controller that never answers; status and stop come through.
      for (int i = 0; i < 3; ++i) {
        auto status = app.call_async("core_status");
        ASSERT_TRUE(ready_within(status, std::chrono::seconds(5))) << "status waited";
        ASSERT_THAT(status.get(), IsOk());
      }
      auto stop = app.call_async("core_stop");
      ASSERT_TRUE(ready_within(stop, std::chrono::seconds(8))) << "stop waited";
      ASSERT_THAT(stop.get(), IsOk());
    }
    for (auto& delay : delays) {
      ASSERT_TRUE(ready_within(delay, kPromptly));
      if (c.refused_configuration) {
        EXPECT_THAT(delay.get(), ErrorIs(std::string(kRefusedReason)));
      } else {
        EXPECT_THAT(delay.get(), ErrorIs(kSuperseded));
      }
    }
    EXPECT_EQ(app.core_starts(), 1u);
    EXPECT_FALSE(app.has_core_process());
    // The core that never answered got no request: its controller was never reached by a test.
    const std::vector<std::string> requests = app.core_requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const std::string& r) {
      return r.find("/delay") != std::string::npos;
    }));
  }
}

// A start or a control-only start waits for the Keychain without the lock. A stop, or the
// exit's stop, answered meanwhile wins: once the Keychain answers, no core is spawned and the
// system proxy stays off. After the exit's stop nothing spawns a core again.
TEST(CoreCommandsTest, AStopAnsweredWhileAStartWaitsForTheKeychainWins) {
  using namespace std::chrono_literals;
  struct Case {
    std::string command;
    Json args;
    bool exit_path;
  };
  const Json delay_args = Json{{"args", {{"proxyName", "node-a"}}}};
  const Case cases[] = {
      {"core_start", Json::object(), false},
      {"core_start", Json::object(), true},
      {"core_test_delay", delay_args, false},
      {"core_test_delay", delay_args, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.exit_path ? " / exit" : " / stop"));
    CoreApp app;
    ASSERT_THAT(app.setup(), IsOk());
    const fs::path hang = app.tool_state_dir() / "security.hang";
    const fs::path hanging_pid = app.tool_state_dir() / "security.hang-pid";
    qz::testing::write_file(hang, "find-generic-password");
    auto waiting = app.call_async(c.command, c.args);
    ASSERT_TRUE(eventually([&] { return fs::exists(hanging_pid); }, 60s));

    if (c.exit_path) {
      app.app().run_exit_path();
    } else {
      ASSERT_THAT(app.call("core_stop"), IsOk());
    }
    fs::remove(hang);
    EXPECT_THAT(waiting.get(), ErrorIs(kSuperseded));
    EXPECT_EQ(app.core_starts(), 0u);
    EXPECT_FALSE(app.has_core_process());
    EXPECT_FALSE(any_call_starts_with(app.networksetup_calls(), "-setwebproxy"));
    EXPECT_TRUE(app.system_proxy_off());
    if (c.exit_path) {
      EXPECT_THAT(app.call("core_start"), ::testing::Not(IsOk()));
      EXPECT_THAT(app.call("core_test_delay", delay_args), ::testing::Not(IsOk()));
      EXPECT_EQ(app.core_starts(), 0u);
    } else {
      // A start asked after the stop runs.
      EXPECT_THAT(app.call("core_start"), IsOk());
    }
  }
}

// Holds a loopback port before the core can, answers every request as a controller would and
// keeps the Authorization headers it received.
class PortSquatter {
 public:
  explicit PortSquatter(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 16) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~PortSquatter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        ++requests_;
        const std::size_t at = request.find("Authorization: ");
        if (at != std::string::npos) {
          authorizations_.push_back(request.substr(at + 15, request.find("\r\n", at) - at - 15));
        }
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      (void)::write(client, reply.data(), reply.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> authorizations_;  // Guarded by mutex_.
  int requests_ = 0;                         // Guarded by mutex_.
};

std::uint16_t controller_port(CoreApp& app) {
  const std::string addr = app.app().state().lock()->controller_addr;
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// Another program binds the chosen controller port before the core: the session start and the
// control-only start fail with the core's own reason, that program is sent no secret, every
// core has a secret of its own, and none that went out opens a later core.
TEST(CoreCommandsTest, AProgramHoldingTheControllerPortGetsNoSecretThatOpensACore) {
  CoreApp app;
  TargetServer target;
  ASSERT_THAT(app.setup(), IsOk());
  const std::uint16_t port = controller_port(app);
  std::vector<std::string> received;
  {
    PortSquatter squatter(port);
    ASSERT_TRUE(squatter.bound());
    EXPECT_THAT(app.call("core_start"), ErrorContains("macOS核心控制端口启动失败：External "
                                                      "controller listen error:"));
    EXPECT_THAT(app.call("core_test_delay", Json{{"args", {{"proxyName", "node-a"}}}}),
                ErrorContains("macOS核心控制端口启动失败："));
    EXPECT_FALSE(app.has_core_process());
    EXPECT_TRUE(app.system_proxy_off());
    received = squatter.authorizations();
    EXPECT_EQ(squatter.requests(), 0);
  }
  // The port is free again: the next start runs.
  ASSERT_THAT(app.call("core_start"), IsOk());
  const std::string secret = app.app().state().lock()->controller_secret;
  std::set<std::string> secrets;
  for (const nlohmann::json& record : app.core_records()) {
    if (record.value("event", "") != "start") continue;
    secrets.insert(record["env"]["CLASH_OVERRIDE_SECRET"].get<std::string>());
  }
  EXPECT_EQ(secrets.size(), app.core_starts()) << "a secret served two cores";
  EXPECT_TRUE(secrets.contains(secret));
  for (const std::string& header : received) {
    SCOPED_TRACE(header);
    EXPECT_NE(header, "Bearer " + secret);
  }
}

// The same line arriving once the session runs ends the session at the next status.
TEST(CoreCommandsTest, AControllerThatLostItsPortEndsTheRunningSession) {
  CoreApp app;
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup({}, port), IsOk());
  ASSERT_THAT(app.call("core_start"), IsOk());
  ASSERT_TRUE(app.system_proxy_points_at(port));
  const int pid = *app.core_pid();
  auto [sender, receiver] = core::desktop::make_startup_error_channel();
  sender.note_controller_failure("macOS核心控制端口启动失败：x");
  app.app().state().lock()->child_watch = receiver.watch();

  log::Capture capture;
  auto status = app.call("core_status");
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ((*status)["running"], false);
  EXPECT_TRUE(capture.contains("macOS核心控制端口不可用，已停止核心：macOS核心控制端口启动失败：x"))
      << ::testing::PrintToString(capture.messages());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(app.system_proxy_off());
}

// The control-only core of a delay test opens no proxy port: the next setup's wished port is
// free for the session.
TEST(CoreCommandsTest, ADelayTestBeforeTheFirstConnectLeavesTheWishedPortFree) {
  CoreApp app;
  TargetServer target;
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app.setup({}, port), IsOk());
  ASSERT_THAT(app.call("core_test_delay",
                       Json{{"args", {{"proxyName", "node-a"}, {"testUrl", target.url()}}}}),
              IsOk());
  ASSERT_TRUE(app.has_core_process());

  auto setup = app.setup({}, port);
  ASSERT_THAT(setup, IsOk());
  EXPECT_EQ((*setup)["mixedPort"], port);
  ASSERT_THAT(app.call("core_start"), IsOk());
  EXPECT_TRUE(app.system_proxy_points_at(port));
  EXPECT_EQ(get_through_proxy(port, target.url()), Result<std::string>("hello"));
}

TEST(CoreCommandsTest, TheExitPathStopsTheSessionAndUndoesTheSystemProxy) {
  auto app = std::make_unique<CoreApp>();
  const std::uint16_t port = pick_mixed_port();
  ASSERT_THAT(app->setup({}, port), IsOk());
  ASSERT_THAT(app->call("core_start"), IsOk());
  const int pid = *app->core_pid();

  app->app().run_exit_path();
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(app->system_proxy_off());
  EXPECT_FALSE(app->has_core_process());
}

}  // namespace
}  // namespace qz::commands
