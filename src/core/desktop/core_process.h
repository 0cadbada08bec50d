// The proxy core as a child process: its output readers and start-up error recogniser, the
// stop (a polite signal, a bounded wait, then a forced kill), the clean-up of cores that an
// earlier run left behind, and the short-lived plaintext configuration files.
//
// The spawn itself is DesktopCoreState::spawn_core_process (core/state/core_state.h). The core
// gets its controller secret in the environment variable CLASH_OVERRIDE_SECRET, never on its
// command line, where every local user could read it. Log lines go to the target
// "orvane_client_react_lib::core::desktop" and never carry a real path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop/startup_error_channel.h"
#include "core/runtime/core_log_ring.h"
#include "core/state/core_state.h"
#include "support/process.h"
#include "support/result.h"

namespace qz::core::desktop {

inline constexpr std::string_view kCoreSecretEnv = "CLASH_OVERRIDE_SECRET";
inline constexpr std::string_view kRuntimeConfigFile = "config.runtime.yaml";
inline constexpr std::string_view kControlConfigFile = "config.control.yaml";
inline constexpr std::string_view kStdoutLabel = "stdout";
inline constexpr std::string_view kStderrLabel = "stderr";

inline constexpr std::chrono::milliseconds kStopPollInterval{100};
inline constexpr std::chrono::seconds kStopGracePeriod{3};
inline constexpr std::chrono::milliseconds kStaleCoreGrace{500};
// A longer output line is cut there (the rest up to its line end is dropped), so a core that
// prints without line ends cannot make a reader hold unbounded memory.
inline constexpr std::size_t kMaxCoreLineBytes = 64 * 1024;

// The core's arguments after the program: "-d", home, "-f", config, "-ext-ctl", controller.
std::vector<std::string> core_command_args(const std::filesystem::path& home_dir,
                                           const std::filesystem::path& config_file,
                                           std::string_view controller_addr);

// The exit status as the system describes it: "exit status: 1", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)"; `wait_status` as waitpid() gives it.
std::string describe_exit_status(int wait_status);

// A child started by spawn_piped_process (support/process.h), its id held as a CoreChild:
// standard output and standard error are pipes; standard input, the working directory and the
// environment are the application's own, with `env` set on top.
struct SpawnedChild {
  std::unique_ptr<CoreChild> child;
  int stdout_fd = -1;  // Read ends; the caller owns them.
  int stderr_fd = -1;
};
// Fails with the system's error text.
Result<SpawnedChild> spawn_piped_child(const std::vector<std::string>& argv,
                                       const EnvOverrides& env);

// The body of one reader thread: reads `fd` line by line until its end or a read error, then
// closes it. Each line (without "\n" and a "\r" before it; invalid UTF-8 replaced by U+FFFD)
// goes through detect_core_startup_error (a text goes to `sender`), into the log ring, and,
// redacted, to the application log ("macOS核心stdout: ..."; warning level for "stderr").
void core_output_reader(CoreLogRingHandle ring, std::string label, StartupErrorSender sender,
                        int fd);

// The user's text for a line that shows a failed mixed, DNS, TUN or controller listener;
// nothing for any other line.
std::optional<std::string> detect_core_startup_error(std::string_view line);

// The core's own line for a controller it could not open, and for one that listens (its
// message continues with the address).
inline constexpr std::string_view kControllerListenError = "External controller listen error";
inline constexpr std::string_view kControllerListeningPrefix = "RESTful API listening at: ";

// Whether the process `pid` (a child of this process) has ended or is no child of ours any
// more; the child is not reaped. Thread-safe.
bool core_process_gone(int pid);

// SIGTERM through "/bin/kill", then up to kStopGracePeriod of polls kStopPollInterval apart,
// then SIGKILL. When it returns the child has been reaped. Never fails (problems are logged).
void stop_core_process(CoreChild& child);

// Asks "/bin/ps" for every process and ends, through "/bin/kill", each one whose command names
// the core binary and the runtime directory (never the application itself), each after its
// own kStaleCoreGrace. Never fails.
void cleanup_stale_core_processes(const std::filesystem::path& core_binary,
                                  const std::filesystem::path& runtime_dir);

// Deletes config.runtime.yaml and config.control.yaml of `runtime_dir` where they exist.
void cleanup_runtime_config_files(const std::filesystem::path& runtime_dir);

// Narrows the file to 0600; a failure is only logged.
void restrict_runtime_config_permissions(const std::filesystem::path& path);

}  // namespace qz::core::desktop
