#include "support/task_runner.h"

#include <thread>

namespace qz {

TaskRunner::TaskRunner(std::chrono::milliseconds idle_keep) : idle_keep_(idle_keep) {}

TaskRunner::~TaskRunner() {
  std::unique_lock lk(mutex_);
  all_done_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
  stopping_ = true;
  work_ready_.notify_all();
  all_done_.wait(lk, [&] { return workers_ == 0; });
}

void TaskRunner::spawn(std::function<void()> task) {
  std::lock_guard lk(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    work_ready_.notify_one();
    return;
  }
  ++workers_;
  std::thread([this] { worker_loop(); }).detach();
}

void TaskRunner::wait_idle() {
  std::unique_lock lk(mutex_);
  all_done_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t TaskRunner::worker_count() const {
  std::lock_guard lk(mutex_);
  return workers_;
}

void TaskRunner::worker_loop() {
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
  --workers_;
  all_done_.notify_all();
}

}  // namespace qz
