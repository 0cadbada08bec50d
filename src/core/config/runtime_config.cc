#include "core/config/runtime_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "core/config/defaults.h"
#include "core/config/log_targets.h"
#include "core/config/yaml_map.h"
#include "core/config/yaml_text.h"
#include "paths/paths.h"
#include "support/log.h"
#include "support/text.h"

namespace qz::core::config {
namespace {

constexpr std::string_view kProviderDirError =
    "创建Provider缓存目录失败 path=[local-path] error={}";
constexpr std::string_view kDnsLine =
    "TUN诊断 DNS配置 tun={} enhancedMode={} fakeIpFilterCount={} nameserverCount={}";
constexpr std::string_view kTunLine =
    "TUN诊断 配置生成 phase={} proxyHostCount={} routeExcludeCount={}";
constexpr std::string_view kTunPhaseSetup = "setup";
constexpr std::string_view kGeoDataPath = "/MetaCubeX/meta-rules-dat/releases/download/latest/";
constexpr std::uint16_t kFallbackDnsPort = 1053;
// The provider folder's name for a stored configuration that did not come from this version's
// writer (its profile is not known then).
constexpr std::string_view kStoredProviderTag = "stored";

YAML::Node boolean(bool value) { return YAML::Node(value); }
YAML::Node integer(std::uint64_t value) { return YAML::Node(value); }
YAML::Node empty_sequence() { return YAML::Node(YAML::NodeType::Sequence); }

template <std::size_t N>
YAML::Node texts(const std::array<std::string_view, N>& items) {
  YAML::Node seq(YAML::NodeType::Sequence);
  for (std::string_view item : items) seq.push_back(text_node(item));
  return seq;
}

// What the core may not be given, removed or forced: the keys above; an external UI (a served
// folder and its download) and a clock that the core would set for the system (NTP's
// write-to-system) are turned off; the TUN block keeps only this program's keys.
void remove_unsafe_keys(YAML::Node& root) {
  for (std::string_view key : kUnsafeKeys) yaml_remove_in_order(root, key);
  yaml_set(root, "external-ui", text_node(""));
  yaml_set(root, "external-ui-url", text_node(""));
  if (auto ntp = yaml_find(root, "ntp"); ntp && ntp->IsMap()) {
    yaml_set(*ntp, "write-to-system", boolean(false));
  }
  if (auto tun = yaml_find(root, "tun"); tun && tun->IsMap()) {
    for (const std::string& key : yaml_keys(*tun)) {
      if (std::find(kWrittenTunKeys.begin(), kWrittenTunKeys.end(), key) == kWrittenTunKeys.end()) {
        yaml_remove_in_order(*tun, key);
      }
    }
  }
}

void apply_base_keys(YAML::Node& root, const RuntimeConfigSettings& s) {
  yaml_set(root, "external-controller", text_node(s.controller_addr));
  remove_unsafe_keys(root);
  yaml_set(root, "interface-name", text_node(""));
  yaml_set(root, "mode", text_node(core_mode_value(s.mode)));
  yaml_set(root, "log-level", text_node(core_log_level()));
  yaml_set(root, "allow-lan", boolean(s.allow_lan));
  yaml_set(root, "ipv6", boolean(s.ipv6));
  yaml_set(root, "tcp-concurrent", boolean(true));
  yaml_set(root, "unified-delay", boolean(true));
  yaml_set(root, "find-process-mode", text_node("strict"));
  yaml_set(root, "geodata-loader", text_node("memconservative"));
  yaml_set(root, "mixed-port", integer(s.mixed_port));
  yaml_set(root, "port", integer(0));
  yaml_set(root, "socks-port", integer(0));
  yaml_set(root, "redir-port", integer(0));
  yaml_set(root, "tproxy-port", integer(0));
  yaml_set(root, "keep-alive-interval", integer(30));
}

void apply_geo_urls(YAML::Node& root) {
  YAML::Node geox = yaml_ensure_mapping(root, "geox-url");
  auto url = [](std::string_view file) {
    return text_node(fmt::format("https://{}{}{}", kGeoDataHost, kGeoDataPath, file));
  };
  yaml_set(geox, "mmdb", url("geoip.metadb"));
  yaml_set(geox, "asn", url("GeoLite2-ASN.mmdb"));
  yaml_set(geox, "geoip", url("geoip.dat"));
  yaml_set(geox, "geosite", url("geosite.dat"));
}

std::string enhanced_mode(const RuntimeConfigSettings& s) {
  if (s.tun_enabled || !s.dns_mode || !s.dns_override) return "fake-ip";
  if (*s.dns_mode == "normal") return "normal";
  if (*s.dns_mode == "redir-host" || *s.dns_mode == "secure") return "redir-host";
  return "fake-ip";
}

YAML::Node fallback_filter() {
  YAML::Node filter(YAML::NodeType::Map);
  yaml_set(filter, "geoip", boolean(true));
  yaml_set(filter, "geoip-code", text_node("CN"));
  yaml_set(filter, "geosite", text_sequence({"gfw"}));
  yaml_set(filter, "ipcidr", text_sequence({"240.0.0.0/4"}));
  yaml_set(filter, "domain", texts(kFallbackFilterDomains));
  return filter;
}

void apply_dns(YAML::Node& root, const RuntimeConfigSettings& s) {
  auto existing = yaml_find(root, "dns");
  if (!s.dns_override && existing && existing->IsMap()) return;  // The document's own DNS.

  YAML::Node dns = yaml_ensure_mapping(root, "dns");
  yaml_set(dns, "listen", text_node(dns_listen_address(s.dns_port)));
  yaml_set(dns, "prefer-h3", boolean(false));
  yaml_set(dns, "use-hosts", boolean(false));
  yaml_set(dns, "use-system-hosts", boolean(false));
  yaml_set(dns, "respect-rules", boolean(false));
  yaml_set(dns, "default-nameserver", text_sequence(default_dns_bootstrap_servers()));
  yaml_set(dns, "enhanced-mode", text_node(enhanced_mode(s)));
  yaml_set(dns, "fake-ip-range", text_node(kFakeIpRange));
  yaml_set(dns, "fake-ip-filter", text_sequence(default_fake_ip_filter()));
  const std::optional<std::vector<std::string>> none;
  yaml_set(dns, "nameserver",
           text_sequence(merge_nameservers(s.dns_override ? s.nameservers : none)));
  yaml_set(dns, "proxy-server-nameserver",
           text_sequence(merge_nameservers(s.dns_override ? s.proxy_server_nameservers : none)));
  yaml_set(dns, "direct-nameserver", empty_sequence());
  yaml_set(dns, "fallback", empty_sequence());
  yaml_set(dns, "fallback-filter", fallback_filter());
  yaml_set(dns, "ipv6", boolean(s.dns_ipv6 && s.dns_override));
  yaml_remove_with_fill(dns, "fake-ip-range6");

  log::info(kConfigLogTarget,
            fmt::format(kDnsLine, s.tun_enabled, yaml_get_string(dns, "enhanced-mode").value_or(""),
                        yaml_count_text_items(dns, "fake-ip-filter"),
                        yaml_count_text_items(dns, "nameserver")));

  if (s.dns_override) {
    yaml_remove_with_fill(dns, "nameserver-policy");
    yaml_remove_with_fill(dns, "proxy-server-nameserver-policy");
    yaml_remove_with_fill(dns, "direct-nameserver-follow-policy");
  }
  yaml_set(dns, "enable", boolean(true));
}

void ensure_sniff_protocol(YAML::Node& sniff, std::string_view protocol,
                           const std::vector<std::string>& ports) {
  YAML::Node entry = yaml_ensure_mapping(sniff, protocol);
  auto existing = yaml_find(entry, "ports");
  if (!existing || !existing->IsSequence()) yaml_set(entry, "ports", text_sequence(ports));
  if (protocol == "HTTP") yaml_set(entry, "override-destination", boolean(false));
}

void apply_sniffer(YAML::Node& root) {
  YAML::Node sniffer = yaml_ensure_mapping(root, "sniffer");
  yaml_set(sniffer, "enable", boolean(true));
  yaml_set(sniffer, "force-dns-mapping", boolean(true));
  yaml_set(sniffer, "parse-pure-ip", boolean(true));
  yaml_set(sniffer, "override-destination", boolean(false));
  yaml_ensure_sequence(sniffer, "force-domain");
  yaml_ensure_sequence(sniffer, "skip-domain");
  YAML::Node sniff = yaml_ensure_mapping(sniffer, "sniff");
  for (const auto& [protocol, ports] : default_sniff_ports()) {
    ensure_sniff_protocol(sniff, protocol, ports);
  }
}

std::string profile_tag(const std::optional<std::string>& profile_key) {
  std::string_view key = trim(profile_key ? std::string_view(*profile_key) : "default");
  if (key.empty()) return "default";
  return "profile-" + fnv1a_hex(key);
}

// The cache file of a provider entry below <runtime_dir>/providers/<tag>/<folder>: named after
// the URL of a remote entry, and after the entry's name for any other (a local file or inline
// entry, or one without a URL), which then starts empty: the core reads and writes no file of
// the document's choosing.
std::filesystem::path provider_cache_path(const std::filesystem::path& runtime_dir,
                                          std::string_view tag, std::string_view folder,
                                          const YAML::Node& name, const YAML::Node& provider) {
  const std::filesystem::path base = runtime_dir / "providers" / tag / folder;
  const bool remote = ascii_lower(yaml_get_string(provider, "type").value_or("")) == "http";
  if (auto url = yaml_get_string(provider, "url"); remote && url) return base / fnv1a_hex(*url);
  const std::string name_text = name.IsScalar() ? name.Scalar() : std::string();
  return base / ("local-" + fnv1a_hex(name_text));
}

// True when `path` names a file below `folder` (both absolute, compared part by part, with no
// "." or ".." anywhere).
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (!path.is_absolute() || !folder.is_absolute()) return false;
  auto part = path.begin();
  for (const auto& expected : folder) {
    if (part == path.end() || *part != expected) return false;
    ++part;
  }
  if (part == path.end()) return false;
  for (; part != path.end(); ++part) {
    if (*part == "." || *part == ".." || part->empty()) return false;
  }
  return true;
}

// Forces `path` of every entry of `key` that is a mapping, whatever its type. With `keep_own`,
// a path that already lies below the providers folder stays (a stored configuration's).
Status localize_provider_paths(YAML::Node& root, std::string_view key, std::string_view folder,
                               const std::filesystem::path& runtime_dir, std::string_view tag,
                               bool keep_own = false) {
  auto providers = yaml_find(root, key);
  if (!providers || !providers->IsMap()) return {};
  for (auto it = providers->begin(); it != providers->end(); ++it) {
    const auto& kv = *it;
    YAML::Node provider = kv.second;
    if (!provider.IsMap()) continue;
    if (keep_own) {
      auto own = yaml_get_string(provider, "path");
      if (own && lies_below(std::filesystem::path(*own), runtime_dir / "providers")) continue;
    }
    const std::filesystem::path path =
        provider_cache_path(runtime_dir, tag, folder, kv.first, provider);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format(kProviderDirError, ec.message()));
    yaml_set(provider, "path", text_node(paths::path_to_text(path)));
  }
  return {};
}

void sniffer_ports_as_text(YAML::Node& root) {
  auto sniffer = yaml_find(root, "sniffer");
  if (!sniffer || !sniffer->IsMap()) return;
  auto sniff = yaml_find(*sniffer, "sniff");
  if (!sniff || !sniff->IsMap()) return;
  for (auto it = sniff->begin(); it != sniff->end(); ++it) {
    if (!it->second.IsMap()) continue;
    auto ports = yaml_find(it->second, "ports");
    if (!ports || !ports->IsSequence()) continue;
    for (YAML::Node item : *ports) {
      // The handle shares the sequence's item; assigning replaces the item in place.
      if (auto text = integer_text(item)) item = text_node(*text);
    }
  }
}

void normalize_group_test_url(YAML::Node& map) {
  auto url = yaml_find(map, "url");
  if (!url || !is_text(*url)) return;
  std::string normalized = normalize_delay_test_url(url->Scalar());
  if (normalized != url->Scalar()) yaml_set(map, "url", text_node(normalized));
}

void tidy_groups(YAML::Node& root) {
  auto groups = yaml_find(root, "proxy-groups");
  if (!groups || !groups->IsSequence()) return;
  for (YAML::Node group : *groups) {
    if (!group.IsMap()) continue;
    normalize_group_test_url(group);
    std::string type = ascii_lower(yaml_get_string(group, "type").value_or(""));
    if (type == "url-test" || type == "urltest" || type == "fallback") {
      yaml_set(group, "lazy", boolean(true));
    }
  }
}

void tidy_provider_health_checks(YAML::Node& root) {
  auto providers = yaml_find(root, "proxy-providers");
  if (!providers || !providers->IsMap()) return;
  for (auto it = providers->begin(); it != providers->end(); ++it) {
    if (!it->second.IsMap()) continue;
    auto check = yaml_find(it->second, "health-check");
    if (!check || !check->IsMap()) continue;
    YAML::Node health = *check;
    normalize_group_test_url(health);
    yaml_set(health, "lazy", boolean(true));
  }
}

void rename_rule_list(YAML::Node& root) {
  if (yaml_has(root, "rules") || !yaml_has(root, "rule")) return;
  auto value = yaml_remove_in_order(root, "rule");
  yaml_set(root, "rules", *value);
}

void apply_custom_rules(YAML::Node& root, const std::optional<CustomRuleConfig>& rules) {
  if (!rules || !rules->enabled) return;
  if (rules->override_mode) {
    yaml_set(root, "rules", text_sequence(rules->override_rules));
    return;
  }
  if (rules->added_rules.empty()) return;
  std::vector<YAML::Node> merged;
  for (const std::string& rule : rules->added_rules) merged.push_back(text_node(rule));
  auto removed = yaml_remove_in_order(root, "rules");
  if (removed && removed->IsSequence()) {
    for (const YAML::Node& item : *removed) merged.push_back(item);
  }
  yaml_set_sequence(root, "rules", merged);
}

std::vector<std::string> split_white_space(std::string_view line) {
  std::vector<std::string> pieces;
  std::u32string current;
  for (char32_t c : utf8_decode(line)) {
    if (is_unicode_whitespace(c)) {
      if (!current.empty()) pieces.push_back(utf8_encode(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) pieces.push_back(utf8_encode(current));
  return pieces;
}

}  // namespace

CustomRuleConfig CustomRuleConfig::make(
    bool enabled, const std::optional<std::string>& mode,
    const std::optional<std::vector<std::string>>& added_rules,
    const std::optional<std::vector<std::string>>& override_rules) {
  CustomRuleConfig config;
  config.enabled = enabled;
  config.override_mode = mode.has_value() && *mode == "override";
  if (added_rules) config.added_rules = normalize_rule_lines(*added_rules);
  if (override_rules) config.override_rules = normalize_rule_lines(*override_rules);
  return config;
}

CustomRuleConfig CustomRuleConfig::from_record(const DesktopCustomRuleConfig& record) {
  return make(record.enabled, record.mode, record.added_rules, record.override_rules);
}

std::vector<std::string> normalize_rule_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::set<std::string> kept;
  for (const std::string& line : lines) {
    std::string joined;
    for (const std::string& piece : split_white_space(line)) {
      if (!joined.empty()) joined.push_back(' ');
      joined += piece;
    }
    if (joined.empty() || !kept.insert(joined).second) continue;
    out.push_back(std::move(joined));
  }
  return out;
}

Status apply_runtime_settings(YAML::Node& root, const RuntimeConfigSettings& settings) {
  try {
    apply_base_keys(root, settings);
    apply_geo_urls(root);
    if (!yaml_get_string(root, "global-ua")) {
      yaml_set(root, "global-ua", text_node(kDefaultUserAgent));
    }
    yaml_ensure_mapping(root, "hosts");
    apply_dns(root, settings);
    apply_sniffer(root);
    YAML::Node profile = yaml_ensure_mapping(root, "profile");
    yaml_set(profile, "store-selected", boolean(false));

    const std::string tag = profile_tag(settings.profile_key);
    if (Status s =
            localize_provider_paths(root, "proxy-providers", "proxies", settings.runtime_dir, tag);
        !s) {
      return s;
    }
    if (Status s =
            localize_provider_paths(root, "rule-providers", "rules", settings.runtime_dir, tag);
        !s) {
      return s;
    }
    sniffer_ports_as_text(root);
    tidy_groups(root);
    tidy_provider_health_checks(root);
    rename_rule_list(root);
    apply_custom_rules(root, settings.custom_rules);

    std::vector<std::string> route_exclude = apply_chain_proxy(root, settings.chain_proxy);
    std::size_t host_count = collect_proxy_server_hosts(root).size();
    apply_tun_settings(root, settings.tun_enabled, host_count, route_exclude);
    return {};
  } catch (const std::exception& e) {
    // yaml-cpp throws on some misuse of a node; a document of an odd shape must not crash.
    return fail(fmt::format(kWriteYamlError, e.what()));
  }
}

Result<std::string> secure_stored_config(std::string_view stored_yaml,
                                         const std::filesystem::path& runtime_dir) {
  try {
    Result<YAML::Node> root = read_yaml(stored_yaml);
    if (!root) return fail(fmt::format(kParseYamlError, root.error()));
    if (!root->IsMap()) return fail(std::string(kTopLevelNotMapError));
    remove_unsafe_keys(*root);
    for (std::string_view key : kExtraProxyPortKeys) {
      if (yaml_has(*root, key)) yaml_set(*root, key, integer(0));
    }
    yaml_set(*root, "allow-lan", boolean(false));
    if (Status s = localize_provider_paths(*root, "proxy-providers", "proxies", runtime_dir,
                                           kStoredProviderTag, /*keep_own=*/true);
        !s) {
      return fail(s.error());
    }
    if (Status s = localize_provider_paths(*root, "rule-providers", "rules", runtime_dir,
                                           kStoredProviderTag, /*keep_own=*/true);
        !s) {
      return fail(s.error());
    }
    Result<std::string> text = write_yaml(*root);
    if (!text) return fail(fmt::format(kWriteYamlError, text.error()));
    return text;
  } catch (const std::exception& e) {
    return fail(fmt::format(kWriteYamlError, e.what()));
  }
}

Result<std::string> build_runtime_config(std::string_view config_yaml,
                                         const RuntimeConfigSettings& settings) {
  try {
    Result<YAML::Node> root = read_yaml(config_yaml);
    if (!root) return fail(fmt::format(kParseYamlError, root.error()));
    if (!root->IsMap()) return fail(std::string(kTopLevelNotMapError));
    if (Status s = apply_runtime_settings(*root, settings); !s) return fail(s.error());
    Result<std::string> text = write_yaml(*root);
    if (!text) return fail(fmt::format(kWriteYamlError, text.error()));
    return text;
  } catch (const std::exception& e) {
    // yaml-cpp throws on some misuse of a node; a document of an odd shape must not crash.
    return fail(fmt::format(kWriteYamlError, e.what()));
  }
}

std::string normalize_delay_test_url(std::string_view url) {
  std::string_view trimmed = trim(url);
  const std::string default_host = default_probe_host();
  const std::string alternative_host = alternative_probe_host();
  if (trimmed.empty() ||
      ascii_iequals(trimmed, fmt::format("http://{}/generate_204", default_host))) {
    return fmt::format("https://{}/generate_204", default_host);
  }
  if (ascii_iequals(trimmed, fmt::format("http://{}/generate_204", alternative_host))) {
    return fmt::format("https://{}/generate_204", alternative_host);
  }
  return std::string(trimmed);
}

std::string dns_listen_address(std::uint16_t port) {
  std::uint16_t used = (port >= 1024 && port <= 49151) ? port : kFallbackDnsPort;
  return fmt::format("0.0.0.0:{}", used);
}

std::string fnv1a_hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

std::string core_mode_value(std::string_view mode) { return mode == "global" ? "global" : "rule"; }

bool is_proxy_group_type(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"selector",     "select",   "urltest",
                                                "url-test",     "fallback", "loadbalance",
                                                "load-balance", "relay"};
  std::string lowered = ascii_lower(trim(type));
  for (std::string_view t : kTypes) {
    if (lowered == t) return true;
  }
  return false;
}

std::string core_log_level() {
  const char* raw = std::getenv(std::string(kMihomoLogLevelVariable).c_str());
  if (raw == nullptr || !is_valid_utf8(raw)) return "warning";
  std::string level = ascii_lower(trim(raw));
  for (std::string_view known : {"debug", "info", "warning", "error", "silent"}) {
    if (level == known) return level;
  }
  return "warning";
}

std::vector<std::pair<std::string, std::vector<std::string>>> default_sniff_ports() {
  return {{"TLS", {"443", "8443"}}, {"QUIC", {"443", "8443"}}, {"HTTP", {"80", "8080-8880"}}};
}

std::vector<std::string> default_fake_ip_filter() {
  return {"*", "+.lan", "+.local", "time.*.com", "ntp.*.com", std::string(kFakeIpFilterAppMarket)};
}

std::vector<std::string> default_dns_bootstrap_servers() {
  return {fmt::format("tls://{}", kPublicResolverAddress)};
}

std::vector<std::string> merge_nameservers(const std::optional<std::vector<std::string>>& list) {
  std::vector<std::string> out;
  if (list) {
    std::set<std::string> seen;
    for (const std::string& entry : *list) {
      std::string trimmed(trim(entry));
      if (trimmed.empty() || !seen.insert(trimmed).second) continue;
      out.push_back(std::move(trimmed));
    }
  }
  if (out.empty()) {
    for (std::string_view host : kDefaultDohHosts) {
      out.push_back(fmt::format("https://{}/dns-query", host));
    }
  }
  return out;
}

void apply_tun_settings(YAML::Node& root, bool enable, std::size_t proxy_host_count,
                        const std::vector<std::string>& route_exclude) {
  YAML::Node tun = yaml_ensure_mapping(root, "tun");
  yaml_set(tun, "enable", boolean(enable));
  yaml_set(tun, "device", text_node(kTunDevice));
  yaml_set(tun, "auto-route", boolean(true));
  yaml_set(tun, "auto-redirect", boolean(false));
  yaml_set(tun, "auto-detect-interface", boolean(true));
  yaml_set(tun, "stack", text_node("gvisor"));
  yaml_set(tun, "strict-route", boolean(false));
  yaml_set(tun, "mtu", integer(1500));
  yaml_set(tun, "dns-hijack", text_sequence({"any:53"}));
  yaml_remove_with_fill(tun, "inet6-address");
  yaml_set(tun, "route-address", empty_sequence());
  yaml_set(tun, "route-exclude-address", text_sequence(route_exclude));
  log::info(kConfigLogTarget,
            fmt::format(kTunLine, kTunPhaseSetup, proxy_host_count, route_exclude.size()));
}

}  // namespace qz::core::config
