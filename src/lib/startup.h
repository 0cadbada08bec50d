// The program's entry point up to the desktop shell: builds the built-in context on a
// thread with an 8 MiB stack, configures logging, claims the single instance and only then
// loads the desktop shell (a module beside the executable, libqz_shell.so), so that a second
// launch hands over and exits before any of the GUI libraries are even loaded.
#pragma once

#include <functional>
#include <mutex>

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

 private:
  const BuiltinContext& context_;
  int argc_;
  char** argv_;
  std::mutex mutex_;
  std::function<void()> handler_;  // Guarded by mutex_.
};

// The shell module's entry point: runs the application until it ends; returns the exit code
// and sets *restart when the application asked to be started anew.
using ShellEntry = int (*)(ShellLaunch* launch, bool* restart);
inline constexpr const char* kShellEntryName = "qz_shell_main";
inline constexpr const char* kShellModuleName = "libqz_shell.so";

// The library's entry point, called by main. Returns the process's exit status (0 for a
// second launch that handed over to the first instance); a normal end leaves the process
// from inside.
int run(int argc, char** argv);

}  // namespace qz
