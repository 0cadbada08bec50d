#include "core/desktop/tun_rights.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>

#include "core/desktop/core_binary.h"
#include "lib/headless_app.h"
#include "support/file_owners.h"
#include "support/system_tools.h"
#include "support/test_env.h"
#include "support/text.h"

namespace qz::core {
namespace {

namespace fs = std::filesystem;
using ::qz::testing::ErrorIs;
using ::qz::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

constexpr std::string_view kNotSetuid = "核心不是root:admin setuid可执行文件";
constexpr std::string_view kRouteTaken =
    "macOS TUN路由已被占用：1.0.0.0/8 已指向系统 utun 接口。请先退出其他代理客户端后再开启 "
    "TUN。疑似占用进程：";
// SHA-256 of the test's core file, whose contents are "core".
constexpr std::string_view kCoreDigest =
    "0d45f5fd462b8c70bffb10021ac1bcff3f58f29b1faf7568595095427d42812c";
constexpr std::string_view kSwappedRefusal =
    "macOS管理员授权失败：execution error: 核心文件在授权期间已被更改，已拒绝授权 (1)";

// The arguments after "--": what the script's run handler receives as argv.
std::vector<std::string> handler_argv(const std::vector<std::string>& call) {
  const auto end_of_options = std::ranges::find(call, "--");
  if (end_of_options == call.end()) return {};
  return {end_of_options + 1, call.end()};
}

// Answers "/bin/ps" with a fixed process list (or a failure) and hands every other tool to
// the stand-ins.
class FixedProcessList final : public SystemTools {
 public:
  explicit FixedProcessList(SystemTools& real) : real_(real) { set_system_tools_for_test(this); }
  ~FixedProcessList() override { set_system_tools_for_test(nullptr); }

  std::string tool_path(Tool tool) override { return real_.tool_path(tool); }
  Result<ProcessOutput> run(Tool tool, const std::vector<std::string>& args,
                            const ProcessOptions& options) override {
    if (tool != Tool::kPs) return real_.run(tool, args, options);
    ps_calls.push_back(args);
    ProcessOutput out;
    out.exit_code = ps_exit;
    out.stdout_text = ps_output;
    return out;
  }

  std::string ps_output;
  int ps_exit = 0;
  std::vector<std::vector<std::string>> ps_calls;

 private:
  SystemTools& real_;
};

// Runs `while_prompt_open` as the administrator prompt starts (what another process could do
// while the user reads it) and hands every call to the stand-ins.
class ActionDuringPrompt final : public SystemTools {
 public:
  explicit ActionDuringPrompt(SystemTools& real) : real_(real) { set_system_tools_for_test(this); }
  ~ActionDuringPrompt() override { set_system_tools_for_test(nullptr); }

  std::string tool_path(Tool tool) override { return real_.tool_path(tool); }
  Result<ProcessOutput> run(Tool tool, const std::vector<std::string>& args,
                            const ProcessOptions& options) override {
    if (tool == Tool::kAdminOsascript && while_prompt_open) while_prompt_open();
    return real_.run(tool, args, options);
  }

  std::function<void()> while_prompt_open;

 private:
  SystemTools& real_;
};

void set_mode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

class TunRightsTest : public ::testing::Test {
 protected:
  TunRightsTest() {
    set_dev_core_binary_dir_for_test(work_.path() / "no-dev-folder");
    qz::testing::write_file(core_, "core");
    set_mode(core_, 0755);
  }
  ~TunRightsTest() override { set_dev_core_binary_dir_for_test(std::nullopt); }

  void set_admin(std::string_view mode) {
    qz::testing::write_file(home_.tool_state_dir() / "osascript.admin", mode);
  }
  void set_tun_route(std::optional<std::string> tun_interface, bool fail = false) {
    nlohmann::json route = {{"default", "en0"}, {"tun", nullptr}, {"fail", fail}};
    if (tun_interface) route["tun"] = *tun_interface;
    qz::testing::write_file(home_.tool_state_dir() / "route.json", route.dump());
  }
  std::vector<std::vector<std::string>> prompts() const {
    return qz::testing::recorded_calls(home_.tool_state_dir(), "osascript");
  }
  // "uid:gid" of the test's own files.
  static std::string own_owner() { return fmt::format("{}:{}", ::getuid(), ::getgid()); }

  qz::testing::ScopedHome home_;
  qz::testing::StandinFileOwners owners_{home_.tool_state_dir()};
  qz::testing::TempDir work_;
  qz::testing::TempDir resources_;
  // A folder name that would break out of naive shell or AppleScript quoting.
  fs::path core_ = work_.path() / "it's \"core\" $(touch pwned); `x`" / "mihomo";
  qz::testing::ScopedEnv override_{"ORVANE_CORE_BIN", core_.string()};
  HeadlessApp app_{AppConfigValues{}, resources_.path()};
};

TEST_F(TunRightsTest, StatusNeedsSetuidExecutableOwnedByRootAdmin) {
  struct Case {
    mode_t mode;
    unsigned uid, gid;
    bool authorized;
    std::string_view mode_text;
  };
  const Case cases[] = {
      {04755, 0, 80, true, "4755"}, {0755, 0, 80, false, "0755"},    {04644, 0, 80, false, "4644"},
      {04755, 0, 0, false, "4755"}, {04755, 501, 80, false, "4755"}, {04711, 0, 80, true, "4711"},
      {06755, 0, 80, true, "6755"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} {}:{}", c.mode, c.uid, c.gid));
    set_mode(core_, c.mode);
    owners_.set(core_, c.uid, c.gid);
    const DesktopTunPermissionStatus status = tun_permission_status(core_);
    EXPECT_EQ(status.authorized, c.authorized);
    EXPECT_EQ(status.core_path, core_.string());
    EXPECT_EQ(status.owner, fmt::format("{}:{}", c.uid, c.gid));
    EXPECT_EQ(status.mode, c.mode_text);
    EXPECT_EQ(status.reason, c.authorized ? "核心已具备TUN所需权限" : kNotSetuid);
    EXPECT_EQ(status.platform, "macOS");
  }
}

TEST_F(TunRightsTest, StatusFollowsLinksAndReportsAnUnreadableFile) {
  set_mode(core_, 04755);
  owners_.set(core_, 0, 80);
  const fs::path link = work_.path() / "link";
  fs::create_symlink(core_, link);
  EXPECT_TRUE(tun_permission_status(link).authorized);

  const DesktopTunPermissionStatus missing = tun_permission_status(work_.path() / "missing");
  EXPECT_EQ(to_json(missing).dump(),
            fmt::format(R"({{"authorized":false,"corePath":"{}","owner":"","mode":"",)"
                        R"("reason":"无法读取核心文件权限","platform":"macOS"}})",
                        (work_.path() / "missing").string()));
}

TEST_F(TunRightsTest, PermissionErrorWordsTheRefusal) {
  EXPECT_THAT(tun_permission_error(core_),
              ErrorIs("macOS TUN需要管理员权限后才能开启：核心不是root:admin "
                      "setuid可执行文件。请先在TUN开关处完成授权。"));
  EXPECT_THAT(
      tun_permission_error(work_.path() / "missing"),
      ErrorIs(
          "macOS TUN需要管理员权限后才能开启：无法读取核心文件权限。请先在TUN开关处完成授权。"));
  set_mode(core_, 04755);
  owners_.set(core_, 0, 80);
  EXPECT_THAT(tun_permission_error(core_), IsOk());
}

TEST_F(TunRightsTest, AuthorizationRunsTheScriptWithThePathAndDigestAsItsArguments) {
  struct stat before {};
  ASSERT_EQ(::stat(core_.c_str(), &before), 0);
  auto status = authorize_tun_core(app_);
  ASSERT_THAT(status, IsOk());
  EXPECT_TRUE(status->authorized);
  EXPECT_EQ(status->owner, "0:80");
  EXPECT_EQ(status->mode, "4755");
  // The step put a new file of its own at the path, with the core's bytes; the stand-in's
  // chmod is real, and nothing else is left in the folder.
  struct stat st {};
  ASSERT_EQ(::stat(core_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_NE(st.st_ino, before.st_ino);
  EXPECT_EQ(qz::testing::read_file(core_), "core");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(core_.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("mihomo"));
  // The path and the digest are never part of the script: they are the handler's argv after
  // "--", and the stand-in refuses any shell command in which they are not exactly the
  // program's two arguments, so the quotes held.
  const std::string path = fs::canonical(core_).string();
  const std::string folder = *folder_identity(core_.parent_path());
  const auto calls = prompts();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], tun_authorization_script_args(path, kCoreDigest, folder));
  EXPECT_EQ(handler_argv(calls[0]),
            (std::vector<std::string>{path, std::string(kCoreDigest), folder}));
  const std::vector<std::string> script(calls[0].begin(), std::ranges::find(calls[0], "--"));
  for (std::size_t i = 0; i < script.size(); i += 2) {
    EXPECT_EQ(script[i], "-e");
    EXPECT_EQ(script[i + 1].find(path), std::string::npos) << script[i + 1];
    EXPECT_EQ(script[i + 1].find(kCoreDigest), std::string::npos) << script[i + 1];
  }
  EXPECT_FALSE(fs::exists(work_.path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::path("/") / "pwned"));

  // Already authorized: no prompt at all.
  ASSERT_THAT(authorize_tun_core(app_), IsOk());
  EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(TunRightsTest, AuthorizationRefusesAFileSwappedWhileThePromptIsOpen) {
  // The shipped core comes with a manifest; its digest is the one the script checks again.
  qz::testing::write_file(
      core_.parent_path() / "core-manifest.json",
      fmt::format(R"({{"binary":{{"name":"mihomo","size":4,"sha256":"{}"}}}})", kCoreDigest));
  const fs::path other = work_.path() / "other";
  struct Case {
    std::string_view name;
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"other contents renamed onto the path",
       [&] {
         qz::testing::write_file(other, "evil");
         set_mode(other, 0755);
         fs::rename(other, core_);
       }},
      // Same contents, but whatever the link points to later would get the rights.
      {"a link to an identical copy",
       [&] {
         qz::testing::write_file(other, "core");
         set_mode(other, 0755);
         fs::remove(core_);
         fs::create_symlink(other, core_);
       }},
      // Reading it would wait for a writer forever; the step never opens it to wait.
      {"a FIFO put at the path",
       [&] {
         fs::remove(core_);
         ASSERT_EQ(::mkfifo(core_.c_str(), 0755), 0);
       }},
  };
  ActionDuringPrompt tools(system_tools());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools.while_prompt_open = c.swap;
    EXPECT_THAT(authorize_tun_core(app_), ErrorIs(kSwappedRefusal));
    // Neither the owner nor the mode of what the path names changed, and the step left
    // nothing of its own in the folder.
    const DesktopTunPermissionStatus status = tun_permission_status(core_);
    EXPECT_EQ(status.owner, own_owner());
    EXPECT_EQ(status.mode, "0755");
    for (const auto& entry : fs::directory_iterator(core_.parent_path())) {
      EXPECT_THAT(entry.path().filename().string(),
                  ::testing::AnyOf("mihomo", "core-manifest.json"));
    }
    fs::remove(core_);
    fs::remove(other);
    qz::testing::write_file(core_, "core");
    set_mode(core_, 0755);
  }
  EXPECT_EQ(prompts().size(), 3u);

  // Left alone, the same file is granted.
  tools.while_prompt_open = nullptr;
  auto status = authorize_tun_core(app_);
  ASSERT_THAT(status, IsOk());
  EXPECT_TRUE(status->authorized);
  EXPECT_EQ(handler_argv(prompts().back()),
            (std::vector<std::string>{fs::canonical(core_).string(), std::string(kCoreDigest),
                                      *folder_identity(core_.parent_path())}));
}

TEST_F(TunRightsTest, AuthorizationFailuresKeepTheScriptHostsWords) {
  struct Case {
    std::string_view admin;
    std::string error;
  };
  const Case cases[] = {
      {"cancel", "macOS管理员授权失败：execution error: User canceled. (-128)"},
      {"fail:  execution error: chown: Operation not permitted (1)\n",
       "macOS管理员授权失败：execution error: chown: Operation not permitted (1)"},
      {"silent:2", "macOS管理员授权失败：osascript 退出状态 exit status: 2"},
      {"no-effect",
       fmt::format("macOS TUN授权后仍未生效：{} owner={} mode=0755", kNotSetuid, own_owner())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.admin);
    set_admin(c.admin);
    EXPECT_THAT(authorize_tun_core(app_), ErrorIs(c.error));
    EXPECT_EQ(tun_permission_status(core_).mode, "0755");
  }
  EXPECT_EQ(prompts().size(), 4u);

  qz::testing::TempDir no_tools;
  qz::testing::ScopedEnv tools("QZ_TEST_TOOLS_DIR", no_tools.path().string());
  EXPECT_THAT(authorize_tun_core(app_),
              ErrorIs("打开macOS管理员授权失败：No such file or directory (os error 2)"));
}

TEST_F(TunRightsTest, AuthorizationHandsARelativeOverrideOverAbsolute) {
  // The script host runs in "/", where a relative path would name another file.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(core_.parent_path().parent_path());
  qz::testing::ScopedEnv relative("ORVANE_CORE_BIN",
                                  (core_.parent_path().filename() / "mihomo").string());
  auto status = authorize_tun_core(app_);
  fs::current_path(old_cwd);
  ASSERT_THAT(status, IsOk());
  EXPECT_TRUE(status->authorized);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(handler_argv(prompts()[0]),
            (std::vector<std::string>{fs::canonical(core_).string(), std::string(kCoreDigest),
                                      *folder_identity(core_.parent_path())}));
}

TEST_F(TunRightsTest, AuthorizationWithoutACoreBinaryFailsBeforeAnyPrompt) {
  qz::testing::ScopedEnv none("ORVANE_CORE_BIN", std::nullopt);
  EXPECT_THAT(authorize_tun_core(app_),
              ErrorIs("未找到macOS核心二进制，请先运行 scripts/build-desktop-core 或设置 "
                      "ORVANE_CORE_BIN"));
  EXPECT_THAT(prompts(), IsEmpty());
}

TEST_F(TunRightsTest, RouteCheckNamesTheCompetingProcessNeverTheApplication) {
  FixedProcessList tools(system_tools());
  tools.ps_output =
      "  101 /sbin/launchd\n"
      "  230 /Applications/Orvane.app/Contents/Resources/core/mihomo -d /tmp/orvane\n"
      "  4242 /Applications/ClashX Meta.app/Contents/MacOS/ClashX Meta  \n"
      "  4300 /usr/local/bin/sing-box run\n";
  set_tun_route("utun4");
  EXPECT_THAT(check_tun_route_conflict(),
              ErrorIs(std::string(kRouteTaken) +
                      "4242 /Applications/ClashX Meta.app/Contents/MacOS/ClashX Meta"));
  EXPECT_THAT(tools.ps_calls, ElementsAre(ElementsAre("-axo", "pid=,command=")));

  // Only the application's own core mentions a client word.
  tools.ps_output = "  230 /Applications/ORVANE.app/Contents/Resources/core/mihomo\n";
  EXPECT_THAT(check_tun_route_conflict(), ErrorIs(std::string(kRouteTaken) + "未知代理进程"));
  // No process list to be had.
  tools.ps_exit = 1;
  tools.ps_output = "4242 clash\n";
  EXPECT_THAT(check_tun_route_conflict(), ErrorIs(std::string(kRouteTaken) + "未知代理进程"));
}

TEST_F(TunRightsTest, RouteCheckFindsNoConflictOffUtunOrWithoutTheTool) {
  FixedProcessList tools(system_tools());
  tools.ps_output = "4242 clash\n";
  set_tun_route(std::nullopt);  // 1.0.0.0 goes by the default route on en0.
  EXPECT_THAT(check_tun_route_conflict(), IsOk());
  set_tun_route("en7");  // A 1.0.0.0/8 route on an ordinary interface.
  EXPECT_THAT(check_tun_route_conflict(), IsOk());
  set_tun_route("utun4", /*fail=*/true);
  EXPECT_THAT(check_tun_route_conflict(), IsOk());
  {
    qz::testing::TempDir no_tools;
    qz::testing::ScopedEnv env("QZ_TEST_TOOLS_DIR", no_tools.path().string());
    EXPECT_THAT(check_tun_route_conflict(), IsOk());
  }
  EXPECT_THAT(tools.ps_calls, IsEmpty());
  EXPECT_THAT(qz::testing::recorded_calls(home_.tool_state_dir(), "route"),
              ElementsAre(ElementsAre("-n", "get", "1.0.0.0"), ElementsAre("-n", "get", "1.0.0.0"),
                          ElementsAre("-n", "get", "1.0.0.0")));
}

TEST_F(TunRightsTest, FindsTheFirstCompetingLineWithItsLettersUnchanged) {
  struct Case {
    std::string_view list;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"1 /bin/zsh\n 77 /opt/MiHoMo -f x \n88 clash\n", "77 /opt/MiHoMo -f x"},
      {"5 SURGE helper\n", "5 SURGE helper"},
      {"6 /usr/bin/Sing-Box run", "6 /usr/bin/Sing-Box run"},
      {"9 /Users/a/OrVaNe/clash\n10 /bin/mihomo\n", "10 /bin/mihomo"},
      {"1 /bin/zsh\n2 /usr/bin/qz\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(find_competing_proxy_process(c.list), c.found);
  }
}

// ---- The privileged step against a process that swaps the path -----------------------

constexpr uid_t kNobody = 65534;

// What the swapper shares with the test: a stop flag and how many swaps it has made.
struct SwapperShared {
  std::atomic<int> stop{0};
  std::atomic<long> swaps{0};
};

enum class SwapKind { kLink, kRename };

// Each state of a swapper stays for a time drawn on a logarithmic scale, from none to 16 ms,
// so that steps of any pace find the genuine state at one moment and the swapped one,
// staying for a while, a little later. Only system calls (safe between fork and _exit).
void random_pause(unsigned& random) {
  random = random * 1103515245u + 12345u;
  const unsigned scale = (random >> 16) % 15;
  random = random * 1103515245u + 12345u;
  const timespec wait{0, static_cast<long>((random >> 8) % (1u << scale)) * 1000};
  ::nanosleep(&wait, nullptr);
}

// A child process of an unprivileged user (nobody) that, until told to stop, puts the genuine
// bytes at `core` and then something else there: a link to `link_target` (kLink) or, by a
// rename, other bytes (kRename): a file "other-N" of the folder, through a fresh hard link, so
// that it keeps its name and can be checked afterwards; once it is no longer the user's own (a
// root chown reached it), the next N. Each step replaces the path in one rename. The child
// only makes system calls between fork and _exit.
class Swapper {
 public:
  static constexpr std::string_view kOtherBytes = "other bytes\n";

  Swapper(SwapKind kind, const fs::path& folder, const fs::path& core, const fs::path& link_target,
          std::string_view genuine) {
    void* memory = ::mmap(nullptr, sizeof(SwapperShared), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    shared_ = new (memory) SwapperShared;
    const std::string core_s = core.string(), target_s = link_target.string(),
                      genuine_s = (folder / "genuine.new").string(),
                      step_s = (folder / "swap.new").string();
    std::string other_s = (folder / "other-").string();
    const std::size_t digits_at = other_s.size();
    other_s.append(12, '\0');
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ > 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    unsigned random = static_cast<unsigned>(::getpid());
    auto pause = [&random] { random_pause(random); };
    auto write_new = [](const char* path, std::string_view bytes, int flags) {
      const int fd = ::open(path, O_WRONLY | O_CREAT | flags, 0755);
      if (fd < 0) return false;
      const bool written = ::write(fd, bytes.data(), bytes.size()) ==
                           static_cast<ssize_t>(bytes.size());
      ::close(fd);
      return written;
    };
    unsigned other_number = 0;
    auto name_other = [&] {
      char* digits = other_s.data() + digits_at;
      unsigned n = other_number, len = 0;
      do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
      } while (n != 0);
      std::reverse(digits, digits + len);
      digits[len] = '\0';
    };
    name_other();
    while (shared_->stop.load() == 0) {
      if (write_new(genuine_s.c_str(), genuine, O_TRUNC)) {
        ::rename(genuine_s.c_str(), core_s.c_str());
      }
      pause();
      ::unlink(step_s.c_str());
      if (kind == SwapKind::kLink) {
        if (::symlink(target_s.c_str(), step_s.c_str()) == 0) {
          ::rename(step_s.c_str(), core_s.c_str());
        }
      } else {
        while (::link(other_s.c_str(), step_s.c_str()) != 0 && shared_->stop.load() == 0) {
          if (errno == ENOENT) {
            write_new(other_s.c_str(), kOtherBytes, O_EXCL);
          } else {
            ++other_number;
            name_other();
          }
        }
        ::rename(step_s.c_str(), core_s.c_str());
      }
      pause();
      shared_->swaps.fetch_add(1);
    }
    ::_exit(0);
  }
  ~Swapper() {
    shared_->stop.store(1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::munmap(shared_, sizeof(SwapperShared));
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  long swaps() const { return shared_->swaps.load(); }

 private:
  SwapperShared* shared_ = nullptr;
  pid_t pid_ = -1;
};

// Files owned by root with the set-user-id bit (as the application reads owners, so a chown
// the stand-in recorded counts too), among the folder's entries and the given paths; links are
// not followed, their targets are in `also`.
std::vector<fs::path> setuid_root_files(const fs::path& folder, const std::vector<fs::path>& also) {
  std::vector<fs::path> candidates = also;
  for (const auto& entry : fs::directory_iterator(folder)) candidates.push_back(entry.path());
  std::vector<fs::path> found;
  for (const fs::path& path : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    const DesktopTunPermissionStatus status = tun_permission_status(path);
    if (status.owner.starts_with("0:") && (std::stoul(status.mode, nullptr, 8) & 04000) != 0) {
      found.push_back(path);
    }
  }
  return found;
}

TEST(TunRightsRaceTest, OnlyTheVerifiedBytesEverBecomeSetuidRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the swapper as another user";
  qz::testing::ScopedHome home;
  qz::testing::StandinFileOwners owners{home.tool_state_dir()};
  qz::testing::TempDir work;
  // The swapper's user owns the core's folder, as a user owns the folder of the core they
  // installed, and a folder elsewhere with the link's target.
  ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
  const fs::path folder = work.path() / "core folder";
  const fs::path elsewhere = work.path() / "elsewhere";
  const fs::path core = folder / "mihomo";
  const fs::path target = elsewhere / "target";
  const std::string genuine = "the genuine core\n";
  for (const fs::path& dir : {folder, elsewhere}) {
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  }
  qz::testing::write_file(target, Swapper::kOtherBytes);
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  set_mode(target, 0755);
  qz::testing::write_file(core, genuine);
  auto digest = sha256_file_hex(core);
  ASSERT_THAT(digest, IsOk());
  auto folder_id = folder_identity(folder);
  ASSERT_THAT(folder_id, IsOk());
  const std::vector<std::string> args = tun_authorization_script_args(core, *digest, *folder_id);
  ProcessOptions options;
  options.working_dir = fs::path("/");
  const std::string refused = "execution error: 核心文件在授权期间已被更改，已拒绝授权 (1)";

  constexpr int kRuns = 30;
  for (SwapKind kind : {SwapKind::kLink, SwapKind::kRename}) {
    SCOPED_TRACE(kind == SwapKind::kLink ? "a link put at the path" : "other bytes renamed there");
    int refusals = 0;
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(run);
      Result<ProcessOutput> prompt;
      {
        Swapper swapper(kind, folder, core, target, genuine);
        ASSERT_TRUE(qz::testing::eventually([&] { return swapper.swaps() > 0; }));
        prompt = system_tools().run(Tool::kAdminOsascript, args, options);
      }
      ASSERT_THAT(prompt, IsOk());
      // Granted (the genuine bytes were read), or refused as a changed file; nothing else.
      const std::string error(trim(prompt->stderr_text));
      if (!prompt->success()) {
        EXPECT_EQ(error, refused);
        ++refusals;
      }
      for (const fs::path& found : setuid_root_files(folder, {target})) {
        EXPECT_EQ(qz::testing::read_file(found), genuine) << found;
      }
      // Nothing but the path and the swapper's own files is left in the folder: a refused
      // step removed its copy.
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_THAT(entry.path().filename().string(),
                    ::testing::AnyOf("mihomo", "genuine.new", "swap.new",
                                     ::testing::MatchesRegex("other-[0-9]+")));
      }
      ASSERT_FALSE(HasFailure()) << "stopped at the first run that went wrong";
      fs::remove(core);
      qz::testing::write_file(core, genuine);
    }
    // The swaps reached the step: some runs read other bytes or a link and were refused.
    EXPECT_GT(refusals, 0);
  }

  // Left alone, the genuine file is granted, and the path holds its bytes.
  auto granted = system_tools().run(Tool::kAdminOsascript, args, options);
  ASSERT_THAT(granted, IsOk());
  EXPECT_TRUE(granted->success()) << granted->stderr_text;
  EXPECT_TRUE(tun_permission_status(core).authorized);
  EXPECT_EQ(qz::testing::read_file(core), genuine);
}

// A child process of an unprivileged user (nobody) that, until told to stop, exchanges the
// names `a` and `b` of a folder it owns, each time in one step (RENAME_EXCHANGE), and back:
// the core's folder and a link to another folder, so that the core's path leads through the
// link half of the time. It stops with both names back in place.
class FolderSwapper {
 public:
  FolderSwapper(const fs::path& a, const fs::path& b) {
    void* memory = ::mmap(nullptr, sizeof(SwapperShared), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    shared_ = new (memory) SwapperShared;
    const std::string a_s = a.string(), b_s = b.string();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ > 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    unsigned random = static_cast<unsigned>(::getpid());
    while (shared_->stop.load() == 0) {
      if (::renameat2(AT_FDCWD, a_s.c_str(), AT_FDCWD, b_s.c_str(), RENAME_EXCHANGE) != 0) {
        ::_exit(3);
      }
      random_pause(random);
      if (::renameat2(AT_FDCWD, a_s.c_str(), AT_FDCWD, b_s.c_str(), RENAME_EXCHANGE) != 0) {
        ::_exit(3);
      }
      random_pause(random);
      shared_->swaps.fetch_add(1);
    }
    ::_exit(0);
  }
  ~FolderSwapper() {
    shared_->stop.store(1);
    ::waitpid(pid_, &status_, 0);
    ::munmap(shared_, sizeof(SwapperShared));
  }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  long swaps() const { return shared_->swaps.load(); }

 private:
  SwapperShared* shared_ = nullptr;
  pid_t pid_ = -1;
  int status_ = 0;
};

// Every entry of `folder` (not following links) with its inode, owner, mode, size,
// modification time and, for files, contents: what must stay as it was.
std::vector<std::string> folder_snapshot(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    out.push_back(fmt::format("{} ino={} {}:{} mode={:o} size={} mtime={}.{} {}",
                              entry.path().filename().string(), st.st_ino, st.st_uid, st.st_gid,
                              st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                              S_ISREG(st.st_mode) ? qz::testing::read_file(entry.path()) : ""));
  }
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

TEST(TunRightsRaceTest, TheStepWorksOnlyInTheFolderItChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the swapper as another user";
  qz::testing::ScopedHome home;
  qz::testing::StandinFileOwners owners{home.tool_state_dir()};
  qz::testing::TempDir work;
  ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
  // The swapper's user owns the folder that holds the core's folder, and the core's folder,
  // as a user owns the folders of a core they installed. The link leads to a folder only root
  // may write, holding a root-owned file of the core's name.
  const fs::path users = work.path() / "user";
  const fs::path folder = users / "core";
  const fs::path link = users / "elsewhere";
  const fs::path root_only = work.path() / "root only";
  const fs::path core = folder / "mihomo";
  const std::string genuine = "the genuine core\n";
  fs::create_directories(folder);
  fs::create_directory(root_only);
  for (const fs::path& dir : {users, folder}) ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  qz::testing::write_file(root_only / "mihomo", "root's own file\n");
  set_mode(root_only / "mihomo", 0755);
  qz::testing::write_file(root_only / "notes", "kept\n");
  fs::create_symlink(root_only, link);
  ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
  // The exchange the swapper makes must be possible here (and leaves everything in place).
  for (int i = 0; i < 2; ++i) {
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
      GTEST_SKIP() << "this file system cannot exchange two names: " << errno;
    }
  }
  qz::testing::write_file(core, genuine);
  set_mode(core, 0755);
  auto digest = sha256_file_hex(core);
  ASSERT_THAT(digest, IsOk());
  auto folder_id = folder_identity(folder);
  ASSERT_THAT(folder_id, IsOk());
  const std::vector<std::string> args = tun_authorization_script_args(core, *digest, *folder_id);
  ProcessOptions options;
  options.working_dir = fs::path("/");
  const std::string refused = "execution error: 核心文件在授权期间已被更改，已拒绝授权 (1)";
  const std::vector<std::string> root_only_before = folder_snapshot(root_only);

  constexpr int kRuns = 30;
  int refusals = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    Result<ProcessOutput> prompt;
    {
      FolderSwapper swapper(folder, link);
      ASSERT_TRUE(qz::testing::eventually([&] { return swapper.swaps() > 0; }));
      prompt = system_tools().run(Tool::kAdminOsascript, args, options);
    }
    ASSERT_THAT(prompt, IsOk());
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(folder))) << "the swapper left a link";
    // Granted (in the checked folder), or refused as a changed file; nothing else.
    if (!prompt->success()) {
      EXPECT_EQ(std::string(trim(prompt->stderr_text)), refused);
      ++refusals;
    }
    // Nothing outside the core's folder changed, and nothing of the step is left anywhere.
    EXPECT_EQ(folder_snapshot(root_only), root_only_before);
    EXPECT_THAT(entry_names(users), ElementsAre("core", "elsewhere"));
    EXPECT_THAT(entry_names(folder), ElementsAre("mihomo"));
    EXPECT_EQ(qz::testing::read_file(core), genuine);
    EXPECT_EQ(tun_permission_status(core).authorized, prompt->success());
    ASSERT_FALSE(HasFailure()) << "stopped at the first run that went wrong";
    fs::remove(core);
    qz::testing::write_file(core, genuine);
    set_mode(core, 0755);
  }
  // The swaps reached the step: some runs found the link and were refused.
  EXPECT_GT(refusals, 0);

  // Left alone, the genuine file is granted in its folder.
  auto granted = system_tools().run(Tool::kAdminOsascript, args, options);
  ASSERT_THAT(granted, IsOk());
  EXPECT_TRUE(granted->success()) << granted->stderr_text;
  EXPECT_TRUE(tun_permission_status(core).authorized);
  EXPECT_EQ(qz::testing::read_file(core), genuine);
  EXPECT_THAT(entry_names(folder), ElementsAre("mihomo"));
  EXPECT_EQ(folder_snapshot(root_only), root_only_before);
}

// ---- Through the dispatcher ----------------------------------------------------------

TEST_F(TunRightsTest, PermissionStatusCommandAnswersARecordEvenWithoutABinary) {
  auto status = app_.call_and_wait("core_tun_permission_status", {{"ignored", 1}});
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->dump(), to_json(tun_permission_status(core_)).dump());
  EXPECT_EQ((*status)["mode"], "0755");

  qz::testing::ScopedEnv none("ORVANE_CORE_BIN", std::nullopt);
  status = app_.call_and_wait("core_tun_permission_status", nlohmann::json::object());
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->dump(),
            R"({"authorized":false,"corePath":"","owner":"","mode":"",)"
            R"("reason":"未找到macOS核心二进制，请先运行 scripts/build-desktop-core 或设置 )"
            R"(ORVANE_CORE_BIN","platform":"macOS"})");
}

TEST_F(TunRightsTest, AuthorizeCommandsRunThePromptAndRestartNothing) {
  std::vector<std::string> shell_actions;
  app_.set_shell_sink([&](const std::string& action) { shell_actions.push_back(action); });
  set_admin("cancel");
  for (const char* command : {"core_authorize_tun", "core_restart_with_tun_authorization"}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(app_.call_and_wait(command, nlohmann::json::object()),
                ErrorIs("macOS管理员授权失败：execution error: User canceled. (-128)"));
  }
  set_admin("grant");
  auto granted = app_.call_and_wait("core_restart_with_tun_authorization", {{"x", true}});
  ASSERT_THAT(granted, IsOk());
  EXPECT_EQ(granted->dump(), to_json(tun_permission_status(core_)).dump());
  EXPECT_EQ((*granted)["authorized"], true);
  EXPECT_EQ((*granted)["owner"], "0:80");
  auto again = app_.call_and_wait("core_authorize_tun", nlohmann::json::object());
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ((*again)["mode"], "4755");
  EXPECT_EQ(prompts().size(), 3u);  // The authorized binary needed no fourth prompt.
  app_.drain();
  EXPECT_THAT(shell_actions, IsEmpty());
  auto status = app_.call_and_wait("core_status", nlohmann::json::object());
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ((*status)["running"], false);
}

}  // namespace
}  // namespace qz::core
