// The program's entry point up to the desktop shell: builds the built-in context on a
// thread with an 8 MiB stack, configures logging, claims the single instance and only then
// loads the desktop shell (a module beside the executable, libqz_shell.so), so that a second
// launch hands over and exits before any of the GUI libraries are even loaded.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "lib/builtin_context.h"

namespace qz {

// What the start-up hands to the desktop shell.
class ShellLaunch {
 public:
  ShellLaunch(const BuiltinContext& context, int argc, char** argv)
      : context_(context), argc_(argc), argv_(argv) {}

  const BuiltinContext& context() const { return context_; }
  int& argc() { return argc_; }
  char**& argv() { return argv_; }

  // The shell's on_second_instance; runs on the single-instance guard's thread.
  void set_second_instance_handler(std::function<void()> handler);
  void notify_second_instance();

  // Lets go of the single-instance guard (once; later calls do nothing), so that a launch
  // from now on starts an instance of its own. The shell calls it as soon as it quits.
  void set_instance_release(std::function<void()> release) { release_ = std::move(release); }
  void release_single_instance();

  // What keeps the application from working as it should although it starts (an unusable
  // data directory), in words for the user; the shell shows it in the window.
  void set_startup_problem(std::optional<std::string> problem) { problem_ = std::move(problem); }
  const std::optional<std::string>& startup_problem() const { return problem_; }

  // Ends the process once the application is done: lets go of the single-instance guard and
  // the log, then starts the program anew (`restart`) or exits with `code`.
  [[noreturn]] void end_process(int code, bool restart);

 private:
  const BuiltinContext& context_;
  int argc_;
  char** argv_;
  std::mutex mutex_;
  std::function<void()> handler_;  // Guarded by mutex_.
  std::function<void()> release_;  // Main thread only.
  std::optional<std::string> problem_;
};

// The shell module's entry point: runs the application until it ends; returns the exit code
// and sets *restart when the application asked to be started anew.
using ShellEntry = int (*)(ShellLaunch* launch, bool* restart);
inline constexpr const char* kShellEntryName = "qz_shell_main";
inline constexpr const char* kShellModuleName = "libqz_shell.so";
// The shell module's window for a start that cannot go on: shows `message` until the user
// closes it (nothing where no display can be opened).
using ShellFatalEntry = void (*)(ShellLaunch* launch, const char* message);
inline constexpr const char* kShellFatalEntryName = "qz_shell_show_fatal";

// The library's entry point, called by main. Returns the process's exit status (0 for a
// second launch that handed over to the first instance); a normal end leaves the process
// from inside.
int run(int argc, char** argv);

}  // namespace qz
