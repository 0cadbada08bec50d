#include "lib/headless_app.h"

#include <fmt/format.h>

#include "lib/app_info.h"
#include "lib/run_events.h"

namespace qz {

HeadlessApp::HeadlessApp(AppConfigValues config, std::filesystem::path resource_dir)
    : config_(config.identifier.empty() ? built_in_config_values() : std::move(config)),
      resource_dir_(std::move(resource_dir)),
      state_(core::DesktopCoreState::make_default()),
      tasks_(std::chrono::seconds(5)) {
  main_ = std::thread([this] { main_loop(); });
}

HeadlessApp::~HeadlessApp() {
  drain();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  main_.join();
  tasks_.wait_idle();
}

void HeadlessApp::main_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void HeadlessApp::run_on_main(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  work_ready_.notify_one();
}

void HeadlessApp::drain() {
  for (;;) {
    tasks_.wait_idle();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
    lock.unlock();
    // A task may have posted to main and main may have spawned a task: settle both.
    tasks_.wait_idle();
    std::lock_guard again(mutex_);
    if (queue_.empty() && !busy_) return;
  }
}

void HeadlessApp::set_event_sink(EventSink sink) {
  std::lock_guard lock(mutex_);
  event_sink_ = std::move(sink);
}

void HeadlessApp::set_shell_sink(ShellSink sink) {
  std::lock_guard lock(mutex_);
  shell_sink_ = std::move(sink);
}

void HeadlessApp::emit_event(std::string_view name, EventTarget target,
                             const nlohmann::ordered_json& payload) {
  EventSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = event_sink_;
  }
  if (sink) sink(name, target, payload);
}

void HeadlessApp::report_shell(const std::string& action) {
  ShellSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = shell_sink_;
  }
  if (sink) sink(action);
}

void HeadlessApp::refresh_tray() { report_shell("refresh_tray"); }

void HeadlessApp::window_action(WindowAction action) {
  switch (action) {
    case WindowAction::kShow:
      report_shell("show_window");
      break;
    case WindowAction::kHide:
      report_shell("hide_window");
      break;
    case WindowAction::kToggle:
      report_shell("toggle_window");
      break;
  }
}

void HeadlessApp::request_exit(int code) { report_shell(fmt::format("exit:{}", code)); }

void HeadlessApp::request_restart() { report_shell("restart"); }

void HeadlessApp::call(std::string name, Json args, Responder respond,
                       const CommandRegistry& registry) {
  run_on_main([this, name = std::move(name), args = std::move(args), respond = std::move(respond),
               &registry]() mutable {
    if (!dispatch_command(registry, context(), name, std::move(args), respond)) {
      respond(fail(command_not_found_text(name)));
    }
  });
}

commands::CommandAnswer HeadlessApp::call_and_wait(std::string name, Json args,
                                                   const CommandRegistry& registry) {
  auto promise = std::make_shared<std::promise<commands::CommandAnswer>>();
  auto future = promise->get_future();
  call(
      std::move(name), std::move(args),
      [promise](commands::CommandAnswer answer) { promise->set_value(std::move(answer)); },
      registry);
  return future.get();
}

void HeadlessApp::run_exit_path() {
  std::promise<void> done;
  run_on_main([&] {
    stop_core_on_exit(state_, *this);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace qz
