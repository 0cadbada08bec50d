// The runtime configuration: the core YAML document that the page hands over (usually a
// subscription's) turned into the text the core runs with. The keys through which this
// program controls the core (controller, ports, logging, DNS, sniffer, TUN) are forced; the keys
// that would open further listeners or controllers, change a system setting or name files of the
// document's choosing are removed or forced (the list is in runtime_config.cc); every provider
// gets a private cache path; group test URLs are tidied; the user's custom rules and the chain
// proxy are applied, and the TUN block is written. Everything else in the document passes
// through unchanged, in its order, with its merge keys resolved as read_yaml resolves them.
#pragma once

#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/chain_proxy.h"
#include "core/dto/dto.h"
#include "support/result.h"

namespace qz::core::config {

inline constexpr std::string_view kMihomoLogLevelVariable = "ORVANE_MIHOMO_LOG_LEVEL";
inline constexpr std::string_view kTunDevice = "Orvane";
inline constexpr std::string_view kDefaultUserAgent = "Quillmesh/1.0";
inline constexpr std::string_view kFakeIpRange = "198.18.0.1/16";

// Keys of a document (or of a live patch) that the core may not see, whatever their value. Each
// would open an inbound listener beside the forced mixed port and controller, change a setting of
// the system, name files outside the core's own provider and geo files, or let the document reach
// into the controller or the mixed port's access rules, which belong to this program:
// - further controllers: a unix socket or a named pipe (neither asks for the secret), a TLS one
//   (a second listener), their browser and routing settings, a DNS-over-HTTPS endpoint on the
//   controller, the name of a served folder, and a secret of the document's own (the core gets
//   its secret from this program);
// - inbound listeners of every kind and port forwards (on any address, without authentication),
//   the Shadowsocks, VMess and TUIC servers, and the controller's own port forwards;
// - Linux firewall rules (iptables), certificate and key files (tls);
// - access rules of the mixed port: its users and the addresses that skip them or may reach it,
//   and the address it binds, which the LAN switch decides alone.
inline constexpr std::array<std::string_view, 22> kUnsafeKeys = {"external-controller-unix",
                                                                 "external-controller-pipe",
                                                                 "external-controller-tls",
                                                                 "external-controller-cors",
                                                                 "external-controller-routing-mark",
                                                                 "external-doh-server",
                                                                 "external-ui-name",
                                                                 "secret",
                                                                 "listeners",
                                                                 "tunnels",
                                                                 "ss-config",
                                                                 "vmess-config",
                                                                 "tuic-server",
                                                                 "tcptun-config",
                                                                 "udptun-config",
                                                                 "iptables",
                                                                 "tls",
                                                                 "authentication",
                                                                 "skip-auth-prefixes",
                                                                 "lan-allowed-ips",
                                                                 "lan-disallowed-ips",
                                                                 "bind-address"};
// The proxy ports beside the mixed port, which this program never opens.
inline constexpr std::array<std::string_view, 4> kExtraProxyPortKeys = {"port", "socks-port",
                                                                        "redir-port", "tproxy-port"};
// The keys of the TUN block that this program writes; the document's other TUN keys (further
// routes, route sets, interfaces and users, file descriptors, Linux rule tables) go.
inline constexpr std::array<std::string_view, 12> kWrittenTunKeys = {"enable",
                                                                     "device",
                                                                     "auto-route",
                                                                     "auto-redirect",
                                                                     "auto-detect-interface",
                                                                     "stack",
                                                                     "strict-route",
                                                                     "mtu",
                                                                     "dns-hijack",
                                                                     "inet6-address",
                                                                     "route-address",
                                                                     "route-exclude-address"};
// Error texts shared by the readers and writers of the core document.
inline constexpr std::string_view kParseYamlError = "解析Mihomo YAML失败：{}";
inline constexpr std::string_view kTopLevelNotMapError = "Mihomo YAML 顶层不是对象";
inline constexpr std::string_view kWriteYamlError = "生成Mihomo YAML失败：{}";

// The custom rule settings, normalised from the page's record.
struct CustomRuleConfig {
  std::vector<std::string> added_rules;     // After normalize_rule_lines.
  std::vector<std::string> override_rules;  // After normalize_rule_lines.
  bool enabled = false;
  bool override_mode = false;  // The page's mode is exactly "override".

  static CustomRuleConfig make(bool enabled, const std::optional<std::string>& mode,
                               const std::optional<std::vector<std::string>>& added_rules,
                               const std::optional<std::vector<std::string>>& override_rules);
  static CustomRuleConfig from_record(const DesktopCustomRuleConfig& record);
};

// Each line's white-space runs become one space (ends trimmed); empty lines and repeats of an
// earlier line are dropped; first occurrences keep their order.
std::vector<std::string> normalize_rule_lines(const std::vector<std::string>& lines);

// What build_runtime_config needs besides the document; core setup fills it in.
struct RuntimeConfigSettings {
  std::string mode = "rule";    // The page's mode; "global" selects global mode.
  std::string controller_addr;  // host:port of the controller.
  std::uint16_t mixed_port = 0;
  std::uint16_t dns_port = 0;
  bool tun_enabled = false;
  bool allow_lan = false;
  bool ipv6 = false;
  bool dns_override = false;
  bool dns_ipv6 = false;
  std::optional<std::string> dns_mode;
  std::optional<std::vector<std::string>> nameservers;
  std::optional<std::vector<std::string>> proxy_server_nameservers;
  std::filesystem::path runtime_dir;  // Provider caches go below <runtime_dir>/providers.
  std::optional<std::string> profile_key;
  std::optional<CustomRuleConfig> custom_rules;
  std::optional<ChainProxyConfig> chain_proxy;
};

// Builds the runtime configuration text from `config_yaml`. Fails with the reader's error
// ("解析Mihomo YAML失败：..."), "Mihomo YAML 顶层不是对象" when the top level is not a mapping,
// "创建Provider缓存目录失败 ..." when a provider cache folder cannot be made, or the writer's
// error. Creates provider cache folders, reads ORVANE_MIHOMO_LOG_LEVEL and logs two
// diagnostic lines; nothing else. Values of the wrong kind inside the document never fail it.
Result<std::string> build_runtime_config(std::string_view config_yaml,
                                         const RuntimeConfigSettings& settings);
// The same rewrite on a root mapping as read_yaml gives it, in place (all steps but read and
// write).
Status apply_runtime_settings(YAML::Node& root, const RuntimeConfigSettings& settings);

// A stored configuration that this program's writer did not seal (a plaintext file, from an
// older version or written over by anything else), made safe to run: the keys that
// build_runtime_config removes or forces for safety are removed or forced the same way, the
// extra proxy ports (port, socks-port, redir-port, tproxy-port) are closed, the LAN stays closed
// (allow-lan false) until the next setup writes the user's choice, and a provider path that
// does not lie below <runtime_dir>/providers is forced below <runtime_dir>/providers/stored.
// The rest stays. Fails with the reader's, the provider folder's or the writer's error, as
// build_runtime_config does.
Result<std::string> secure_stored_config(std::string_view stored_yaml,
                                         const std::filesystem::path& runtime_dir);

// Trimmed; empty or the plain-HTTP default probe URL gives the HTTPS default probe URL; the
// plain-HTTP alternative probe URL gives its HTTPS form (both compared ignoring ASCII case).
std::string normalize_delay_test_url(std::string_view url);
// "0.0.0.0:<port>", with ports outside 1024..49151 replaced by 1053.
std::string dns_listen_address(std::uint16_t port);
// 64-bit FNV-1a of the bytes as 16 lower-case hex digits.
std::string fnv1a_hex(std::string_view text);
// "global" when the mode is exactly "global", otherwise "rule".
std::string core_mode_value(std::string_view mode);
// The type, trimmed and lower-cased, is one of the proxy-group types.
bool is_proxy_group_type(std::string_view type);
// The core log level from ORVANE_MIHOMO_LOG_LEVEL: one of debug, info, warning, error,
// silent (trimmed, lower-cased), otherwise "warning".
std::string core_log_level();
// The sniffed protocols with their default ports, in the order they are written.
std::vector<std::pair<std::string, std::vector<std::string>>> default_sniff_ports();
// The six entries the DNS fake-ip filter gets by default.
std::vector<std::string> default_fake_ip_filter();
// The DNS-over-TLS entry of the public resolver, as the one default-nameserver entry.
std::vector<std::string> default_dns_bootstrap_servers();
// The entries trimmed, blanks and repeats dropped, in order; the two default DNS-over-HTTPS
// servers when no list is given or nothing remains.
std::vector<std::string> merge_nameservers(const std::optional<std::vector<std::string>>& list);

// Writes the TUN block into the root mapping (written also when `enable` is false) and logs
// its diagnostic line with the phase "setup".
void apply_tun_settings(YAML::Node& root, bool enable, std::size_t proxy_host_count,
                        const std::vector<std::string>& route_exclude);

}  // namespace qz::core::config
