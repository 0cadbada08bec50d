#include "support/clock.h"

#include <atomic>
#include <thread>

namespace qz {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

RealClock& real_clock() {
  static RealClock* instance = new RealClock();
  return *instance;
}

std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& clock() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c != nullptr ? *c : real_clock();
}

void set_clock_for_test(Clock* replacement) {
  installed.store(replacement, std::memory_order_release);
}

long long current_timestamp_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().now().time_since_epoch())
      .count();
}

}  // namespace qz
