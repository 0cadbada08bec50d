// An IPv4 or IPv6 address as a value: parsed from and written in the standard textual forms
// ("192.0.2.7", "2001:db8::1"), comparable, and turned into a socket address for a port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

class IpAddress {
 public:
  // 0.0.0.0.
  IpAddress() = default;

  static IpAddress v4(std::uint32_t value);  // `value` in host order: 0x7F000001 is 127.0.0.1.
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

  // The exact standard forms only: four decimal parts without leading zeros for IPv4, the
  // RFC 4291 forms for IPv6 (no brackets, no zone, no port). Nothing for any other text.
  static std::optional<IpAddress> parse(std::string_view text);
  static std::optional<IpAddress> parse_v4(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  // Meaningful only when is_v4(): the address in host order.
  std::uint32_t v4_value() const;
  // Network order; for IPv4 the first four bytes are used.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // The standard textual form (IPv6 compressed, lower case, without brackets).
  std::string to_string() const;

  // The socket address (address, port); returns its length.
  socklen_t to_sockaddr(std::uint16_t port, sockaddr_storage& out) const;

  bool operator==(const IpAddress&) const = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace qz
