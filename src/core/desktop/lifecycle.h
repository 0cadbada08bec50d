// The core's life: setup prepares everything a start needs (binary, runtime folder with the
// geo-data files, ports, controller address and secret, the encrypted configuration, the
// selection cache and the proxy-groups document); a start spawns a session core on the
// decrypted configuration; a stop takes the core down and undoes the system settings of an
// active session; the control-only core gives the delay test and the geo-data update a core
// without a session. The operations are methods of DesktopCoreState (core/state/core_state.h)
// defined in lifecycle.cc, plus the helpers below. Every one runs with the state lock held by
// its caller and blocks (files, outside tools, child processes).
#pragma once

#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config_crypto/config_crypto.h"
#include "core/controller/controller_client.h"
#include "core/desktop/startup_error_channel.h"
#include "core/dto/dto.h"
#include "core/state/core_state.h"
#include "support/result.h"

namespace qz {
class AppHandle;
}

namespace qz::core {

inline constexpr std::string_view kStoredConfigFileName = "config.yaml";

inline constexpr std::string_view kNotSetUp = "macOS核心尚未写入配置";
inline constexpr std::string_view kConfigPathMissing = "macOS核心配置路径缺失";
inline constexpr std::string_view kRuntimeDirMissing = "macOS核心目录缺失";
// A start whose core was stopped, replaced or restarted while it waited for the controller.
inline constexpr std::string_view kStartSuperseded = "macOS核心启动已被新的操作取代";

// What DesktopCoreState::start hands to the body of core_start: copies, so that the body can
// wait for the controller without the lock, and the identity of the spawn it started.
struct CoreStartOutcome {
  std::filesystem::path runtime_dir;
  std::string controller_addr;
  std::string controller_secret;  // Never logged.
  std::optional<std::string> groups_payload;
  CoreStatus status;
  std::map<std::string, std::string> selection_cache;
  desktop::StartupErrorReceiver startup_errors;
  std::uint16_t mixed_port = 0;
  bool tun_enabled = false;
  // The spawn this start made; the body touches the state and the system settings after its
  // wait only while the state's child is still this spawn and the session is active.
  std::uint64_t spawn_id = 0;
  int pid = 0;
  // The spawn's readiness, which the body finishes once its wait has ended.
  std::shared_ptr<CoreReadiness> readiness;
};

// A geo-data file shipped in the resource folder and copied into the runtime folder.
struct GeoDataFile {
  std::string_view resource_path;  // Relative to the resource folder.
  std::string_view file_name;      // In the runtime folder.
};

inline constexpr std::array<GeoDataFile, 4> kBuiltinGeoDataFiles = {{
    {"geodata/geoip.metadb", "geoip.metadb"},
    {"geodata/ASN.mmdb", "ASN.mmdb"},
    {"geodata/GeoIP.dat", "GeoIP.dat"},
    {"geodata/GeoSite.dat", "GeoSite.dat"},
}};

// Copies every built-in geo-data file that `runtime_dir` does not hold yet, from the
// application's resource folder or else from "<source folder>/resources". Files copied before
// a failure stay.
Status sync_builtin_geo_data(const AppHandle& app, const std::filesystem::path& runtime_dir);
// "<source folder>/resources", the development fallback of the geo-data files.
std::filesystem::path dev_resource_dir();

// The listeners and the TUN switch that a core configuration asks for: "mixed-port", the port
// of "dns.listen" and "tun.enable". A value that is missing or unusable is nothing (the TUN
// switch counts as off).
struct ConfiguredListeners {
  std::optional<std::uint16_t> mixed_port;
  std::optional<std::uint16_t> dns_port;
  bool tun_enabled = false;
};
ConfiguredListeners configured_listeners(const YAML::Node& root);

// Gives the caller a controller client of a running core that is ready: the session's (or an
// earlier control-only core's) when one runs, otherwise a new control-only core on the reduced
// configuration. Takes the lock itself and never keeps it while the Keychain is asked or the
// new core is awaited; one control-only start runs at a time, and requests that arrive
// meanwhile (or find a core whose start is still awaited) wait for it without the lock and
// share its outcome, a failure included. A stop answered after the request began supersedes
// it (kStartSuperseded). The control-only core never marks a session and touches no system
// setting. Returns with the lock released.
Result<controller::ControllerClient> ensure_control_core(SharedCoreState& shared,
                                                         const AppHandle& app);

#ifdef QZ_TEST_HOOKS
// Points the development resource folder elsewhere (nullopt restores the built-in one).
void set_dev_resource_dir_for_test(std::optional<std::filesystem::path> dir);
#endif

}  // namespace qz::core
