// SystemTools is the one place the application runs the operating system's tools
// (network settings, processes, the Keychain, the script host, the opener). Production code
// gets the process-wide instance from system_tools(); it always runs the tools at the fixed
// paths below. A test build (QZ_TEST_HOOKS) also honours the environment variable
// "QZ_TEST_TOOLS_DIR": when it names a folder, each tool runs from that folder under its own
// base name instead, so tests can use recording stand-ins.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/result.h"

namespace qz {

enum class Tool {
  kNetworksetup,    // "/usr/sbin/networksetup"
  kRoute,           // "/sbin/route"
  kPs,              // "/bin/ps"
  kKill,            // "/bin/kill"
  kAdminOsascript,  // "/usr/bin/osascript" (administrator prompt)
  kSecurity,        // "/usr/bin/security"
  kOpen,            // "open" from the search path
  kOsascript,       // "osascript" from the search path (save dialog)
};

// The fixed path (or search-path name) of a tool in the production build.
std::string_view production_tool_path(Tool tool);

// How long one run of the tool may take when the caller sets no bound of its own; past it
// the run fails with the time-out error of run_process. Several of these runs happen while
// the core-state lock is held (a stop undoes the system proxy), so a tool that hangs must not
// hold it for ever: the Keychain tool gets long enough for a person to answer its prompt
// (kKeychainToolTimeout), the network, route, process and kill tools tens of seconds
// (kSystemToolTimeout). The opener, the save dialog and the administrator prompt wait on the
// user and run without that lock: no bound.
inline constexpr std::chrono::milliseconds kKeychainToolTimeout{std::chrono::minutes(5)};
inline constexpr std::chrono::milliseconds kSystemToolTimeout{std::chrono::seconds(30)};
std::optional<std::chrono::milliseconds> default_tool_timeout(Tool tool);

#ifdef QZ_TEST_HOOKS
// Replaces the bound of every tool that has one (nullopt restores the defaults).
void set_tool_timeout_for_test(std::optional<std::chrono::milliseconds> timeout);
#endif

class SystemTools {
 public:
  SystemTools() = default;
  SystemTools(const SystemTools&) = delete;
  SystemTools& operator=(const SystemTools&) = delete;
  virtual ~SystemTools() = default;

  // The program the tool runs from now.
  virtual std::string tool_path(Tool tool) = 0;

  // Runs the tool with `args` and waits for it, bounded by options.timeout or else by
  // default_tool_timeout(tool). Fails when it cannot be started or runs out of time.
  virtual Result<ProcessOutput> run(Tool tool, const std::vector<std::string>& args,
                                    const ProcessOptions& options = {}) = 0;
};

// The process-wide seam. Never delete it.
SystemTools& system_tools();

#ifdef QZ_TEST_HOOKS
// Replaces the process-wide seam (nullptr restores the default). The caller keeps ownership.
void set_system_tools_for_test(SystemTools* replacement);
#endif

}  // namespace qz
