// The proxy-group, delay, provider and geo-data commands through the dispatcher, against the
// stand-in core (and, for the delay's -1 cases, a controller of the test's own).
#include "commands/proxy/proxy_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>

#include "core/controller/controller_client.h"
#include "support/core_app.h"
#include "support/fake_core_child.h"
#include "support/log.h"
#include "support/loopback_servers.h"
#include "support/url.h"

namespace qz::commands {
namespace {

using qz::testing::CoreApp;
using qz::testing::ErrorContains;
using qz::testing::ErrorIs;
using qz::testing::IsOk;

constexpr std::string_view kManualGroupPath = "/proxies/%E6%89%8B%E5%8A%A8%E9%80%89%E6%8B%A9";

nlohmann::json groups_of(const CommandAnswer& answer) {
  return nlohmann::json::parse(std::string((*answer)["groups"]));
}

const nlohmann::json* group_named(const nlohmann::json& document, std::string_view name) {
  for (const auto& group : document) {
    if (group.value("name", "") == name) return &group;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class ProxyCommandsTest : public ::testing::Test {
 protected:
  ProxyCommandsTest() {
    target_.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    target_.routes().Get("/provider.yaml", [this](const httplib::Request&, httplib::Response& res) {
      ++provider_fetches_;
      res.set_content("proxies:\n  - {name: remote-1, type: socks5, server: 127.0.0.1, port: 3}\n",
                      "text/yaml");
    });
    target_.start();
  }

  void start_session() {
    const Json extra = {
        {"configYaml", qz::testing::small_subscription(target_.url("/provider.yaml"))}};
    ASSERT_THAT(app_.setup(extra), IsOk());
    ASSERT_THAT(app_.call("core_start"), IsOk());
    app_.clear_shell_actions();
  }

  qz::testing::HttpServer target_;
  std::atomic<int> provider_fetches_{0};
  CoreApp app_;
};

TEST_F(ProxyCommandsTest, LiveGroupsAndAProxyChange) {
  start_session();
  auto groups = app_.call("core_get_proxy_groups");
  ASSERT_THAT(groups, IsOk());
  nlohmann::json document = groups_of(groups);
  ASSERT_FALSE(document.empty());
  EXPECT_EQ(document[0]["name"], "GLOBAL");
  const nlohmann::json* manual = group_named(document, "手动选择");
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ((*manual)["type"], "Selector");  // The core's own word: this is the live list.
  EXPECT_EQ(app_.shell_actions(), std::vector<std::string>{"refresh_tray"});
  EXPECT_EQ(*app_.app().state().lock()->groups_payload, std::string((*groups)["groups"]));

  app_.clear_shell_actions();
  ASSERT_THAT(app_.call("core_change_proxy",
                        Json{{"args", {{"groupName", "手动选择"}, {"proxyName", "node-b"}}}}),
              IsOk());
  const auto requests = app_.core_requests();
  EXPECT_TRUE(contains(requests, "PUT " + std::string(kManualGroupPath)));
  EXPECT_TRUE(contains(requests, "DELETE /connections"));
  EXPECT_EQ(app_.shell_actions(), std::vector<std::string>{"refresh_tray"});
  {
    auto state = app_.app().state().lock();
    EXPECT_EQ(state->selection_cache["手动选择"], "node-b");
    const auto cached = nlohmann::json::parse(*state->groups_payload);
    EXPECT_EQ((*group_named(cached, "手动选择"))["now"], "node-b");
  }
  // The core itself now selects node-b.
  auto live = app_.call("core_get_proxy_groups");
  ASSERT_THAT(live, IsOk());
  EXPECT_EQ((*group_named(groups_of(live), "手动选择"))["now"], "node-b");

  // A proxy the group does not list: the core's refusal, nothing cached, no tray refresh.
  app_.clear_shell_actions();
  EXPECT_THAT(app_.call("core_change_proxy",
                        Json{{"args", {{"groupName", "手动选择"}, {"proxyName", "nowhere"}}}}),
              ErrorContains("macOS核心响应失败 status=400 Bad Request"));
  EXPECT_TRUE(app_.shell_actions().empty());
  EXPECT_EQ(app_.app().state().lock()->selection_cache["手动选择"], "node-b");
}

TEST_F(ProxyCommandsTest, GroupsFallBackToTheCachedDocumentWhenTheLiveListIsUnreadable) {
  const Json extra = {{"configYaml", qz::testing::small_subscription()}};
  ASSERT_THAT(app_.setup(extra), IsOk());
  const std::string cached = *app_.app().state().lock()->groups_payload;
  app_.switches_for_next_core({{"QZ_TESTCORE_CONTROLLER_FAULT", "nonjson:/proxies"}});
  ASSERT_THAT(app_.call("core_start"), IsOk());

  log::Capture capture;
  auto groups = app_.call("core_get_proxy_groups");
  ASSERT_THAT(groups, IsOk());
  EXPECT_EQ(std::string((*groups)["groups"]), cached);
  EXPECT_TRUE(capture.contains("macOS核心分流组读取失败，回退到配置缓存：解析macOS核心响应失败："))
      << ::testing::PrintToString(capture.messages());
}

TEST_F(ProxyCommandsTest, DelayTestsOnTheRunningCore) {
  start_session();
  auto delay = app_.call(
      "core_test_delay",
      Json{{"args",
            {{"proxyName", "node-a"}, {"testUrl", target_.url("/hello")}, {"timeout", 2000}}}});
  ASSERT_THAT(delay, IsOk());
  const auto document = nlohmann::json::parse(std::string((*delay)["delay"]));
  EXPECT_EQ(document["name"], "node-a");
  EXPECT_EQ(document["url"], target_.url("/hello"));
  EXPECT_GT(document["value"].get<int>(), 0);
  EXPECT_TRUE(contains(
      app_.core_requests(),
      "GET /proxies/node-a/delay?url=" + form_encode(target_.url("/hello")) + "&timeout=2000"));

  // A time-out of 0 is sent as it is; the core answers 504.
  EXPECT_THAT(
      app_.call(
          "core_test_delay",
          Json{{"args",
                {{"proxyName", "node-a"}, {"testUrl", target_.url("/hello")}, {"timeout", 0}}}}),
      ErrorContains("节点测速失败 type=core_response status=504 reason=\"核心测速超时\""));
  // Without a test URL or time-out the default probe and 5000 ms go to the core (which does not
  // reach the probe here: the proxy name is unknown).
  EXPECT_THAT(app_.call("core_test_delay", Json{{"args", {{"proxyName", "nobody"}}}}),
              ErrorContains("节点测速失败 type=core_response status=404 "
                            "reason=\"节点不存在或名称与核心代理列表不一致\""));
  EXPECT_TRUE(contains(app_.core_requests(),
                       "GET /proxies/nobody/delay?url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204"
                       "&timeout=5000"));
}

TEST_F(ProxyCommandsTest, ProvidersAndGeoData) {
  start_session();
  auto providers = app_.call("core_get_external_providers");
  ASSERT_THAT(providers, IsOk());
  const auto document = nlohmann::json::parse(std::string((*providers)["providers"]));
  ASSERT_TRUE(document.contains("remote"));
  EXPECT_EQ(document["remote"]["vehicleType"], "HTTP");

  ASSERT_THAT(
      app_.call("core_update_external_provider", Json{{"args", {{"providerName", "remote"}}}}),
      IsOk());
  EXPECT_EQ(provider_fetches_.load(), 1);
  EXPECT_TRUE(contains(app_.core_requests(), "PUT /providers/proxies/remote"));
  EXPECT_THAT(
      app_.call("core_update_external_provider", Json{{"args", {{"providerName", "absent"}}}}),
      ErrorContains("macOS核心响应失败 status=404 Not Found"));

  ASSERT_THAT(app_.call("core_update_geo_data", Json{{"args", Json::object()}}), IsOk());
  const auto records = app_.core_records();
  const auto geo = std::find_if(records.begin(), records.end(), [](const nlohmann::json& r) {
    return r.value("path", "") == "/configs/geo";
  });
  ASSERT_NE(geo, records.end());
  EXPECT_EQ((*geo)["method"], "POST");
  EXPECT_EQ((*geo)["body"], R"({"target":""})");
}

// The core downloads a provider before it answers its update, which can take minutes. The
// update holds no state lock meanwhile: a status and a stop answer while it is still waiting,
// and the update ends with the stopped core, not by its own time-out.
TEST_F(ProxyCommandsTest, AProviderUpdateThatNeverEndsLetsStatusAndStopThrough) {
  using namespace std::chrono_literals;
  app_.switches_for_next_core(
      {{"QZ_TESTCORE_CONTROLLER_FAULT", "hang:/providers/proxies/remote"}});
  start_session();
  const int pid = *app_.core_pid();
  auto update = app_.call_async("core_update_external_provider",
                                Json{{"args", {{"providerName", "remote"}}}});
  ASSERT_TRUE(qz::testing::eventually(
      [&] { return contains(app_.core_requests(), "PUT /providers/proxies/remote"); }, 60s));

  auto status = app_.call_async("core_status");
  // Far longer than a status takes; well within the update's own 120 s.
  if (status.wait_for(60s) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
    FAIL() << "the status waited behind the provider update";
  }
  ASSERT_THAT(status.get(), IsOk());
  ASSERT_EQ(update.wait_for(0ms), std::future_status::timeout) << "the update ended early";

  auto stopped = app_.call("core_stop");
  ASSERT_THAT(stopped, IsOk());
  EXPECT_EQ((*stopped)["running"], false);
  const CommandAnswer ended = update.get();
  EXPECT_THAT(ended, ErrorContains("请求macOS核心失败"));
  EXPECT_THAT(ended, ::testing::Not(ErrorContains("Timeout")));
}

TEST_F(ProxyCommandsTest, WithoutACore) {
  EXPECT_THAT(app_.call("core_test_delay", Json{{"args", {{"proxyName", "node-a"}}}}),
              ErrorIs("macOS核心尚未写入配置"));
  EXPECT_THAT(app_.call("core_get_proxy_groups"), ErrorIs("macOS核心尚未写入配置，无法读取分流组"));
  ASSERT_THAT(app_.setup(), IsOk());
  app_.clear_shell_actions();

  EXPECT_THAT(app_.call("core_close_connections"), IsOk());
  EXPECT_THAT(app_.call("core_get_external_providers"), ErrorIs("macOS核心未运行"));
  EXPECT_THAT(app_.call("core_update_external_provider", Json{{"args", {{"providerName", "x"}}}}),
              ErrorIs("macOS核心未运行"));
  EXPECT_THAT(app_.call("core_change_proxy",
                        Json{{"args", {{"groupName", "手动选择"}, {"proxyName", "node-b"}}}}),
              ErrorIs("macOS核心未运行"));
  EXPECT_TRUE(app_.shell_actions().empty());

  ASSERT_THAT(app_.call("core_cache_proxy_selection",
                        Json{{"args", {{"groupName", " 手动选择 "}, {"proxyName", "node-b"}}}}),
              IsOk());
  EXPECT_EQ(app_.shell_actions(), std::vector<std::string>{"refresh_tray"});
  auto groups = app_.call("core_get_proxy_groups");
  ASSERT_THAT(groups, IsOk());
  EXPECT_EQ((*group_named(groups_of(groups), "手动选择"))["now"], "node-b");
  EXPECT_FALSE(app_.has_core_process());
}

// A controller of the test's own behind a state whose core process is a stand-in object: the
// delay document for replies the stand-in core never gives.
TEST(DelayValueTest, MissingZeroAndOddDelaysBecomeMinusOne) {
  qz::testing::ScopedHome home;
  HeadlessApp app;
  std::mutex mutex;
  std::string reply;
  qz::testing::HttpServer controller;
  controller.routes().Get(R"(/proxies/.+/delay)",
                          [&](const httplib::Request&, httplib::Response& res) {
                            std::lock_guard lock(mutex);
                            res.set_content(reply, "application/json");
                          });
  controller.start();
  qz::testing::FakeCoreChild::Controls controls;
  {
    auto state = app.state().lock();
    state->child = std::make_unique<qz::testing::FakeCoreChild>(&controls);
    state->controller_addr = "127.0.0.1:" + std::to_string(controller.port());
  }

  struct Case {
    std::string reply;
    std::int64_t value;
  };
  const Case cases[] = {
      {R"({"delay":153})", 153}, {R"({"delay":0})", -1},  {R"({})", -1}, {R"({"delay":"12"})", -1},
      {R"({"delay":12.5})", -1}, {R"({"delay":-7})", -7}, {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    {
      std::lock_guard lock(mutex);
      reply = c.reply;
    }
    auto delay = app.call_and_wait("core_test_delay", Json{{"args", {{"proxyName", "a/b c"}}}});
    ASSERT_THAT(delay, IsOk());
    const auto document = nlohmann::json::parse(std::string((*delay)["delay"]));
    EXPECT_EQ(document["value"].get<std::int64_t>(), c.value);
    EXPECT_EQ(document["name"], "a/b c");
  }
  // The stand-in object is no process: take it out before the exit path would signal it.
  app.state().lock()->child.reset();
}

}  // namespace
}  // namespace qz::commands
