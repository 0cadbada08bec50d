// FifoMutex<T>: a value behind a mutex whose waiters are served in the order they asked.
//
//   FifoMutex<State> shared;
//   { auto guard = shared.lock(); guard->field = 1; }      // blocks until it is our turn
//   if (auto guard = shared.try_lock()) { ... }             // never waits
//
// Guards release on destruction and can be released early with unlock().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qz {

template <typename T>
class FifoMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    bool owns() const { return owner_ != nullptr; }

    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->release();
    }

   private:
    friend class FifoMutex;
    explicit Guard(FifoMutex* owner) : owner_(owner) {}
    FifoMutex* owner_;
  };

  template <typename... Args>
  explicit FifoMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // Waits for every earlier waiter, then for the lock.
  Guard lock() {
    std::unique_lock lk(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    if (serving_ != ticket || held_) {
      // Each waiter sleeps on its own condition so a release wakes only the next in line.
      std::condition_variable turn;
      waiters_.emplace(ticket, &turn);
      turn.wait(lk, [&] { return serving_ == ticket && !held_; });
      waiters_.erase(ticket);
    }
    held_ = true;
    return Guard(this);
  }

  // How many lock() calls are waiting for their turn now.
  std::size_t waiting() const {
    std::lock_guard lk(mutex_);
    return waiters_.size();
  }

  // Takes the lock only when it is free and nobody waits for it.
  std::optional<Guard> try_lock() {
    std::lock_guard lk(mutex_);
    if (held_ || serving_ != next_ticket_) return std::nullopt;
    ++next_ticket_;
    held_ = true;
    return Guard(this);
  }

 private:
  void release() {
    std::lock_guard lk(mutex_);
    held_ = false;
    ++serving_;
    if (auto next = waiters_.find(serving_); next != waiters_.end()) next->second->notify_one();
  }

  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::condition_variable*> waiters_;  // By ticket; guarded by mutex_.
  std::uint64_t next_ticket_ = 0;  // Guarded by mutex_.
  std::uint64_t serving_ = 0;      // The ticket whose turn it is; guarded by mutex_.
  bool held_ = false;              // Guarded by mutex_.
  T value_;                        // Touched only through a Guard.
};

}  // namespace qz
