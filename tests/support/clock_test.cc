// The clock seam: a test's clock can be taken out while other threads are still reading the
// time through it.
#include "support/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qz {
namespace {

using namespace std::chrono_literals;

// A clock whose wall reading waits until the test lets it answer.
class HeldClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    entered.set_value();
    release.get_future().wait();
    return std::chrono::system_clock::time_point(std::chrono::hours(1));
  }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds) override {}

  std::promise<void> entered;
  std::promise<void> release;
};

TEST(ClockSeamTest, TakingATestClockOutWaitsForTheCallsStillInsideIt) {
  HeldClock held;
  set_clock_for_test(&held);
  std::future<std::chrono::system_clock::time_point> reading =
      std::async(std::launch::async, [] { return clock().now(); });
  held.entered.get_future().wait();

  std::atomic<bool> restored{false};
  std::thread restorer([&] {
    set_clock_for_test(nullptr);
    restored = true;
  });
  // While the reading is still inside the clock, the clock must stay installed and alive.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(restored.load());
  held.release.set_value();
  restorer.join();
  EXPECT_TRUE(restored.load());
  EXPECT_EQ(reading.get(), std::chrono::system_clock::time_point(std::chrono::hours(1)));
  // Calls after the swap reach the real clock.
  EXPECT_GT(clock().now(), std::chrono::system_clock::time_point(std::chrono::hours(24 * 365)));
}

}  // namespace
}  // namespace qz
