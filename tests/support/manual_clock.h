// A clock for tests whose wall and steady readings move only when the test moves them.
// Sleeps really sleep, so code that waits still waits. Installs itself as the process-wide
// clock for its lifetime.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "support/clock.h"

namespace qz::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(
      std::chrono::system_clock::time_point wall = std::chrono::system_clock::now())
      : wall_(wall), steady_(std::chrono::steady_clock::now()) {
    set_clock_for_test(this);
  }
  ~ManualClock() override { set_clock_for_test(nullptr); }

  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }

  // Moves both readings forward.
  template <typename Rep, typename Period>
  void advance(std::chrono::duration<Rep, Period> by) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
  }

 private:
  std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;    // Guarded by mutex_.
  std::chrono::steady_clock::time_point steady_;  // Guarded by mutex_.
};

}  // namespace qz::testing
