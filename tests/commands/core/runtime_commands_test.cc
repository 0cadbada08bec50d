// core_runtime and core_update_config through the dispatcher, against a scripted controller
// on loopback whose answers, delays and received requests the test controls.
#include "commands/core/runtime_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/desktop/core_binary.h"
#include "core/runtime/runtime_stats.h"
#include "lib/headless_app.h"
#include "support/fake_core_child.h"
#include "support/log.h"
#include "support/loopback_servers.h"
#include "support/manual_clock.h"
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

TEST_F(RuntimeCommandsTest, ASilentControllerIsGivenUpAfterTheBound) {
  start_session();
  controller_.set_connections(connections_reply(10, 10));
  ASSERT_THAT(call("core_runtime"), IsOk());  // A first sample exists.

  controller_.set_delay(3000ms);
  log::Capture capture;
  const auto started = std::chrono::steady_clock::now();
  const CommandAnswer answer = call("core_runtime");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_THAT(answer, IsOk());
  EXPECT_GE(took, 1150ms);
  EXPECT_LT(took, 2500ms);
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
  EXPECT_EQ(*answer, Json(nullptr));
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

}  // namespace
}  // namespace qz::commands
