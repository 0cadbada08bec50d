#include "tray/tray_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "lib/headless_app.h"
#include "support/log.h"
#include "support/test_env.h"
#include "tray/fake_tray_icon.h"
#include "tray/tray_menu.h"

namespace qz::tray {
namespace {

using qz::testing::recorded_calls;
using qz::testing::ScopedEnv;
using qz::testing::ScopedHome;
using qz::testing::TempDir;

constexpr std::string_view kGroups =
    R"([{"name":"GLOBAL","type":"Selector","now":"a","all":[{"name":"a"},{"name":"b"}]}])";

class TrayEventsTest : public ::testing::Test {
 protected:
  TrayEventsTest() {
    app_.set_shell_sink([this](const std::string& action) {
      {
        std::lock_guard lock(mutex_);
        actions_.push_back(action);
        if (on_action_) on_action_(action);
      }
      if (action == "refresh_tray") refresh_tray_menu(app_.state(), &icon_);
    });
  }

  // Delivers a click on the main thread, as the shell does, and waits for what it started.
  void click(std::string_view id) {
    app_.run_on_main(
        [this, id = std::string(id)] { handle_tray_menu_event(app_, app_.state(), id); });
    app_.drain();
  }

  std::vector<std::string> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }

  // Runs for each later shell action, as the shell is asked.
  void set_on_action(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    on_action_ = std::move(hook);
  }

  ScopedHome home_;
  FakeTrayIcon icon_;
  std::mutex mutex_;
  std::vector<std::string> actions_;                   // Guarded by mutex_.
  std::function<void(const std::string&)> on_action_;  // Guarded by mutex_.
  HeadlessApp app_;
};

TEST_F(TrayEventsTest, AProxyClickWithoutACoreLogsTheControllerTextAndRebuildsTheMenu) {
  app_.state().lock()->groups_payload = std::string(kGroups);
  log::Capture capture;
  click(proxy_menu_id("GLOBAL", "b"));

  EXPECT_EQ(capture.messages(), std::vector<std::string>{"托盘切换节点失败：macOS核心未运行"});
  EXPECT_EQ(capture.records().at(0).level, log::Level::kWarn);
  EXPECT_EQ(capture.records().at(0).target, "orvane_client_react_lib::tray");
  EXPECT_EQ(actions(), std::vector<std::string>{"refresh_tray"});
  ASSERT_EQ(icon_.menus().size(), 1u);
  EXPECT_EQ(group_checks(icon_.menus()[0], "GLOBAL"), (std::vector<std::string>{"a*", "b"}));
  auto state = app_.state().lock();
  EXPECT_TRUE(state->selection_cache.empty());
  EXPECT_EQ(state->groups_payload, std::string(kGroups));
}

TEST_F(TrayEventsTest, IdsThatAreNotOursDoNothing) {
  app_.state().lock()->groups_payload = std::string(kGroups);
  log::Capture capture;
  for (std::string_view id :
       {"proxy::61", "proxy::6::62", "proxy::474C4F42414C::6", "proxy::ZZ::62", "proxy::C3::62",
        "proxy-empty", "Quit", "", "toggle-window "}) {
    SCOPED_TRACE(id);
    click(id);
  }
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(actions().empty());
  EXPECT_TRUE(icon_.menus().empty());
  EXPECT_TRUE(recorded_calls(home_.tool_state_dir(), "open").empty());
  EXPECT_EQ(app_.state().lock()->groups_payload, std::string(kGroups));
}

TEST_F(TrayEventsTest, ToggleWindowAsksTheShell) {
  click("toggle-window");
  EXPECT_EQ(actions(), std::vector<std::string>{"toggle_window"});
}

TEST_F(TrayEventsTest, QuitAndRestartWaitForTheStateStopAndThenAskTheShell) {
  struct Case {
    std::string_view id;
    std::string action;
  };
  for (const Case& c : {Case{"quit", "exit:0"}, Case{"restart", "restart"}}) {
    SCOPED_TRACE(c.id);
    std::atomic<bool> released = false;
    std::atomic<bool> asked = false;
    std::atomic<bool> released_when_asked = false;
    set_on_action([&](const std::string& action) {
      if (action != c.action) return;
      released_when_asked = released.load();
      asked = true;
    });
    std::promise<void> holding;
    std::thread holder([&] {
      auto guard = app_.state().lock();
      guard->session_active = true;
      holding.set_value();
      // Held until the click waits for the lock (its stop has begun) or has reached the
      // shell without waiting; either way the order shows, however slow the machine.
      while (app_.state().waiting() == 0 && !asked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      released = true;
    });
    holding.get_future().wait();
    click(c.id);
    holder.join();
    set_on_action(nullptr);
    EXPECT_TRUE(released_when_asked);
    EXPECT_EQ(actions().back(), c.action);
    EXPECT_FALSE(app_.state().lock()->session_active);  // The stop ended the session.
  }
}

TEST_F(TrayEventsTest, OpensTheDataAndLogFoldersCreatingThem) {
  log::Capture capture;
  click("open-app-data-dir");
  click("open-log-dir");
  const std::filesystem::path logs = home_.data_dir() / "logs";
  EXPECT_EQ(recorded_calls(home_.tool_state_dir(), "open"),
            (std::vector<std::vector<std::string>>{{home_.data_dir().string()}, {logs.string()}}));
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(TrayEventsTest, AFolderThatCannotBeCreatedIsLoggedWithoutItsPath) {
  // "Library" is a file, so nothing can be created below it.
  qz::testing::write_file(home_.home() / "Library", "not a folder");
  log::Capture capture;
  click("open-log-dir");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{
                "创建目录失败 path=[local-path] error=Not a directory (os error 20)"});
  EXPECT_TRUE(recorded_calls(home_.tool_state_dir(), "open").empty());
}

TEST_F(TrayEventsTest, AnOpenerThatCannotStartIsLoggedWithoutThePath) {
  TempDir no_tools;
  ScopedEnv tools("QZ_TEST_TOOLS_DIR", no_tools.path().string());
  log::Capture capture;
  click("open-app-data-dir");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"打开路径失败 path=[local-path] error=No such file or "
                                     "directory (os error 2)"});
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_dir()));
}

}  // namespace
}  // namespace qz::tray
