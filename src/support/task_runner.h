// TaskRunner runs blocking task bodies on worker threads. A body never waits for a free
// worker: when every worker is busy a new one starts, so bodies blocked on a slow peer or a
// held lock never delay an unrelated task. Idle workers stay for a while and then end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace qz {

class TaskRunner {
 public:
  explicit TaskRunner(std::chrono::milliseconds idle_keep = std::chrono::seconds(30));
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Waits for every queued and running task, then for every worker thread to end.
  ~TaskRunner();

  void spawn(std::function<void()> task);
  // Blocks until no task is queued or running.
  void wait_idle();
  // wait_idle for at most `bound`; false when tasks still ran when it passed.
  bool wait_idle_for(std::chrono::milliseconds bound);
  std::size_t worker_count() const;

 private:
  void worker_loop(std::list<std::thread>::iterator self);

  const std::chrono::milliseconds idle_keep_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;  // Guarded by mutex_.
  std::size_t workers_ = 0;                  // Guarded by mutex_.
  std::size_t idle_ = 0;                     // Guarded by mutex_.
  std::size_t running_ = 0;                  // Guarded by mutex_.
  bool stopping_ = false;                    // Guarded by mutex_.
  // Every worker thread that has not been joined yet; a worker that leaves its loop moves its
  // own handle to finished_, which the next spawn (or the destructor) joins.
  std::list<std::thread> threads_;     // Guarded by mutex_.
  std::vector<std::thread> finished_;  // Guarded by mutex_.
};

}  // namespace qz
