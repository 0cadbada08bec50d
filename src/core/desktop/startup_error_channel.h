// The start-up error channel: an unbounded queue of texts from the core's output readers
// (several senders) to the controller readiness wait (one receiver). The channel is closed
// once every sender is gone; texts sent before that stay readable. Texts sent after the
// receiver is gone are dropped. Thread-safe; nothing here blocks.
//
//   auto [sender, receiver] = make_startup_error_channel();
//   std::thread([s = sender] { s.send("..."); }).detach();   // a copy is one more sender
//   auto text = receiver.try_receive();   // the text, or kEmpty / kClosed
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace qz::core::desktop {

struct StartupErrorQueue;
class StartupErrorReceiver;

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

 private:
  friend std::pair<StartupErrorSender, StartupErrorReceiver> make_startup_error_channel();
  explicit StartupErrorReceiver(std::shared_ptr<StartupErrorQueue> queue);
  std::shared_ptr<StartupErrorQueue> queue_;
};

// A new channel with one sender (copy it for more) and its receiver.
std::pair<StartupErrorSender, StartupErrorReceiver> make_startup_error_channel();

}  // namespace qz::core::desktop
