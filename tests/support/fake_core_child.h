// A CoreChild without a process behind it, for tests of the state's own logic. The test owns
// the switches and reads the records through the pointers it keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/state/core_state.h"

namespace qz::testing {

class FakeCoreChild final : public core::CoreChild {
 public:
  struct Controls {
    std::optional<std::string> exit_status;  // Set: the process has "ended" with this text.
    std::optional<std::string> wait_error;   // Set: try_wait() fails with this text.
    int kills = 0;
    int waits = 0;
  };

  explicit FakeCoreChild(Controls* controls, int pid = 4242)
      : controls_(controls), pid_(pid), spawn_id_(next_id().fetch_add(1) + 1'000'000) {}

  int pid() const override { return pid_; }
  std::uint64_t spawn_id() const override { return spawn_id_; }
  Result<std::optional<std::string>> try_wait() override {
    if (controls_->wait_error) return fail(*controls_->wait_error);
    return controls_->exit_status;
  }
  Status kill() override {
    ++controls_->kills;
    if (!controls_->exit_status) controls_->exit_status = "signal: 9 (SIGKILL)";
    return {};
  }
  Result<std::string> wait() override {
    ++controls_->waits;
    if (!controls_->exit_status) controls_->exit_status = "exit status: 0";
    return *controls_->exit_status;
  }

 private:
  static std::atomic<std::uint64_t>& next_id() {
    static std::atomic<std::uint64_t> id{0};
    return id;
  }
  Controls* controls_;
  int pid_;
  std::uint64_t spawn_id_;
};

}  // namespace qz::testing
