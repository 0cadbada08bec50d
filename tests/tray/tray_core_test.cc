// The tray's proxy switch against a running stand-in core, through the application's own
// command bodies for the session.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>

#include "support/core_app.h"
#include "support/hostile_yaml.h"
#include "support/log.h"
#include "tray/fake_tray_icon.h"
#include "tray/tray_events.h"
#include "tray/tray_menu.h"

namespace qz::tray {
namespace {

using qz::testing::CoreApp;
using qz::testing::eventually;
using qz::testing::IsOk;
using qz::testing::process_alive;

const nlohmann::json* group_named(const nlohmann::json& document, std::string_view name) {
  for (const auto& group : document) {
    if (group.value("name", "") == name) return &group;
  }
  return nullptr;
}

class TrayCoreTest : public ::testing::Test {
 protected:
  TrayCoreTest() {
    // Every refresh the command bodies ask for rebuilds the menu of the fake icon.
    core_.app().set_shell_sink([this](const std::string& action) {
      if (action == "refresh_tray") refresh_tray_menu(core_.app().state(), &icon_);
    });
  }

  void click(std::string_view id) {
    core_.app().run_on_main([this, id = std::string(id)] {
      handle_tray_menu_event(core_.app(), core_.app().state(), id);
    });
    core_.app().drain();
  }

  // The core's own choice for `group`, from its live group list.
  std::string live_choice(std::string_view group) {
    auto answer = core_.call("core_get_proxy_groups");
    if (!answer) return "error: " + answer.error();
    const auto document = nlohmann::json::parse(std::string((*answer)["groups"]));
    const nlohmann::json* found = group_named(document, group);
    return found != nullptr ? found->value("now", "") : "no such group";
  }

  FakeTrayIcon icon_;  // Outlives the application, whose refreshes use it.
  CoreApp core_;
};

TEST_F(TrayCoreTest, AProxyItemSwitchesTheCoresGroupAndTheMenusCheck) {
  ASSERT_THAT(core_.setup(), IsOk());
  ASSERT_THAT(core_.call("core_start"), IsOk());
  ASSERT_FALSE(icon_.menus().empty());  // core_setup refreshed the tray.
  EXPECT_EQ(group_checks(icon_.menus().back(), "手动选择"),
            (std::vector<std::string>{"node-a", "node-b", "日本 · 东京 03"}));

  log::Capture capture;
  click(proxy_menu_id("手动选择", "node-b"));
  EXPECT_EQ(group_checks(icon_.menus().back(), "手动选择"),
            (std::vector<std::string>{"node-a", "node-b*", "日本 · 东京 03"}));
  EXPECT_EQ(core_.app().state().lock()->selection_cache["手动选择"], "node-b");
  EXPECT_FALSE(capture.contains("托盘切换节点失败"));
  EXPECT_EQ(live_choice("手动选择"), "node-b");

  // A name with spaces and a dot, carried through the id.
  click(proxy_menu_id("手动选择", "日本 · 东京 03"));
  EXPECT_EQ(live_choice("手动选择"), "日本 · 东京 03");
  EXPECT_EQ(group_checks(icon_.menus().back(), "手动选择"),
            (std::vector<std::string>{"node-a", "node-b", "日本 · 东京 03*"}));
}

TEST_F(TrayCoreTest, AHostileDocumentLeavesTheTraysGroupsAsTheyWere) {
  ASSERT_THAT(core_.setup(), IsOk());
  const std::string document = *core_.app().state().lock()->groups_payload;
  const std::size_t menus = icon_.menus().size();
  for (const auto& doc : qz::testing::hostile_yaml_documents()) {
    SCOPED_TRACE(doc.what);
    const auto answer = core_.call(
        "core_replace_config", Json{{"args", Json{{"configYaml", doc.text}}}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().find("订阅内容展开后过大"), std::string::npos) << answer.error();
    EXPECT_EQ(*core_.app().state().lock()->groups_payload, document);
  }
  // The tray still reads, and shows, the groups of the document that was set up.
  refresh_tray_menu(core_.app().state(), &icon_);
  ASSERT_EQ(icon_.menus().size(), menus + 1);
  EXPECT_EQ(group_checks(icon_.menus().back(), "手动选择"),
            (std::vector<std::string>{"node-a", "node-b", "日本 · 东京 03"}));
}

TEST_F(TrayCoreTest, AGroupOrProxyThatNoLongerExistsChangesNothing) {
  ASSERT_THAT(core_.setup(), IsOk());
  ASSERT_THAT(core_.call("core_start"), IsOk());
  click(proxy_menu_id("手动选择", "node-a"));
  const std::string document = *core_.app().state().lock()->groups_payload;
  const std::size_t menus = icon_.menus().size();

  for (const auto& [group, proxy] :
       {std::pair<std::string, std::string>{"手动选择", "gone"}, {"gone", "node-a"}}) {
    SCOPED_TRACE(group + " / " + proxy);
    log::Capture capture;
    click(proxy_menu_id(group, proxy));
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("托盘切换节点失败：macOS核心响应失败 status="))
        << messages[0];
    EXPECT_EQ(capture.records()[0].target, "orvane_client_react_lib::tray");
    auto state = core_.app().state().lock();
    EXPECT_EQ(state->selection_cache.count("gone"), 0u);
    EXPECT_EQ(state->selection_cache["手动选择"], "node-a");
    EXPECT_EQ(*state->groups_payload, document);
  }
  // The menu was rebuilt after each failure, and still shows the real choice.
  EXPECT_EQ(icon_.menus().size(), menus + 2);
  EXPECT_EQ(group_checks(icon_.menus().back(), "手动选择"),
            (std::vector<std::string>{"node-a*", "node-b", "日本 · 东京 03"}));
  EXPECT_EQ(live_choice("手动选择"), "node-a");
}

TEST_F(TrayCoreTest, ASwitchOnAHungCoreEndsAndQuitStillStopsTheCore) {
  // The switch's request would hang for this long; the quit must not wait for it.
  constexpr std::chrono::seconds kBound(120);
  ASSERT_THAT(core_.setup(), IsOk());
  core_.switches_for_next_core(
      {{"QZ_TESTCORE_CONTROLLER_FAULT", "hang:*"}, core_.controller_fault_trigger()});
  ASSERT_THAT(core_.call("core_start"), IsOk());
  const int pid = *core_.core_pid();
  qz::testing::ShortControllerTimeouts short_timeouts(kBound);
  core_.trigger_controller_faults();
  log::Capture capture;

  const std::size_t seen = core_.core_requests().size();
  core_.app().run_on_main([this] {
    handle_tray_menu_event(core_.app(), core_.app().state(), proxy_menu_id("手动选择", "node-b"));
  });
  ASSERT_TRUE(eventually([&] {
    const auto requests = core_.core_requests();
    return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(seen), requests.end(),
                       [](const std::string& r) { return r.starts_with("PUT /proxies/"); });
  }));
  // Quit waits on the main thread for the lock, which the switch does not hold across its
  // request.
  auto quit_done = std::make_shared<std::promise<void>>();
  auto quit = quit_done->get_future();
  core_.app().run_on_main([this, quit_done] {
    handle_tray_menu_event(core_.app(), core_.app().state(), kQuitId);
    quit_done->set_value();
  });
  // Far below the request's time-out, far above a stop: a quit that waits this long waits
  // behind the hung switch.
  if (quit.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
    FAIL() << "quit still waits behind the hung switch";
  }
  // The switch ends with the core it was waiting for.
  core_.app().drain();
  EXPECT_TRUE(capture.contains("托盘切换节点失败：请求macOS核心失败："));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(core_.system_proxy_off());
  EXPECT_NE(core_.app().state().lock()->selection_cache["手动选择"], "node-b");  // Not cached.
}

}  // namespace
}  // namespace qz::tray
