#include "core/desktop/startup_error_channel.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace qz::core::desktop {

struct StartupErrorQueue {
  std::mutex mutex;
  std::deque<std::string> texts;                    // Guarded by mutex.
  int senders = 0;                                  // Guarded by mutex.
  bool receiver_alive = true;                       // Guarded by mutex.
  std::optional<std::string> last_error_line;       // Guarded by mutex.
  std::optional<std::string> controller_listening;  // Guarded by mutex.
  std::optional<std::string> controller_failure;    // Guarded by mutex.
  std::uint64_t changes = 0;                        // Guarded by mutex.
  std::condition_variable changed;
};

namespace {

void add_sender(const std::shared_ptr<StartupErrorQueue>& queue) {
  if (!queue) return;
  std::lock_guard lock(queue->mutex);
  ++queue->senders;
}

}  // namespace

StartupErrorSender::StartupErrorSender(std::shared_ptr<StartupErrorQueue> queue)
    : queue_(std::move(queue)) {
  add_sender(queue_);
}

StartupErrorSender::StartupErrorSender(const StartupErrorSender& other) : queue_(other.queue_) {
  add_sender(queue_);
}

StartupErrorSender::StartupErrorSender(StartupErrorSender&& other) noexcept
    : queue_(std::move(other.queue_)) {}

StartupErrorSender& StartupErrorSender::operator=(StartupErrorSender other) noexcept {
  std::swap(queue_, other.queue_);
  return *this;
}

StartupErrorSender::~StartupErrorSender() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  --queue_->senders;
  ++queue_->changes;
  queue_->changed.notify_all();
}

void StartupErrorSender::send(std::string text) const {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  // Nobody will read it; keeping it would only grow the queue for the life of the readers.
  if (!queue_->receiver_alive) return;
  queue_->texts.push_back(std::move(text));
  ++queue_->changes;
  queue_->changed.notify_all();
}

void StartupErrorSender::note_error_line(std::string message) const {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->last_error_line = std::move(message);
}

void StartupErrorSender::note_controller_listening(std::string address) const {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->controller_listening = std::move(address);
  ++queue_->changes;
  queue_->changed.notify_all();
}

void StartupErrorSender::note_controller_failure(std::string text) const {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  if (!queue_->controller_failure) queue_->controller_failure = std::move(text);
}

std::size_t StartupErrorSender::queued() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mutex);
  return queue_->texts.size();
}

StartupErrorReceiver::StartupErrorReceiver() = default;

StartupErrorReceiver::StartupErrorReceiver(std::shared_ptr<StartupErrorQueue> queue)
    : queue_(std::move(queue)) {}

StartupErrorReceiver::StartupErrorReceiver(StartupErrorReceiver&& other) noexcept
    : queue_(std::move(other.queue_)) {}

StartupErrorReceiver& StartupErrorReceiver::operator=(StartupErrorReceiver&& other) noexcept {
  if (this != &other) {
    StartupErrorReceiver dropped(std::move(*this));
    queue_ = std::move(other.queue_);
  }
  return *this;
}

StartupErrorReceiver::~StartupErrorReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_alive = false;
  queue_->texts.clear();
}

std::expected<std::string, TryReceiveError> StartupErrorReceiver::try_receive() {
  if (!queue_) return std::unexpected(TryReceiveError::kClosed);
  std::lock_guard lock(queue_->mutex);
  if (!queue_->texts.empty()) {
    std::string text = std::move(queue_->texts.front());
    queue_->texts.pop_front();
    return text;
  }
  return std::unexpected(queue_->senders > 0 ? TryReceiveError::kEmpty : TryReceiveError::kClosed);
}

void StartupErrorReceiver::wait_for_change(std::chrono::milliseconds limit) {
  if (!queue_) return;
  std::unique_lock lock(queue_->mutex);
  if (!queue_->texts.empty() || queue_->senders == 0) return;
  const std::uint64_t seen = queue_->changes;
  queue_->changed.wait_for(lock, limit, [&] { return queue_->changes != seen; });
}

std::optional<std::string> StartupErrorReceiver::last_error_line() const {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  return queue_->last_error_line;
}

std::optional<std::string> StartupErrorReceiver::controller_listening() const {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  return queue_->controller_listening;
}

StartupErrorWatch StartupErrorReceiver::watch() const { return StartupErrorWatch(queue_); }

std::optional<std::string> StartupErrorWatch::controller_failure() const {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  return queue_->controller_failure;
}

std::pair<StartupErrorSender, StartupErrorReceiver> make_startup_error_channel() {
  auto queue = std::make_shared<StartupErrorQueue>();
  return {StartupErrorSender(queue), StartupErrorReceiver(queue)};
}

}  // namespace qz::core::desktop
