#include "support/task_runner.h"

#include <thread>

namespace qz {

TaskRunner::TaskRunner(std::chrono::milliseconds idle_keep) : idle_keep_(idle_keep) {}

TaskRunner::~TaskRunner() {
  std::vector<std::thread> done;
  {
    std::unique_lock lk(mutex_);
    all_done_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
    stopping_ = true;
    work_ready_.notify_all();
    all_done_.wait(lk, [&] { return workers_ == 0; });
    done.swap(finished_);
  }
  // Joined, so no worker is still ending (running its thread-exit clean-up) when the runner
  // is gone, or the process exits.
  for (std::thread& worker : done) worker.join();
}

void TaskRunner::spawn(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mutex_);
    queue_.push_back(std::move(task));
    done.swap(finished_);
    if (idle_ >= queue_.size()) {
      work_ready_.notify_one();
    } else {
      ++workers_;
      // The worker touches its handle only under the lock, after this assignment.
      const auto self = threads_.emplace(threads_.end());
      *self = std::thread([this, self] { worker_loop(self); });
    }
  }
  // These have left their loop; joining them takes only their thread-exit clean-up.
  for (std::thread& worker : done) worker.join();
}

void TaskRunner::wait_idle() {
  std::unique_lock lk(mutex_);
  all_done_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
}

bool TaskRunner::wait_idle_for(std::chrono::milliseconds bound) {
  std::unique_lock lk(mutex_);
  return all_done_.wait_for(lk, bound, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t TaskRunner::worker_count() const {
  std::lock_guard lk(mutex_);
  return workers_;
}

void TaskRunner::worker_loop(std::list<std::thread>::iterator self) {
  std::unique_lock lk(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool woke =
          work_ready_.wait_for(lk, idle_keep_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke || queue_.empty()) break;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    task();
    task = nullptr;
    lk.lock();
    --running_;
    if (queue_.empty() && running_ == 0) all_done_.notify_all();
  }
  finished_.push_back(std::move(*self));
  threads_.erase(self);
  --workers_;
  all_done_.notify_all();
}

}  // namespace qz
