#include "support/tcp_listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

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

// A non-blocking connect to the listener; true when it completes within `wait_ms`. The
// socket is kept in `fd` either way.
bool connects_within(const std::string& address, std::uint16_t port, int wait_ms, int& fd) {
  const auto ip = IpAddress::parse(address);
  sockaddr_storage target{};
  const socklen_t length = ip->to_sockaddr(port, target);
  fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd watch{fd, POLLOUT, 0};
  if (::poll(&watch, 1, wait_ms) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error == 0;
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
  // Fill the accept queue until a connect no longer completes: from then on the kernel drops
  // every SYN for this listener.
  for (int i = 0; i < 8; ++i) {
    int fd = -1;
    const bool connected = connects_within(out->address_, out->port_, 200, fd);
    if (!connected) {
      if (fd >= 0) ::close(fd);
      return out;
    }
    out->fillers_.push_back(fd);
  }
  return nullptr;  // The queue never filled up.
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
