// Choosing the core's three local ports. The mixed (HTTP and SOCKS) and DNS ports start from
// the page's wish, or the default when the wish lies outside 1024..49151, and move to the
// next free port when a brief test bind finds them taken (with a warning line under the
// target "orvane_client_react_lib::core::desktop"). The controller port is whatever free
// loopback port the system hands out. Probes close their sockets before returning; nothing
// here fails. Blocking, thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace qz::core {

inline constexpr std::uint16_t kMinCorePort = 1024;
inline constexpr std::uint16_t kMaxCorePort = 49151;
inline constexpr std::uint16_t kDefaultCoreMixedPort = 7890;
inline constexpr std::uint16_t kDefaultCoreDnsPort = 1053;
inline constexpr std::uint16_t kFallbackControllerPort = 9090;

enum class PortProbe {
  kMixed,  // TCP on 127.0.0.1.
  kDns,    // TCP, then UDP, on 0.0.0.0.
};

// The port a wish for the mixed port asks for: the wish within 1024..49151, else 7890.
std::uint16_t wished_mixed_port(std::uint16_t wished);

// With `keep` set, `current` is the port the running core holds: it comes back unprobed when
// it is the candidate, and a search past a taken candidate stops at it, since for this core
// it is free.
std::uint16_t choose_mixed_port(std::uint16_t wished, bool keep, std::uint16_t current);
std::uint16_t choose_dns_port(std::uint16_t wished, bool keep, std::uint16_t current);

// A TCP listener on 127.0.0.1:port can be bound.
bool mixed_port_available(std::uint16_t port);
// A TCP listener and then a UDP socket on 0.0.0.0:port can be bound.
bool dns_port_available(std::uint16_t port);

// The first port above `port`, up to 49151, that `probe` finds free; nothing when none is.
std::optional<std::uint16_t> find_free_port_after(std::uint16_t port, PortProbe probe);

// A port the system assigns to a TCP listener on 127.0.0.1:0, or 9090 when it gives none.
std::uint16_t pick_controller_port();

}  // namespace qz::core
