// ShellApp: the desktop application over GTK 3 and WebKitGTK 4.1. It implements AppHandle
// for the command bodies, owns the shared core state, the task runner and the window "main"
// with its web view, serves the page scheme from the built-in asset table, carries the
// page's invoke() calls to the router and delivers events back to the page.
//
// Everything here runs on the GTK main thread except the AppHandle methods documented as
// callable from any thread, which hand their work to the main loop.
#pragma once

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "core/state/core_state.h"
#include "lib/builtin_commands.h"
#include "lib/builtin_context.h"
#include "support/result.h"
#include "support/task_runner.h"

struct _GMainContext;  // GLib's GMainContext.

namespace qz::shell {

class TrayIndicator;

// The run events the main loop reports.
enum class RunEvent { kExitRequested, kExit, kReopen };

class ShellApp final : public AppHandle, public BuiltinHost {
 public:
  // `context` must outlive the application. gtk_init must have succeeded.
  explicit ShellApp(const BuiltinContext& context);
  ~ShellApp() override;

  // The setup hook: creates the window "main" from the first window entry (once), with its
  // web view's data under "<runtime dir>/EBWebView", the tray icon with its menu, and
  // installs close-to-hide.
  Status setup_app();

  // Runs the main loop until an exit is requested; returns the exit code. The exit takes
  // the window and the tray icon away at once, calls the quit hook, stops the core and gives
  // the command tasks still running a short while; further SIGTERM, SIGINT and SIGHUP are
  // absorbed. The exit events have been handled (the core stopped) when it returns.
  int run_loop();
  // True when the application asked to be started anew (after run_loop returned).
  bool restart_requested() const { return restart_; }
  // True when command tasks still ran as run_loop returned: they are abandoned with the
  // process, and the application must then not be destroyed under them.
  bool tasks_abandoned() const { return tasks_abandoned_; }
  // Called on the main thread as the exit begins (a quit or restart clicked, or the loop
  // ended), before the core is stopped.
  void set_quit_hook(std::function<void()> hook) { quit_hook_ = std::move(hook); }
  // Ends the process (started anew when `restart`) with the exit code; called when an exit
  // was requested while a loop of its own runs under the main loop (a modal dialog's), once
  // the exit is done: run_loop would not return before that loop ends. Must not return.
  void set_end_process(std::function<void(int code, bool restart)> end) {
    end_process_ = std::move(end);
  }
  // Shows `text` (what keeps the application from working as it should) in a message window
  // over the main window.
  void show_startup_problem(const std::string& text);

  // Unminimises, shows and focuses the window "main"; nothing when there is none.
  void show_main_window();
  void handle_run_event(RunEvent event);

  // AppHandle.
  const AppConfigValues& config() const override { return config_values_; }
  std::filesystem::path resource_dir() const override;
  void emit_event(std::string_view name, EventTarget target,
                  const nlohmann::ordered_json& payload) override;
  void refresh_tray() override;
  void window_action(WindowAction action) override;
  void request_exit(int code) override;
  void request_restart() override;
  void run_on_main(std::function<void()> work) override;
  TaskRunner& tasks() override { return tasks_; }

  // BuiltinHost.
  std::optional<commands::CommandAnswer> window_command(std::string_view command, const Json& args,
                                                        std::string_view label) override;
  void deliver_event(std::string_view label, std::string_view event,
                     const std::vector<std::uint64_t>& ids, const Json& payload) override;

  struct Widgets;  // GTK objects; defined in the .cc so this header stays free of GTK.

 private:
  friend struct ShellCallbacks;

  const BuiltinContext& context_;
  AppConfigValues config_values_;
  core::SharedCoreState state_;
  // Before tasks_: a task that refreshes the tray while the application winds down still
  // finds the icon.
  std::unique_ptr<TrayIndicator> tray_;
  TaskRunner tasks_;
  InvokeRouter router_;
  std::unique_ptr<Widgets> widgets_;
  std::string bridge_token_;
  std::optional<std::string> extra_page_origin_;  // Test builds only: a start URL's origin.

  // True for a document the main frame may show: the application's page (or, in test
  // builds, a document of the start URL's origin).
  bool is_main_frame_document(std::string_view uri) const;
  // As the application quits (once): takes the window and the tray icon off the screen and
  // calls the quit hook.
  void leave();
  // The exit after the main loop: leave(), the exit events (the core stopped), a moment for
  // the tasks, and the web view's folder of this run removed.
  void finish_exit();
  // Ends the main loop for a requested exit (see set_end_process).
  void end_main_loop();

  int exit_code_ = 0;
  bool restart_ = false;
  bool quitting_ = false;
  bool tasks_abandoned_ = false;
  bool left_ = false;
  bool signalled_ = false;  // SIGTERM, SIGINT or SIGHUP came: no restart any more.
  std::function<void()> quit_hook_;
  std::function<void(int, bool)> end_process_;
  // SIGTERM, SIGINT and SIGHUP: their sources on the main context, and the exit's context.
  static constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};
  std::vector<unsigned> signal_sources_;
  ::_GMainContext* exit_context_ = nullptr;
  // The web view's private folder of this run, when the data directory was unusable.
  std::optional<std::filesystem::path> temporary_data_dir_;
};

}  // namespace qz::shell
