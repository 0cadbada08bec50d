// The records exchanged with the page: results the core commands send (written with their
// keys in a fixed order) and the argument records the page sends (read by json_record).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/json_record.h"

namespace qz::core {

// ---- Results -------------------------------------------------------------------------

struct CoreNode {
  std::string id;
  std::string name;
  std::string region;
  std::uint32_t latency_ms = 0;
  std::uint8_t load = 0;
  bool online = false;
};

struct CoreStatus {
  bool running = false;
  std::string selected_node;
  double download_mbps = 0.0;
  double upload_mbps = 0.0;
  std::uint32_t latency_ms = 0;
  double traffic_used_gb = 0.0;
  double traffic_total_gb = 0.0;

  bool operator==(const CoreStatus&) const = default;
};

struct CoreRuntimePayload {
  CoreStatus status;
  std::string connections;  // JSON text.
  std::string runtime;      // JSON text.
};

struct DesktopSetupResult {
  bool ok = true;
  std::string home_dir;
  std::string config_path;
  std::string external_controller;
  std::uint16_t mixed_port = 0;
};

struct DesktopDelayPayload {
  std::string delay;  // JSON text.
};

struct DesktopProxyGroupsPayload {
  std::string groups;  // JSON text of the proxy-groups document.
};

struct DesktopExternalProvidersPayload {
  std::string providers;  // JSON text.
};

struct DesktopTunPermissionStatus {
  bool authorized = false;
  std::string core_path;
  std::string owner;
  std::string mode;
  std::string reason;
  std::string platform = "macOS";
};

Json to_json(const CoreNode& node);
Json to_json(const CoreStatus& status);
Json to_json(const CoreRuntimePayload& payload);
Json to_json(const DesktopSetupResult& result);
Json to_json(const DesktopDelayPayload& payload);
Json to_json(const DesktopProxyGroupsPayload& payload);
Json to_json(const DesktopExternalProvidersPayload& payload);
Json to_json(const DesktopTunPermissionStatus& status);

// ---- Arguments -----------------------------------------------------------------------

struct DesktopCustomRuleConfig {
  bool enabled = false;
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> added_rules;
  std::optional<std::vector<std::string>> override_rules;
};

struct DesktopChainProxyEntry {
  std::string id;
  std::string name;
  std::string protocol;
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct DesktopChainProxyConfig {
  bool enabled = false;
  std::optional<std::string> active_id;
  std::optional<std::vector<DesktopChainProxyEntry>> entries;
};

struct DesktopSetupArgs {
  std::string config_yaml;
  std::optional<std::string> mode;
  std::optional<std::map<std::string, std::string>> selected_map;
  std::optional<DesktopCustomRuleConfig> custom_rule_config;
  std::optional<DesktopChainProxyConfig> chain_proxy_config;
  std::optional<bool> tun_enabled;
  std::optional<bool> allow_lan;
  std::optional<std::uint16_t> mixed_port;
  std::optional<bool> ipv6;
  std::optional<bool> dns_override;
  std::optional<bool> dns_ipv6;
  std::optional<std::string> dns_mode;
  std::optional<std::vector<std::string>> dns_nameservers;
  std::optional<std::vector<std::string>> dns_proxy_server_nameservers;
  std::optional<std::string> profile_key;
  std::optional<std::string> selected_node_name;
};

struct DesktopReplaceConfigArgs {
  std::string config_yaml;
};

struct DesktopConfigUpdateArgs {
  Json config;  // Any JSON value; null is a value.
};

struct DesktopProxyChangeArgs {
  std::string group_name;
  std::string proxy_name;
};

struct DesktopDelayArgs {
  std::string proxy_name;
  std::optional<std::string> test_url;
  std::optional<std::uint64_t> timeout;  // Milliseconds.
};

struct DesktopExternalProviderArgs {
  std::string provider_name;
};

struct DesktopGeoDataUpdateArgs {
  std::optional<std::string> target;
};

}  // namespace qz::core

namespace qz::json_record {

template <>
struct RecordFields<core::DesktopCustomRuleConfig> {
  static constexpr std::string_view kName = "DesktopCustomRuleConfig";
  static constexpr auto kFields =
      std::make_tuple(field("enabled", &core::DesktopCustomRuleConfig::enabled),
                      field("mode", &core::DesktopCustomRuleConfig::mode),
                      field("addedRules", &core::DesktopCustomRuleConfig::added_rules),
                      field("overrideRules", &core::DesktopCustomRuleConfig::override_rules));
};

template <>
struct RecordFields<core::DesktopChainProxyEntry> {
  static constexpr std::string_view kName = "DesktopChainProxyEntry";
  static constexpr auto kFields = std::make_tuple(
      field("id", &core::DesktopChainProxyEntry::id), field("name", &core::DesktopChainProxyEntry::name),
      field("protocol", &core::DesktopChainProxyEntry::protocol),
      field("server", &core::DesktopChainProxyEntry::server),
      field("port", &core::DesktopChainProxyEntry::port),
      field("username", &core::DesktopChainProxyEntry::username),
      field("password", &core::DesktopChainProxyEntry::password));
};

template <>
struct RecordFields<core::DesktopChainProxyConfig> {
  static constexpr std::string_view kName = "DesktopChainProxyConfig";
  static constexpr auto kFields =
      std::make_tuple(field("enabled", &core::DesktopChainProxyConfig::enabled),
                      field("activeId", &core::DesktopChainProxyConfig::active_id),
                      field("entries", &core::DesktopChainProxyConfig::entries));
};

template <>
struct RecordFields<core::DesktopSetupArgs> {
  static constexpr std::string_view kName = "DesktopSetupArgs";
  static constexpr auto kFields = std::make_tuple(
      field("configYaml", &core::DesktopSetupArgs::config_yaml), field("mode", &core::DesktopSetupArgs::mode),
      field("selectedMap", &core::DesktopSetupArgs::selected_map),
      field("customRuleConfig", &core::DesktopSetupArgs::custom_rule_config),
      field("chainProxyConfig", &core::DesktopSetupArgs::chain_proxy_config),
      field("tunEnabled", &core::DesktopSetupArgs::tun_enabled),
      field("allowLan", &core::DesktopSetupArgs::allow_lan),
      field("mixedPort", &core::DesktopSetupArgs::mixed_port), field("ipv6", &core::DesktopSetupArgs::ipv6),
      field("dnsOverride", &core::DesktopSetupArgs::dns_override),
      field("dnsIpv6", &core::DesktopSetupArgs::dns_ipv6), field("dnsMode", &core::DesktopSetupArgs::dns_mode),
      field("dnsNameservers", &core::DesktopSetupArgs::dns_nameservers),
      field("dnsProxyServerNameservers", &core::DesktopSetupArgs::dns_proxy_server_nameservers),
      field("profileKey", &core::DesktopSetupArgs::profile_key),
      field("selectedNodeName", &core::DesktopSetupArgs::selected_node_name));
};

template <>
struct RecordFields<core::DesktopReplaceConfigArgs> {
  static constexpr std::string_view kName = "DesktopReplaceConfigArgs";
  static constexpr auto kFields =
      std::make_tuple(field("configYaml", &core::DesktopReplaceConfigArgs::config_yaml));
};

template <>
struct RecordFields<core::DesktopConfigUpdateArgs> {
  static constexpr std::string_view kName = "DesktopConfigUpdateArgs";
  static constexpr auto kFields =
      std::make_tuple(field("config", &core::DesktopConfigUpdateArgs::config));
};

template <>
struct RecordFields<core::DesktopProxyChangeArgs> {
  static constexpr std::string_view kName = "DesktopProxyChangeArgs";
  static constexpr auto kFields =
      std::make_tuple(field("groupName", &core::DesktopProxyChangeArgs::group_name),
                      field("proxyName", &core::DesktopProxyChangeArgs::proxy_name));
};

template <>
struct RecordFields<core::DesktopDelayArgs> {
  static constexpr std::string_view kName = "DesktopDelayArgs";
  static constexpr auto kFields = std::make_tuple(field("proxyName", &core::DesktopDelayArgs::proxy_name),
                                                  field("testUrl", &core::DesktopDelayArgs::test_url),
                                                  field("timeout", &core::DesktopDelayArgs::timeout));
};

template <>
struct RecordFields<core::DesktopExternalProviderArgs> {
  static constexpr std::string_view kName = "DesktopExternalProviderArgs";
  static constexpr auto kFields =
      std::make_tuple(field("providerName", &core::DesktopExternalProviderArgs::provider_name));
};

template <>
struct RecordFields<core::DesktopGeoDataUpdateArgs> {
  static constexpr std::string_view kName = "DesktopGeoDataUpdateArgs";
  static constexpr auto kFields =
      std::make_tuple(field("target", &core::DesktopGeoDataUpdateArgs::target));
};

}  // namespace qz::json_record
