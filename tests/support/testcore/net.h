// Socket helpers of the stand-in core: listening sockets whose errors read like the real
// core's (Go's net package), loopback-only dialling, and an accept loop that runs every
// connection on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/result.h"

namespace qz::testcore {

// "host:port" split into its two parts ("[::1]:80" gives "::1" and "80").
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> split_host_port(std::string_view address);
// A port's decimal text (0 to 65535); nothing for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);
std::string join_host_port(std::string_view host, std::string_view port);

// 127.0.0.0/8, ::1 and the name "localhost" (never looked up).
bool is_loopback_host(std::string_view host);

// A listening TCP socket on `address`. A wildcard or empty host is bound on 127.0.0.1: this
// stand-in never listens beyond loopback. The error is Go's text, as the real core logs it:
// "listen tcp 127.0.0.1:7890: bind: address already in use".
Result<int> listen_tcp(std::string_view address);
// The same for a UDP socket ("listen udp ...").
Result<int> listen_udp(std::string_view address);
// The local port of a bound socket.
std::uint16_t local_port(int fd);
// "ip" and "port" of the peer or of the local end.
HostPort peer_address(int fd);
HostPort local_address(int fd);

// Connects to a loopback host ("localhost" means 127.0.0.1) within `timeout_ms`; any other
// host is refused without a lookup. Returns the connected socket.
Result<int> connect_loopback(std::string_view host, std::uint16_t port, int timeout_ms = 5000);

// Sends every byte (no SIGPIPE); false when the peer has gone.
bool send_all(int fd, std::string_view bytes);

// Accepts connections on a listening socket and hands each one to `handler` on a detached
// thread that owns the socket. stop() closes the listening socket and joins the acceptor;
// connections already accepted carry on, as the real core's do when a listener is re-created.
class AcceptLoop {
 public:
  using Handler = std::function<void(int fd)>;
  AcceptLoop(int listen_fd, Handler handler);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  void stop();

 private:
  int listen_fd_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qz::testcore
