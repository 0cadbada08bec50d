/*
 * Converts IpAddress values to and from the socket API's forms: text is parsed with inet_pton and
 * written with inet_ntop, and a socket address is filled for a given port. An IPv4 address keeps
 * v6_ false and sits in the first four bytes of the 16-byte array in network order. v4_value
 * rebuilds its host-order number from those bytes, and to_string and to_sockaddr convert that
 * number with htonl. parse tries IPv4 first, so a dotted text never comes back as an IPv6 address.
 */
#include "support/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace qz {

// The most significant byte goes first, so 0x7F000001 gives the bytes 127, 0, 0, 1; the other
// twelve bytes stay zero.
IpAddress IpAddress::v4(std::uint32_t value) {
  IpAddress out;
  out.bytes_[0] = static_cast<std::uint8_t>(value >> 24);
  out.bytes_[1] = static_cast<std::uint8_t>(value >> 16);
  out.bytes_[2] = static_cast<std::uint8_t>(value >> 8);
  out.bytes_[3] = static_cast<std::uint8_t>(value);
  return out;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress out;
  out.v6_ = true;
  out.bytes_ = bytes;
  return out;
}

std::optional<IpAddress> IpAddress::parse_v4(std::string_view text) {
  // inet_pton wants a terminated string; an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  in_addr v4{};
  // glibc's inet_pton accepts only four decimal parts and refuses leading zeros.
  if (::inet_pton(AF_INET, std::string(text).c_str(), &v4) != 1) return std::nullopt;
  // s_addr holds network order; ntohl turns it back into the host-order value that v4() expects.
  return IpAddress::v4(ntohl(v4.s_addr));
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto v4 = parse_v4(text)) return v4;
  // An empty parse_v4 result does not say why it failed, so the NUL check is repeated before the
  // IPv6 attempt.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &v6) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), v6.s6_addr, bytes.size());
  return IpAddress::v6(bytes);
}

std::uint32_t IpAddress::v4_value() const {
  return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
         (std::uint32_t{bytes_[2]} << 8) | std::uint32_t{bytes_[3]};
}

std::string IpAddress::to_string() const {
  // Sized for the longest IPv6 text, which also covers any IPv4 text.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (v6_) {
    in6_addr v6{};
    std::memcpy(v6.s6_addr, bytes_.data(), bytes_.size());
    ::inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
  } else {
    in_addr v4{};
    v4.s_addr = htonl(v4_value());
    ::inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
  }
  return buffer;
}

socklen_t IpAddress::to_sockaddr(std::uint16_t port, sockaddr_storage& out) const {
  // Zeroing clears the fields not set below, such as sin6_flowinfo, sin6_scope_id and sin_zero.
  std::memset(&out, 0, sizeof out);
  if (v6_) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(a.sin6_addr.s6_addr, bytes_.data(), bytes_.size());
    // The returned length matches the structure filled, as socket calls taking a sockaddr need.
    return sizeof(sockaddr_in6);
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(v4_value());
  return sizeof(sockaddr_in);
}

}  // namespace qz
