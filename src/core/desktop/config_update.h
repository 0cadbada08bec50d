// The live configuration update: a JSON patch for the running core's PATCH configs,
// normalised so the core keeps what this program relies on (ports, sniffer, DNS listener,
// TUN device and route exclusion), and the state and system settings adopted once the core
// has accepted it. Preparation and effects run under the core-state lock; the request in
// between does not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config_crypto/config_crypto.h"
#include "core/controller/controller_client.h"
#include "core/state/core_state.h"
#include "support/json.h"
#include "support/result.h"

namespace qz {
class AppHandle;
}

namespace qz::core {

inline constexpr std::string_view kCoreNotRunningError = "macOS核心未运行";

struct ConfigUpdatePlan {
  controller::ControllerClient controller;
  std::string controller_addr;
  std::string controller_secret;
  // The spawn the patch is meant for; the effects apply only while it still runs.
  std::uint64_t spawn_id = 0;
  SortedJson patch;                         // The request body.
  std::optional<std::uint16_t> mixed_port;  // The mixed port written into the patch.
  // The wish that port answers, when the patch named one.
  std::optional<std::uint16_t> mixed_port_wish;
  std::optional<std::uint16_t> dns_port;    // The port of the patch's DNS listener.
  std::optional<bool> tun;                  // The patch's tun.enable, when a boolean.
  std::optional<bool> dns_enabled;          // Present when the patch has a dns object.
};

// What the patch rewrite needs besides the patch.
struct ConfigPatchSettings {
  std::uint16_t mixed_port = 0;  // Filled in when the patch names none.
  std::uint16_t dns_port = 0;    // The DNS listener's port.
  bool dns_enabled = true;       // dns.enable outside TUN mode.
  bool tun_mode = false;         // Forces the TUN DNS settings.
};

// Fills in and forces the keys of a patch object (top-level defaults, sniffer, dns, tun); a
// value that is not an object is left alone. Never fails.
void rewrite_config_patch(SortedJson& patch, const ConfigPatchSettings& settings);

// Under the core-state lock: normalises `patch` for the running core session and records what
// the effects adopt. Errors (nothing is sent then): "macOS核心未运行" unless a core session
// runs (a control-only core is never patched); for a patch that turns TUN on
// "macOS核心路径缺失，无法开启TUN", the TUN rights refusal,
// "macOS核心目录缺失，无法补全TUN路由排除", "macOS核心配置路径缺失，无法补全TUN路由排除", the
// stored configuration's read errors, "解析Mihomo YAML失败：{}" and "Mihomo YAML 顶层不是对象".
// The mixed port stays the session's unless the patch names a wish other than the one that
// port answers; then it is chosen for that wish (probing). Reads the stored configuration
// for a patch that turns TUN on, with `keys`
// (config_keys_for_reading, gathered before the lock when patch_turns_tun_on; empty otherwise).
Result<ConfigUpdatePlan> prepare_config_update(DesktopCoreState& state, SortedJson patch,
                                               const ConfigKeys& keys);
// The patch sets tun.enable to true.
bool patch_turns_tun_on(const SortedJson& patch);

// Under the core-state lock, after the core accepted the patch: when the core the plan was
// prepared for still runs its session, adopts the plan's ports (with the mixed port's wish),
// DNS flag and TUN mode and
// applies the system proxy (outside TUN mode) or the TUN DNS again. Blocks while the system
// tools run; their failures are only logged.
void apply_config_update_effects(DesktopCoreState& state, const ConfigUpdatePlan& plan);

}  // namespace qz::core
