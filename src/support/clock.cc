#include "support/clock.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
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

// A test's clock, and the calls under way into it: each call holds the lock shared, a swap
// holds it alone, so that once a swap returns no thread is still inside the clock it
// replaced (threads that outlive the test that made the clock, a core's output readers
// among them, keep reading the time).
std::shared_mutex installed_mutex;
Clock* installed = nullptr;  // Guarded by installed_mutex.
// Whether a test clock is installed: the real clock is read without the lock.
std::atomic<bool> any_installed{false};

template <typename F>
auto call_installed(F f) {
  if (!any_installed.load(std::memory_order_acquire)) return f(real_clock());
  std::shared_lock lock(installed_mutex);
  return f(installed != nullptr ? *installed : real_clock());
}

// What clock() hands out: every call goes to the clock installed at that moment.
class SeamClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    return call_installed([](Clock& c) { return c.now(); });
  }
  std::chrono::steady_clock::time_point steady_now() override {
    return call_installed([](Clock& c) { return c.steady_now(); });
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    call_installed([duration](Clock& c) { c.sleep_for(duration); });
  }
};

SeamClock& seam_clock() {
  static SeamClock* instance = new SeamClock();
  return *instance;
}

}  // namespace

Clock& clock() { return seam_clock(); }

void set_clock_for_test(Clock* replacement) {
  std::unique_lock lock(installed_mutex);
  installed = replacement;
  any_installed.store(replacement != nullptr, std::memory_order_release);
}

long long current_timestamp_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().now().time_since_epoch())
      .count();
}

}  // namespace qz
