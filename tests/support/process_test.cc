// Time-outs of child processes: the stand-in macOS tools told to hang, and a child that leaves
// a process of its own behind.
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include <chrono>
#include <filesystem>

#include "support/core_app.h"
#include "support/system_tools.h"
#include "support/test_env.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qz::testing::ErrorIs;
using qz::testing::eventually;
using qz::testing::IsOk;
using qz::testing::process_alive;

// Every bounded tool gets `bound` while it lives.
class ScopedToolTimeout {
 public:
  explicit ScopedToolTimeout(std::chrono::milliseconds bound) { set_tool_timeout_for_test(bound); }
  ~ScopedToolTimeout() { set_tool_timeout_for_test(std::nullopt); }
  ScopedToolTimeout(const ScopedToolTimeout&) = delete;
  ScopedToolTimeout& operator=(const ScopedToolTimeout&) = delete;
};

int read_pid(const fs::path& file) { return std::stoi(qz::testing::read_file(file)); }

// No process of that id exists any more, not even one ended and not yet reaped.
bool reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ToolTimeoutTest, AHangingToolIsKilledReapedAndNamed) {
  struct Case {
    Tool tool;
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {Tool::kNetworksetup, "networksetup", {"-listallnetworkservices"}},
      {Tool::kRoute, "route", {"-n", "get", "default"}},
      {Tool::kPs, "ps", {"-axo", "pid=,command="}},
      {Tool::kSecurity, "security", {"find-generic-password", "-s", "s", "-a", "a", "-w"}},
      {Tool::kKill, "kill", {"-0", "1"}},
  };
  qz::testing::ScopedHome home;
  // Long enough for a stand-in to start on a loaded machine; far shorter than its hang.
  const ScopedToolTimeout short_bound(5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path hang = home.tool_state_dir() / (c.name + ".hang");
    const fs::path hanging_pid = home.tool_state_dir() / (c.name + ".hang-pid");
    qz::testing::write_file(hang, "");
    auto run = system_tools().run(c.tool, c.args);
    EXPECT_THAT(run, ErrorIs(c.name + " 在 5 秒内未结束，已被终止"));
    // The tool did start and wait; it has been ended and reaped by the time the run fails.
    ASSERT_TRUE(fs::exists(hanging_pid));
    EXPECT_TRUE(reaped(read_pid(hanging_pid)));
    fs::remove(hang);
    // Without the switch the same run answers.
    EXPECT_THAT(system_tools().run(c.tool, c.args), IsOk());
  }
}

TEST(ToolTimeoutTest, EveryWaitingToolHasABoundAndTheUserFacingOnesNone) {
  EXPECT_EQ(default_tool_timeout(Tool::kSecurity), kKeychainToolTimeout);
  EXPECT_GE(kKeychainToolTimeout, std::chrono::minutes(2));  // Time to answer a prompt.
  for (Tool tool : {Tool::kNetworksetup, Tool::kRoute, Tool::kPs, Tool::kKill}) {
    EXPECT_EQ(default_tool_timeout(tool), kSystemToolTimeout);
  }
  for (Tool tool : {Tool::kOpen, Tool::kOsascript, Tool::kAdminOsascript}) {
    EXPECT_EQ(default_tool_timeout(tool), std::nullopt);
  }
}

// A child that starts a process of its own and waits for it: both end with the time-out.
TEST(ProcessTimeoutTest, TheChildAndWhatItStartedEndTogether) {
  qz::testing::TempDir dir;
  const fs::path grandchild_pid = dir.path() / "grandchild.pid";
  ProcessOptions options;
  options.timeout = 5s;
  auto run = run_process(
      {"/bin/sh", "-c", "sleep 120 & echo $! > \"$0\"; wait", grandchild_pid.string()}, options);
  EXPECT_THAT(run, ErrorIs("sh 在 5 秒内未结束，已被终止"));
  ASSERT_TRUE(fs::exists(grandchild_pid));
  const int pid = read_pid(grandchild_pid);
  // Killed with the group; its new parent reaps it.
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 60s));
}

// A bounded child that ends in time answers as an unbounded one does, also one that closed
// its output before it ended.
TEST(ProcessTimeoutTest, AChildThatEndsInTimeAnswersNormally) {
  ProcessOptions short_bound;
  short_bound.timeout = 1500ms;
  // A bound of no whole number of seconds is named in milliseconds.
  EXPECT_THAT(run_process({"/bin/sh", "-c", "exec sleep 120"}, short_bound),
              ErrorIs("sh 在 1500 毫秒内未结束，已被终止"));
  ProcessOptions options;
  options.timeout = 60s;
  auto run = run_process({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, options);
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->stdout_text, "out\n");
  EXPECT_EQ(run->stderr_text, "err\n");
  auto closed = run_process({"/bin/sh", "-c", "exec >&- 2>&-; sleep 0.2; exit 4"}, options);
  ASSERT_THAT(closed, IsOk());
  EXPECT_EQ(closed->exit_code, 4);
}

}  // namespace
}  // namespace qz
