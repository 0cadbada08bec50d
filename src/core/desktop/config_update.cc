#include "core/desktop/config_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "app/app_handle.h"
#include "core/config/chain_proxy.h"
#include "core/config/defaults.h"
#include "core/config/log_targets.h"
#include "core/config/runtime_config.h"
#include "core/config/yaml_map.h"
#include "core/config/yaml_text.h"
#include "core/config_crypto/config_crypto.h"
#include "core/desktop/core_binary.h"
#include "core/desktop/ports.h"
#include "core/desktop/system_proxy.h"
#include "core/desktop/tun_rights.h"
#include "paths/paths.h"
#include "support/log.h"

namespace qz::core {
namespace {

constexpr std::string_view kNoCorePathError = "macOS核心路径缺失，无法开启TUN";
constexpr std::string_view kNoRuntimeDirError = "macOS核心目录缺失，无法补全TUN路由排除";
constexpr std::string_view kNoConfigPathError = "macOS核心配置路径缺失，无法补全TUN路由排除";
constexpr std::string_view kDevCorePathWarning = "开发核心路径解析失败 reason=\"{}\"";
constexpr std::string_view kRouteExcludeLine =
    "TUN诊断 热更新路由排除 proxyHostCount={} routeExcludeCount={}";

const SortedJson* member(const SortedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint16_t> port_value(const SortedJson* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  const auto number = value->get<std::uint64_t>();
  if (number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// The patch's tun.enable when the patch has a tun object holding a boolean enable.
std::optional<bool> tun_enable(const SortedJson& patch) {
  const SortedJson* tun = member(patch, "tun");
  if (tun == nullptr || !tun->is_object()) return std::nullopt;
  const SortedJson* enable = member(*tun, "enable");
  if (enable == nullptr || !enable->is_boolean()) return std::nullopt;
  return enable->get<bool>();
}

void fill(SortedJson& object, const char* key, SortedJson value) {
  if (!object.contains(key)) object[key] = std::move(value);
}

void rewrite_sniffer(SortedJson& patch) {
  fill(patch, "sniffer", SortedJson::object());
  SortedJson& sniffer = patch["sniffer"];
  if (!sniffer.is_object()) return;
  sniffer["enable"] = true;
  sniffer["force-dns-mapping"] = true;
  sniffer["parse-pure-ip"] = true;
  sniffer["override-destination"] = false;
  fill(sniffer, "force-domain", SortedJson::array());
  fill(sniffer, "skip-domain", SortedJson::array());
  fill(sniffer, "sniff", SortedJson::object());
  SortedJson& sniff = sniffer["sniff"];
  if (!sniff.is_object()) return;
  for (const auto& [protocol, ports] : config::default_sniff_ports()) {
    fill(sniff, protocol.c_str(), SortedJson::object());
    SortedJson& entry = sniff[protocol];
    if (entry.is_object()) fill(entry, "ports", ports);
  }
  if (SortedJson& http = sniff["HTTP"]; http.is_object()) http["override-destination"] = false;
}

void rewrite_dns(SortedJson& dns, const ConfigPatchSettings& settings) {
  dns["listen"] = config::dns_listen_address(settings.dns_port);
  if (settings.tun_mode) {
    dns["enable"] = true;
    dns["ipv6"] = false;
    dns["prefer-h3"] = false;
    dns["use-hosts"] = false;
    dns["use-system-hosts"] = false;
    dns["respect-rules"] = false;
    dns["enhanced-mode"] = "fake-ip";
    dns["fake-ip-range"] = config::kFakeIpRange;
    fill(dns, "fake-ip-filter", config::default_fake_ip_filter());
    fill(dns, "default-nameserver", config::default_dns_bootstrap_servers());
    fill(dns, "nameserver", config::merge_nameservers(std::nullopt));
    fill(dns, "proxy-server-nameserver", config::merge_nameservers(std::nullopt));
    fill(dns, "direct-nameserver", SortedJson::array());
    fill(dns, "fallback", SortedJson::array());
  } else {
    dns["enable"] = settings.dns_enabled;
    dns["prefer-h3"] = false;
    dns["use-hosts"] = false;
    dns["use-system-hosts"] = false;
    dns["respect-rules"] = false;
  }
}

void rewrite_tun(SortedJson& tun) {
  // Only the keys this program writes: further routes, route sets, users and file descriptors
  // would get around the forced routes below.
  for (auto it = tun.begin(); it != tun.end();) {
    const bool written = std::find(config::kWrittenTunKeys.begin(), config::kWrittenTunKeys.end(),
                                   it.key()) != config::kWrittenTunKeys.end();
    it = written ? std::next(it) : tun.erase(it);
  }
  tun["device"] = config::kTunDevice;
  tun["auto-route"] = true;
  tun["auto-redirect"] = false;
  tun["auto-detect-interface"] = true;
  tun["stack"] = "gvisor";
  tun["strict-route"] = false;
  tun["mtu"] = 1500;
  tun["dns-hijack"] = SortedJson::array({"any:53"});
  tun.erase("inet6-address");
  tun["route-address"] = SortedJson::array();
  tun["route-exclude-address"] = SortedJson::array();
}

// The reason with every path below the development core folder replaced by "[local-path]":
// the binary checks name the file they refused, and log lines carry no real paths.
std::string without_dev_paths(std::string reason) {
  constexpr std::string_view kPlaceholder = "[local-path]";
  const std::string dir = paths::path_to_text(dev_core_binary_dir());
  if (dir.empty()) return reason;
  std::size_t at = reason.find(dir);
  while (at != std::string::npos) {
    std::size_t end = at + dir.size();
    while (end < reason.size() && reason[end] != ' ' && reason[end] != '\t' &&
           reason[end] != '\n') {
      ++end;
    }
    reason.replace(at, end - at, kPlaceholder);
    at = reason.find(dir, at + kPlaceholder.size());
  }
  return reason;
}

// The core file a TUN patch is checked against: the recorded binary, else the override when
// its file exists, else the development binary.
std::optional<std::filesystem::path> tun_core_file(const DesktopCoreState& state) {
  if (state.core_binary) return state.core_binary;
  if (const char* override_path = std::getenv(std::string(kCoreBinEnv).c_str());
      override_path != nullptr) {
    std::error_code ec;
    if (std::filesystem::exists(override_path, ec)) return std::filesystem::path(override_path);
  }
  auto dev = dev_core_binary();
  if (!dev) {
    log::warn(kDesktopLogTarget, fmt::format(kDevCorePathWarning, without_dev_paths(dev.error())));
    return std::nullopt;
  }
  return *dev;
}

// The route exclusion of a patch that turns TUN on: the address of the chain's exit proxy in
// the stored configuration.
Result<std::vector<std::string>> tun_route_exclusion(const ConfigKeys& keys,
                                                     const DesktopCoreState& state) {
  const std::optional<std::filesystem::path> core_file = tun_core_file(state);
  if (!core_file) return fail(std::string(kNoCorePathError));
  if (auto refused = tun_permission_error(*core_file); !refused) return fail(refused.error());
  if (!state.runtime_dir) return fail(std::string(kNoRuntimeDirError));
  if (!state.config_path) return fail(std::string(kNoConfigPathError));

  auto text = read_core_config(keys, *state.runtime_dir, *state.config_path);
  if (!text) return fail(text.error());
  auto root = config::read_yaml(*text);
  if (!root) return fail(fmt::format(config::kParseYamlError, root.error()));
  if (!root->IsMap()) return fail(std::string(config::kTopLevelNotMapError));

  const std::size_t host_count = config::collect_proxy_server_hosts(*root).size();
  std::vector<std::string> exclusion;
  if (auto proxies = config::yaml_find(*root, "proxies"); proxies && proxies->IsSequence()) {
    for (const YAML::Node& proxy : *proxies) {
      if (!proxy.IsMap()) continue;
      const auto name = config::yaml_get_string(proxy, "name");
      const auto dialer = config::yaml_get_string(proxy, "dialer-proxy");
      if (name != config::kChainProxyName && !(dialer && config::is_chain_raw_name(*dialer))) {
        continue;
      }
      if (auto server = config::yaml_get_string(proxy, "server")) {
        if (auto cidr = config::host_to_cidr(*server)) exclusion.push_back(std::move(*cidr));
      }
      break;
    }
  }
  log::info(config::kConfigLogTarget, fmt::format(kRouteExcludeLine, host_count, exclusion.size()));
  return exclusion;
}

}  // namespace

void rewrite_config_patch(SortedJson& patch, const ConfigPatchSettings& settings) {
  if (!patch.is_object()) return;
  // A live patch takes no more than the written document: no further listener, controller,
  // access rule or system setting, and no proxy port beside the mixed port.
  for (std::string_view key : config::kUnsafeKeys) patch.erase(std::string(key));
  for (std::string_view key : config::kExtraProxyPortKeys) patch.erase(std::string(key));
  fill(patch, "interface-name", "");
  fill(patch, "find-process-mode", "strict");
  fill(patch, "log-level", "warning");
  fill(patch, "tcp-concurrent", true);
  fill(patch, "unified-delay", true);
  fill(patch, "allow-lan", false);
  fill(patch, "mixed-port", settings.mixed_port);
  rewrite_sniffer(patch);
  if (SortedJson* dns = patch.contains("dns") ? &patch["dns"] : nullptr; dns && dns->is_object()) {
    rewrite_dns(*dns, settings);
  }
  if (SortedJson* tun = patch.contains("tun") ? &patch["tun"] : nullptr; tun && tun->is_object()) {
    rewrite_tun(*tun);
  }
}

bool patch_turns_tun_on(const SortedJson& patch) { return tun_enable(patch) == true; }

Result<ConfigUpdatePlan> prepare_config_update(DesktopCoreState& state, SortedJson patch,
                                               const ConfigKeys& keys) {
  state.refresh_process_state();
  // Only a core session is patched. A control-only core (a delay test without a session)
  // must not take a patch: a TUN switch there would capture the machine's traffic while the
  // status says the core is not running.
  if (!state.child || !state.session_active) return fail(std::string(kCoreNotRunningError));
  // From here on a core runs, so the ports it holds are kept without a probe.

  // The page's patches carry its wished mixed port each time. A wish the session's port
  // already answers keeps that port: the wished one may be taken, and the port chosen for it
  // then is this core's own, so choosing again would move the core on every patch. Only a
  // new wish is chosen afresh.
  std::uint16_t mixed_port = state.mixed_port;
  std::optional<std::uint16_t> mixed_wish;
  if (const auto named = port_value(member(patch, "mixed-port"))) {
    mixed_wish = wished_mixed_port(*named);
    if (*mixed_wish != state.mixed_port_wish) {
      mixed_port = choose_mixed_port(*named, true, state.mixed_port);
    }
  }

  std::optional<std::uint16_t> dns_port;
  std::optional<bool> dns_enabled;
  if (const SortedJson* dns = member(patch, "dns"); dns != nullptr && dns->is_object()) {
    const SortedJson* enable = member(*dns, "enable");
    dns_enabled = enable != nullptr && enable->is_boolean() ? enable->get<bool>() : true;
    dns_port = choose_dns_port(state.dns_port, state.dns_port_managed, state.dns_port);
  }

  const std::optional<bool> patch_tun = tun_enable(patch);
  rewrite_config_patch(patch, ConfigPatchSettings{mixed_port, dns_port.value_or(state.dns_port),
                                                  dns_enabled.value_or(true),
                                                  patch_tun.value_or(state.tun_enabled)});

  std::optional<std::uint16_t> written_mixed_port;
  if (patch.is_object()) {
    if (auto it = patch.find("mixed-port"); it != patch.end() && port_value(&*it)) {
      *it = mixed_port;
      written_mixed_port = mixed_port;
    }
  }
  if (!written_mixed_port) mixed_wish.reset();

  if (patch_tun == true) {
    auto exclusion = tun_route_exclusion(keys, state);
    if (!exclusion) return fail(exclusion.error());
    patch["tun"]["route-exclude-address"] = std::move(*exclusion);
  }

  auto controller = state.controller();
  if (!controller) return fail(controller.error());

  return ConfigUpdatePlan{
      .controller = std::move(*controller),
      .controller_addr = state.controller_addr,
      .controller_secret = state.controller_secret,
      .spawn_id = state.child_spawn_id().value_or(0),
      .patch = std::move(patch),
      .mixed_port = written_mixed_port,
      .mixed_port_wish = mixed_wish,
      .dns_port = dns_port,
      .tun = patch_tun,
      .dns_enabled = dns_enabled,
  };
}

void apply_config_update_effects(DesktopCoreState& state, const ConfigUpdatePlan& plan) {
  state.refresh_process_state();
  // A core stopped, restarted or set up since the preparation is left alone. The spawn
  // identity tells a restart apart even when it kept the controller address and secret.
  if (!state.session_active || !state.child || state.child_spawn_id() != plan.spawn_id) return;

  if (plan.mixed_port) state.mixed_port = *plan.mixed_port;
  if (plan.mixed_port_wish) state.mixed_port_wish = *plan.mixed_port_wish;
  if (plan.dns_port) state.dns_port = *plan.dns_port;
  if (plan.dns_enabled) state.dns_port_managed = *plan.dns_enabled;
  if (plan.tun) state.tun_enabled = *plan.tun;

  if (state.tun_enabled) {
    disable_desktop_system_proxy();
    set_macos_system_dns_for_tun();
  } else {
    restore_macos_system_dns();
    enable_desktop_system_proxy(state.mixed_port);
  }
}

}  // namespace qz::core
