#include "core/desktop/core_process.h"

#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/config/log_targets.h"
#include "core/runtime/core_log_redaction.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/system_tools.h"
#include "support/text.h"

namespace qz::core::desktop {
namespace {

// The core's own controller failure: its message begins with the marker. A message that only
// quotes it (a provider or proxy named after it, in a line about that provider) is not one;
// it would otherwise end a healthy session.
bool is_controller_listen_error(std::string_view line) {
  return extract_log_msg(line).starts_with(kControllerListenError);
}

namespace fs = std::filesystem;
using config::kDesktopLogTarget;

constexpr std::string_view kPlatform = "macOS";

std::atomic<std::uint64_t> next_spawn_id{1};

class PosixCoreChild final : public CoreChild {
 public:
  PosixCoreChild(pid_t pid, std::uint64_t spawn_id) : pid_(pid), spawn_id_(spawn_id) {}

  int pid() const override { return pid_; }
  std::uint64_t spawn_id() const override { return spawn_id_; }

  Result<std::optional<std::string>> try_wait() override {
    if (exit_text_) return exit_text_;
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == 0) return std::optional<std::string>();
      if (got == pid_) {
        exit_text_ = describe_exit_status(status);
        return exit_text_;
      }
      if (errno != EINTR) return fail(os_error_text(errno));
    }
  }

  Status kill() override {
    // Once reaped, the id may already name another process.
    if (exit_text_) return {};
    if (::kill(pid_, SIGKILL) != 0) return fail(os_error_text(errno));
    return {};
  }

  Result<std::string> wait() override {
    if (exit_text_) return *exit_text_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return fail(os_error_text(errno));
    }
    exit_text_ = describe_exit_status(status);
    return *exit_text_;
  }

 private:
  pid_t pid_;
  std::uint64_t spawn_id_;
  std::optional<std::string> exit_text_;  // Set once reaped.
};

// The length of the longest prefix of `bytes` (at most `limit`) that does not end inside a
// UTF-8 sequence, so cutting a long line adds no replacement character of its own.
std::size_t utf8_cut(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return bytes.size();
  std::size_t cut = limit;
  // Step back over continuation bytes (at most three) to the start of the cut sequence.
  std::size_t back = 0;
  while (back < 3 && cut > back &&
         (static_cast<unsigned char>(bytes[cut - back - 1]) & 0xC0) == 0x80) {
    ++back;
  }
  if (cut > back) {
    const auto lead = static_cast<unsigned char>(bytes[cut - back - 1]);
    std::size_t length = 1;
    if ((lead & 0xE0) == 0xC0) length = 2;
    if ((lead & 0xF0) == 0xE0) length = 3;
    if ((lead & 0xF8) == 0xF0) length = 4;
    if (length > back + 1) cut -= back + 1;  // The sequence does not fit: leave it out.
  }
  return cut;
}

// What the readiness wait and the state learn from a line besides the start-up errors: the
// newest error or fatal line, and the address the controller reported listening at.
void note_line(const StartupErrorSender& sender, std::string_view line) {
  const std::optional<std::string> level = core_line_level(line);
  if (level == "error" || level == "fatal") {
    sender.note_error_line(redact_core_log_message(extract_log_msg(line)));
  }
  const std::string message = extract_log_msg(line);
  if (std::string_view(message).starts_with(kControllerListeningPrefix)) {
    sender.note_controller_listening(
        std::string(trim(std::string_view(message).substr(kControllerListeningPrefix.size()))));
  }
}

void handle_line(CoreLogRing& ring, std::string_view label, const StartupErrorSender& sender,
                 std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // The core's output is meant to be UTF-8; a stray byte must not end the reader, which would
  // leave the core writing into a pipe that nobody drains.
  const std::string line = utf8_lossy(raw);
  if (auto text = detect_core_startup_error(line)) {
    if (is_controller_listen_error(line)) sender.note_controller_failure(*text);
    sender.send(std::move(*text));
  }
  note_line(sender, line);
  push_core_log_line(ring, label, line);
  const std::string redacted = redact_core_log_message(line);
  const std::string message = fmt::format("{}核心{}: {}", kPlatform, label, redacted);
  if (label == kStderrLabel) {
    log::warn(kDesktopLogTarget, message);
  } else {
    log::info(kDesktopLogTarget, message);
  }
}

// Splits at the first Unicode white-space character: (before, after), both untrimmed; nothing
// when the text has none.
std::optional<std::pair<std::string, std::string>> split_at_first_whitespace(
    std::string_view text) {
  const std::u32string chars = utf8_decode(text);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (!is_unicode_whitespace(chars[i])) continue;
    return std::make_pair(utf8_encode(std::u32string_view(chars).substr(0, i)),
                          utf8_encode(std::u32string_view(chars).substr(i + 1)));
  }
  return std::nullopt;
}

bool is_decimal_pid(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return text.find_first_not_of('0') != std::string_view::npos;
}

Result<ProcessOutput> run_kill_quietly(std::string_view signal_arg, const std::string& pid) {
  return system_tools().run(Tool::kKill, {std::string(signal_arg), pid});
}

}  // namespace

std::vector<std::string> core_command_args(const fs::path& home_dir, const fs::path& config_file,
                                           std::string_view controller_addr) {
  return {"-d",       home_dir.string(),           "-f", config_file.string(),
          "-ext-ctl", std::string(controller_addr)};
}

std::string describe_exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string out = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                                        : fmt::format("signal: {}", sig);
    if (WCOREDUMP(wait_status)) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", wait_status, wait_status);
}

Result<SpawnedChild> spawn_piped_child(const std::vector<std::string>& argv,
                                       const EnvOverrides& env) {
  auto spawned = spawn_piped_process(argv, env);
  if (!spawned) return fail(spawned.error());
  SpawnedChild out;
  out.child = std::make_unique<PosixCoreChild>(spawned->pid, next_spawn_id.fetch_add(1));
  out.stdout_fd = spawned->stdout_fd;
  out.stderr_fd = spawned->stderr_fd;
  return out;
}

void core_output_reader(CoreLogRingHandle ring, std::string label, StartupErrorSender sender,
                        int fd) {
  std::array<char, 64 * 1024> buffer;
  std::string pending;
  bool dropping = false;  // The current line was cut; skip the rest of it.
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      if (!dropping) {
        pending.append(piece);
        if (pending.size() > kMaxCoreLineBytes) {
          pending.resize(utf8_cut(pending, kMaxCoreLineBytes));
          handle_line(*ring, label, sender, pending);
          pending.clear();
          dropping = true;
        }
      }
      if (newline == std::string_view::npos) break;
      if (!dropping) handle_line(*ring, label, sender, pending);
      pending.clear();
      dropping = false;
      chunk.remove_prefix(newline + 1);
    }
  }
  // A last line without a line end still counts.
  if (!pending.empty() && !dropping) handle_line(*ring, label, sender, pending);
  ::close(fd);
}

std::optional<std::string> detect_core_startup_error(std::string_view line) {
  if (line.find("Start Mixed(http+socks) server error") != std::string_view::npos) {
    return fmt::format(
        "{}代理端口启动失败：{}。请退出占用该端口的代理软件，或重新开启加速让应用自动选择新端口。",
        kPlatform, extract_log_msg(line));
  }
  if (line.find("Start DNS server(") != std::string_view::npos) {
    return fmt::format("{} DNS端口启动失败：{}。通常是上一次核心未完全退出或端口被其他程序占用。",
                       kPlatform, extract_log_msg(line));
  }
  if (line.find("Start TUN listening error") != std::string_view::npos) {
    const std::string message = extract_log_msg(line);
    const bool route_exists = message.find("add route") != std::string::npos &&
                              message.find("file exists") != std::string::npos;
    return fmt::format(
        "{} TUN启动失败：{}{}", kPlatform, message,
        route_exists
            ? "。检测到路由已存在，通常是上一次核心没有完全退出或系统路由残留，请先停止加速后重试。"
            : "");
  }
  if (is_controller_listen_error(line)) {
    return fmt::format("{}核心控制端口启动失败：{}。可能有其他程序占用了该端口，请重新开启加速。",
                       kPlatform, extract_log_msg(line));
  }
  return std::nullopt;
}

bool core_process_gone(int pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      // WNOHANG: a child that still runs leaves the id 0.
      return info.si_pid != 0;
    }
    if (errno != EINTR) return true;  // ECHILD: reaped already, or never ours.
  }
}

void stop_core_process(CoreChild& child) {
  std::string reason;
  ProcessOptions inherit;
  inherit.capture_output = false;
  auto term = system_tools().run(Tool::kKill, {"-TERM", std::to_string(child.pid())}, inherit);
  if (!term) {
    reason = fmt::format("发送SIGTERM失败：{}", term.error());
  } else {
    const auto started = clock().steady_now();
    for (;;) {
      auto exited = child.try_wait();
      if (!exited) {
        reason = fmt::format("读取核心退出状态失败：{}", exited.error());
        break;
      }
      if (exited->has_value()) {
        (void)child.wait();
        return;
      }
      if (clock().steady_now() - started >= kStopGracePeriod) {
        reason = "等待核心退出超时";
        break;
      }
      clock().sleep_for(kStopPollInterval);
    }
  }
  log::warn(kDesktopLogTarget,
            fmt::format("{}核心温和停止失败，改用强制停止：{}", kPlatform, reason));
  if (auto killed = child.kill(); !killed) {
    log::warn(kDesktopLogTarget, fmt::format("{}核心进程停止失败：{}", kPlatform, killed.error()));
  }
  (void)child.wait();
}

void cleanup_stale_core_processes(const fs::path& core_binary, const fs::path& runtime_dir) {
  auto listing = system_tools().run(Tool::kPs, {"-axo", "pid=,command="});
  if (!listing) return;

  const std::string binary_text = utf8_lossy(core_binary.string());
  std::string binary_name = binary_text.substr(binary_text.rfind('/') + 1);
  if (binary_name.empty()) binary_name = binary_text;
  const std::string runtime_text = utf8_lossy(runtime_dir.string());
  const std::string own_pid = std::to_string(::getpid());

  const std::string output = utf8_lossy(listing->stdout_text);
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view raw = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    const auto parts = split_at_first_whitespace(trim(raw));
    if (!parts) continue;
    const std::string pid(trim(parts->first));
    const std::string command(trim(parts->second));
    if (pid.empty() || pid == own_pid) continue;
    // ps prints a positive decimal id; anything else ("-1") would make kill signal a group.
    if (!is_decimal_pid(pid)) continue;

    bool names_core = command.find(binary_text) != std::string::npos;
    if (!names_core) {
      const auto first = split_at_first_whitespace(command);
      const std::string word = first ? first->first : command;
      names_core = std::string_view(word).ends_with(binary_name);
    }
    if (!names_core) continue;
    if (command.find("-d") == std::string::npos || command.find("-f") == std::string::npos ||
        command.find(runtime_text) == std::string::npos) {
      continue;
    }

    auto term = run_kill_quietly("-TERM", pid);
    if (!term) {
      log::warn(kDesktopLogTarget,
                fmt::format("清理残留核心进程失败 pid={} reason={}", pid, term.error()));
      continue;
    }
    if (!term->success()) continue;
    log::info(kDesktopLogTarget, fmt::format("已请求清理残留核心进程 pid={}", pid));
    clock().sleep_for(kStaleCoreGrace);

    auto alive = run_kill_quietly("-0", pid);
    if (!alive || !alive->success()) continue;
    auto killed = run_kill_quietly("-KILL", pid);
    if (killed && killed->success()) {
      log::info(kDesktopLogTarget, fmt::format("已强制清理残留核心进程 pid={}", pid));
    }
  }
}

void cleanup_runtime_config_files(const fs::path& runtime_dir) {
  for (std::string_view name : {kRuntimeConfigFile, kControlConfigFile}) {
    const fs::path path = runtime_dir / name;
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    if (::unlink(path.c_str()) != 0) {
      log::warn(kDesktopLogTarget,
                fmt::format("清理macOS临时核心配置失败 path=[local-path] reason={}",
                            os_error_text(errno)));
    }
  }
}

void restrict_runtime_config_permissions(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    log::warn(kDesktopLogTarget,
              fmt::format("收紧macOS临时核心配置权限失败 path=[local-path] reason={}",
                          os_error_text(errno)));
  }
}

}  // namespace qz::core::desktop

namespace qz::core {

Result<desktop::StartupErrorReceiver> DesktopCoreState::spawn_core_process(
    const std::filesystem::path& binary, const std::filesystem::path& home_dir,
    const std::filesystem::path& config_file) {
  if (exit_begun) return fail(std::string(kExitBegun));
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0) {
    return fail(fmt::format("读取核心权限失败：{}", os_error_text(errno)));
  }
  if ((st.st_mode & 0111) == 0) {
    if (::chmod(binary.c_str(), (st.st_mode & 07777) | 0755) != 0) {
      return fail(fmt::format("设置核心可执行权限失败：{}", os_error_text(errno)));
    }
  }

  auto [sender, receiver] = desktop::make_startup_error_channel();

  std::vector<std::string> argv{binary.string()};
  for (std::string& arg : desktop::core_command_args(home_dir, config_file, controller_addr)) {
    argv.push_back(std::move(arg));
  }
  // The secret travels in the environment, which only the core's own user (and root) can
  // read; on the command line every local user would see it in the process list.
  auto spawned =
      desktop::spawn_piped_child(argv, {{std::string(desktop::kCoreSecretEnv), controller_secret}});
  if (!spawned) return fail(fmt::format("启动macOS核心失败：{}", spawned.error()));

  std::thread(desktop::core_output_reader, log_ring, std::string(desktop::kStdoutLabel), sender,
              spawned->stdout_fd)
      .detach();
  std::thread(desktop::core_output_reader, log_ring, std::string(desktop::kStderrLabel),
              std::move(sender), spawned->stderr_fd)
      .detach();

  child = std::move(spawned->child);
  child_readiness = std::make_shared<CoreReadiness>();
  child_watch = receiver.watch();
  log::info(config::kDesktopLogTarget,
            fmt::format("macOS核心进程已启动 binary=[local-path] controller={} mixedPort={}",
                        controller_addr, mixed_port));
  return std::move(receiver);
}

std::optional<std::uint64_t> DesktopCoreState::child_spawn_id() const {
  if (!child) return std::nullopt;
  return child->spawn_id();
}

}  // namespace qz::core
