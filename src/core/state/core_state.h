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

namespace config {
struct CustomRuleConfig;
struct ChainProxyConfig;
}  // namespace config
struct CoreStartOutcome;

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

  // Notices a core process that has ended (logging its exit) and clears the session as a
  // stop does, undoing the system settings of an active session. Never fails.
  void refresh_process_state();

  // ---- Lifecycle (core/desktop/lifecycle.h) ----

  // Prepares a start: the verified binary, the runtime folder with its geo data, new ports,
  // controller address and secret, the encrypted configuration, the selection cache and the
  // proxy-groups document. Stops a running core first. Starts no core. A failure leaves the
  // stored fields as they were.
  Result<DesktopSetupResult> setup(const AppHandle& app, const DesktopSetupArgs& args,
                                   const std::optional<config::CustomRuleConfig>& custom_rules,
                                   const std::optional<config::ChainProxyConfig>& chain_proxy);
  // Spawns a session core on the decrypted stored configuration (stopping any core first) and
  // marks the session active. The ports and the TUN switch are taken from that configuration.
  Result<CoreStartOutcome> start(const AppHandle& app, std::optional<std::string> node_id);
  // Stops the core, deletes the runtime files and, when a session was active, switches the
  // system proxy off and restores the DNS servers. Never fails.
  CoreStatus stop();
  // True while the state's child is the spawn `spawn_id` and its session is active.
  bool is_current_session(std::uint64_t spawn_id) const;
  // Writes "config.control.yaml": the stored configuration without IPv6, proxy port, DNS and
  // TUN, for a control-only core.
  Result<std::filesystem::path> write_control_config_without_tun(const AppHandle& app);

  // ---- The stored configuration ----

  Result<std::string> current_config_yaml(const AppHandle& app);
  // Stores `text` encrypted and rebuilds the proxy-groups document from it; the running core
  // is not touched. Afterwards a start is possible, as after a setup.
  Status replace_current_config_yaml(const AppHandle& app, std::string_view text);
  // Stops the core and deletes the stored configuration; keeps the runtime folder and key.
  Result<CoreStatus> clear_current_config(const AppHandle& app);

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
