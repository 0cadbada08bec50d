#include "core/desktop/core_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/controller/controller_client.h"
#include "core/desktop/ports.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/test_env.h"

namespace qz::core::desktop {
namespace {

namespace fs = std::filesystem;
using qz::testing::ErrorIs;
using qz::testing::eventually;
using qz::testing::IsOk;
using qz::testing::recorded_calls;
using qz::testing::ScopedEnv;
using qz::testing::ScopedHome;
using qz::testing::TempDir;
using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

fs::path write_script(const fs::path& path, std::string_view body,
                      fs::perms mode = fs::perms(0755)) {
  qz::testing::write_file(path, "#!/bin/sh\n" + std::string(body));
  fs::permissions(path, mode);
  return path;
}

// Reads all that is queued until the channel closes (both readers ended) or `limit` passes.
std::vector<std::string> drain_until_closed(StartupErrorReceiver& receiver,
                                            milliseconds limit = milliseconds(10000)) {
  std::vector<std::string> texts;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = receiver.try_receive();
    if (got) {
      texts.push_back(*got);
    } else if (got.error() == TryReceiveError::kClosed) {
      return texts;
    } else {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  ADD_FAILURE() << "the readers did not end";
  return texts;
}

std::vector<std::string> ring_messages(const CoreLogRing& ring) {
  std::vector<std::string> out;
  for (const CoreLogEntry& e : ring.entries) out.push_back(e.message);
  return out;
}

std::string proc_cmdline(int pid) {
  std::string raw = qz::testing::read_file(fmt::format("/proc/{}/cmdline", pid));
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

bool wait_for_file(const fs::path& path, milliseconds limit = milliseconds(10000)) {
  return eventually([&] { return fs::exists(path); }, limit);
}

// Real time; records every sleep asked for and sleeps for real only when told to.
class SleepRecordingClock final : public Clock {
 public:
  explicit SleepRecordingClock(bool real_sleeps) : real_sleeps_(real_sleeps) {
    set_clock_for_test(this);
  }
  ~SleepRecordingClock() override { set_clock_for_test(nullptr); }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    if (real_sleeps_) std::this_thread::sleep_for(duration);
  }
  std::vector<milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  bool real_sleeps_;
  std::mutex mutex_;
  std::vector<milliseconds> sleeps_;  // Guarded by mutex_.
};

class CoreProcessTest : public ::testing::Test {
 protected:
  CoreProcessTest() {
    state_.controller_addr = "127.0.0.1:1";
    state_.mixed_port = 17890;
  }
  ~CoreProcessTest() override {
    if (state_.child) {
      (void)state_.child->kill();
      (void)state_.child->wait();
    }
  }

  fs::path home_dir() const { return work_.path() / "home"; }
  fs::path config_file() const { return home_dir() / "config.runtime.yaml"; }

  ScopedHome home_;
  TempDir work_;
  log::Capture log_;
  DesktopCoreState state_ = DesktopCoreState::make_default();
};

// ---- Spawn ------------------------------------------------------------------------------

TEST_F(CoreProcessTest, CommandLineHoldsNoSecretAndTheEnvironmentCarriesIt) {
  const fs::path seen = work_.path() / "seen";
  const fs::path binary = write_script(work_.path() / "bin" / "mihomo", fmt::format(R"(
printf '%s\n' "$@" > '{0}.args'
printf '%s' "$CLASH_OVERRIDE_SECRET" > '{0}.secret'
while [ ! -e '{0}.stop' ]; do sleep 0.02; done
)",
                                                                                    seen.string()));
  auto receiver = state_.spawn_core_process(binary, home_dir(), config_file());
  ASSERT_THAT(receiver, IsOk());
  ASSERT_NE(state_.child, nullptr);
  ASSERT_TRUE(wait_for_file(seen.string() + ".secret"));

  EXPECT_EQ(qz::testing::read_file(seen.string() + ".args"),
            fmt::format("-d\n{}\n-f\n{}\n-ext-ctl\n127.0.0.1:1\n", home_dir().string(),
                        config_file().string()));
  EXPECT_EQ(qz::testing::read_file(seen.string() + ".secret"), state_.controller_secret);
  const std::string cmdline = proc_cmdline(state_.child->pid());
  EXPECT_THAT(cmdline, HasSubstr("-ext-ctl 127.0.0.1:1"));
  EXPECT_THAT(cmdline, Not(HasSubstr(state_.controller_secret)));
  EXPECT_THAT(cmdline, Not(HasSubstr("-secret")));
  EXPECT_TRUE(log_.contains(
      "macOS核心进程已启动 binary=[local-path] controller=127.0.0.1:1 mixedPort=17890"));

  qz::testing::write_file(seen.string() + ".stop", "");
  EXPECT_THAT(state_.child->wait(), ::testing::Optional(std::string("exit status: 0")));
}

TEST_F(CoreProcessTest, EachSpawnHasItsOwnIdentity) {
  const fs::path binary = write_script(work_.path() / "core", "exit 3\n");
  ASSERT_THAT(state_.spawn_core_process(binary, home_dir(), config_file()), IsOk());
  const auto first = state_.child_spawn_id();
  EXPECT_EQ(state_.child->wait().value(), "exit status: 3");
  ASSERT_THAT(state_.spawn_core_process(binary, home_dir(), config_file()), IsOk());
  const auto second = state_.child_spawn_id();
  ASSERT_TRUE(first && second);
  EXPECT_GT(*second, *first);
  (void)state_.child->wait();
  state_.child.reset();
  EXPECT_EQ(state_.child_spawn_id(), std::nullopt);
}

TEST_F(CoreProcessTest, ABinaryWithoutExecuteBitsIsMadeExecutable) {
  struct Case {
    fs::perms before;
    fs::perms after;
  };
  const Case cases[] = {
      {fs::perms(0644), fs::perms(0755)},
      {fs::perms(0600), fs::perms(0755)},
      {fs::perms(0744), fs::perms(0744)},  // Any execute bit: left alone.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.before));
    const fs::path binary = write_script(work_.path() / "core", "exit 0\n", c.before);
    ASSERT_THAT(state_.spawn_core_process(binary, home_dir(), config_file()), IsOk());
    EXPECT_EQ(fs::status(binary).permissions() & fs::perms::mask, c.after);
    EXPECT_EQ(state_.child->wait().value(), "exit status: 0");
    state_.child.reset();
  }
}

TEST_F(CoreProcessTest, SpawnFailuresStoreNothing) {
  const fs::path garbage = work_.path() / "garbage";
  qz::testing::write_file(garbage, std::string("\x7f\x01\x02\x03 not a program"));
  fs::permissions(garbage, fs::perms(0755));
  struct Case {
    fs::path binary;
    std::string error;
  };
  const Case cases[] = {
      {work_.path() / "missing", "读取核心权限失败：No such file or directory (os error 2)"},
      {garbage, "启动macOS核心失败：Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary.string());
    EXPECT_THAT(state_.spawn_core_process(c.binary, home_dir(), config_file()), ErrorIs(c.error));
    EXPECT_EQ(state_.child, nullptr);
  }
}

// ---- Output and start-up errors ---------------------------------------------------------

TEST(DetectCoreStartupErrorTest, RecognisesEachListenerFailure) {
  struct Case {
    std::string_view line;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"(time="2025-03-01T10:15:30.123456789+08:00" level=error msg="Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: bind: address already in use")",
       "macOS代理端口启动失败：Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: "
       "bind: address already in "
       "use。请退出占用该端口的代理软件，或重新开启加速让应用自动选择新端口"
       "。"},
      {R"(time="x" level=error msg="Start DNS server(UDP) error: listen udp 0.0.0.0:1053: bind: address already in use")",
       "macOS DNS端口启动失败：Start DNS server(UDP) error: listen udp 0.0.0.0:1053: bind: address "
       "already in use。通常是上一次核心未完全退出或端口被其他程序占用。"},
      {R"(time="x" level=error msg="Start TUN listening error: configure tun interface: add route 1.0.0.0/8: file exists")",
       "macOS TUN启动失败：Start TUN listening error: configure tun interface: add route "
       "1.0.0.0/8: file "
       "exists。检测到路由已存在，通常是上一次核心没有完全退出或系统路由残留，请先停止加"
       "速后重试。"},
      {R"(time="x" level=error msg="Start TUN listening error: add route 1.0.0.0/8: permission denied")",
       "macOS TUN启动失败：Start TUN listening error: add route 1.0.0.0/8: permission denied"},
      // Both markers: the mixed port wins.
      {"Start DNS server(TCP) and Start Mixed(http+socks) server error: x",
       "macOS代理端口启动失败：Start DNS server(TCP) and Start Mixed(http+socks) server error: "
       "x。请退出占用该端口的代理软件，或重新开启加速让应用自动选择新端口。"},
      {R"(time="x" level=info msg="Mixed(http+socks) proxy listening at: 127.0.0.1:7890")",
       std::nullopt},
      {"start mixed(http+socks) server error: lower case", std::nullopt},
      {R"(time="x" level=error msg="External controller listen error: listen tcp 127.0.0.1:9090: bind: address already in use")",
       "macOS核心控制端口启动失败：External controller listen error: listen tcp 127.0.0.1:9090: "
       "bind: address already in use。可能有其他程序占用了该端口，请重新开启加速。"},
      // Only quoting the marker, as a line about a provider named after it does: no failure.
      {R"(time="x" level=warning msg="[Provider] External controller listen error pull error: 404 Not Found")",
       std::nullopt},
      {R"(time="x" level=error msg="proxy External controller listen error: dial tcp: i/o timeout")",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(detect_core_startup_error(c.line), c.text);
  }
}

TEST_F(CoreProcessTest, ReadersNoteTheLastErrorLineAndTheControllerAddress) {
  const fs::path binary = write_script(work_.path() / "core", R"(
echo 'time="t" level=error msg="first token=abc123"'
echo 'time="t" level=info msg="RESTful API listening at: 127.0.0.1:4567"'
echo 'time="t" level=fatal msg="Parse config error: proxy group[0]: auto: '"'"'y'"'"' not found"'
echo 'time="t" level=warning msg="not an error"'
exit 1
)");
  auto receiver = state_.spawn_core_process(binary, home_dir(), config_file());
  ASSERT_THAT(receiver, IsOk());
  (void)drain_until_closed(*receiver);
  EXPECT_EQ(receiver->last_error_line(),
            std::optional<std::string>("Parse config error: proxy group[0]: auto: 'y' not found"));
  EXPECT_EQ(receiver->controller_listening(), std::optional<std::string>("127.0.0.1:4567"));
  EXPECT_EQ(state_.child_watch.controller_failure(), std::nullopt);
  (void)state_.child->wait();
}

TEST(StartupErrorChannelTest, QueuesInOrderAndClosesWithTheLastSender) {
  auto [sender, receiver] = make_startup_error_channel();
  EXPECT_EQ(receiver.try_receive(), std::unexpected(TryReceiveError::kEmpty));
  {
    StartupErrorSender copy = sender;
    copy.send("a");
    sender.send("b");
    StartupErrorSender dropped = std::move(sender);
  }
  // Every sender is gone; what was sent is still there.
  EXPECT_EQ(receiver.try_receive(), std::string("a"));
  EXPECT_EQ(receiver.try_receive(), std::string("b"));
  EXPECT_EQ(receiver.try_receive(), std::unexpected(TryReceiveError::kClosed));
  StartupErrorReceiver never_opened;
  EXPECT_EQ(never_opened.try_receive(), std::unexpected(TryReceiveError::kClosed));
}

TEST(StartupErrorChannelTest, SendingAfterTheReceiverIsGoneIsIgnored) {
  auto channel = make_startup_error_channel();
  StartupErrorSender sender = channel.first;
  sender.send("read by nobody");
  ASSERT_EQ(sender.queued(), 1u);  // While the receiver lives, texts wait for it.
  { StartupErrorReceiver gone = std::move(channel.second); }
  EXPECT_EQ(sender.queued(), 0u);  // Its end drops what it did not read.
  // Later texts, also from a sender copied afterwards, neither fail nor pile up.
  const StartupErrorSender later = sender;
  for (int i = 0; i < 1000; ++i) {
    sender.send(std::string(1024, 'x'));
    later.send("nobody listens");
  }
  EXPECT_EQ(sender.queued(), 0u);
  EXPECT_EQ(later.queued(), 0u);
}

TEST_F(CoreProcessTest, ReadersFeedTheRingTheLogAndTheChannel) {
  const fs::path binary = write_script(work_.path() / "core", R"(
echo 'time="t" level=info msg="Start initial configuration in progress"'
echo 'time="t" level=error msg="Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: bind: address already in use"'
echo 'panic: token=abc123 at /usr/local/bin/core' >&2
exit 0
)");
  auto receiver = state_.spawn_core_process(binary, home_dir(), config_file());
  ASSERT_THAT(receiver, IsOk());
  EXPECT_THAT(
      drain_until_closed(*receiver),
      ElementsAre("macOS代理端口启动失败：Start Mixed(http+socks) server error: listen tcp "
                  "127.0.0.1:7890: bind: address already in use。请退出占用该端口的代理软件，"
                  "或重新开启加速让应用自动选择新端口。"));
  EXPECT_EQ(state_.child->wait().value(), "exit status: 0");

  std::lock_guard lock(state_.log_ring->mutex);
  ASSERT_EQ(state_.log_ring->entries.size(), 3u);
  std::vector<std::string> levels;
  for (const CoreLogEntry& e : state_.log_ring->entries) levels.push_back(e.level);
  // The two streams interleave in no fixed order; every line is there with its level.
  EXPECT_THAT(ring_messages(*state_.log_ring),
              ::testing::UnorderedElementsAre(
                  "Start initial configuration in progress",
                  "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: bind: address "
                  "already in use",
                  "panic: token=[secret] at [local-path]"));
  EXPECT_THAT(levels, ::testing::UnorderedElementsAre("info", "error", "error"));

  bool stderr_warned = false;
  for (const log::Record& r : log_.records()) {
    if (r.message == "macOS核心stderr: panic: token=[secret] at [local-path]") {
      stderr_warned =
          r.level == log::Level::kWarn && r.target == "orvane_client_react_lib::core::desktop";
    }
  }
  EXPECT_TRUE(stderr_warned);
  // The application log gets the whole line, redacted.
  EXPECT_TRUE(log_.contains(
      R"(macOS核心stdout: time="t" level=info msg="Start initial configuration in progress")"));
}

// Feeds `bytes` into a pipe from a thread of its own and runs the reader on it to the end.
void read_through_reader(CoreLogRingHandle ring, StartupErrorSender sender, std::string bytes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1], bytes = std::move(bytes)] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  core_output_reader(std::move(ring), "stdout", std::move(sender), fds[0]);
  writer.join();
}

TEST(CoreOutputReaderTest, HugeBrokenAndUnendedLinesNeverStopTheReader) {
  auto ring = std::make_shared<CoreLogRing>();
  auto [sender, receiver] = make_startup_error_channel();
  std::string bytes(3 * 1024 * 1024, 'a');  // Three megabytes without a line end.
  bytes += "\n";
  bytes += "ok \xff\xfe end\n";
  bytes += "crlf\r\n";
  // A three-byte character straddling the cut of an over-long line.
  bytes += std::string(kMaxCoreLineBytes - 1, 'b') + "代" + "rest\n";
  bytes += "Start TUN listening error: boom\n";
  bytes += "no line end";
  read_through_reader(ring, std::move(sender), std::move(bytes));

  const std::vector<std::string> messages = ring_messages(*ring);
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], std::string(kMaxCoreLineBytes, 'a'));
  EXPECT_EQ(messages[1], "ok \uFFFD\uFFFD end");
  EXPECT_EQ(messages[2], "crlf");
  EXPECT_EQ(messages[3], std::string(kMaxCoreLineBytes - 1, 'b'));
  EXPECT_EQ(messages[4], "Start TUN listening error: boom");
  EXPECT_EQ(messages[5], "no line end");
  EXPECT_EQ(receiver.try_receive(),
            std::string("macOS TUN启动失败：Start TUN listening error: boom"));
  EXPECT_EQ(receiver.try_receive(), std::unexpected(TryReceiveError::kClosed));
}

TEST_F(CoreProcessTest, ACoreThatFloodsItsOutputIsNeverBlocked) {
  const fs::path binary = write_script(work_.path() / "core", R"(
head -c 6000000 /dev/zero | tr '\0' 'x'
printf '\377\376\n'
head -c 2000000 /dev/zero | tr '\0' 'y' >&2
echo
echo 'done-line'
)");
  auto receiver = state_.spawn_core_process(binary, home_dir(), config_file());
  ASSERT_THAT(receiver, IsOk());
  EXPECT_THAT(drain_until_closed(*receiver, milliseconds(60000)), IsEmpty());
  EXPECT_EQ(state_.child->wait().value(), "exit status: 0");
  std::lock_guard lock(state_.log_ring->mutex);
  EXPECT_THAT(ring_messages(*state_.log_ring), Contains("done-line"));
}

// ---- Stop -------------------------------------------------------------------------------

TEST_F(CoreProcessTest, ACoreThatEndsOnSigtermIsReapedWithoutAWarning) {
  const fs::path trapped = work_.path() / "trapped";
  const fs::path binary = write_script(work_.path() / "core", fmt::format(R"(
trap 'exit 0' TERM
: > '{}'
while :; do sleep 0.02; done
)",
                                                                          trapped.string()));
  ASSERT_THAT(state_.spawn_core_process(binary, home_dir(), config_file()), IsOk());
  ASSERT_TRUE(wait_for_file(trapped));  // The shell has set its trap.
  const int pid = state_.child->pid();
  const auto started = std::chrono::steady_clock::now();
  stop_core_process(*state_.child);
  // Back when the core ended, not at the end of the grace period.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kStopGracePeriod);
  EXPECT_EQ(state_.child->try_wait().value(), std::optional<std::string>("exit status: 0"));
  EXPECT_THAT(recorded_calls(home_.tool_state_dir(), "kill"),
              ElementsAre(ElementsAre("-TERM", std::to_string(pid))));
  for (const log::Record& r : log_.records()) EXPECT_NE(r.level, log::Level::kWarn) << r.message;
}

TEST_F(CoreProcessTest, ACoreThatIgnoresSigtermIsKilledAfterThreeSeconds) {
  const fs::path trapped = work_.path() / "trapped";
  const fs::path binary = write_script(work_.path() / "core", fmt::format(R"(
trap '' TERM
: > '{}'
while :; do sleep 0.02; done
)",
                                                                          trapped.string()));
  ASSERT_THAT(state_.spawn_core_process(binary, home_dir(), config_file()), IsOk());
  ASSERT_TRUE(wait_for_file(trapped));
  const auto started = std::chrono::steady_clock::now();
  stop_core_process(*state_.child);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kStopGracePeriod);
  EXPECT_LT(took, 3 * kStopGracePeriod);  // It ends after the one grace period.
  EXPECT_EQ(state_.child->wait().value(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(log_.contains("macOS核心温和停止失败，改用强制停止：等待核心退出超时"));
}

TEST_F(CoreProcessTest, WithoutAKillToolTheCoreIsKilledAtOnce) {
  TempDir empty_tools;
  ScopedEnv tools("QZ_TEST_TOOLS_DIR", empty_tools.path().string());
  const fs::path binary = write_script(work_.path() / "core", "while :; do sleep 0.02; done\n");
  ASSERT_THAT(state_.spawn_core_process(binary, home_dir(), config_file()), IsOk());
  stop_core_process(*state_.child);
  EXPECT_EQ(state_.child->wait().value(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(
      log_.contains("macOS核心温和停止失败，改用强制停止：发送SIGTERM失败：No such file or "
                    "directory (os error 2)"));
}

// ---- Stale cores ------------------------------------------------------------------------

// Reaps the test's own stand-in "stale" cores as soon as they end, as the system does for the
// orphans that a crashed application leaves behind (a dead child would otherwise linger as a
// zombie that still answers kill -0).
class Reaper {
 public:
  Reaper() : thread_([this] { run(); }) {}
  ~Reaper() {
    stopping_ = true;
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& c : children_) {
      (void)c->kill();
      (void)c->wait();
    }
  }
  int adopt(std::unique_ptr<CoreChild> child) {
    const int pid = child->pid();
    std::lock_guard lock(mutex_);
    children_.push_back(std::move(child));
    return pid;
  }
  bool ended(int pid) {
    std::lock_guard lock(mutex_);
    return std::find(ended_.begin(), ended_.end(), pid) != ended_.end();
  }

 private:
  void run() {
    while (!stopping_) {
      {
        std::lock_guard lock(mutex_);
        for (auto it = children_.begin(); it != children_.end();) {
          auto status = (*it)->try_wait();
          if (status && status->has_value()) {
            ended_.push_back((*it)->pid());
            it = children_.erase(it);
          } else {
            ++it;
          }
        }
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<CoreChild>> children_;  // Guarded by mutex_.
  std::vector<int> ended_;                            // Guarded by mutex_.
  std::thread thread_;
};

TEST_F(CoreProcessTest, StaleCoresOfTheSameRuntimeDirectoryAreEnded) {
  // A Python stand-in rather than a shell loop: a shell forks for every sleep, and a fork that
  // has not yet become "sleep" carries the script's command line, so the clean-up would rightly
  // take it for one more stale core. The stand-in says when its signal disposition is set.
  const fs::path binary = work_.path() / "bin" / "mihomo";
  qz::testing::write_file(binary, R"(#!/usr/bin/python3
import os, signal, time
if os.environ["STALE_MODE"] == "stubborn":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
open(os.environ["STALE_READY"], "w").close()
while True:
    time.sleep(1)
)");
  fs::permissions(binary, fs::perms(0755));
  const fs::path runtime = work_.path() / "rt";
  const fs::path elsewhere = work_.path() / "elsewhere";
  Reaper reaper;
  int started = 0;
  auto start = [&](const fs::path& dir, std::string mode) {
    const fs::path ready = work_.path() / fmt::format("ready.{}", started++);
    auto spawned = spawn_piped_child(
        {binary.string(), "-d", dir.string(), "-f", (dir / "config.runtime.yaml").string(),
         "-ext-ctl", "127.0.0.1:1"},
        {{"STALE_MODE", mode}, {"STALE_READY", ready.string()}});
    EXPECT_THAT(spawned, IsOk());
    ::close(spawned->stdout_fd);
    ::close(spawned->stderr_fd);
    const int pid = reaper.adopt(std::move(spawned->child));
    EXPECT_TRUE(wait_for_file(ready, milliseconds(30000))) << mode << " stand-in never started";
    return pid;
  };
  const int polite = start(runtime, "polite");
  const int stubborn = start(runtime, "stubborn");
  const int other = start(elsewhere, "polite");

  SleepRecordingClock clock(/*real_sleeps=*/true);
  cleanup_stale_core_processes(binary, runtime);
  EXPECT_THAT(clock.sleeps(), ElementsAre(kStaleCoreGrace, kStaleCoreGrace));

  EXPECT_TRUE(eventually([&] { return reaper.ended(polite) && reaper.ended(stubborn); }));
  EXPECT_FALSE(reaper.ended(other));
  std::vector<std::vector<std::string>> kills = recorded_calls(home_.tool_state_dir(), "kill");
  std::sort(kills.begin(), kills.end());
  std::vector<std::vector<std::string>> expected = {
      {"-TERM", std::to_string(polite)},   {"-0", std::to_string(polite)},
      {"-TERM", std::to_string(stubborn)}, {"-0", std::to_string(stubborn)},
      {"-KILL", std::to_string(stubborn)},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kills, expected);
  EXPECT_THAT(recorded_calls(home_.tool_state_dir(), "ps"),
              ElementsAre(ElementsAre("-axo", "pid=,command=")));
  EXPECT_TRUE(log_.contains(fmt::format("已请求清理残留核心进程 pid={}", polite)));
  EXPECT_TRUE(log_.contains(fmt::format("已请求清理残留核心进程 pid={}", stubborn)));
  EXPECT_TRUE(log_.contains(fmt::format("已强制清理残留核心进程 pid={}", stubborn)));
  EXPECT_FALSE(log_.contains(fmt::format("已强制清理残留核心进程 pid={}", polite)));
}

TEST_F(CoreProcessTest, OnlyLinesThatNameTheCoreAndItsDirectoryAreSignalled) {
  const std::string own = std::to_string(::getpid());
  // A process list that a test writes: the real ids here belong to no process, so kill fails
  // for each; what matters is which ids it is asked about.
  qz::testing::write_file(home_.tool_state_dir() / "ps.output",
                          "  " + own + " /opt/core/mihomo -d /rt -f /rt/config.runtime.yaml\n" +
                              "999001 /opt/core/mihomo -d /other -f /other/c.yaml\n"
                              "999002 /usr/bin/vim /rt/notes -d -f\n"
                              "999003 /elsewhere/mihomo -d /rt -f /rt/config.control.yaml\n"
                              "999004 /opt/core/mihomo -d /rt -f /rt/config.runtime.yaml\n"
                              "-1 /opt/core/mihomo -d /rt -f /rt/config.runtime.yaml\n"
                              "lonely\n"
                              "\n");
  SleepRecordingClock clock(/*real_sleeps=*/false);
  cleanup_stale_core_processes("/opt/core/mihomo", "/rt");
  // Both candidates were already gone: no wait, no log line.
  EXPECT_THAT(clock.sleeps(), IsEmpty());
  EXPECT_THAT(recorded_calls(home_.tool_state_dir(), "kill"),
              ElementsAre(ElementsAre("-TERM", "999003"), ElementsAre("-TERM", "999004")));
  EXPECT_THAT(log_.messages(), IsEmpty());
}

TEST_F(CoreProcessTest, AMissingOrFailingPsEndsTheCleanUpSilently) {
  {
    TempDir empty_tools;
    ScopedEnv tools("QZ_TEST_TOOLS_DIR", empty_tools.path().string());
    cleanup_stale_core_processes("/opt/core/mihomo", "/rt");
  }
  // A failing ps whose output still names a core: the exit status is not examined.
  qz::testing::write_file(home_.tool_state_dir() / "ps.output",
                          "999005 /opt/core/mihomo -d /rt -f /rt/config.yaml\n");
  qz::testing::write_file(home_.tool_state_dir() / "ps.exit", "1");
  cleanup_stale_core_processes("/opt/core/mihomo", "/rt");
  EXPECT_THAT(recorded_calls(home_.tool_state_dir(), "kill"),
              ElementsAre(ElementsAre("-TERM", "999005")));
  EXPECT_THAT(log_.messages(), IsEmpty());
}

// ---- Runtime files ----------------------------------------------------------------------

TEST_F(CoreProcessTest, RuntimeFilesAreDeletedWhereTheyExist) {
  const fs::path dir = work_.path() / "rt";
  cleanup_runtime_config_files(dir);  // Neither exists (nor the folder): nothing happens.
  EXPECT_THAT(log_.messages(), IsEmpty());

  qz::testing::write_file(dir / "config.runtime.yaml", "a");
  qz::testing::write_file(dir / "config.control.yaml", "b");
  qz::testing::write_file(dir / "config.yaml", "kept");
  cleanup_runtime_config_files(dir);
  EXPECT_FALSE(fs::exists(dir / "config.runtime.yaml"));
  EXPECT_FALSE(fs::exists(dir / "config.control.yaml"));
  EXPECT_TRUE(fs::exists(dir / "config.yaml"));

  // One that cannot be deleted is logged and the next is still tried.
  fs::create_directories(dir / "config.runtime.yaml");
  qz::testing::write_file(dir / "config.control.yaml", "b");
  cleanup_runtime_config_files(dir);
  EXPECT_FALSE(fs::exists(dir / "config.control.yaml"));
  EXPECT_THAT(log_.messages(),
              ElementsAre("清理macOS临时核心配置失败 path=[local-path] reason=Is a directory (os "
                          "error 21)"));
}

TEST_F(CoreProcessTest, RuntimeFilePermissionsAreNarrowed) {
  const fs::path file = work_.path() / "config.runtime.yaml";
  qz::testing::write_file(file, "x");
  fs::permissions(file, fs::perms(0644));
  restrict_runtime_config_permissions(file);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_THAT(log_.messages(), IsEmpty());

  restrict_runtime_config_permissions(work_.path() / "missing.yaml");
  EXPECT_THAT(log_.messages(),
              ElementsAre("收紧macOS临时核心配置权限失败 path=[local-path] reason=No such file or "
                          "directory (os error 2)"));
}

// ---- With the stand-in core --------------------------------------------------------------

// Runs the stand-in core through the real spawn, with its record file and the switches the
// test sets in the environment (the core inherits the application's environment).
class StandInCoreTest : public CoreProcessTest {
 protected:
  StandInCoreTest() {
    state_.controller_addr = fmt::format("127.0.0.1:{}", pick_controller_port());
    fs::create_directories(home_dir());
  }

  Result<StartupErrorReceiver> spawn(std::string_view extra_yaml = "") {
    qz::testing::write_file(config_file(), qz::testing::read_file(fs::path(QZ_TEST_FIXTURES_DIR) /
                                                                  "core" / "standin-groups.yaml") +
                                               std::string(extra_yaml));
    return state_.spawn_core_process(QZ_TESTCORE_BIN, home_dir(), config_file());
  }
  controller::ControllerClient client() const {
    return controller::ControllerClient::make(state_.controller_addr, state_.controller_secret);
  }
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(qz::testing::read_file(record_));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  fs::path record_ = work_.path() / "record.jsonl";
  ScopedEnv record_env_{"QZ_TESTCORE_RECORD", record_.string()};
};

TEST_F(StandInCoreTest, TheRunningCoreGotItsSecretFromTheEnvironmentOnly) {
  auto receiver = spawn();
  ASSERT_THAT(receiver, IsOk());
  // The core answers only with the secret, so it has it.
  ASSERT_THAT(controller::wait_for_controller_ready(client(), std::move(*receiver), false), IsOk());
  const auto start = records().at(0);
  ASSERT_EQ(start["event"], "start");
  EXPECT_EQ(start["argv"],
            nlohmann::json({QZ_TESTCORE_BIN, "-d", home_dir().string(), "-f",
                            config_file().string(), "-ext-ctl", state_.controller_addr}));
  EXPECT_EQ(start["env"]["CLASH_OVERRIDE_SECRET"], state_.controller_secret);
  EXPECT_THAT(proc_cmdline(state_.child->pid()), Not(HasSubstr(state_.controller_secret)));
  EXPECT_THAT(
      controller::ControllerClient::make(state_.controller_addr, "wrong").get_json("version"),
      ErrorIs(
          R"(macOS核心响应失败 status=401 message="Unauthorized" body={"message":"Unauthorized"})"));

  stop_core_process(*state_.child);
  EXPECT_EQ(state_.child->wait().value(), "exit status: 0");
  for (const log::Record& r : log_.records()) EXPECT_NE(r.level, log::Level::kWarn) << r.message;
}

TEST_F(StandInCoreTest, EachFailedListenerEndsTheWaitWithItsText) {
  const std::uint16_t mixed = pick_controller_port();
  const std::uint16_t dns = pick_controller_port();
  struct Case {
    std::string switch_name;
    std::string switch_value;
    std::string yaml;
    std::string text;
  };
  const Case cases[] = {
      {"QZ_TESTCORE_FAIL_MIXED", "1", fmt::format("mixed-port: {}\n", mixed),
       fmt::format(
           "macOS代理端口启动失败：Start Mixed(http+socks) server error: listen tcp "
           "127.0.0.1:{}: bind: address already in use。请退出占用该端口的代理软件，或重新开启"
           "加速让应用自动选择新端口。",
           mixed)},
      {"QZ_TESTCORE_FAIL_DNS", "1",
       fmt::format("dns: {{enable: true, listen: '0.0.0.0:{}', nameserver: [127.0.0.1]}}\n", dns),
       fmt::format("macOS DNS端口启动失败：Start DNS server(UDP) error: listen udp 0.0.0.0:{}: "
                   "bind: address already in use。通常是上一次核心未完全退出或端口被其他程序占用。",
                   dns)},
      {"QZ_TESTCORE_FAIL_TUN", "route", "tun: {enable: true}\n",
       "macOS TUN启动失败：Start TUN listening error: configure tun interface: add route "
       "1.0.0.0/8: file "
       "exists。检测到路由已存在，通常是上一次核心没有完全退出或系统路由残留，请先停止加"
       "速后重试。"},
      {"QZ_TESTCORE_FAIL_TUN", "1", "tun: {enable: true}\n",
       "macOS TUN启动失败：Start TUN listening error: configure tun interface: operation not "
       "permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switch_name + "=" + c.switch_value);
    ScopedEnv fault(c.switch_name, c.switch_value);
    auto receiver = spawn(c.yaml);
    ASSERT_THAT(receiver, IsOk());
    // The wait looks at the channel before each request, so the error has to be read from the
    // core's output before the first answer; on a busy machine the reader may lag behind the
    // controller. The line is logged right after it reaches the channel.
    const std::size_t from = c.text.find("：") + std::string_view("：").size();
    const std::string line = c.text.substr(from, c.text.find("。") - from);
    ASSERT_TRUE(eventually([&] { return log_.contains(line); }, milliseconds(30000))) << line;
    EXPECT_THAT(controller::wait_for_controller_ready(client(), std::move(*receiver), false),
                ErrorIs(c.text));
    stop_core_process(*state_.child);
    state_.child.reset();
  }
}

TEST_F(StandInCoreTest, ACoreThatIgnoresSigtermIsKilled) {
  ScopedEnv stubborn("QZ_TESTCORE_IGNORE_SIGTERM", "1");
  auto receiver = spawn();
  ASSERT_THAT(receiver, IsOk());
  ASSERT_THAT(controller::wait_for_controller_ready(client(), std::move(*receiver), false), IsOk());
  stop_core_process(*state_.child);
  EXPECT_EQ(state_.child->wait().value(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(log_.contains("macOS核心温和停止失败，改用强制停止：等待核心退出超时"));
}

TEST_F(StandInCoreTest, FloodsLongLinesAndBadBytesKeepTheCoreServing) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> switches;
    std::string expected_message;  // One entry of the ring must read so.
  };
  const Case cases[] = {
      // Megabytes on both streams, then 300 KiB without a line end that runs into the next
      // log line: that line is cut at the limit and its rest dropped.
      {{{"QZ_TESTCORE_FLOOD_MB", "8"}, {"QZ_TESTCORE_LONG_LINE_KB", "300"}},
       std::string(kMaxCoreLineBytes, 'y')},
      {{{"QZ_TESTCORE_BAD_UTF8", "1"}}, "bad bytes \uFFFD\uFFFD\uFFFD( end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches.front().first);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.switches)
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto receiver = spawn();
    ASSERT_THAT(receiver, IsOk());
    ASSERT_THAT(controller::wait_for_controller_ready(client(), std::move(*receiver), false),
                IsOk());
    EXPECT_THAT(client().get_json("version"), IsOk());
    {
      std::lock_guard lock(state_.log_ring->mutex);
      const std::vector<std::string> messages = ring_messages(*state_.log_ring);
      // (Not printed on failure: the ring holds hundreds of long lines.)
      EXPECT_TRUE(std::find(messages.begin(), messages.end(), c.expected_message) !=
                  messages.end());
    }
    stop_core_process(*state_.child);
    state_.child.reset();
    state_.clear_core_logs();
  }
}

TEST_F(StandInCoreTest, StaleStandInCoresOfThisDirectoryAreEnded) {
  Reaper reaper;
  const fs::path other = work_.path() / "other-home";
  auto start = [&](const fs::path& home) {
    fs::create_directories(home);
    qz::testing::write_file(home / "config.runtime.yaml", "mixed-port: 0\n");
    auto spawned = spawn_piped_child(
        {QZ_TESTCORE_BIN, "-d", home.string(), "-f", (home / "config.runtime.yaml").string(),
         "-ext-ctl", fmt::format("127.0.0.1:{}", pick_controller_port())},
        {});
    EXPECT_THAT(spawned, IsOk());
    for (int fd : {spawned->stdout_fd, spawned->stderr_fd}) {
      std::thread([fd] {
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
      }).detach();
    }
    return reaper.adopt(std::move(spawned->child));
  };
  const int stale = start(home_dir());
  const int unrelated = start(other);
  // Both run the stand-in by now, so the process list names them as such.
  for (const auto& [pid, home] : {std::pair{stale, home_dir()}, std::pair{unrelated, other}}) {
    ASSERT_TRUE(eventually([&] {
      return proc_cmdline(pid).find(home.string()) != std::string::npos;
    })) << pid;
  }
  cleanup_stale_core_processes(QZ_TESTCORE_BIN, home_dir());
  EXPECT_TRUE(eventually([&] { return reaper.ended(stale); }));
  EXPECT_FALSE(reaper.ended(unrelated));
  for (const auto& call : recorded_calls(home_.tool_state_dir(), "kill")) {
    EXPECT_NE(call.back(), std::to_string(unrelated));
    EXPECT_NE(call.back(), std::to_string(::getpid()));
  }
  EXPECT_TRUE(log_.contains(fmt::format("已请求清理残留核心进程 pid={}", stale)));
}

TEST(DescribeExitStatusTest, ReadsAsTheSystemDescribesIt) {
  EXPECT_EQ(describe_exit_status(1 << 8), "exit status: 1");
  EXPECT_EQ(describe_exit_status(0), "exit status: 0");
  EXPECT_EQ(describe_exit_status(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_exit_status(6 | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace qz::core::desktop
