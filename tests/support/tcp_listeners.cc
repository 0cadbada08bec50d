#include "support/tcp_listeners.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/ip_address.h"

namespace qz::testing {
namespace {

int bind_listener(const std::string& address, std::uint16_t port, int backlog) {
  const auto ip = IpAddress::parse(address);
  if (!ip) return -1;
  sockaddr_storage target{};
  const socklen_t length = ip->to_sockaddr(port, target);
  const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&target), length) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
}

// The listener's accept queue: connections waiting for accept() and the most it holds. The
// kernel drops a SYN when the first is above the second.
struct AcceptQueue {
  std::uint32_t waiting = 0;
  std::uint32_t limit = 0;
};

AcceptQueue accept_queue(int listener) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
  // For a listening socket these two fields hold the queue's length and its limit.
  return {info.tcpi_unacked, info.tcpi_sacked};
}

std::uint32_t dropped_packets(int fd) {
  std::uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof memory;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &size) != 0) return 0;
  return memory[SK_MEMINFO_DROPS];
}

enum class Fill {
  kQueued,   // The connection waits in the listener's accept queue.
  kDropped,  // The kernel dropped its SYN: the listener already drops every one.
  kFailed,
};

// A non-blocking connect to the listener, kept in `fd`. Each step waits for an event the
// kernel reports, never for a connect to seem slow; the bound is for a broken machine.
Fill fill_one(const std::string& address, std::uint16_t port, int listener, int& fd) {
  const std::uint32_t queued_before = accept_queue(listener).waiting;
  const std::uint32_t drops_before = dropped_packets(listener);
  const auto ip = IpAddress::parse(address);
  sockaddr_storage target{};
  const socklen_t length = ip->to_sockaddr(port, target);
  fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fill::kFailed;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0 && errno != EINPROGRESS) {
    return Fill::kFailed;
  }
  for (int waited_ms = 0; waited_ms < 30'000; ++waited_ms) {
    if (dropped_packets(listener) != drops_before) return Fill::kDropped;
    pollfd watch{fd, POLLOUT, 0};
    if (::poll(&watch, 1, 1) != 1) continue;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return Fill::kFailed;
    // The client's side completes first; the listener queues the connection once it has
    // handled the final ACK.
    if (accept_queue(listener).waiting > queued_before) return Fill::kQueued;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Fill::kFailed;
}

}  // namespace

std::unique_ptr<LoopbackListener> LoopbackListener::open(std::string address, std::uint16_t port,
                                                         Mode mode) {
  std::unique_ptr<LoopbackListener> out(new LoopbackListener());
  out->address_ = std::move(address);
  out->fd_ = bind_listener(out->address_, port, mode == Mode::kStalled ? 0 : 4096);
  if (out->fd_ < 0) return nullptr;
  out->port_ = local_port(out->fd_);
  if (mode == Mode::kAccepting) {
    out->start_accepting();
    return out;
  }
  // Fill the accept queue: from then on the kernel drops every SYN for this listener.
  for (;;) {
    const AcceptQueue queue = accept_queue(out->fd_);
    if (queue.waiting > queue.limit) break;
    if (out->fillers_.size() == 8) return nullptr;  // The queue never filled up.
    int fd = -1;
    const Fill filled = fill_one(out->address_, out->port_, out->fd_, fd);
    if (filled == Fill::kQueued) {
      out->fillers_.push_back(fd);
      continue;
    }
    if (fd >= 0) ::close(fd);
    if (filled == Fill::kFailed) return nullptr;
    break;  // Its SYN was dropped.
  }
  out->drops_when_full_ = dropped_packets(out->fd_);
  return out;
}

std::uint32_t LoopbackListener::dropped_syns() const {
  return dropped_packets(fd_) - drops_when_full_;
}

LoopbackListener::~LoopbackListener() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (int fd : fillers_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackListener::start_accepting() {
  if (acceptor_.joinable()) return;
  acceptor_ = std::thread([this] { accept_loop(); });
}

void LoopbackListener::accept_loop() {
  const std::size_t fillers = fillers_.size();
  std::size_t seen = 0;
  while (!stopping_) {
    pollfd watch{fd_, POLLIN, 0};
    if (::poll(&watch, 1, 20) != 1) continue;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    if (++seen > fillers) ++accepted_;
  }
}

std::vector<std::unique_ptr<LoopbackListener>> listen_on_one_port(
    const std::vector<std::string>& addresses, LoopbackListener::Mode mode) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::unique_ptr<LoopbackListener>> out;
    std::uint16_t port = 0;
    for (const std::string& address : addresses) {
      auto listener = LoopbackListener::open(address, port, mode);
      if (!listener) break;
      port = listener->port();
      out.push_back(std::move(listener));
    }
    if (out.size() == addresses.size()) return out;
  }
  return {};
}

std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  const std::uint16_t port = local_port(fd);
  ::close(fd);
  return port;
}

int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count - 1;  // The iterator's own descriptor.
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace qz::testing
