// Runs a child program from an argument vector (never through a shell): either waits for it and
// captures its output, or starts it with piped output and leaves the rest to the caller.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace qz {

// Variables set (or, with a null value, removed) in a child's environment.
using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ProcessOptions {
  std::optional<std::string> stdin_data;  // Written to the child's standard input, then closed.
  bool capture_output = true;             // false: the child inherits standard output and error.
  std::optional<std::filesystem::path> working_dir;
  // Starts the child in a session of its own, so it has no controlling terminal (a tool that
  // prompts on the terminal then reads its standard input instead).
  bool new_session = false;
  EnvOverrides env;
  // How long the child may run. Past it the child (with whatever it started in its process
  // group) is killed and reaped, and the run fails with kProcessTimedOut. Nothing: no bound.
  std::optional<std::chrono::milliseconds> timeout;
};

// The error of a run that outlived its time-out: the program's base name and the bound.
inline constexpr std::string_view kProcessTimedOut = "{} 在 {}内未结束，已被终止";

struct ProcessOutput {
  std::optional<int> exit_code;  // Set when the child exited.
  std::optional<int> signal;     // Set when a signal ended the child.
  std::string stdout_text;
  std::string stderr_text;

  bool success() const { return exit_code.has_value() && *exit_code == 0; }
};

// Starts argv[0] (looked up in PATH when it holds no slash) with the other elements as its
// arguments, waits for it to end and returns its exit status and output. Fails when the
// program cannot be started, with the system's text ("No such file or directory (os error
// 2)"), and when it outlives options.timeout ("security 在 300 秒内未结束，已被终止"). Blocks the
// calling thread.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  const ProcessOptions& options = {});

// A child started by spawn_piped_process: its id and the read ends of the pipes on its
// standard output and standard error.
struct PipedProcess {
  int pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts argv[0] exactly as given (no PATH lookup) with the signal set-up of run_process and
// pipes on standard output and error, and returns without waiting. Standard input and the
// working directory are the application's own; `env` is applied on top of its environment.
// The caller owns the read ends and reaps the child. Fails with the system's error text.
Result<PipedProcess> spawn_piped_process(const std::vector<std::string>& argv,
                                         const EnvOverrides& env);

// For a program that replaces itself (exec without a spawn): marks every descriptor above the
// standard streams close-on-exec, so the new image starts with standard input, output and error
// only, as every child does.
void close_on_exec_beyond_standard_streams();

// "Some(1)" for exit code 1, "None" when a signal ended the child.
std::string exit_code_debug(const ProcessOutput& output);

}  // namespace qz
