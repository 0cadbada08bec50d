// The start-up error channel: an unbounded queue of texts from the core's output readers
// (several senders) to the controller readiness wait (one receiver). The channel is closed
// once every sender is gone; texts sent before that stay readable. Texts sent after the
// receiver is gone are dropped. Beside the texts the readers note what the wait and the
// state need to know of the core's output: its last error line, the address its controller
// reported listening at, and a controller that could not listen (which a StartupErrorWatch
// sees for the life of the core, also after the receiver is gone). Thread-safe; only
// wait_for_change() blocks.
//
//   auto [sender, receiver] = make_startup_error_channel();
//   std::thread([s = sender] { s.send("..."); }).detach();   // a copy is one more sender
//   auto text = receiver.try_receive();   // the text, or kEmpty / kClosed
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qz::core::desktop {

struct StartupErrorQueue;
class StartupErrorReceiver;
class StartupErrorWatch;

enum class TryReceiveError {
  kEmpty,   // Nothing queued; senders remain.
  kClosed,  // Nothing queued and every sender is gone.
};

class StartupErrorSender {
 public:
  StartupErrorSender(const StartupErrorSender& other);
  StartupErrorSender(StartupErrorSender&& other) noexcept;
  StartupErrorSender& operator=(StartupErrorSender other) noexcept;
  ~StartupErrorSender();

  // Queues `text`; silently dropped when the receiver is gone.
  void send(std::string text) const;

  // How many texts are queued and not yet read; 0 once the receiver is gone.
  std::size_t queued() const;

  // The core's newest error or fatal line (its message, already redacted).
  void note_error_line(std::string message) const;
  // The address from the core's own "RESTful API listening at: ADDR" line.
  void note_controller_listening(std::string address) const;
  // The core reported that its controller could not listen; `text` is for the user.
  void note_controller_failure(std::string text) const;

 private:
  friend std::pair<StartupErrorSender, StartupErrorReceiver> make_startup_error_channel();
  explicit StartupErrorSender(std::shared_ptr<StartupErrorQueue> queue);
  std::shared_ptr<StartupErrorQueue> queue_;  // Null after a move.
};

class StartupErrorReceiver {
 public:
  // A receiver of a channel that never had a sender: always kClosed.
  StartupErrorReceiver();
  StartupErrorReceiver(StartupErrorReceiver&& other) noexcept;
  StartupErrorReceiver& operator=(StartupErrorReceiver&& other) noexcept;
  StartupErrorReceiver(const StartupErrorReceiver&) = delete;
  StartupErrorReceiver& operator=(const StartupErrorReceiver&) = delete;
  ~StartupErrorReceiver();

  // The oldest queued text, without waiting.
  std::expected<std::string, TryReceiveError> try_receive();

  // Blocks until a text is queued, the channel closes or a note arrives, at most `limit`
  // (real time). Returns at once when a text is queued or the channel is closed.
  void wait_for_change(std::chrono::milliseconds limit);
  // What the readers noted so far.
  std::optional<std::string> last_error_line() const;
  std::optional<std::string> controller_listening() const;
  // A watch on the notes of this channel that outlives the receiver.
  StartupErrorWatch watch() const;

 private:
  friend std::pair<StartupErrorSender, StartupErrorReceiver> make_startup_error_channel();
  explicit StartupErrorReceiver(std::shared_ptr<StartupErrorQueue> queue);
  std::shared_ptr<StartupErrorQueue> queue_;
};

// Sees the notes of a channel for as long as it is kept (the core state keeps one per core).
class StartupErrorWatch {
 public:
  StartupErrorWatch() = default;
  // The text of note_controller_failure, once noted.
  std::optional<std::string> controller_failure() const;

 private:
  friend class StartupErrorReceiver;
  explicit StartupErrorWatch(std::shared_ptr<StartupErrorQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<StartupErrorQueue> queue_;
};

// A new channel with one sender (copy it for more) and its receiver.
std::pair<StartupErrorSender, StartupErrorReceiver> make_startup_error_channel();

}  // namespace qz::core::desktop
