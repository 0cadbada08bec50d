// Plain TCP listeners on loopback addresses for connect probes: one that completes every
// handshake, one whose accept queue is full so the kernel drops every SYN (connects hang
// until their time-out), and one that starts out full and opens later, so a client's first
// SYN is dropped and its retransmission (about a second later) connects. Any 127.x.y.z
// address can be bound on Linux; ::1 works as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qz::testing {

class LoopbackListener {
 public:
  enum class Mode {
    kAccepting,  // Handshakes complete; accepted connections are closed at once.
    kStalled,    // The accept queue is full: connects never complete.
  };

  // Listens on address:port (0: a free port); nullptr when it cannot be bound.
  static std::unique_ptr<LoopbackListener> open(std::string address, std::uint16_t port, Mode mode);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // A stalled listener starts accepting: clients whose SYN was dropped connect at their next
  // retransmission. Idempotent.
  void start_accepting();
  // Connections accepted so far (fillers of a stalled listener not counted).
  int accepted() const { return accepted_.load(); }
  // SYNs the kernel has dropped for a stalled listener since its queue filled up (first
  // tries and retransmissions alike): more than zero once a client has tried to connect.
  std::uint32_t dropped_syns() const;

 private:
  LoopbackListener() = default;
  void accept_loop();

  std::string address_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::vector<int> fillers_;  // Client sockets that keep a stalled queue full.
  std::uint32_t drops_when_full_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
};

// One listener of `mode` on each address, all on the same port number.
std::vector<std::unique_ptr<LoopbackListener>> listen_on_one_port(
    const std::vector<std::string>& addresses, LoopbackListener::Mode mode);

// A port on which nothing listens on 127.0.0.1 (connects to it are refused).
std::uint16_t unused_port();

// Open file descriptors and threads of this process.
int open_descriptor_count();
int thread_count();

}  // namespace qz::testing
