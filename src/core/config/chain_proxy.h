// The chain proxy: sending all proxied traffic on to an upstream HTTP or SOCKS5 proxy of the
// user's own, every subscription node becoming only the way to reach it. Also the route
// exclusion of the TUN block (the upstream proxy's address) and the count of proxy servers
// for the TUN diagnostics.
//
// A wrapped proxy N is renamed to "Orvane链式原始::N" (the chain-raw name) and a new proxy
// named N, pointing at the upstream entry and dialled through the chain-raw one, is appended;
// groups and rules keep naming N. Every generation first undoes what an earlier one left.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dto/dto.h"

namespace qz::core::config {

inline constexpr std::string_view kChainRawPrefix = "Orvane链式原始::";
inline constexpr std::string_view kChainProxyName = "Orvane链式代理";
inline constexpr std::string_view kChainDialerGroupName = "Orvane链式代理拨号";

// One upstream proxy, normalised from the page's entry.
struct ChainProxyEntry {
  std::string id;                       // Trimmed.
  std::string name;                     // Trimmed.
  std::string protocol;                 // "http" or "socks5".
  std::string host;                     // The bare host taken from the page's server text.
  std::optional<std::string> username;  // Trimmed; none when absent or blank.
  std::optional<std::string> password;  // Trimmed; none when absent or blank.
  std::uint16_t port = 0;

  // Normalises one page entry: "http" when the protocol, trimmed and lower-cased, is "http",
  // otherwise "socks5"; the host is the server text without scheme, path, brackets, port
  // and trailing dots.
  static ChainProxyEntry make(std::string_view id, std::string_view name, std::string_view protocol,
                              std::string_view server, std::uint16_t port,
                              const std::optional<std::string>& username,
                              const std::optional<std::string>& password);
  static ChainProxyEntry from_record(const DesktopChainProxyEntry& record);

  // Id, name and host are not empty, the port is not 0 and the protocol is known.
  bool usable() const;

  bool operator==(const ChainProxyEntry&) const = default;
};

// The chain proxy settings: the usable entries in the page's order, the active id (trimmed,
// none when blank) and the switch.
struct ChainProxyConfig {
  std::vector<ChainProxyEntry> entries;
  std::optional<std::string> active_id;
  bool enabled = false;

  static ChainProxyConfig make(bool enabled, const std::optional<std::string>& active_id,
                               const std::optional<std::vector<DesktopChainProxyEntry>>& entries);
  static ChainProxyConfig from_record(const DesktopChainProxyConfig& record);
};

// The first usable entry whose id equals the active id exactly; none when the settings are
// absent, switched off or have no active id.
std::optional<ChainProxyEntry> find_active_chain_entry(
    const std::optional<ChainProxyConfig>& settings);

// Rewrites the root mapping: removes what earlier generations left (the single chain proxy,
// the dialing group, generated names in group member lists, generated dialer-proxy keys in
// proxies and provider overrides, and wrapped proxies, which get their own names back), then,
// when an entry is active, wraps every real proxy behind it. Returns the route-exclusion list:
// the active entry's address as a one-address CIDR, or nothing. Never fails.
std::vector<std::string> apply_chain_proxy(YAML::Node& root,
                                           const std::optional<ChainProxyConfig>& settings);

// "{ip}/32" for an IPv4 address, "{ip}/128" for an IPv6 address (standard text form), none
// for anything else (after extract_server_host).
std::optional<std::string> host_to_cidr(std::string_view server);

// The host of a server text: without scheme, path, port, brackets and trailing dots; an IPv6
// address without brackets stays whole.
std::string extract_server_host(std::string_view server);

// The distinct server hosts of the proxies (top level, then inside providers), in order of
// discovery; a proxy on a loopback address with a dialer-proxy contributes the hosts of what
// it dials instead. Logs one diagnostic line when wrappers or dialer targets were seen.
std::vector<std::string> collect_proxy_server_hosts(const YAML::Node& root);

// The name, trimmed, begins with the chain-raw prefix.
bool is_chain_raw_name(std::string_view name);
// The name, trimmed, is one of the generated chain names or a chain-raw name.
bool is_chain_generated_name(std::string_view name);
// The name, trimmed and upper-cased, is DIRECT, REJECT, REJECT-DROP, PASS or COMPATIBLE.
bool is_builtin_policy(std::string_view name);

// The first of a proxy mapping's server, server_name, server-name that gives a text.
std::optional<std::string> proxy_server(const YAML::Node& proxy);

}  // namespace qz::core::config
