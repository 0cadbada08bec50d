// DesktopCoreState: everything the back end knows about the proxy core, and its small
// operations. Exactly one instance exists, inside a FifoMutex (SharedCoreState); every
// operation here runs while the caller holds that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/dto/dto.h"
#include "core/runtime/core_log_ring.h"
#include "support/fifo_mutex.h"
#include "support/result.h"

namespace qz {
class AppHandle;
}

namespace qz::core {

inline constexpr std::string_view kDefaultSelectedNode = "jp-tokyo-03";
inline constexpr std::string_view kDefaultControllerAddr = "127.0.0.1:9090";
inline constexpr std::uint16_t kDefaultMixedPort = 7890;
inline constexpr std::uint16_t kDefaultDnsPort = 1053;

// The running core process. The process module implements it; the state only needs to
// know whether it has ended.
class CoreChild {
 public:
  virtual ~CoreChild() = default;
  // True once the process has ended (it is reaped then). Never blocks.
  virtual bool has_exited() = 0;
};

struct TrafficSample {
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t upload_sum = 0;
  std::uint64_t download_sum = 0;
  std::chrono::steady_clock::time_point taken_at;
};

struct ConnectionSample {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::chrono::steady_clock::time_point taken_at;
};

// A fresh controller secret: 32 characters of [A-Za-z0-9] from the system's secure source.
std::string generate_controller_secret();

struct StatusSnapshot {
  CoreStatus status;
  // The controller address and secret while a core session runs.
  std::optional<std::pair<std::string, std::string>> controller;
};

struct HttpProxyState {
  bool usable = false;  // A core session runs (a control-only core does not count).
  bool tun_enabled = false;
  std::uint16_t mixed_port = 0;
};

class DesktopCoreState {
 public:
  static DesktopCoreState make_default();

  // ---- Operations (the caller holds the state lock) ----

  CoreStatus select_node(std::string node_id);
  CoreStatus status();
  StatusSnapshot status_snapshot();
  HttpProxyState app_http_proxy_state();

  // The core's home directory: runtime_dir when set, else the application's runtime dir.
  Result<std::filesystem::path> core_runtime_dir(const AppHandle& app) const;
  // config_path when set, else <runtime dir>/config.yaml.
  std::filesystem::path core_config_path(const std::filesystem::path& runtime_dir) const;

  void clear_core_logs();
  void reset_runtime_stats();

  // Notices a core process that has ended and clears the session as a stop does.
  void refresh_process_state();

  // ---- Fields ----

  std::string selected_node_id{kDefaultSelectedNode};
  std::string controller_addr{kDefaultControllerAddr};
  std::string controller_secret;  // Never logged.
  std::string tun_diag_signature;
  std::optional<std::filesystem::path> core_binary;
  std::optional<std::filesystem::path> runtime_dir;
  std::optional<std::filesystem::path> config_path;
  std::optional<std::string> groups_payload;  // JSON text of the proxy-groups document.
  std::unique_ptr<CoreChild> child;           // Present while a core process exists.
  std::optional<TrafficSample> prev_traffic;
  std::map<std::string, std::string> selection_cache;  // Group name -> proxy name.
  std::map<std::string, ConnectionSample> connection_samples;
  CoreLogRingHandle log_ring = std::make_shared<CoreLogRing>();
  std::uint64_t session_upload = 0;
  std::uint64_t session_download = 0;
  double download_mbps = 0.0;
  double upload_mbps = 0.0;
  std::uint16_t mixed_port = kDefaultMixedPort;
  std::uint16_t dns_port = kDefaultDnsPort;
  bool session_active = false;
  bool dns_port_managed = false;
  bool tun_enabled = false;
};

using SharedCoreState = FifoMutex<DesktopCoreState>;

}  // namespace qz::core
