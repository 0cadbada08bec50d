#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace qz::testcore {
namespace {

// Go's texts for the errno values a listener meets are strerror's, starting lower-case.
std::string errno_text(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

bool is_wildcard(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

// Fills a socket address for `host` (an IP literal; "localhost" and wildcards mean loopback).
bool fill_address(std::string_view host, std::uint16_t port, sockaddr_storage& out,
                  socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  std::string h(host);
  if (is_wildcard(h) || h == "localhost") h = "127.0.0.1";
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

Result<int> listen_socket(std::string_view address, bool udp) {
  const std::string net = udp ? "udp" : "tcp";
  const auto parts = split_host_port(address);
  if (!parts)
    return fail("listen " + net + ": address " + std::string(address) +
                ": missing port in address");
  const auto port = parse_port(parts->port);
  if (!port) return fail("listen " + net + ": address " + std::string(address) + ": invalid port");
  if (!is_wildcard(parts->host) && !is_loopback_host(parts->host)) {
    return fail("listen " + net + " " + std::string(address) +
                ": bind: cannot assign requested address");
  }
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!fill_address(parts->host, *port, addr, len)) {
    return fail("listen " + net + ": lookup " + parts->host + ": no such host");
  }
  const int fd = ::socket(addr.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail("listen " + net + " " + std::string(address) + ": socket: " + errno_text(errno));
  if (!udp) {
    // Go sets SO_REUSEADDR on listeners, so a port in TIME_WAIT can be bound again.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("listen " + net + " " + std::string(address) + ": bind: " + errno_text(err));
  }
  if (!udp && ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("listen " + net + " " + std::string(address) + ": listen: " + errno_text(err));
  }
  return fd;
}

HostPort address_of(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return {text, std::to_string(ntohs(v6->sin6_port))};
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return {text, std::to_string(ntohs(v4->sin_port))};
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    return HostPort{std::string(address.substr(1, close - 1)),
                    std::string(address.substr(close + 2))};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (address.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  int port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || ptr != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::string join_host_port(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  in_addr v4{};
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<int> listen_tcp(std::string_view address) { return listen_socket(address, false); }
Result<int> listen_udp(std::string_view address) { return listen_socket(address, true); }

std::uint16_t local_port(int fd) {
  return static_cast<std::uint16_t>(std::stoi(local_address(fd).port));
}

HostPort peer_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {"", "0"};
  return address_of(addr);
}

HostPort local_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {"", "0"};
  return address_of(addr);
}

Result<int> connect_loopback(std::string_view host, std::uint16_t port, int timeout_ms) {
  const std::string target = join_host_port(host, std::to_string(port));
  if (!is_loopback_host(host)) {
    return fail("dial tcp " + target +
                ": refused: the stand-in core forwards only to loopback targets");
  }
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!fill_address(host, port, addr, len)) return fail("dial tcp " + target + ": invalid address");
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("dial tcp " + target + ": " + errno_text(errno));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, timeout_ms);
    if (rc == 0) {
      ::close(fd);
      return fail("dial tcp " + target + ": i/o timeout");
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) {
      ::close(fd);
      return fail("dial tcp " + target + ": connect: " + errno_text(err));
    }
  } else if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return fail("dial tcp " + target + ": connect: " + errno_text(err));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

AcceptLoop::AcceptLoop(int listen_fd, Handler handler)
    : listen_fd_(listen_fd), handler_(std::move(handler)) {
  thread_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([handler = handler_, fd] { handler(fd); }).detach();
    }
  });
}

AcceptLoop::~AcceptLoop() { stop(); }

void AcceptLoop::stop() {
  if (stopping_.exchange(true)) return;
  // shutdown() wakes the blocked accept(); the socket is closed once the acceptor has gone.
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

}  // namespace qz::testcore
