// DesktopCoreState: everything the back end knows about the proxy core, and its small
// operations. Exactly one instance exists, inside a FifoMutex (SharedCoreState); every
// operation here runs while the caller holds that lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/controller/controller_client.h"
#include "core/desktop/startup_error_channel.h"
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
struct ConfigKeys;

inline constexpr std::string_view kDefaultSelectedNode = "jp-tokyo-03";
inline constexpr std::string_view kDefaultControllerAddr = "127.0.0.1:9090";
inline constexpr std::uint16_t kDefaultMixedPort = 7890;
inline constexpr std::uint16_t kDefaultDnsPort = 1053;
// Every spawn once the exit's stop has begun.
inline constexpr std::string_view kExitBegun = "应用正在退出，不再启动macOS核心";

// The running core process (core/desktop/core_process.cc starts the real one). Used only
// under the state lock; not thread-safe.
class CoreChild {
 public:
  virtual ~CoreChild() = default;
  virtual int pid() const = 0;
  // Identity of the spawn: a process-wide counter, unique for the life of the application.
  virtual std::uint64_t spawn_id() const = 0;
  // Without waiting: the exit status as the system describes it ("exit status: 1",
  // "signal: 9 (SIGKILL)") once the process has ended (it is reaped then), nothing while it
  // runs; the system's error text when the question fails.
  virtual Result<std::optional<std::string>> try_wait() = 0;
  // Sends SIGKILL (nothing once the process has been reaped).
  virtual Status kill() = 0;
  // Blocks until the process has ended and been reaped; its exit status text.
  virtual Result<std::string> wait() = 0;
};

// The outcome of one core's start, shared by everyone who waits for that core to be ready
// (a delay test waiting for a control-only core that another one started, for example).
// Thread-safe; the first finish() decides.
class CoreReadiness {
 public:
  void finish(Status outcome);
  bool finished() const;
  // True once finished with success.
  bool ready() const;
  // Blocks until finished; the outcome.
  Status wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<Status> outcome_;  // Guarded by mutex_.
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

// The controller of one running core (DesktopCoreState::controller_target).
struct ControllerTarget {
  controller::ControllerClient client;
  std::uint64_t spawn_id = 0;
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
  // stored fields as they were. `keys`: config_keys_for_writing for the application's runtime
  // folder, gathered before the lock was taken (so for every `keys` below: the Keychain is
  // never asked under the lock).
  Result<DesktopSetupResult> setup(const AppHandle& app, const DesktopSetupArgs& args,
                                   const std::optional<config::CustomRuleConfig>& custom_rules,
                                   const std::optional<config::ChainProxyConfig>& chain_proxy,
                                   const ConfigKeys& keys);
  // Spawns a session core on the decrypted stored configuration (stopping any core first) and
  // marks the session active. The ports and the TUN switch are taken from that configuration.
  Result<CoreStartOutcome> start(const AppHandle& app, std::optional<std::string> node_id,
                                 const ConfigKeys& keys);
  // Stops the core, deletes the runtime files and, when a session was active, switches the
  // system proxy off and restores the DNS servers. Never fails.
  CoreStatus stop();
  // The stop that the user or the exit asks for: every start and control-only start that began
  // before it is superseded (it spawns nothing once it gets the lock), then stop().
  CoreStatus stop_superseding_starts();
  // The exit's stop: from now on nothing spawns a core in this state again; then
  // stop_superseding_starts().
  void stop_for_exit();
  // Whether a start that took `generation` at its entry may still spawn a core.
  bool start_still_wanted(std::uint64_t generation) const {
    return !exit_begun && generation == stop_generation;
  }
  // True while the state's child is the spawn `spawn_id` and its session is active.
  bool is_current_session(std::uint64_t spawn_id) const;
  // Writes "config.control.yaml": the stored configuration without IPv6, proxy port, DNS and
  // TUN, for a control-only core.
  Result<std::filesystem::path> write_control_config_without_tun(const ConfigKeys& keys);

  // ---- The stored configuration ----

  Result<std::string> current_config_yaml(const AppHandle& app, const ConfigKeys& keys);
  // Stores `text` encrypted and rebuilds the proxy-groups document from it; the running core
  // is not touched. Afterwards a start is possible, as after a setup.
  Status replace_current_config_yaml(const AppHandle& app, std::string_view text,
                                     const ConfigKeys& keys);
  // Stops the core and deletes the stored configuration; keeps the runtime folder and key.
  Result<CoreStatus> clear_current_config(const AppHandle& app);

  // ---- Process, controller and selection (core/desktop/core_process.cc,
  // core/controller/controller_client.cc, core/desktop/proxy_selection.cc) ----

  // Starts the core: `binary` -d `home_dir` -f `config_file` -ext-ctl controller_addr, with
  // controller_secret in the environment (CLASH_OVERRIDE_SECRET; the lifecycle makes a fresh one
  // for every core it spawns); a binary without any execute bit gets 0755 added first. Stores
  // the process in `child` with a new, unfinished `child_readiness` and the watch of its output,
  // and returns the receiver of its start-up errors. Errors: kExitBegun once the exit's stop has
  // begun, "读取核心权限失败：{}", "设置核心可执行权限失败：{}", "启动macOS核心失败：{}"
  // (nothing is stored then).
  Result<desktop::StartupErrorReceiver> spawn_core_process(
      const std::filesystem::path& binary, const std::filesystem::path& home_dir,
      const std::filesystem::path& config_file);
  // The spawn identity of the current child, if any.
  std::optional<std::uint64_t> child_spawn_id() const;
  // A client for the running core (a control-only core too), after refresh_process_state;
  // "macOS核心未运行" when there is none.
  Result<controller::ControllerClient> controller();
  // The same client with the spawn identity of the core it talks to, for a request made
  // without the lock: take it under the lock, release the lock for the request, then lock again
  // and apply the reply only while child_still_runs(spawn_id). A core that stops answering thus
  // never holds up a status, a stop or the exit for a request time-out.
  Result<ControllerTarget> controller_target();
  // After refresh_process_state: the spawn `spawn_id` is still the state's child.
  bool child_still_runs(std::uint64_t spawn_id);
  // Trims both names; when neither is empty, caches group -> proxy and writes the cached
  // picks into groups_payload. Never fails.
  void cache_proxy_selection(std::string_view group, std::string_view proxy);
  // Writes each cached pick that its group lists into the group's "now" in groups_payload
  // (compact JSON, keys in byte order); an unreadable document is left as it is.
  void apply_cached_proxy_selection();
  std::optional<std::string> cached_proxy_groups_payload() const { return groups_payload; }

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
  // The wish (wished_mixed_port) that mixed_port answers: a live patch repeating it keeps the
  // port, even when the port differs from the wish because the wished one was taken.
  std::uint16_t mixed_port_wish = kDefaultMixedPort;
  std::uint16_t dns_port = kDefaultDnsPort;
  bool session_active = false;
  bool dns_port_managed = false;
  bool tun_enabled = false;
  // Whoever started `child` finishes it once its controller answered (or the start failed);
  // null for a child that needs no wait.
  std::shared_ptr<CoreReadiness> child_readiness;
  // Notes of the child's output that matter after its start (a controller that could not
  // listen).
  desktop::StartupErrorWatch child_watch;
  // The control-only start under way, from before its key is fetched until it has ended;
  // requests that need a core meanwhile wait for it and share its outcome.
  std::shared_ptr<CoreReadiness> control_start;
  // Counts the stops that supersede starts (stop_superseding_starts).
  std::uint64_t stop_generation = 0;
  bool exit_begun = false;  // Set for good by stop_for_exit().
};

using SharedCoreState = FifoMutex<DesktopCoreState>;

}  // namespace qz::core
