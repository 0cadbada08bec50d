// Runs the stand-in core (qz-testcore) as a child process for a test: a home folder of its
// own, the configuration written there, both output streams collected line by line, the
// controller address read from its "RESTful API listening at" line, and the record file it
// writes. The destructor kills the core if it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/test_env.h"

namespace qz::testing {

struct TestCoreOptions {
  std::string config_yaml;  // Written to <home>/config.yaml.
  // Passed as "-ext-ctl"; port 0 lets the core choose (read back with controller_address()).
  std::string controller = "127.0.0.1:0";
  // The arguments after "-d <home> -f <config> -ext-ctl <controller>".
  std::vector<std::string> extra_args;
  // Variables set (or, with nullopt, removed) in the core's environment, such as
  // CLASH_OVERRIDE_SECRET or the QZ_TESTCORE_* switches.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Wait until the controller line (or an exit) before start() returns.
  bool wait_for_controller = true;
};

class TestCoreProcess {
 public:
  static Result<std::unique_ptr<TestCoreProcess>> start(TestCoreOptions options);
  ~TestCoreProcess();
  TestCoreProcess(const TestCoreProcess&) = delete;
  TestCoreProcess& operator=(const TestCoreProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_.path(); }
  // "127.0.0.1:PORT" as the core printed it; empty until then.
  std::string controller_address();
  std::string controller_url() { return "http://" + controller_address(); }

  // Waits until a line of either stream contains `text`; false on time-out.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The same for standard error only.
  bool wait_for_stderr(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<std::string> stdout_lines();
  std::vector<std::string> stderr_lines();

  // Waits for the core to exit; its exit code (128 + signal for a signal), nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Sends SIGTERM, then wait_exit.
  std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(3));

  // The lines of the core's record file, parsed.
  std::vector<nlohmann::json> records() const;

 private:
  TestCoreProcess() = default;
  void read_output(int out_fd, int err_fd);
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout, bool in_stdout,
                bool in_stderr);

  TempDir home_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_lines_;  // Guarded by mutex_.
  std::vector<std::string> err_lines_;  // Guarded by mutex_.
  bool streams_closed_ = false;         // Guarded by mutex_.
  std::string controller_;              // Guarded by mutex_.
};

// True when `signal` has been sent to process `pid` and waits there, blocked: how a test
// knows that a stand-in core held at its start gate has been asked to stop.
bool signal_pending(pid_t pid, int signal);

// A TCP port on 127.0.0.1 in 20000..32000 that was free a moment ago: below the ephemeral port
// range, and inside the range the core accepts for its listeners.
std::uint16_t free_loopback_port();

}  // namespace qz::testing
