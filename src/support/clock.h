// The clock seam: wall time for log lines and file names, steady time and sleeps for waits.
// Production code uses clock(); a test may install its own clock with set_clock_for_test().
#pragma once

#include <chrono>

namespace qz {

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The process-wide clock: each call goes to the real clock, or to the one a test installed.
// Never delete it.
Clock& clock();

// Installs `replacement` (nullptr restores the real clock). Returns once no call into the
// clock it replaces is under way any more (a sleep in it included), so that clock may die
// then even while other threads keep reading the time. The caller keeps ownership and must
// restore the real clock before `replacement` dies. Never call it from inside a clock.
void set_clock_for_test(Clock* replacement);

// Milliseconds since the Unix epoch by clock().
long long current_timestamp_millis();

}  // namespace qz
