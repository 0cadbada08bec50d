// Runs a child program from an argument vector (never through a shell), waits for it and
// captures its output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace qz {

struct ProcessOptions {
  std::optional<std::string> stdin_data;  // Written to the child's standard input, then closed.
  bool capture_output = true;             // false: the child inherits standard output and error.
  std::optional<std::filesystem::path> working_dir;
  // Starts the child in a session of its own, so it has no controlling terminal (a tool that
  // prompts on the terminal then reads its standard input instead).
  bool new_session = false;
  // Variables set (or, with a null value, removed) in the child's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct ProcessOutput {
  std::optional<int> exit_code;  // Set when the child exited.
  std::optional<int> signal;     // Set when a signal ended the child.
  std::string stdout_text;
  std::string stderr_text;

  bool success() const { return exit_code.has_value() && *exit_code == 0; }
};

// Starts argv[0] (looked up in PATH when it holds no slash) with the other elements as its
// arguments, waits for it to end and returns its exit status and output. Fails only when the
// program cannot be started; the error is the system's text ("No such file or directory (os
// error 2)"). Blocks the calling thread.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  const ProcessOptions& options = {});

// "Some(1)" for exit code 1, "None" when a signal ended the child.
std::string exit_code_debug(const ProcessOutput& output);

}  // namespace qz
