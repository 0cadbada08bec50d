#include "core/state/core_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "paths/paths.h"

namespace qz::core {

std::string generate_controller_secret() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr std::size_t kLength = 32;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // Without a secure source there is no safe secret to hand to the core.
  if (fd < 0) std::abort();
  std::string secret;
  std::array<unsigned char, 64> bytes{};
  while (secret.size() < kLength) {
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    for (ssize_t i = 0; i < n && secret.size() < kLength; ++i) {
      // 248 = 4 * 62: dropping the top bytes keeps every character equally likely.
      if (bytes[i] < 248) secret += kAlphabet[bytes[i] % kAlphabet.size()];
    }
  }
  ::close(fd);
  return secret;
}

void CoreReadiness::finish(Status outcome) {
  std::lock_guard lock(mutex_);
  if (outcome_) return;
  outcome_ = std::move(outcome);
  changed_.notify_all();
}

bool CoreReadiness::finished() const {
  std::lock_guard lock(mutex_);
  return outcome_.has_value();
}

bool CoreReadiness::ready() const {
  std::lock_guard lock(mutex_);
  return outcome_ && outcome_->has_value();
}

Status CoreReadiness::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return outcome_.has_value(); });
  return *outcome_;
}

DesktopCoreState DesktopCoreState::make_default() {
  DesktopCoreState state;
  state.controller_secret = generate_controller_secret();
  return state;
}

CoreStatus DesktopCoreState::select_node(std::string node_id) {
  selected_node_id = std::move(node_id);
  return status();
}

CoreStatus DesktopCoreState::status() {
  refresh_process_state();
  CoreStatus out;
  out.running = session_active;
  out.selected_node = selected_node_id;
  out.download_mbps = session_active ? download_mbps : 0.0;
  out.upload_mbps = session_active ? upload_mbps : 0.0;
  return out;
}

StatusSnapshot DesktopCoreState::status_snapshot() {
  StatusSnapshot snapshot;
  snapshot.status = status();
  if (!snapshot.status.running || !child) {
    reset_runtime_stats();
    clear_core_logs();
    return snapshot;
  }
  snapshot.controller = std::make_pair(controller_addr, controller_secret);
  return snapshot;
}

HttpProxyState DesktopCoreState::app_http_proxy_state() {
  refresh_process_state();
  return HttpProxyState{child != nullptr && session_active, tun_enabled, mixed_port};
}

Result<std::filesystem::path> DesktopCoreState::core_runtime_dir(const AppHandle& app) const {
  if (runtime_dir) return *runtime_dir;
  auto dir = paths::app_runtime_dir(app);
  if (!dir) return fail(fmt::format("读取应用数据目录失败：{}", dir.error()));
  return *dir;
}

std::filesystem::path DesktopCoreState::core_config_path(const std::filesystem::path& dir) const {
  if (config_path) return *config_path;
  return dir / "config.yaml";
}

void DesktopCoreState::clear_core_logs() {
  std::lock_guard lock(log_ring->mutex);
  log_ring->entries.clear();
}

void DesktopCoreState::reset_runtime_stats() {
  prev_traffic.reset();
  connection_samples.clear();
  tun_diag_signature.clear();
  session_upload = 0;
  session_download = 0;
  download_mbps = 0.0;
  upload_mbps = 0.0;
}

}  // namespace qz::core
