// AppHandle: what every command body, the run-event handler and the tray receive from the
// application: its configuration values, resource folder, event emission, the shell's
// window and tray actions, exit and restart, and the main-thread hand-off.
//
// This header is a header-only leaf below every layer (paths, core, commands, lib, shell, tray);
// the desktop shell implements it over GTK, tests and qz-headless over plain
// threads.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

class TaskRunner;

// The configuration values of the built-in application configuration that bodies read.
struct AppConfigValues {
  std::optional<std::string> product_name;  // "QZ"
  std::string identifier;                   // "com.orvane.client"
  std::string version;
};

enum class EventTarget {
  kMain,  // The window "main" only.
  kAll,   // Every window.
};

enum class WindowAction { kShow, kHide, kToggle };

class AppHandle {
 public:
  AppHandle() = default;
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;
  virtual ~AppHandle() = default;

  virtual const AppConfigValues& config() const = 0;
  // The application's resource folder (the core bundle lies under it).
  virtual std::filesystem::path resource_dir() const = 0;

  // Sends an event to the page's listeners; the payload's members keep their order. Callable
  // from any thread.
  virtual void emit_event(std::string_view name, EventTarget target,
                          const nlohmann::ordered_json& payload) = 0;
  // Rebuilds the tray menu (reads the cached proxy groups with a try-lock). Any thread.
  virtual void refresh_tray() = 0;
  virtual void window_action(WindowAction action) = 0;
  // Ends the application with `code` after the exit path has stopped the core. Any thread.
  virtual void request_exit(int code) = 0;
  // Stops the core and starts the application anew. Any thread.
  virtual void request_restart() = 0;

  // Runs `work` on the main thread (the thread that answers the page), in order.
  virtual void run_on_main(std::function<void()> work) = 0;
  // The runner that task commands are spawned on.
  virtual TaskRunner& tasks() = 0;
};

}  // namespace qz
