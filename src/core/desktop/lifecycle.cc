#include "core/desktop/lifecycle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/app_handle.h"
#include "core/config/chain_proxy.h"
#include "core/config/runtime_config.h"
#include "core/config/selection_seed.h"
#include "core/config/yaml_map.h"
#include "core/config/yaml_text.h"
#include "core/config_crypto/config_crypto.h"
#include "core/desktop/core_binary.h"
#include "core/desktop/core_process.h"
#include "core/desktop/ports.h"
#include "core/desktop/proxy_selection.h"
#include "core/desktop/system_proxy.h"
#include "core/desktop/tun_rights.h"
#include "paths/paths.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/text.h"

#ifndef QZ_SOURCE_DIR
#define QZ_SOURCE_DIR "."
#endif

namespace qz::core {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPlatform = "macOS";
constexpr std::string_view kDevResourceFolder = "resources";

constexpr std::string_view kDataDirFailed = "读取应用数据目录失败：{}";
constexpr std::string_view kCreateDirFailed = "创建核心目录失败：{}";
constexpr std::string_view kGeoDataMissing = "未找到内置Geo数据资源：{}";
constexpr std::string_view kGeoDataCopyFailed =
    "复制Geo数据失败 source=[local-path] target=[local-path] error={}";
constexpr std::string_view kGeoDataCopied = "已同步内置Geo数据 file={} target=[local-path]";
constexpr std::string_view kSetupDone =
    "{}核心配置加密写入完成 config=encrypted mixedPort={} dnsPort={}";
constexpr std::string_view kRuntimeWriteFailed = "写入macOS运行核心配置失败：{}";
constexpr std::string_view kControlWriteFailed = "写入macOS控制核心配置失败：{}";
constexpr std::string_view kCoreExited = "macOS核心进程已退出 status={}";
constexpr std::string_view kCoreStateFailed = "macOS核心状态读取失败：{}";
constexpr std::string_view kControllerLost = "macOS核心控制端口不可用，已停止核心：{}";
constexpr std::string_view kNoConfigYet = "核心配置尚未写入";
constexpr std::string_view kClearFailed = "清理核心配置失败：{}";

constexpr std::string_view kDefaultMode = "rule";

std::mutex dev_resource_mutex;
std::optional<fs::path> dev_resource_override;  // Guarded by dev_resource_mutex.

std::string format1(std::string_view pattern, std::string_view detail) {
  return fmt::format(fmt::runtime(pattern), detail);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Writes a short-lived plaintext configuration: created with mode 0600, and an existing file
// is narrowed to 0600 before any of the new text goes into it.
Status write_private_text(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  if (::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(os_error_text(error));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

// Copies `source` to `target` through a temporary file beside the target, so an interrupted
// copy never leaves a truncated file that a later setup would take for a complete one.
Status copy_into_place(const fs::path& source, const fs::path& target) {
  fs::path temporary = target;
  temporary += fmt::format(".tmp-{}", ::getpid());
  std::error_code ec;
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(os_error_text(ec));
  }
  return {};
}

std::optional<std::uint16_t> port_value(const YAML::Node& node) {
  const std::optional<std::string> text = config::integer_text(node);
  if (!text) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return port;
}

// The port of a listen address "host:port" (the text after its last colon).
std::optional<std::uint16_t> listen_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return port;
}

// The DNS port at setup: probed when the page overrides DNS or the document brings no DNS
// mapping of its own; a document's own DNS mapping keeps 1053 unprobed.
struct DnsPortChoice {
  std::uint16_t port;
  bool managed;
};

DnsPortChoice choose_setup_dns_port(const DesktopSetupArgs& args,
                                    const Result<YAML::Node>& document, std::uint16_t current) {
  const bool own_dns = [&] {
    if (!document || !document->IsMap()) return false;
    const std::optional<YAML::Node> dns = config::yaml_find(*document, "dns");
    return dns && dns->IsMap();
  }();
  if (own_dns && !args.dns_override.value_or(false))
    return DnsPortChoice{kDefaultCoreDnsPort, false};
  return DnsPortChoice{choose_dns_port(kDefaultCoreDnsPort, false, current), true};
}

// What every way out of a core process shares: the session ends, the runtime files go and,
// when the session was active, the system settings are undone.
void end_session_cleanup(DesktopCoreState& state) {
  const bool was_active = state.session_active;
  state.session_active = false;
  if (state.runtime_dir) desktop::cleanup_runtime_config_files(*state.runtime_dir);
  if (was_active) {
    disable_desktop_system_proxy();
    restore_macos_system_dns();
  }
  state.reset_runtime_stats();
  state.clear_core_logs();
}

}  // namespace

// ---- Geo data ----------------------------------------------------------------------------

fs::path dev_resource_dir() {
  {
    std::lock_guard lock(dev_resource_mutex);
    if (dev_resource_override) return *dev_resource_override;
  }
  return fs::path(QZ_SOURCE_DIR) / kDevResourceFolder;
}

#ifdef QZ_TEST_HOOKS
void set_dev_resource_dir_for_test(std::optional<fs::path> dir) {
  std::lock_guard lock(dev_resource_mutex);
  dev_resource_override = std::move(dir);
}
#endif

Status sync_builtin_geo_data(const AppHandle& app, const fs::path& runtime_dir) {
  const fs::path resource_dir = app.resource_dir();
  const fs::path dev_dir = dev_resource_dir();
  for (const GeoDataFile& file : kBuiltinGeoDataFiles) {
    const fs::path target = runtime_dir / file.file_name;
    if (path_exists(target)) continue;
    fs::path source;
    if (!resource_dir.empty() && path_exists(resource_dir / file.resource_path)) {
      source = resource_dir / file.resource_path;
    } else if (path_exists(dev_dir / file.resource_path)) {
      source = dev_dir / file.resource_path;
    } else {
      return fail(format1(kGeoDataMissing, file.resource_path));
    }
    if (Status copied = copy_into_place(source, target); !copied) {
      return fail(format1(kGeoDataCopyFailed, copied.error()));
    }
    log::info(kDesktopLogTarget, format1(kGeoDataCopied, file.file_name));
  }
  return {};
}

// ---- Configured listeners ----------------------------------------------------------------

ConfiguredListeners configured_listeners(const YAML::Node& root) {
  ConfiguredListeners out;
  if (!root.IsMap()) return out;
  if (auto mixed = config::yaml_find(root, "mixed-port")) out.mixed_port = port_value(*mixed);
  if (auto dns = config::yaml_find(root, "dns"); dns && dns->IsMap()) {
    if (auto listen = config::yaml_get_string(*dns, "listen")) out.dns_port = listen_port(*listen);
  }
  if (auto tun = config::yaml_find(root, "tun"); tun && tun->IsMap()) {
    if (auto enable = config::yaml_find(*tun, "enable");
        enable && config::scalar_kind(*enable) == config::ScalarKind::kBool) {
      out.tun_enabled = enable->as<bool>();
    }
  }
  return out;
}

// ---- Setup -------------------------------------------------------------------------------

Result<DesktopSetupResult> DesktopCoreState::setup(
    const AppHandle& app, const DesktopSetupArgs& args,
    const std::optional<config::CustomRuleConfig>& custom_rules,
    const std::optional<config::ChainProxyConfig>& chain_proxy, const ConfigKeys& keys) {
  Result<fs::path> binary = resolve_core_binary(app);
  if (!binary) return fail(binary.error());
  if (args.tun_enabled.value_or(false)) {
    if (Status rights = tun_permission_error(*binary); !rights) return fail(rights.error());
  }

  Result<fs::path> dir = paths::app_runtime_dir(app);
  if (!dir) return fail(format1(kDataDirFailed, dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(format1(kCreateDirFailed, os_error_text(ec)));

  if (child) stop();
  desktop::cleanup_stale_core_processes(*binary, *dir);
  if (Status geo = sync_builtin_geo_data(app, *dir); !geo) return fail(geo.error());

  const std::uint16_t new_mixed_port =
      choose_mixed_port(args.mixed_port.value_or(kDefaultCoreMixedPort), false, mixed_port);
  // One reading of the page's document serves the DNS-port choice and the generation.
  Result<YAML::Node> document = config::read_yaml(args.config_yaml);
  const DnsPortChoice dns = choose_setup_dns_port(args, document, dns_port);
  const std::string new_controller_addr = fmt::format("127.0.0.1:{}", pick_controller_port());

  config::RuntimeConfigSettings settings;
  settings.mode = args.mode.value_or(std::string(kDefaultMode));
  settings.controller_addr = new_controller_addr;
  settings.mixed_port = new_mixed_port;
  settings.dns_port = dns.port;
  settings.tun_enabled = args.tun_enabled.value_or(false);
  settings.allow_lan = args.allow_lan.value_or(false);
  settings.ipv6 = args.ipv6.value_or(false);
  settings.dns_override = args.dns_override.value_or(false);
  settings.dns_ipv6 = args.dns_ipv6.value_or(false);
  settings.dns_mode = args.dns_mode;
  settings.nameservers = args.dns_nameservers;
  settings.proxy_server_nameservers = args.dns_proxy_server_nameservers;
  settings.runtime_dir = *dir;
  settings.profile_key = args.profile_key;
  settings.custom_rules = custom_rules;
  settings.chain_proxy = chain_proxy;

  // Building and seeding share one reading and one writing of the document.
  if (!document) return fail(format1(config::kParseYamlError, document.error()));
  if (!document->IsMap()) return fail(std::string(config::kTopLevelNotMapError));
  Result<config::SeededSelection> seeded = config::build_seeded_runtime_config_on(
      *document, settings, args.selected_map, args.selected_node_name);
  if (!seeded) return fail(seeded.error());

  const fs::path new_config_path = *dir / kStoredConfigFileName;
  if (Status written = write_core_config(keys, *dir, new_config_path, seeded->config_yaml);
      !written) {
    return fail(written.error());
  }
  desktop::cleanup_runtime_config_files(*dir);

  core_binary = *binary;
  runtime_dir = *dir;
  config_path = new_config_path;
  controller_addr = new_controller_addr;
  controller_secret = generate_controller_secret();
  mixed_port = new_mixed_port;
  mixed_port_wish = wished_mixed_port(args.mixed_port.value_or(kDefaultCoreMixedPort));
  dns_port = dns.port;
  dns_port_managed = dns.managed;
  tun_enabled = settings.tun_enabled;
  selection_cache = std::move(seeded->cache);
  groups_payload = std::move(seeded->groups_payload);
  reset_runtime_stats();
  clear_core_logs();

  log::info(kDesktopLogTarget, fmt::format(kSetupDone, kPlatform, mixed_port, dns_port));
  return DesktopSetupResult{true, paths::path_to_text(*dir), paths::path_to_text(new_config_path),
                            controller_addr, mixed_port};
}

// ---- Start -------------------------------------------------------------------------------

Result<CoreStartOutcome> DesktopCoreState::start(const AppHandle& app,
                                                 std::optional<std::string> node_id,
                                                 const ConfigKeys& keys) {
  refresh_process_state();
  if (child) stop();

  Result<fs::path> binary = resolve_core_binary(app);
  if (!binary) return fail(binary.error());
  core_binary = *binary;

  if (!runtime_dir) return fail(std::string(kNotSetUp));
  const fs::path dir = *runtime_dir;
  desktop::cleanup_stale_core_processes(*binary, dir);
  if (!config_path) return fail(std::string(kConfigPathMissing));
  Result<std::string> text = read_core_config_to_run(keys, dir, *config_path);
  if (!text) return fail(text.error());

  // The session runs the stored configuration, which a live update never rewrites: its
  // ports and TUN switch are the ones the system settings must follow, whatever a live
  // update adopted into the state since the setup.
  // An unreadable document (the core reports it itself) keeps the state's ports and runs
  // without TUN.
  const Result<YAML::Node> root = config::read_yaml(*text);
  const ConfiguredListeners listeners = root ? configured_listeners(*root) : ConfiguredListeners{};
  const bool start_tun = listeners.tun_enabled;

  // The TUN checks follow the configuration that is about to run; they still come before any
  // file is written.
  if (start_tun) {
    if (Status rights = tun_permission_error(*binary); !rights) return fail(rights.error());
    if (Status route = check_tun_route_conflict(); !route) return fail(route.error());
  }

  const fs::path runtime_file = dir / desktop::kRuntimeConfigFile;
  if (Status written = write_private_text(runtime_file, *text); !written) {
    return fail(format1(kRuntimeWriteFailed, written.error()));
  }
  desktop::restrict_runtime_config_permissions(runtime_file);

  // A port other than the state's (a live update had moved it) is the configuration's own
  // wish.
  if (listeners.mixed_port && *listeners.mixed_port != mixed_port) {
    mixed_port = *listeners.mixed_port;
    mixed_port_wish = *listeners.mixed_port;
  }
  if (listeners.dns_port) dns_port = *listeners.dns_port;
  tun_enabled = start_tun;

  // Each core gets a secret of its own: one that another program received (say, one that held
  // the controller port first) opens no later core.
  controller_secret = generate_controller_secret();
  Result<desktop::StartupErrorReceiver> receiver = spawn_core_process(*binary, dir, runtime_file);
  if (!receiver) {
    desktop::cleanup_runtime_config_files(dir);
    return fail(receiver.error());
  }
  // Taken at once: the status below refreshes the state, which clears a child that has
  // already ended.
  const std::uint64_t spawn_id = child->spawn_id();
  if (node_id) selected_node_id = std::move(*node_id);
  session_active = true;
  reset_runtime_stats();
  clear_core_logs();

  CoreStartOutcome outcome;
  outcome.runtime_dir = dir;
  outcome.controller_addr = controller_addr;
  outcome.controller_secret = controller_secret;
  outcome.groups_payload = groups_payload;
  outcome.status = status();
  outcome.selection_cache = selection_cache;
  outcome.startup_errors = std::move(*receiver);
  outcome.mixed_port = mixed_port;
  outcome.tun_enabled = tun_enabled;
  outcome.spawn_id = spawn_id;
  outcome.pid = child ? child->pid() : 0;
  outcome.readiness = child_readiness;
  return outcome;
}

bool DesktopCoreState::is_current_session(std::uint64_t id) const {
  return child != nullptr && child->spawn_id() == id && session_active;
}

// ---- Stop and exit -----------------------------------------------------------------------

CoreStatus DesktopCoreState::stop() {
  if (std::unique_ptr<CoreChild> running = std::move(child)) desktop::stop_core_process(*running);
  // Whoever waits for the stopped core's start learns at once that it is gone.
  if (child_readiness) child_readiness->finish(fail(std::string(kStartSuperseded)));
  child_readiness.reset();
  child_watch = {};
  end_session_cleanup(*this);
  return status();
}

CoreStatus DesktopCoreState::stop_superseding_starts() {
  ++stop_generation;
  return stop();
}

void DesktopCoreState::stop_for_exit() {
  exit_begun = true;
  (void)stop_superseding_starts();
}

void DesktopCoreState::refresh_process_state() {
  if (!child) {
    session_active = false;
    return;
  }
  Result<std::optional<std::string>> exited = child->try_wait();
  if (exited && !exited->has_value()) {
    // A ready core whose controller could not listen is out of reach: another program holds
    // its port, and every request would go to that program. Its session ends.
    const std::optional<std::string> lost = child_watch.controller_failure();
    if (!lost || (child_readiness && !child_readiness->ready())) return;
    log::warn(kDesktopLogTarget, format1(kControllerLost, *lost));
    std::unique_ptr<CoreChild> unreachable = std::move(child);
    desktop::stop_core_process(*unreachable);
  } else if (exited) {
    log::warn(kDesktopLogTarget, format1(kCoreExited, **exited));
    child.reset();
  } else {
    log::warn(kDesktopLogTarget, format1(kCoreStateFailed, exited.error()));
    std::unique_ptr<CoreChild> broken = std::move(child);
    desktop::stop_core_process(*broken);
  }
  child_readiness.reset();
  child_watch = {};
  end_session_cleanup(*this);
}

// ---- Control-only core -------------------------------------------------------------------

Result<fs::path> DesktopCoreState::write_control_config_without_tun(const ConfigKeys& keys) {
  if (!config_path) return fail(std::string(kConfigPathMissing));
  if (!runtime_dir) return fail(std::string(kRuntimeDirMissing));
  Result<std::string> text = read_core_config_to_run(keys, *runtime_dir, *config_path);
  if (!text) return fail(text.error());

  std::string control_text;
  try {
    Result<YAML::Node> root = config::read_yaml(*text);
    if (!root) return fail(format1(config::kParseYamlError, root.error()));
    if (!root->IsMap()) return fail(std::string(config::kTopLevelNotMapError));
    config::yaml_set(*root, "ipv6", YAML::Node(false));
    // The control-only core opens no proxy port.
    config::yaml_set(*root, "mixed-port", YAML::Node(0));
    if (auto dns = config::yaml_find(*root, "dns"); dns && dns->IsMap()) {
      config::yaml_set(*dns, "enable", YAML::Node(false));
    }
    config::apply_tun_settings(*root, false, config::collect_proxy_server_hosts(*root).size(), {});
    Result<std::string> written = config::write_yaml(*root);
    if (!written) return fail(format1(config::kWriteYamlError, written.error()));
    control_text = std::move(*written);
  } catch (const std::exception& e) {
    return fail(format1(config::kWriteYamlError, e.what()));
  }

  const fs::path control_file = *runtime_dir / desktop::kControlConfigFile;
  if (Status written = write_private_text(control_file, control_text); !written) {
    return fail(format1(kControlWriteFailed, written.error()));
  }
  desktop::restrict_runtime_config_permissions(control_file);
  return control_file;
}

namespace {

// Whether the spawn `spawn_id` is still the state's child.
bool child_is(const DesktopCoreState& state, std::uint64_t spawn_id) {
  return state.child_spawn_id() == spawn_id;
}

// One control-only start: the key (without the lock), the spawn (under it), the wait and the
// replay of the cached selections (without it), then the outcome (under it again). Called with
// the lock held and state.control_start set to `attempt`; returns with the lock released.
// Nothing: a core appeared while the key was fetched; the caller looks again.
std::optional<Result<controller::ControllerClient>> run_control_start(SharedCoreState& shared,
                                                                      SharedCoreState::Guard state,
                                                                      const AppHandle& app,
                                                                      std::uint64_t generation) {
  using Outcome = Result<controller::ControllerClient>;
  const auto superseded = [] { return Outcome(fail(std::string(kStartSuperseded))); };
  ConfigKeys keys;
  // Nothing set up: the start fails before any configuration is read, so no key is asked for.
  if (state->config_path && state->runtime_dir) {
    state.unlock();
    keys = config_keys_for_reading(app);
    state = shared.lock();
  }
  if (!state->start_still_wanted(generation)) return superseded();
  state->refresh_process_state();
  if (state->child) return std::nullopt;

  Result<fs::path> binary = resolve_core_binary(app);
  if (!binary) return Outcome(fail(binary.error()));
  state->core_binary = *binary;
  if (!state->runtime_dir) return Outcome(fail(std::string(kNotSetUp)));
  const fs::path dir = *state->runtime_dir;
  Result<fs::path> control_file = state->write_control_config_without_tun(keys);
  if (!control_file) return Outcome(fail(control_file.error()));
  state->controller_secret = generate_controller_secret();
  Result<desktop::StartupErrorReceiver> receiver =
      state->spawn_core_process(*binary, dir, *control_file);
  if (!receiver) {
    desktop::cleanup_runtime_config_files(dir);
    return Outcome(fail(receiver.error()));
  }
  const std::uint64_t spawn_id = *state->child_spawn_id();
  const int pid = state->child->pid();
  const std::shared_ptr<CoreReadiness> readiness = state->child_readiness;
  auto client =
      controller::ControllerClient::make(state->controller_addr, state->controller_secret);
  const std::map<std::string, std::string> selections = state->selection_cache;
  const std::optional<std::string> groups = state->groups_payload;
  state.unlock();

  // Status, stop and every other command run meanwhile.
  Status ready = controller::wait_for_controller_ready(
      client, std::move(*receiver),
      controller::ReadyWaitOptions{.await_listening = true,
                                   .core_gone = [pid] { return desktop::core_process_gone(pid); }});
  if (ready && groups) desktop::restore_cached_proxy_selection(client, selections, *groups);

  state = shared.lock();
  if (!child_is(*state, spawn_id) || !state->start_still_wanted(generation)) {
    if (child_is(*state, spawn_id)) state->stop();
    return superseded();
  }
  desktop::cleanup_runtime_config_files(dir);
  if (!ready) {
    // No session was marked, so no system setting is touched.
    (void)state->stop();
    return Outcome(fail(ready.error()));
  }
  readiness->finish({});
  return Outcome(std::move(client));
}

}  // namespace

Result<controller::ControllerClient> ensure_control_core(SharedCoreState& shared,
                                                         const AppHandle& app) {
  auto state = shared.lock();
  // A stop answered after this request began supersedes it.
  const std::uint64_t generation = state->stop_generation;
  // A few rounds: a core that another command replaced while this one waited is looked at anew.
  for (int round = 0; round < 4; ++round) {
    if (!state->start_still_wanted(generation)) return fail(std::string(kStartSuperseded));
    state->refresh_process_state();
    std::shared_ptr<CoreReadiness> pending = state->control_start;
    if (!pending && state->child) {
      // A core that has not answered yet is never handed out: its requests would go to
      // whatever holds the port until the core listens.
      if (!state->child_readiness || state->child_readiness->ready()) return state->controller();
      pending = state->child_readiness;
    }
    if (pending) {
      state.unlock();
      if (Status shared_outcome = pending->wait(); !shared_outcome) {
        return fail(shared_outcome.error());
      }
      state = shared.lock();
      continue;
    }

    // No core and no start under way: this request starts one, later ones wait for it.
    auto attempt = std::make_shared<CoreReadiness>();
    state->control_start = attempt;
    std::optional<Result<controller::ControllerClient>> outcome =
        run_control_start(shared, std::move(state), app, generation);
    state = shared.lock();
    if (state->control_start == attempt) state->control_start.reset();
    if (!outcome) {
      attempt->finish({});
      continue;
    }
    attempt->finish(*outcome ? Status{} : Status(fail(outcome->error())));
    return std::move(*outcome);
  }
  return fail(std::string(kStartSuperseded));
}

// ---- The stored configuration ------------------------------------------------------------

Result<std::string> DesktopCoreState::current_config_yaml(const AppHandle& app,
                                                          const ConfigKeys& keys) {
  refresh_process_state();
  Result<fs::path> dir = core_runtime_dir(app);
  if (!dir) return fail(dir.error());
  const fs::path path = core_config_path(*dir);
  if (!path_exists(path)) return fail(std::string(kNoConfigYet));
  return read_core_config(keys, *dir, path);
}

Status DesktopCoreState::replace_current_config_yaml(const AppHandle& app, std::string_view text,
                                                    const ConfigKeys& keys) {
  Result<fs::path> dir = core_runtime_dir(app);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(format1(kCreateDirFailed, os_error_text(ec)));
  const fs::path path = core_config_path(*dir);

  Result<std::string> groups = config::proxy_groups_from_config(text, selection_cache);
  if (!groups) return fail(groups.error());
  // The text did not come through the writer: it is sealed only in the form a stored plaintext
  // file is run in, so that no key of it opens a listener, changes a system setting or names a
  // file of its own choosing. Its routing stays.
  Result<std::string> secured = config::secure_stored_config(text, *dir);
  if (!secured) return fail(secured.error());
  if (Status written = write_core_config(keys, *dir, path, *secured); !written) {
    return fail(written.error());
  }
  desktop::cleanup_runtime_config_files(*dir);
  runtime_dir = *dir;
  config_path = path;
  groups_payload = std::move(*groups);
  return {};
}

Result<CoreStatus> DesktopCoreState::clear_current_config(const AppHandle& app) {
  const CoreStatus stopped = stop();
  Result<fs::path> dir = core_runtime_dir(app);
  if (!dir) return fail(dir.error());
  desktop::cleanup_runtime_config_files(*dir);
  const fs::path path = core_config_path(*dir);
  if (path_exists(path)) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail(format1(kClearFailed, os_error_text(ec)));
  }
  config_path.reset();
  groups_payload.reset();
  selection_cache.clear();
  return stopped;
}

}  // namespace qz::core
