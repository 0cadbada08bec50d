#include "lib/startup.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/log_settings.h"
#include "lib/page_assets.h"
#include "lib/single_instance.h"
#include "paths/paths.h"
#include "support/log.h"
#include "support/process.h"

namespace qz {
namespace {

constexpr std::size_t kContextStackBytes = 8388608;  // 8 MiB.
constexpr std::string_view kNoContextThread = "unable to create thread with 8MiB stack";
constexpr std::string_view kBuildFailed = "启动应用失败";
constexpr std::string_view kLogTarget = "orvane_client_react_lib";

struct ContextJob {
  std::optional<Result<BuiltinContext>> result;
};

void* build_context(void* data) {
  static_cast<ContextJob*>(data)->result = generated_context(embedded_page_assets());
  return nullptr;
}

// The context holds some 1,400 texts; it is built on a thread with a large stack, as the
// main thread's stack is not ours to size.
BuiltinContext build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, build_context, &job) != 0) {
    std::fprintf(stderr, "%s\n", std::string(kNoContextThread).c_str());
    std::exit(1);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "build the application context: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::exit(1);
  }
  return std::move(**job.result);
}

[[noreturn]] void fail_build(std::string_view error) {
  std::fprintf(stderr, "%s: %s\n", std::string(kBuildFailed).c_str(), std::string(error).c_str());
  std::exit(1);
}

std::string current_dir() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : paths::path_to_text(cwd);
}

// The shell module beside the executable; `name` is one of its entry points.
Result<void*> load_shell_entry(const char* name) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("find the executable: " + ec.message());
  const auto module = exe.parent_path() / kShellModuleName;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(std::string("load the desktop shell: ") + ::dlerror());
  void* entry = ::dlsym(handle, name);
  if (entry == nullptr) return fail(std::string("load the desktop shell: ") + ::dlerror());
  return entry;
}

Result<ShellEntry> load_shell() {
  auto entry = load_shell_entry(kShellEntryName);
  if (!entry) return fail(entry.error());
  return reinterpret_cast<ShellEntry>(*entry);
}

// The start cannot go on: the reason is shown in a window of its own as well (where there is
// a display), since a user who started the application from the desktop sees no standard
// error; then the process ends with it.
[[noreturn]] void fail_build_in_window(ShellLaunch& launch, std::string_view error) {
  const std::string text = std::string(kBuildFailed) + ": " + std::string(error);
  if (auto entry = load_shell_entry(kShellFatalEntryName)) {
    reinterpret_cast<ShellFatalEntry>(*entry)(&launch, text.c_str());
  }
  fail_build(error);
}

}  // namespace

void ShellLaunch::set_second_instance_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void ShellLaunch::release_single_instance() {
  if (auto release = std::exchange(release_, nullptr)) release();
}

void ShellLaunch::notify_second_instance() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler();
}

void ShellLaunch::end_process(int code, bool restart) {
  release_single_instance();
  log::shutdown();
  if (restart) {
    close_on_exec_beyond_standard_streams();
    ::execv("/proc/self/exe", argv_);
    std::fprintf(stderr, "restart: %s\n", std::strerror(errno));
    code = 1;
  }
  // Quit at once: worker threads may still wait on peers, and nothing else needs tearing down.
  std::fflush(nullptr);
  std::_Exit(code);
}

int run(int argc, char** argv) {
  const BuiltinContext context = build_context_on_large_stack();
  const std::string dir_name =
      paths::configured_data_dir_name(context.config.product_name, context.config.identifier);
  const auto data_dir = paths::app_data_dir_with_name(dir_name);

  ShellLaunch launch(context, argc, argv);
  auto logging = configure_app_logging(context.config.product_name, context.config.identifier,
                                       context.product.name);
  if (!logging) fail_build_in_window(launch, logging.error());
  if (*logging) log::error(kLogTarget, **logging);

  launch.set_startup_problem(*logging);
  // An unusable data directory cannot hold the guard's folder either: it goes into the log
  // folder that took over (the user's own, and the same for every launch meanwhile).
  const Result<std::filesystem::path> instance_base =
      *logging ? Result<std::filesystem::path>(log::current_file().parent_path()) : data_dir;
  auto socket = single_instance_socket_path(context.config.identifier, instance_base);
  if (!socket) fail_build_in_window(launch, socket.error());
  // A second launch ends here: before the display is opened and the shell is loaded.
  std::vector<std::string> args(argv, argv + argc);
  auto guard = SingleInstanceGuard::claim(
      *socket, SecondLaunch{current_dir(), args},
      // on_second_instance: the arguments and the directory are not used.
      [&launch](SecondLaunch /*launch*/) { launch.notify_second_instance(); });
  if (!guard) fail_build_in_window(launch, guard.error());
  if (*guard == nullptr) return 0;
  launch.set_instance_release([&guard] { guard->reset(); });

  auto shell = load_shell();
  if (!shell) fail_build(shell.error());
  bool restart = false;
  const int code = (*shell)(&launch, &restart);
  launch.end_process(code, restart);
}

}  // namespace qz
