#include "lib/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "lib/headless_app.h"
#include "support/test_env.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using commands::CommandAnswer;
using commands::CommandContext;
using qz::testing::ErrorIs;
using qz::testing::IsOk;
using qz::testing::ScopedHome;

class DispatcherTest : public ::testing::Test {
 protected:
  CommandAnswer call(const std::string& name, Json args = Json::object()) {
    return app_.call_and_wait(name, std::move(args));
  }
  void set_dialog(std::string_view mode) {
    qz::testing::write_file(home_.tool_state_dir() / "osascript.dialog", mode);
  }

  ScopedHome home_;
  HeadlessApp app_;
};

TEST_F(DispatcherTest, TableHasTheThirtyFourCommandsInOrder) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 34u);
  EXPECT_EQ(table.front().name, "core_setup");
  EXPECT_EQ(table[9].name, "core_nodes");
  EXPECT_EQ(table.back().name, "app_save_text_file");
  int inline_count = 0;
  for (const CommandSpec& spec : table) inline_count += spec.mode == RunMode::kInline;
  EXPECT_EQ(inline_count, 11);
}

TEST_F(DispatcherTest, MatchesNamesExactly) {
  for (const char* name : {"Core_status", "core_status ", " core_status", "CORE_NODES", "nope"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call(name), ErrorIs(fmt::format("Command {} not found", name)));
  }
  EXPECT_THAT(call("core_status"), IsOk());
}

TEST_F(DispatcherTest, ReportsArgumentErrorsBeforeTheBodyRuns) {
  EXPECT_THAT(call("core_select_node"),
              ErrorIs("invalid args `nodeId` for command `core_select_node`: command "
                      "core_select_node missing required key nodeId"));
  EXPECT_THAT(call("core_select_node", Json{{"nodeId", 7}}),
              ErrorIs("invalid args `nodeId` for command `core_select_node`: invalid type: "
                      "integer `7`, expected a string"));
  EXPECT_THAT(call("app_set_auto_launch_enabled", Json{{"enabled", "true"}}),
              ErrorIs("invalid args `enabled` for command `app_set_auto_launch_enabled`: "
                      "invalid type: string \"true\", expected a boolean"));
  EXPECT_THAT(call("app_save_text_file", Json::object()),
              ErrorIs("invalid args `args` for command `app_save_text_file`: command "
                      "app_save_text_file missing required key args"));
  EXPECT_THAT(call("app_save_text_file", Json{{"args", Json::array({"a.txt"})}}),
              ErrorIs("invalid args `args` for command `app_save_text_file`: invalid length 1, "
                      "expected struct SaveTextFileArgs with 2 elements"));
  // The state did not change.
  auto status = call("core_status");
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ((*status)["selected_node"], "jp-tokyo-03");
}

TEST_F(DispatcherTest, AnswersRecordsWithTheirKeysInOrder) {
  auto selected = call("core_select_node", Json{{"nodeId", ""}});
  ASSERT_THAT(selected, IsOk());
  EXPECT_EQ(selected->dump(),
            R"({"running":false,"selected_node":"","download_mbps":0.0,"upload_mbps":0.0,)"
            R"("latency_ms":0,"traffic_used_gb":0.0,"traffic_total_gb":0.0})");
  auto nodes = call("core_nodes");
  ASSERT_THAT(nodes, IsOk());
  ASSERT_EQ(nodes->size(), 4u);
  EXPECT_EQ((*nodes)[0].dump(),
            R"({"id":"jp-tokyo-03","name":"日本 · 东京 03","region":"日本","latency_ms":28,)"
            R"("load":32,"online":true})");
  EXPECT_EQ((*nodes)[3]["id"], "us-la-01");
}

TEST_F(DispatcherTest, InlineCommandsAnswerBeforeDispatchReturnsAndTasksAnswerOnMain) {
  CommandRegistry registry;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id main_thread;
  registry.add("core_nodes", [](CommandContext&, const Json&) -> CommandAnswer { return Json(1); });
  registry.add("core_stop", [released](CommandContext&, const Json&) -> CommandAnswer {
    released.wait();
    return fail("停止失败");
  });

  std::promise<std::thread::id> answered_on;
  bool inline_done = false;
  bool task_done_at_return = true;
  std::promise<void> dispatched;
  app_.run_on_main([&] {
    main_thread = std::this_thread::get_id();
    EXPECT_TRUE(dispatch_command(registry, app_.context(), "core_nodes", Json::object(),
                                 [&](CommandAnswer a) { inline_done = a.has_value(); }));
    EXPECT_TRUE(inline_done);
    bool task_answered = false;
    EXPECT_TRUE(dispatch_command(registry, app_.context(), "core_stop", Json::object(),
                                 [&, task_answered](CommandAnswer a) mutable {
                                   task_answered = true;
                                   EXPECT_THAT(a, ErrorIs("停止失败"));
                                   answered_on.set_value(std::this_thread::get_id());
                                 }));
    task_done_at_return = task_answered;
    // A name without a body is dropped.
    EXPECT_FALSE(dispatch_command(registry, app_.context(), "core_status", Json::object(),
                                  [](CommandAnswer) { ADD_FAILURE() << "answered"; }));
    dispatched.set_value();
  });
  dispatched.get_future().wait();
  EXPECT_FALSE(task_done_at_return);
  release.set_value();
  EXPECT_EQ(answered_on.get_future().get(), main_thread);
}

TEST_F(DispatcherTest, AutoLaunchCommandsAlwaysFail) {
  EXPECT_THAT(call("app_auto_launch_enabled"), ErrorIs("当前平台暂不支持开机启动设置"));
  EXPECT_THAT(call("app_set_auto_launch_enabled", Json{{"enabled", true}}),
              ErrorIs("当前平台暂不支持开机启动设置"));
}

TEST_F(DispatcherTest, OpenExternalUrlChecksTheUrlAndRunsOpen) {
  EXPECT_THAT(call("open_external_url", Json{{"url", "mailto:help@example.com"}}), IsOk());
  EXPECT_THAT(call("open_external_url", Json{{"url", "file:///etc/passwd"}}),
              ErrorIs("不支持打开此类链接：file"));
  EXPECT_THAT(call("open_external_url", Json{{"url", "not a url"}}),
              ErrorIs("外部链接无效：relative URL without a base"));
  // A URL begins with its scheme's letter (or blanks the parser skips), so no text that the
  // opener would read as an option gets through.
  EXPECT_THAT(call("open_external_url", Json{{"url", "-a Terminal https://example.com"}}),
              ErrorIs("外部链接无效：relative URL without a base"));
  qz::testing::write_file(home_.tool_state_dir() / "open.exit", "1");
  EXPECT_THAT(call("open_external_url", Json{{"url", "https://example.com/a"}}),
              ErrorIs("系统打开链接失败，退出码：Some(1)"));
  qz::testing::write_file(home_.tool_state_dir() / "open.exit", "signal:9");
  EXPECT_THAT(call("open_external_url", Json{{"url", "tg://resolve?domain=x"}}),
              ErrorIs("系统打开链接失败，退出码：None"));
  // Only the URLs that passed the checks reached the opener, each as its single argument.
  EXPECT_EQ(
      qz::testing::recorded_calls(home_.tool_state_dir(), "open"),
      (std::vector<std::vector<std::string>>{
          {"mailto:help@example.com"}, {"https://example.com/a"}, {"tg://resolve?domain=x"}}));
  {
    qz::testing::ScopedEnv no_tools("QZ_TEST_TOOLS_DIR", "/nonexistent-tools");
    EXPECT_THAT(call("open_external_url", Json{{"url", "https://example.com"}}),
                ErrorIs("调用系统打开失败：No such file or directory (os error 2)"));
  }
}

TEST_F(DispatcherTest, SaveTextFileWritesTheChosenPathOrAnswersNullOnCancel) {
  const fs::path target = home_.home() / "rules.txt";
  const Json args =
      Json{{"args", {{"defaultFileName", "规则.txt"}, {"content", "DOMAIN,a.com\n"}}}};

  set_dialog("cancel");
  auto cancelled = call("app_save_text_file", args);
  ASSERT_THAT(cancelled, IsOk());
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_FALSE(fs::exists(target));

  qz::testing::write_file(target, "old content that is longer than the new one\n");
  set_dialog("path:  " + target.string() + "  ");
  auto saved = call("app_save_text_file", args);
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(*saved, Json(target.string()));
  EXPECT_EQ(qz::testing::read_file(target), "DOMAIN,a.com\n");

  set_dialog("empty");
  auto empty = call("app_save_text_file", args);
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->is_null());

  set_dialog("fail:  execution error: the disk is full (-34)  ");
  EXPECT_THAT(call("app_save_text_file", args),
              ErrorIs("选择保存位置失败：execution error: the disk is full (-34)"));
  set_dialog("fail:User Cancelled in another way");
  auto cancel_word = call("app_save_text_file", args);
  ASSERT_THAT(cancel_word, IsOk());
  EXPECT_TRUE(cancel_word->is_null());

  set_dialog("path:" + (home_.home() / "missing-dir" / "x.txt").string());
  EXPECT_THAT(call("app_save_text_file", args),
              ErrorIs("写入文件失败：No such file or directory (os error 2)"));

  const auto calls = qz::testing::recorded_calls(home_.tool_state_dir(), "osascript");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{
                "-e", "on run argv", "-e",
                "set targetFile to choose file name with prompt \"保存规则文件\" default name "
                "(item 1 of argv)",
                "-e", "POSIX path of targetFile", "-e", "end run", "--", "规则.txt"}));
}

TEST_F(DispatcherTest, SaveTextFileHandsANameThatLooksLikeAnOptionToTheScript) {
  // The stand-in reads its options as osascript does (getopt: "-eLINE" is one more script
  // line); the user keeps the proposed name, so the saved path shows what the script got as
  // item 1 of argv.
  set_dialog("folder:" + home_.home().string());
  for (const std::string name :
       {"-eproperty p : (do shell script \"id\")", "--", "-s", "-l JavaScript"}) {
    SCOPED_TRACE(name);
    auto saved = call("app_save_text_file",
                      Json{{"args", {{"defaultFileName", name}, {"content", "rules\n"}}}});
    ASSERT_THAT(saved, IsOk());
    EXPECT_EQ(*saved, Json((home_.home() / name).string()));
    EXPECT_EQ(qz::testing::read_file(home_.home() / name), "rules\n");
  }
}

TEST_F(DispatcherTest, SaveTextFileCreatesANewFileOwnerOnlyAndKeepsAnExistingFilesMode) {
  struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
  } umask_022(022);
  const auto mode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  const auto save = [&](const fs::path& target) {
    set_dialog("path:" + target.string());
    return call("app_save_text_file",
                Json{{"args", {{"defaultFileName", "config.yaml"}, {"content", "secret: 1\n"}}}});
  };

  const fs::path fresh = home_.home() / "config.yaml";
  ASSERT_THAT(save(fresh), IsOk());
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(qz::testing::read_file(fresh), "secret: 1\n");

  const fs::path shared = home_.home() / "shared.yaml";
  qz::testing::write_file(shared, "an older and longer text\n");
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  ASSERT_THAT(save(shared), IsOk());
  EXPECT_EQ(mode_of(shared), 0644u);
  EXPECT_EQ(qz::testing::read_file(shared), "secret: 1\n");
}

}  // namespace
}  // namespace qz
