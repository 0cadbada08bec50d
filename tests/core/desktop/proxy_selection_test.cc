#include "core/desktop/proxy_selection.h"

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>

#include "core/desktop/core_process.h"
#include "core/desktop/ports.h"
#include "support/core_app.h"
#include "support/fake_core_child.h"
#include "support/log.h"
#include "support/loopback_servers.h"
#include "support/test_env.h"

namespace qz::core::desktop {
namespace {

using qz::testing::ErrorIs;
using qz::testing::FakeCoreChild;
using qz::testing::HttpServer;
using qz::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A controller that records every request ("PUT /proxies/g name=p") and refuses the groups
// and connection closes a test names.
class FakeController {
 public:
  FakeController() {
    server_.routes().set_keep_alive_timeout(1);
    server_.routes().Put(
        "/proxies/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
          const std::string group = req.matches[1];
          const std::string name = nlohmann::json::parse(req.body).value("name", "");
          record(fmt::format("PUT /proxies/{} name={}", group, name));
          if (hang) {
            server_.stall_until_stopped();
          } else if (refused_groups.contains(group)) {
            res.status = 400;
            res.set_content("{\"message\":\"Selector update error: proxy not exist\"}\n",
                            "application/json");
          } else {
            res.status = 204;
          }
        });
    server_.routes().Delete(
        "/connections", [this](const httplib::Request&, httplib::Response& res) {
          record("DELETE /connections");
          if (refuse_close) {
            res.status = 500;
            res.set_content("{\"message\":\"close failed\"}", "application/json");
          } else {
            res.status = 204;
          }
        });
    server_.start();
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", server_.port()); }
  controller::ControllerClient client() const {
    return controller::ControllerClient::make(address(), "");
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::set<std::string> refused_groups;
  bool refuse_close = false;
  std::atomic<bool> hang = false;  // Selections are read and never answered.

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(line));
  }

  std::mutex mutex_;
  std::vector<std::string> requests_;  // Guarded by mutex_.
  HttpServer server_;
};

// A cached groups document in the system's own form (keys in byte order).
const char* const kGroups = R"([
  {"all":[{"name":"DIRECT"},{"name":"代理模式"},{"name":"手动选择"}],"history":[],"name":"GLOBAL","now":"DIRECT","type":"Selector"},
  {"all":[{"name":"手动选择"},{"name":"自动选择"},{"name":"DIRECT"}],"history":[],"name":"代理模式","now":"自动选择","type":"Selector"},
  {"all":[{"name":"hk"},{"name":"jp"}],"history":[],"name":"手动选择","now":"hk","type":"Selector"},
  {"all":[{"name":"hk"},{"name":"jp"}],"history":[],"name":"自动选择","now":"hk","type":"URLTest"}
])";

std::string compact(std::string_view json) { return nlohmann::json::parse(json).dump(); }

class ProxySelectionTest : public ::testing::Test {
 protected:
  ProxySelectionTest() {
    state_.controller_addr = core_.address();
    state_.groups_payload = compact(kGroups);
  }
  void run_core() { state_.child = std::make_unique<FakeCoreChild>(&child_); }
  nlohmann::json payload() const { return nlohmann::json::parse(*state_.groups_payload); }
  std::vector<std::string> messages_with(std::string_view part) const {
    std::vector<std::string> out;
    for (const std::string& m : log_.messages()) {
      if (m.find(part) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  log::Capture log_;
  FakeController core_;
  FakeCoreChild::Controls child_;
  SharedCoreState shared_{DesktopCoreState::make_default()};
  // The tests read and set the state between calls, while no guard is held.
  DesktopCoreState& state_ = *shared_.lock();
};

// ---- Switching ----------------------------------------------------------------------------

TEST_F(ProxySelectionTest, ASwitchSelectsClosesAndCaches) {
  run_core();
  ASSERT_THAT(change_proxy_selection(shared_, "手动选择", "jp"), IsOk());
  EXPECT_THAT(core_.requests(),
              ElementsAre("PUT /proxies/手动选择 name=jp", "DELETE /connections"));
  EXPECT_EQ(state_.selection_cache.at("手动选择"), "jp");
  EXPECT_EQ(payload()[2]["now"], "jp");
}

TEST_F(ProxySelectionTest, AFailedConnectionCloseStillCaches) {
  run_core();
  core_.refuse_close = true;
  ASSERT_THAT(change_proxy_selection(shared_, "手动选择", "jp"), IsOk());
  EXPECT_EQ(state_.selection_cache.at("手动选择"), "jp");
  EXPECT_EQ(payload()[2]["now"], "jp");
  EXPECT_THAT(
      messages_with("关闭旧连接失败"),
      ElementsAre(
          R"(macOS核心切换分流组后关闭旧连接失败 reason=macOS核心响应失败 status=500 Internal Server Error body={"message":"close failed"})"));
}

TEST_F(ProxySelectionTest, ARefusedOrImpossibleSwitchCachesNothing) {
  EXPECT_THAT(change_proxy_selection(shared_, "手动选择", "jp"), ErrorIs("macOS核心未运行"));
  run_core();
  core_.refused_groups.insert("手动选择");
  EXPECT_THAT(
      change_proxy_selection(shared_, "手动选择", "tw"),
      ErrorIs(
          R"(macOS核心响应失败 status=400 Bad Request body={"message":"Selector update error: proxy not exist"})"));
  EXPECT_TRUE(state_.selection_cache.empty());
  EXPECT_EQ(payload()[2]["now"], "hk");
  EXPECT_THAT(core_.requests(), ElementsAre("PUT /proxies/手动选择 name=tw"));
}

// ---- The cached document ------------------------------------------------------------------

TEST_F(ProxySelectionTest, CachedPicksReachTheDocumentOnlyWhenListed) {
  state_.cache_proxy_selection("  ", "jp");
  state_.cache_proxy_selection("手动选择", " ");
  EXPECT_TRUE(state_.selection_cache.empty());
  state_.cache_proxy_selection(" 手动选择 ", " jp ");
  EXPECT_EQ(state_.selection_cache, (std::map<std::string, std::string>{{"手动选择", "jp"}}));
  state_.cache_proxy_selection("代理模式", "not-listed");
  const nlohmann::json doc = payload();
  EXPECT_EQ(doc[2]["now"], "jp");
  EXPECT_EQ(doc[1]["now"], "自动选择");
  // Written compact with the keys in byte order.
  EXPECT_EQ(*state_.groups_payload, nlohmann::json::parse(*state_.groups_payload).dump());
  EXPECT_EQ(state_.cached_proxy_groups_payload(), state_.groups_payload);
}

TEST_F(ProxySelectionTest, ADocumentThatIsNoArrayIsLeftUntouched) {
  for (std::string text : {R"({"name":"手动选择"})", "not json", R"([1, "x", {"all":5}])"}) {
    SCOPED_TRACE(text);
    state_.groups_payload = text;
    state_.selection_cache = {{"手动选择", "jp"}};
    state_.apply_cached_proxy_selection();
    if (text.starts_with("[")) {
      EXPECT_EQ(*state_.groups_payload, R"([1,"x",{"all":5}])");  // Rewritten, not changed.
    } else {
      EXPECT_EQ(*state_.groups_payload, text);
    }
  }
  state_.groups_payload.reset();
  state_.apply_cached_proxy_selection();
  EXPECT_EQ(state_.cached_proxy_groups_payload(), std::nullopt);
}

// ---- Restore --------------------------------------------------------------------------------

TEST_F(ProxySelectionTest, InnerGroupsAreRestoredFirst) {
  const std::map<std::string, std::string> cache = {
      {"GLOBAL", "代理模式"}, {"代理模式", "手动选择"}, {"手动选择", "jp"}};
  EXPECT_THAT(selected_map_restore_entries(cache, kGroups),
              ElementsAre(RestoreEntry{"代理模式", "手动选择"}, RestoreEntry{"手动选择", "jp"},
                          RestoreEntry{"GLOBAL", "代理模式"}));
  restore_cached_proxy_selection(core_.client(), cache, kGroups);
  EXPECT_THAT(core_.requests(),
              ElementsAre("PUT /proxies/代理模式 name=手动选择", "PUT /proxies/手动选择 name=jp",
                          "PUT /proxies/GLOBAL name=代理模式", "DELETE /connections"));
  EXPECT_THAT(
      log_.messages(),
      ElementsAre(
          R"(macOS核心恢复分流组选择开始 entries=3 sample="代理模式->手动选择;手动选择->jp;GLOBAL->代理模式")",
          "macOS核心恢复分流组选择完成 restored=3 skipped=0 failed=0"));
}

TEST_F(ProxySelectionTest, UrlTestAndUnlistedPicksAreSkipped) {
  const std::map<std::string, std::string> cache = {
      {"自动选择", "jp"}, {"手动选择", "tw"}, {"不存在", "hk"}};
  restore_cached_proxy_selection(core_.client(), cache, kGroups);
  EXPECT_THAT(core_.requests(), IsEmpty());  // Nothing restored: no close either.
  EXPECT_THAT(messages_with("完成"),
              ElementsAre("macOS核心恢复分流组选择完成 restored=0 skipped=3 failed=0"));
}

TEST_F(ProxySelectionTest, AnEmptyCacheDoesNothing) {
  restore_cached_proxy_selection(core_.client(), {}, kGroups);
  EXPECT_THAT(core_.requests(), IsEmpty());
  EXPECT_THAT(log_.messages(), IsEmpty());
}

TEST_F(ProxySelectionTest, TheFailureLineShowsThreeTextsAndMarksTheRest) {
  // Five selector groups that all list "n"; the core refuses every one of them.
  nlohmann::json doc = nlohmann::json::array();
  std::map<std::string, std::string> cache;
  for (int i = 1; i <= 5; ++i) {
    const std::string name = fmt::format("g{}", i);
    doc.push_back({{"name", name}, {"type", "Selector"}, {"all", {{{"name", "n"}}}}});
    cache[name] = "n";
    core_.refused_groups.insert(name);
  }
  const std::string reason =
      R"(reason=macOS核心响应失败 status=400 Bad Request body={"message":"Selector update error: proxy not exist"})";
  struct Case {
    int failing;
    std::string line;
  };
  const Case cases[] = {
      {5, fmt::format("macOS核心恢复分流组选择失败 entries=\"g1 -> n, {0}; g2 -> n, {0}; g3 -> n, "
                      "{0}; ...\"",
                      reason)},
      {4, fmt::format("macOS核心恢复分流组选择失败 entries=\"g1 -> n, {0}; g2 -> n, {0}; g3 -> n, "
                      "{0}; ...\"",
                      reason)},
      {3, fmt::format("macOS核心恢复分流组选择失败 entries=\"g1 -> n, {0}; g2 -> n, {0}; g3 -> n, "
                      "{0}\"",
                      reason)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    log::Capture capture;
    std::map<std::string, std::string> some;
    for (int i = 1; i <= c.failing; ++i) some.emplace(fmt::format("g{}", i), "n");
    restore_cached_proxy_selection(core_.client(), some, doc.dump());
    std::vector<std::string> warnings;
    for (const log::Record& r : capture.records()) {
      if (r.level == log::Level::kWarn) warnings.push_back(r.message);
    }
    EXPECT_THAT(warnings, ElementsAre(c.line));
    EXPECT_TRUE(capture.contains(
        fmt::format("macOS核心恢复分流组选择完成 restored=0 skipped=0 failed={}", c.failing)));
  }
}

TEST_F(ProxySelectionTest, ACoreThatStopsAnsweringGetsOneRestoreRequestNotOneAGroup) {
  // The restore runs under the state lock: after a time-out the other groups are not tried.
  core_.hang = true;
  const qz::testing::ShortControllerTimeouts short_bounds(std::chrono::milliseconds(300));
  restore_cached_proxy_selection(core_.client(), {{"代理模式", "手动选择"}, {"手动选择", "jp"}},
                                 kGroups);
  EXPECT_THAT(core_.requests(), ElementsAre("PUT /proxies/代理模式 name=手动选择"));
  EXPECT_TRUE(log_.contains("macOS核心恢复分流组选择完成 restored=0 skipped=0 failed=2"));
  const std::vector<std::string> failed = messages_with("macOS核心恢复分流组选择失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], ::testing::HasSubstr(
                             "手动选择 -> jp, reason=请求macOS核心失败：Timeout was reached"));
}

TEST_F(ProxySelectionTest, ARestoreCloseFailureIsOnlyLogged) {
  core_.refuse_close = true;
  restore_cached_proxy_selection(core_.client(), {{"手动选择", "jp"}}, kGroups);
  EXPECT_THAT(
      messages_with("关闭旧连接失败"),
      ElementsAre(
          R"(macOS核心恢复分流组后关闭旧连接失败 reason=macOS核心响应失败 status=500 Internal Server Error body={"message":"close failed"})"));
  EXPECT_THAT(messages_with("完成"),
              ElementsAre("macOS核心恢复分流组选择完成 restored=1 skipped=0 failed=0"));
}

// ---- Against the stand-in core ----------------------------------------------------------

class StandInSelectionTest : public ::testing::Test {
 protected:
  // `faults`: the core's controller faults, in effect from the start, or once `trigger` (when
  // given) names a file that exists.
  explicit StandInSelectionTest(std::string faults = "close:/connections",
                                std::string trigger = "")
      : faults_("QZ_TESTCORE_CONTROLLER_FAULT", std::move(faults)),
        trigger_("QZ_TESTCORE_FAULT_TRIGGER", std::move(trigger)) {
    state_.controller_addr = fmt::format("127.0.0.1:{}", pick_controller_port());
    const std::filesystem::path dir = home_.home() / "core";
    std::filesystem::create_directories(dir);
    qz::testing::write_file(dir / "config.runtime.yaml",
                            qz::testing::read_file(std::filesystem::path(QZ_TEST_FIXTURES_DIR) /
                                                   "core" / "standin-groups.yaml"));
    auto receiver = state_.spawn_core_process(QZ_TESTCORE_BIN, dir, dir / "config.runtime.yaml");
    EXPECT_THAT(receiver, IsOk());
    if (receiver) {
      EXPECT_THAT(controller::wait_for_controller_ready(client(), std::move(*receiver), false),
                  IsOk());
    }
  }
  ~StandInSelectionTest() override {
    if (state_.child) stop_core_process(*state_.child);
  }
  controller::ControllerClient client() const {
    return controller::ControllerClient::make(state_.controller_addr, state_.controller_secret);
  }
  // The core's live groups document, as the page's group command caches it.
  std::string live_groups() const {
    auto reply = client().get_json("proxies");
    EXPECT_THAT(reply, IsOk());
    return controller::normalize_proxy_groups_from_proxies((*reply)["proxies"]).dump();
  }
  std::string now_of(const std::string& group) const {
    return client().get_json("proxies").value()["proxies"][group]["now"].get<std::string>();
  }

  qz::testing::ScopedHome home_;
  qz::testing::ScopedEnv record_{"QZ_TESTCORE_RECORD", (home_.home() / "core.record").string()};
  qz::testing::ScopedEnv faults_;
  qz::testing::ScopedEnv trigger_;
  log::Capture log_;
  SharedCoreState shared_{DesktopCoreState::make_default()};
  // The tests read and set the state between calls, while no guard is held.
  DesktopCoreState& state_ = *shared_.lock();
};

TEST_F(StandInSelectionTest, ASwitchWhoseCloseFailsStillCaches) {
  state_.groups_payload = live_groups();
  ASSERT_THAT(change_proxy_selection(shared_, "手动选择", "jp"), IsOk());
  EXPECT_EQ(now_of("手动选择"), "jp");
  EXPECT_EQ(state_.selection_cache.at("手动选择"), "jp");
  EXPECT_EQ(nlohmann::json::parse(*state_.groups_payload)[2]["now"], "jp");
  EXPECT_TRUE(log_.contains("macOS核心切换分流组后关闭旧连接失败 reason=请求macOS核心失败："));
  // A member the group does not list is refused by the core and not cached.
  EXPECT_THAT(change_proxy_selection(shared_, "手动选择", "nope"),
              qz::testing::ErrorContains("macOS核心响应失败 status=400 Bad Request"));
  EXPECT_EQ(state_.selection_cache.at("手动选择"), "jp");
}

TEST_F(StandInSelectionTest, ARestoreReplaysInnerGroupsFirstAndSkipsWhatItMust) {
  const std::string groups = live_groups();
  const std::map<std::string, std::string> cache = {
      {"GLOBAL", "代理模式"}, {"手动选择", "tw"}, {"自动选择", "jp"}, {"a/b c", "tw"}};
  EXPECT_THAT(selected_map_restore_entries(cache, groups),
              ElementsAre(RestoreEntry{"手动选择", "tw"}, RestoreEntry{"自动选择", "jp"},
                          RestoreEntry{"a/b c", "tw"}, RestoreEntry{"GLOBAL", "代理模式"}));
  restore_cached_proxy_selection(client(), cache, groups);
  EXPECT_EQ(now_of("手动选择"), "tw");
  EXPECT_EQ(now_of("GLOBAL"), "代理模式");
  EXPECT_EQ(now_of("自动选择"), "hk");  // URLTest: not asked.
  EXPECT_EQ(now_of("a/b c"), "hk");     // tw is not one of its members: not asked.
  EXPECT_TRUE(log_.contains("macOS核心恢复分流组选择完成 restored=2 skipped=2 failed=0"));
  EXPECT_TRUE(log_.contains("macOS核心恢复分流组后关闭旧连接失败 reason=请求macOS核心失败："));
}

// A core that answers a selection with a success head and then stalls (or sends more than the
// body limit): the reply never came whole, so the restore counts the core as gone, as for a
// core that does not answer at all, and sends no further group. Each further group would hold
// the state lock for another request time-out.
class StallingCoreSelectionTest : public StandInSelectionTest {
 protected:
  StallingCoreSelectionTest()
      : StandInSelectionTest("stall:*", (std::filesystem::temp_directory_path() /
                                         fmt::format("qz-stall-{}", ::getpid()))
                                            .string()) {}
  ~StallingCoreSelectionTest() override {
    std::error_code ignored;
    std::filesystem::remove(trigger_file(), ignored);
  }
  std::filesystem::path trigger_file() const {
    return std::filesystem::temp_directory_path() / fmt::format("qz-stall-{}", ::getpid());
  }
  // The selection requests the core received.
  std::vector<std::string> selection_requests() const {
    std::vector<std::string> out;
    std::istringstream lines(qz::testing::read_file(home_.home() / "core.record"));
    for (std::string line; std::getline(lines, line);) {
      const auto record = nlohmann::json::parse(line);
      if (record.value("event", "") == "request" && record.value("method", "") == "PUT") {
        out.push_back(record.value("path", ""));
      }
    }
    return out;
  }
};

TEST_F(StallingCoreSelectionTest, ASuccessHeadThatStallsEndsTheRestoreAfterOneGroup) {
  const std::string groups = live_groups();
  const std::map<std::string, std::string> cache = {
      {"GLOBAL", "代理模式"}, {"手动选择", "tw"}, {"代理模式", "手动选择"}};
  ASSERT_EQ(selected_map_restore_entries(cache, groups).size(), 3u);
  const qz::testing::ShortControllerTimeouts short_bounds(std::chrono::milliseconds(500));
  qz::testing::write_file(trigger_file(), "");
  restore_cached_proxy_selection(client(), cache, groups);

  EXPECT_EQ(selection_requests().size(), 1u);
  EXPECT_TRUE(log_.contains("macOS核心恢复分流组选择完成 restored=0 skipped=0 failed=3"));
  EXPECT_TRUE(log_.contains("reason=读取macOS核心响应失败："));
}

TEST(RestoreOrderTest, GroupsOutsideTheDocumentComeLast) {
  const std::map<std::string, std::string> cache = {
      {"a-unknown", "x"}, {"GLOBAL", "DIRECT"}, {"自动选择", "hk"}, {"代理模式", "DIRECT"}};
  // 代理模式 is listed by GLOBAL (a selector): inner. 自动选择 is listed only by 代理模式: inner.
  EXPECT_THAT(selected_map_restore_entries(cache, kGroups),
              ElementsAre(RestoreEntry{"代理模式", "DIRECT"}, RestoreEntry{"自动选择", "hk"},
                          RestoreEntry{"GLOBAL", "DIRECT"}, RestoreEntry{"a-unknown", "x"}));
  // Without a readable document the cache's own order stays.
  EXPECT_THAT(selected_map_restore_entries(cache, "garbage"),
              ElementsAre(RestoreEntry{"GLOBAL", "DIRECT"}, RestoreEntry{"a-unknown", "x"},
                          RestoreEntry{"代理模式", "DIRECT"}, RestoreEntry{"自动选择", "hk"}));
}

TEST(RestoreOrderTest, OnlyTheFirstGroupOfANameDecides) {
  const char* const doc = R"([
    {"name":"g","type":"URLTest","all":[{"name":"p"}]},
    {"name":"g","type":"Selector","all":[{"name":"p"}]},
    {"name":"s","type":" SELECT ","all":[{"name":"p"},{"other":"q"}]}
  ])";
  EXPECT_FALSE(cached_selector_contains_proxy("g", "p", doc));
  EXPECT_TRUE(cached_selector_contains_proxy("s", "p", doc));
  EXPECT_FALSE(cached_selector_contains_proxy("s", "q", doc));
  EXPECT_FALSE(cached_selector_contains_proxy("s", "p", R"({"name":"s"})"));
  EXPECT_TRUE(group_is_selector_member("p", doc));
  EXPECT_FALSE(group_is_selector_member("g", doc));
}

TEST(RestoreSampleTest, ShowsUpToTheLimitAndCountsTheRest) {
  const std::vector<RestoreEntry> three = {{"first", "a"}, {"second", "b"}, {"third", "c"}};
  EXPECT_EQ(restore_entry_sample(three, 2), "first->a;second->b;...+1");
  EXPECT_EQ(restore_entry_sample(three, 3), "first->a;second->b;third->c");
  EXPECT_EQ(restore_entry_sample({}, 12), "");
  std::vector<RestoreEntry> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.emplace_back(fmt::format("g{}", i), "p");
  const std::string sample = restore_entry_sample(thirteen, kRestoreSampleLimit);
  EXPECT_EQ(std::count(sample.begin(), sample.end(), ';'), 12);
  EXPECT_TRUE(sample.ends_with("g11->p;...+1"));
}

}  // namespace
}  // namespace qz::core::desktop
