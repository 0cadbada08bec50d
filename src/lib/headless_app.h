// HeadlessApp: an AppHandle without a window, for tests and qz-headless. It owns the core
// state, a task runner and a "main" thread that runs posted work in order, as the shell's
// event loop does; window, tray, exit and restart requests are reported to a callback.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "app/app_handle.h"
#include "core/state/core_state.h"
#include "lib/dispatcher.h"
#include "support/task_runner.h"

namespace qz {

class HeadlessApp final : public AppHandle {
 public:
  using EventSink = std::function<void(std::string_view name, EventTarget target,
                                       const nlohmann::ordered_json& payload)>;
  // Actions: "refresh_tray", "show_window", "hide_window", "toggle_window", "exit:<code>",
  // "restart".
  using ShellSink = std::function<void(const std::string& action)>;

  explicit HeadlessApp(AppConfigValues config = {}, std::filesystem::path resource_dir = {});
  // Drains the main thread and the task runner first.
  ~HeadlessApp() override;

  const AppConfigValues& config() const override { return config_; }
  std::filesystem::path resource_dir() const override { return resource_dir_; }
  void emit_event(std::string_view name, EventTarget target,
                  const nlohmann::ordered_json& payload) override;
  void refresh_tray() override;
  void window_action(WindowAction action) override;
  void request_exit(int code) override;
  void request_restart() override;
  void run_on_main(std::function<void()> work) override;
  TaskRunner& tasks() override { return tasks_; }

  void set_event_sink(EventSink sink);
  void set_shell_sink(ShellSink sink);

  core::SharedCoreState& state() { return state_; }
  commands::CommandContext context() { return commands::CommandContext{*this, state_}; }

  // Dispatches a call on the main thread, as the page would, and calls `respond` with the
  // answer on the main thread; unknown names are rejected with "Command {} not found".
  void call(std::string name, Json args, Responder respond,
            const CommandRegistry& registry = default_registry());
  // call() and wait for the answer.
  commands::CommandAnswer call_and_wait(std::string name, Json args,
                                        const CommandRegistry& registry = default_registry());

  // Waits until no task runs and the main thread has nothing left to do.
  void drain();
  // Runs the exit path: stops the core under a blocking lock, on the main thread.
  void run_exit_path();

 private:
  void main_loop();
  void report_shell(const std::string& action);

  AppConfigValues config_;
  std::filesystem::path resource_dir_;
  core::SharedCoreState state_;
  TaskRunner tasks_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;  // Guarded by mutex_.
  bool busy_ = false;                        // Guarded by mutex_.
  bool stopping_ = false;                    // Guarded by mutex_.
  EventSink event_sink_;                     // Guarded by mutex_.
  ShellSink shell_sink_;                     // Guarded by mutex_.
  std::thread main_;
};

}  // namespace qz
