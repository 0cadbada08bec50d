// The FIFO mutex and the task runner: waiters are served in arrival order, and bodies blocked
// on a held lock never delay an unrelated task.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/fifo_mutex.h"
#include "support/task_runner.h"

namespace qz {
namespace {

using namespace std::chrono_literals;

TEST(FifoMutexTest, ServesWaitersInTheOrderTheyAsked) {
  FifoMutex<std::vector<int>> shared;
  auto first = shared.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, i] {
      auto guard = shared.lock();
      guard->push_back(i);
    });
    // Each waiter must be queued before the next one starts asking.
    while (shared.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  first.unlock();
  for (auto& t : waiters) t.join();
  auto guard = shared.lock();
  EXPECT_EQ(*guard, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(FifoMutexTest, TryLockNeverWaitsAndNeverJumpsTheQueue) {
  FifoMutex<int> shared(0);
  {
    auto held = shared.lock();
    EXPECT_FALSE(shared.try_lock().has_value());
    std::thread waiter([&] { *shared.lock() += 1; });
    while (shared.waiting() != 1) std::this_thread::yield();
    held.unlock();
    waiter.join();
  }
  auto taken = shared.try_lock();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(**taken, 1);
}

TEST(TaskRunnerTest, TwentyBlockedBodiesDoNotDelayAnUnrelatedTask) {
  FifoMutex<int> state(0);
  TaskRunner runner;
  auto held = state.lock();
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; ++i) {
    runner.spawn([&] {
      auto guard = state.lock();
      ++*guard;
      finished.fetch_add(1);
    });
  }
  std::promise<void> unrelated;
  runner.spawn([&] { unrelated.set_value(); });
  // The lock stays held until after this wait: had the task queued behind the blocked bodies,
  // it would not run at all.
  ASSERT_EQ(unrelated.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(finished.load(), 0);
  held.unlock();
  runner.wait_idle();
  EXPECT_EQ(finished.load(), 20);
  EXPECT_EQ(*state.lock(), 20);
}

TEST(TaskRunnerTest, ReusesIdleWorkers) {
  TaskRunner runner;
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    runner.spawn([&] { done.set_value(); });
    done.get_future().wait();
    runner.wait_idle();
  }
  EXPECT_LE(runner.worker_count(), 2u);
}

}  // namespace
}  // namespace qz
