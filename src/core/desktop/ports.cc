#include "core/desktop/ports.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "support/log.h"

namespace qz::core {
namespace {

constexpr std::string_view kLogTarget = "orvane_client_react_lib::core::desktop";
constexpr std::string_view kPlatformName = "macOS";
constexpr std::string_view kMixedPortMoved = "{}核心混合代理端口 {} 已被占用，自动改用 {}";
constexpr std::string_view kDnsPortMoved = "{}核心DNS监听端口 {} 已被占用，自动改用 {}";

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in ipv4(in_addr_t address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  return addr;
}

// Binds and listens like a server would (address reuse on, as usual for listeners, so a port
// that only lingers in TIME_WAIT counts as free).
bool can_listen_tcp(in_addr_t address, std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  const int on = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in addr = ipv4(address, port);
  return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
         ::listen(s.fd(), 128) == 0;
}

bool can_bind_udp(in_addr_t address, std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  const sockaddr_in addr = ipv4(address, port);
  return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool probe_port(PortProbe probe, std::uint16_t port) {
  return probe == PortProbe::kMixed ? mixed_port_available(port) : dns_port_available(port);
}

std::uint16_t wished_or(std::uint16_t wished, std::uint16_t fallback) {
  return (wished >= kMinCorePort && wished <= kMaxCorePort) ? wished : fallback;
}

std::uint16_t choose_port(std::uint16_t wished, bool keep, std::uint16_t current,
                          std::uint16_t fallback, PortProbe probe, std::string_view warning) {
  const std::uint16_t candidate = wished_or(wished, fallback);
  if (keep && candidate == current) return current;
  if (probe_port(probe, candidate)) return candidate;
  std::uint16_t chosen = candidate;
  for (std::uint32_t p = static_cast<std::uint32_t>(candidate) + 1; p <= kMaxCorePort; ++p) {
    // The running core's own port is taken only by that core.
    if ((keep && p == current) || probe_port(probe, static_cast<std::uint16_t>(p))) {
      chosen = static_cast<std::uint16_t>(p);
      break;
    }
  }
  log::warn(kLogTarget, fmt::format(fmt::runtime(warning), kPlatformName, candidate, chosen));
  return chosen;
}

}  // namespace

bool mixed_port_available(std::uint16_t port) { return can_listen_tcp(INADDR_LOOPBACK, port); }

bool dns_port_available(std::uint16_t port) {
  return can_listen_tcp(INADDR_ANY, port) && can_bind_udp(INADDR_ANY, port);
}

std::optional<std::uint16_t> find_free_port_after(std::uint16_t port, PortProbe probe) {
  for (std::uint32_t p = static_cast<std::uint32_t>(port) + 1; p <= kMaxCorePort; ++p) {
    if (probe_port(probe, static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  }
  return std::nullopt;
}

std::uint16_t wished_mixed_port(std::uint16_t wished) {
  return wished_or(wished, kDefaultCoreMixedPort);
}

std::uint16_t choose_mixed_port(std::uint16_t wished, bool keep, std::uint16_t current) {
  return choose_port(wished, keep, current, kDefaultCoreMixedPort, PortProbe::kMixed,
                     kMixedPortMoved);
}

std::uint16_t choose_dns_port(std::uint16_t wished, bool keep, std::uint16_t current) {
  return choose_port(wished, keep, current, kDefaultCoreDnsPort, PortProbe::kDns, kDnsPortMoved);
}

std::uint16_t pick_controller_port() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return kFallbackControllerPort;
  sockaddr_in addr = ipv4(INADDR_LOOPBACK, 0);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.fd(), 1) != 0) {
    return kFallbackControllerPort;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return kFallbackControllerPort;
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  return port == 0 ? kFallbackControllerPort : port;
}

}  // namespace qz::core
