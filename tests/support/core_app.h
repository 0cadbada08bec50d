// An application that runs the stand-in core, for tests of the core's whole life through the
// dispatcher: its own HOME (with the stand-in macOS tools), a resource folder whose bundled
// core is a small wrapper that runs the stand-in core, and a HeadlessApp over both.
//
// The wrapper lets a test give QZ_TESTCORE_* switches to the next spawned core only, or to
// every spawn, without touching this process's environment while other threads run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_context.h"
#include "lib/headless_app.h"
#include "support/json.h"
#include "support/test_env.h"

namespace qz::testing {

using Switches = std::map<std::string, std::string>;

// A small subscription that the stand-in core runs: three nodes, the service's usual groups,
// no DNS listener of its own (so parallel tests never race for a DNS port), and one remote
// proxy provider at `provider_url` when it is given.
std::string small_subscription(const std::string& provider_url = {});

// A free loopback port for the core's mixed listener (free_loopback_port).
std::uint16_t pick_mixed_port();

// The wrapper script that runs `core` with the switch files of its own folder.
std::string core_wrapper_script(const std::filesystem::path& core);

// Controller time-outs of `bound` for every request sent while it lives, the defaults again
// afterwards: a test against a core that never answers then waits seconds, not minutes.
class ShortControllerTimeouts {
 public:
  explicit ShortControllerTimeouts(std::chrono::milliseconds bound);
  ~ShortControllerTimeouts();
  ShortControllerTimeouts(const ShortControllerTimeouts&) = delete;
  ShortControllerTimeouts& operator=(const ShortControllerTimeouts&) = delete;
};

class CoreApp {
 public:
  CoreApp();
  // Runs the exit path, so no core outlives the test.
  ~CoreApp();
  CoreApp(const CoreApp&) = delete;
  CoreApp& operator=(const CoreApp&) = delete;

  HeadlessApp& app() { return *app_; }
  const ScopedHome& home() const { return home_; }
  std::filesystem::path runtime_dir() const { return home_.data_dir(); }
  std::filesystem::path tool_state_dir() const { return home_.tool_state_dir(); }
  // The bundled core executable (the wrapper).
  const std::filesystem::path& core_binary() const { return core_binary_; }
  const std::filesystem::path& resource_dir() const { return resources_.path(); }

  commands::CommandAnswer call(std::string name, Json args = Json::object());
  // Dispatches now and answers later.
  std::future<commands::CommandAnswer> call_async(std::string name, Json args = Json::object());

  // core_setup with small_subscription(), dnsOverride off and the mixed port `mixed_port`
  // (picked when 0), with `extra` merged into the setup record.
  commands::CommandAnswer setup(Json extra = Json::object(), std::uint16_t mixed_port = 0);

  // Switches for the next spawned core only; later spawns run plain.
  void switches_for_next_core(const Switches& switches);
  void switches_for_every_core(const Switches& switches);

  // The switch that holds a core's start before it binds anything (QZ_TESTCORE_START_GATE),
  // and its release; a SIGTERM sent meanwhile takes effect once the start is done. Once
  // released the gate stays open; it opens at the latest when the CoreApp goes.
  std::pair<std::string, std::string> held_start() const;
  void release_held_start();

  // The switch that keeps a core's controller faults (QZ_TESTCORE_CONTROLLER_FAULT) off until
  // trigger_controller_faults() is called; from then on they apply to every core given it.
  std::pair<std::string, std::string> controller_fault_trigger() const;
  void trigger_controller_faults();

  // What every stand-in core recorded (see tests/support/testcore/recorder.h), in order.
  std::vector<nlohmann::json> core_records() const;
  // How many stand-in cores have begun to run (past the wrapper, which a signal could end
  // before the core itself starts).
  std::size_t core_starts() const;
  // The controller requests the stand-in cores received, as "METHOD path" texts.
  std::vector<std::string> core_requests() const;

  // The stand-in networksetup's state (its defaults when it has none yet).
  nlohmann::json networksetup_state() const;
  // The stand-in networksetup's calls, oldest first.
  std::vector<std::vector<std::string>> networksetup_calls() const;
  // Web, secure web and SOCKS proxies of the first service all on at 127.0.0.1:`port`.
  bool system_proxy_points_at(std::uint16_t port) const;
  // Web, secure web and SOCKS proxies of the first service all off.
  bool system_proxy_off() const;
  // The DNS servers of the first service.
  std::vector<std::string> first_service_dns() const;

  // The shell actions reported so far ("refresh_tray", ...).
  std::vector<std::string> shell_actions() const;
  void clear_shell_actions();

  // The pid of the state's core process, if one exists (takes the lock).
  std::optional<int> core_pid();
  // The state's session and process flags (takes the lock, without a refresh).
  bool has_core_process();

 private:
  ScopedHome home_;
  TempDir resources_;
  TempDir scratch_;
  std::filesystem::path core_binary_;
  std::unique_ptr<HeadlessApp> app_;
  mutable std::mutex mutex_;
  std::vector<std::string> shell_actions_;  // Guarded by mutex_.
};

// True when a process with `pid` still exists (and is not a zombie).
bool process_alive(int pid);

// GET `url` through the HTTP proxy at 127.0.0.1:`proxy_port`; the body, or the error.
Result<std::string> get_through_proxy(std::uint16_t proxy_port, const std::string& url);

}  // namespace qz::testing
