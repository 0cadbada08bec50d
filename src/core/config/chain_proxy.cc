/*
 * Normalises the page's chain-proxy entries into ChainProxyEntry and ChainProxyConfig, then
 * rewrites a parsed YAML root with them. apply_chain_proxy runs clean_up first, which removes
 * everything an earlier generation added. It then runs wrap_proxies, which renames each qualifying
 * proxy to its chain-raw name; WrapperWriter appends a wrapper with the old name that points at
 * the upstream entry and dials the chain-raw proxy. The order matters: wrappers left from an
 * earlier run have a name, a protocol type and a server, so without cleaning they would be wrapped
 * again. Separately, HostCollector indexes proxies and groups and follows dialer-proxy links from
 * loopback proxies to list the real server hosts.
 */
#include "core/config/chain_proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/config/log_targets.h"
#include "core/config/yaml_map.h"
#include "support/log.h"
#include "support/text.h"

namespace qz::core::config {
namespace {

// make maps any protocol text other than this one to socks5, so these are the only two protocols
// an entry can end with.
constexpr std::string_view kProtocolHttp = "http";
constexpr std::string_view kProtocolSocks5 = "socks5";
constexpr std::string_view kDialerProxyKey = "dialer-proxy";
// Format of the diagnostic line logged by HostCollector::run; its four placeholders take the
// wrapper, resolved and missing counts and then the number of distinct hosts, in that order.
constexpr std::string_view kCollectLine =
    "TUN诊断 代理服务器收集 dialerProxyWrappers={} resolvedTargets={} missingTargets={} "
    "proxyHostCount={}";

// Returns true for empty text as well, so a text like "host:" is read as a host with an empty
// port, and the colon is stripped.
bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes every trailing dot, e.g. "example.com.." becomes "example.com"; a text made only of dots
// becomes empty.
std::string_view trim_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Strips runs of c from both ends, so "[[::1]]" with '[' gives "::1]]".
std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view after_scheme(std::string_view text) {
  std::size_t scheme = text.find("://");
  if (scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  return text;
}

// The host part of a page entry's server text.
std::string entry_host(std::string_view server) {
  std::string_view text = after_scheme(trim(server));
  std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) text = text.substr(0, slash);
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    // A '[' with no matching ']' falls through to the colon rule below, and the bracket stays in
    // the result.
    if (close != std::string_view::npos) return std::string(trim(text.substr(1, close - 1)));
  }
  if (std::count(text.begin(), text.end(), ':') == 1) {
    std::size_t colon = text.find(':');
    if (all_ascii_digits(text.substr(colon + 1))) text = text.substr(0, colon);
  }
  return std::string(trim_trailing_dots(trim(text)));
}

// Blank and absent both become none, so a whitespace-only username or password is never written
// into a wrapper.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The list includes the empty type, so a proxy without a type is never wrapped. The comparison
// uses the trimmed, lower-cased type, so " URL-Test " matches.
bool is_never_wrapped_type(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "",       "direct",   "reject",   "reject-drop", "dns",          "pass", "compatible",
      "select", "selector", "url-test", "fallback",    "load-balance", "relay"};
  std::string lowered = ascii_lower(trim(type));
  return std::find(std::begin(kTypes), std::end(kTypes), lowered) != std::end(kTypes);
}

// Empty for non-maps and for maps without a textual name; callers treat empty as having no name.
std::string name_of(const YAML::Node& item) {
  if (!item.IsMap()) return {};
  return yaml_get_string(item, "name").value_or("");
}

// Replaces the sequence under `key` by its items that `keep` accepts, when any is dropped.
template <typename Keep>
void filter_sequence(YAML::Node& map, std::string_view key, Keep keep) {
  auto seq = yaml_find(map, key);
  if (!seq || !seq->IsSequence()) return;
  std::vector<YAML::Node> kept;
  bool dropped = false;
  for (const YAML::Node& item : *seq) {
    if (keep(item)) {
      kept.push_back(item);
    } else {
      dropped = true;
    }
  }
  // Rewriting only when something was dropped leaves an unchanged sequence alone instead of
  // replacing it with a copy.
  if (dropped) yaml_set_sequence(map, key, kept);
}

// Only a dialer-proxy that names a generated chain name is removed; a user's own dialer-proxy to
// another proxy stays.
void remove_generated_dialer(YAML::Node& map) {
  auto dialer = yaml_get_string(map, kDialerProxyKey);
  if (dialer && is_chain_generated_name(*dialer)) yaml_remove_in_order(map, kDialerProxyKey);
}

// Clean-up of the top-level proxies. A wrapped proxy of an earlier generation (a chain-raw
// item together with the wrapper that names it in dialer-proxy) gets its own name back and the
// wrapper goes, so that generating again from an already wrapped document restores the
// subscription's own nodes instead of losing them; a chain-raw item without its wrapper is
// removed, and so is the single chain proxy of older generations.
void clean_proxies(YAML::Node& root) {
  auto proxies = yaml_find(root, "proxies");
  if (!proxies || !proxies->IsSequence()) return;

  struct Item {
    YAML::Node node;
    std::string name;                   // Empty when none.
    std::optional<std::string> dialer;  // dialer-proxy, when text.
  };
  std::vector<Item> items;
  // A proxy N counts as a wrapper only when its dialer-proxy is exactly the prefix followed by N,
  // e.g. a proxy "HK" dialling prefix+"HK". emplace keeps the first such wrapper for each raw
  // name.
  std::map<std::string, std::string> wrapper_of_raw;  // chain-raw name -> wrapper name
  // Raw names that actually occur; a dialer pointing at a raw name not in this set cannot belong
  // to a wrapper to undo.
  std::set<std::string> raw_present;
  for (const YAML::Node& node : *proxies) {
    Item item{node, name_of(node),
              node.IsMap() ? yaml_get_string(node, kDialerProxyKey) : std::nullopt};
    if (is_chain_raw_name(item.name)) raw_present.insert(item.name);
    if (item.dialer && !item.name.empty() && is_chain_raw_name(*item.dialer) &&
        *item.dialer == std::string(kChainRawPrefix) + item.name) {
      wrapper_of_raw.emplace(*item.dialer, item.name);
    }
    items.push_back(std::move(item));
  }

  std::set<std::string> restored;  // Names given back to chain-raw items.
  std::vector<YAML::Node> kept;
  bool changed = false;
  for (Item& item : items) {
    // The single chain proxy of older generations is dropped, whatever it contains.
    if (item.name == kChainProxyName) {
      changed = true;
      continue;
    }
    // Every chain-raw item marks a change. It survives only if it has a wrapper whose name has not
    // been given back yet. A raw item without a wrapper, or a second raw item with the same name,
    // is dropped.
    if (is_chain_raw_name(item.name)) {
      changed = true;
      auto wrapper = wrapper_of_raw.find(item.name);
      if (wrapper == wrapper_of_raw.end() || !restored.insert(wrapper->second).second) continue;
      // The kept raw item takes the wrapper's name back, e.g. prefix+"HK" becomes "HK", and keeps
      // all its own settings.
      yaml_set(item.node, "name", text_node(wrapper->second));
    } else if (item.dialer && raw_present.contains(*item.dialer)) {
      auto wrapper = wrapper_of_raw.find(*item.dialer);
      if (wrapper != wrapper_of_raw.end() && wrapper->second == item.name) {
        changed = true;  // The wrapper: its proxy takes the name back.
        continue;
      }
    }
    // Generated dialer-proxy keys go from every proxy that stays.
    if (item.node.IsMap()) remove_generated_dialer(item.node);
    kept.push_back(item.node);
  }
  // The sequence is rewritten only when some item was dropped or renamed.
  if (changed) yaml_set_sequence(root, "proxies", kept);
}

// Order: proxies first, then the dialing group, then generated member names inside every remaining
// group, then provider overrides.
void clean_up(YAML::Node& root) {
  clean_proxies(root);

  filter_sequence(root, "proxy-groups",
                  [](const YAML::Node& item) { return name_of(item) != kChainDialerGroupName; });
  if (auto groups = yaml_find(root, "proxy-groups"); groups && groups->IsSequence()) {
    for (YAML::Node group : *groups) {
      if (!group.IsMap()) continue;
      filter_sequence(group, "proxies", [](const YAML::Node& member) {
        // Members that are not text are kept as they are.
        return !(is_text(member) && is_chain_generated_name(member.Scalar()));
      });
    }
  }

  if (auto providers = yaml_find(root, "proxy-providers"); providers && providers->IsMap()) {
    for (auto it = providers->begin(); it != providers->end(); ++it) {
      YAML::Node provider = it->second;
      if (!provider.IsMap()) continue;
      auto override_map = yaml_find(provider, "override");
      if (!override_map || !override_map->IsMap()) continue;
      YAML::Node overrides = *override_map;
      remove_generated_dialer(overrides);
      // An override map left empty by the removal is removed from the provider, so no empty
      // override key remains.
      if (overrides.size() == 0) yaml_remove_in_order(provider, "override");
    }
  }
}

// Rejects empty names, generated names, built-in policy names, never-wrapped types and anything
// without server text. For example, a proxy named "DIRECT" or of type "relay" is never wrapped.
bool qualifies_for_wrapping(const YAML::Node& item, const std::string& name) {
  if (name.empty() || name == kChainProxyName || name == kChainDialerGroupName) return false;
  if (is_chain_raw_name(name) || is_builtin_policy(name)) return false;
  if (is_never_wrapped_type(yaml_get_string(item, "type").value_or(""))) return false;
  return proxy_server(item).has_value();
}

// Appends the wrapper for `name` to `proxies`. The wrapper is attached to the document before
// it is filled (so its nodes join the document's registry one by one), and the key nodes are
// shared by all wrappers of one generation: keys are never changed in place.
class WrapperWriter {
 public:
  // Holds only a reference to the entry, so the entry must outlive the writer; wrap_proxies
  // creates the writer locally for one pass.
  explicit WrapperWriter(const ChainProxyEntry& entry) : entry_(entry) {}

  void append(YAML::Node& proxies, const std::string& name, const std::string& raw_name) {
    YAML::Node wrapper(YAML::NodeType::Map);
    proxies.push_back(wrapper);
    wrapper.force_insert(name_key_, text_node(name));
    wrapper.force_insert(type_key_, text_node(entry_.protocol));
    wrapper.force_insert(server_key_, text_node(entry_.host));
    // The port goes in as a numeric node, not through text_node.
    wrapper.force_insert(port_key_, YAML::Node(static_cast<unsigned>(entry_.port)));
    // UDP is turned on only for socks5 upstreams; http wrappers carry no udp key.
    if (entry_.protocol == kProtocolSocks5) wrapper.force_insert(udp_key_, YAML::Node(true));
    if (entry_.username) wrapper.force_insert(username_key_, text_node(*entry_.username));
    if (entry_.password) wrapper.force_insert(password_key_, text_node(*entry_.password));
    // This link to the chain-raw name makes the wrapper reach the upstream through the original
    // proxy. clean_proxies relies on exactly this link to recognise the wrapper in a later run.
    wrapper.force_insert(dialer_key_, text_node(raw_name));
  }

 private:
  const ChainProxyEntry& entry_;
  YAML::Node name_key_ = text_node("name");
  YAML::Node type_key_ = text_node("type");
  YAML::Node server_key_ = text_node("server");
  YAML::Node port_key_ = text_node("port");
  YAML::Node udp_key_ = text_node("udp");
  YAML::Node username_key_ = text_node("username");
  YAML::Node password_key_ = text_node("password");
  YAML::Node dialer_key_ = text_node(kDialerProxyKey);
};

void wrap_proxies(YAML::Node& root, const ChainProxyEntry& entry) {
  YAML::Node proxies = yaml_ensure_sequence(root, "proxies");
  std::vector<std::pair<std::string, std::string>> wrapped;  // name, chain-raw name
  // The item is renamed in place and keeps all its other keys. Groups and rules that name N then
  // resolve to the wrapper appended below.
  for (YAML::Node item : proxies) {
    if (!item.IsMap()) continue;
    std::string name = name_of(item);
    if (!qualifies_for_wrapping(item, name)) continue;
    std::string raw_name = std::string(kChainRawPrefix) + name;
    yaml_set(item, "name", text_node(raw_name));
    wrapped.emplace_back(std::move(name), std::move(raw_name));
  }
  // Appended only after the visit: pushing while iterating would move the items.
  WrapperWriter writer(entry);
  for (const auto& [name, raw_name] : wrapped) writer.append(proxies, name, raw_name);
}

// Round-trips the text through inet_pton and inet_ntop so the result is the standard text form,
// e.g. "::0001" gives "::1". IPv4 is tried first, and is_v6 is written only when parsing succeeds.
std::optional<std::string> parse_ip(std::string_view text, bool* is_v6) {
  std::string host(text);
  unsigned char buffer[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, host.c_str(), buffer) == 1) {
    *is_v6 = false;
    return std::string(inet_ntop(AF_INET, buffer, out, sizeof out));
  }
  if (inet_pton(AF_INET6, host.c_str(), buffer) == 1) {
    *is_v6 = true;
    return std::string(inet_ntop(AF_INET6, buffer, out, sizeof out));
  }
  return std::nullopt;
}

// Brackets are stripped from both ends first. "localhost" matches in any case, any IPv4 address
// whose first byte is 127 counts, and for IPv6 only ::1 counts.
bool is_local_host(std::string_view host) {
  std::string_view bare = trim_char(trim_char(host, '['), ']');
  if (ascii_iequals(bare, "localhost")) return true;
  std::string text(bare);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return buffer[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(std::begin(buffer), std::end(buffer), std::begin(kLoopback));
  }
  return false;
}

// The walk of collect_proxy_server_hosts.
class HostCollector {
 public:
  // Indexes the top-level proxies, then each provider's inline proxies. proxies_ keeps every
  // mapping, even unnamed ones, while the name maps keep the first proxy or group of each name.
  explicit HostCollector(const YAML::Node& root) {
    auto index_proxies = [this](const YAML::Node& seq) {
      if (!seq.IsSequence()) return;
      for (const YAML::Node& item : seq) {
        if (!item.IsMap()) continue;
        proxies_.push_back(item);
        std::string name = name_of(item);
        if (!name.empty()) proxy_by_name_.emplace(name, item);  // The first of a name wins.
      }
    };
    if (auto top = yaml_find(root, "proxies")) index_proxies(*top);
    if (auto providers = yaml_find(root, "proxy-providers"); providers && providers->IsMap()) {
      for (auto it = providers->begin(); it != providers->end(); ++it) {
        if (!it->second.IsMap()) continue;
        if (auto inner = yaml_find(it->second, "proxies")) index_proxies(*inner);
      }
    }
    if (auto groups = yaml_find(root, "proxy-groups"); groups && groups->IsSequence()) {
      for (const YAML::Node& group : *groups) {
        std::string name = name_of(group);
        if (!name.empty()) group_by_name_.emplace(name, group);
      }
    }
  }

  // Visits every indexed proxy once. The line is logged only when some counter is non-zero, and
  // hosts_ is moved out, so each collector is run once.
  std::vector<std::string> run() {
    for (const YAML::Node& proxy : proxies_) collect_proxy_host(proxy);
    if (wrappers_ != 0 || resolved_ != 0 || missing_ != 0) {
      log::info(kConfigLogTarget,
                fmt::format(kCollectLine, wrappers_, resolved_, missing_, hosts_.size()));
    }
    return std::move(hosts_);
  }

 private:
  // A linear search over the current dialer chain; this is the cycle guard for the recursion.
  bool on_stack(const std::string& name) const {
    return std::find(stack_.begin(), stack_.end(), name) != stack_.end();
  }

  // A proxy without server text contributes nothing. A loopback proxy is followed only when it has
  // a dialer-proxy; without one it contributes its own host like any other proxy.
  void collect_proxy_host(const YAML::Node& proxy) {
    auto server = proxy_server(proxy);
    if (!server) return;
    std::string host = extract_server_host(*server);
    if (is_local_host(host)) {
      if (auto dialer = yaml_get_string(proxy, kDialerProxyKey)) {
        ++wrappers_;
        // A dialer already on the chain is a cycle, e.g. A dials B and B dials A; it counts as a
        // wrapper but not as resolved.
        if (on_stack(*dialer)) return;
        ++resolved_;
        stack_.push_back(*dialer);
        resolve_dialer_targets(*dialer);
        stack_.pop_back();
        return;
      }
    }
    // seen_ removes duplicates across all paths, so a host reached both directly and through a
    // dialer is listed once, at its first discovery.
    if (!host.empty() && seen_.insert(host).second) hosts_.push_back(host);
  }

  // Built-in policies resolve to nothing and are not counted as missing. A name is looked up as a
  // proxy before a group, so when a proxy and a group share a name, the proxy is used.
  void resolve_dialer_targets(const std::string& name) {
    if (is_builtin_policy(name)) return;
    if (auto proxy = proxy_by_name_.find(name); proxy != proxy_by_name_.end()) {
      collect_proxy_host(proxy->second);
      return;
    }
    if (auto group = group_by_name_.find(name); group != group_by_name_.end()) {
      for (const std::string& member : yaml_get_string_list(group->second, "proxies")) {
        // Members already on the stack are skipped, so a group that lists itself or an ancestor
        // terminates.
        if (on_stack(member)) continue;
        stack_.push_back(member);
        resolve_dialer_targets(member);
        stack_.pop_back();
      }
      return;
    }
    // A name that is neither a proxy nor a group counts as a missing target.
    ++missing_;
  }

  std::vector<YAML::Node> proxies_;
  std::map<std::string, YAML::Node> proxy_by_name_;
  std::map<std::string, YAML::Node> group_by_name_;
  std::vector<std::string> stack_;
  std::set<std::string> seen_;
  std::vector<std::string> hosts_;
  std::size_t wrappers_ = 0;
  std::size_t resolved_ = 0;
  std::size_t missing_ = 0;
};

}  // namespace

ChainProxyEntry ChainProxyEntry::make(std::string_view id, std::string_view name,
                                      std::string_view protocol, std::string_view server,
                                      std::uint16_t port,
                                      const std::optional<std::string>& username,
                                      const std::optional<std::string>& password) {
  // Apart from trimming, the values are taken as given; usable() decides later whether the entry
  // is kept.
  ChainProxyEntry entry;
  entry.id = std::string(trim(id));
  entry.name = std::string(trim(name));
  // For example, " HTTP " gives "http", while "https" or an empty protocol gives "socks5".
  entry.protocol =
      std::string(ascii_lower(trim(protocol)) == kProtocolHttp ? kProtocolHttp : kProtocolSocks5);
  entry.host = entry_host(server);
  entry.username = trimmed_or_none(username);
  entry.password = trimmed_or_none(password);
  entry.port = port;
  return entry;
}

ChainProxyEntry ChainProxyEntry::from_record(const DesktopChainProxyEntry& record) {
  return make(record.id, record.name, record.protocol, record.server, record.port, record.username,
              record.password);
}

bool ChainProxyEntry::usable() const {
  return !id.empty() && !name.empty() && !host.empty() && port != 0 &&
         (protocol == kProtocolSocks5 || protocol == kProtocolHttp);
}

// Unusable entries are dropped without notice, so entries holds only ones that
// find_active_chain_entry can pick; an absent list gives no entries.
ChainProxyConfig ChainProxyConfig::make(
    bool enabled, const std::optional<std::string>& active_id,
    const std::optional<std::vector<DesktopChainProxyEntry>>& entries) {
  ChainProxyConfig config;
  config.enabled = enabled;
  config.active_id = trimmed_or_none(active_id);
  if (entries) {
    for (const DesktopChainProxyEntry& record : *entries) {
      ChainProxyEntry entry = ChainProxyEntry::from_record(record);
      if (entry.usable()) config.entries.push_back(std::move(entry));
    }
  }
  return config;
}

ChainProxyConfig ChainProxyConfig::from_record(const DesktopChainProxyConfig& record) {
  return make(record.enabled, record.active_id, record.entries);
}

std::optional<ChainProxyEntry> find_active_chain_entry(
    const std::optional<ChainProxyConfig>& settings) {
  // The id is compared exactly against the trimmed entry ids. usable() is checked again because a
  // config's fields are public and may not have come through make.
  if (!settings || !settings->enabled || !settings->active_id) return std::nullopt;
  for (const ChainProxyEntry& entry : settings->entries) {
    if (entry.id == *settings->active_id && entry.usable()) return entry;
  }
  return std::nullopt;
}

std::vector<std::string> apply_chain_proxy(YAML::Node& root,
                                           const std::optional<ChainProxyConfig>& settings) {
  // The exclusion is computed before any rewrite. A host name that is not an IP literal yields no
  // exclusion, but the proxies are still wrapped. With no active entry the document is only
  // cleaned, which undoes an earlier wrapping.
  std::optional<ChainProxyEntry> active = find_active_chain_entry(settings);
  std::vector<std::string> exclusions;
  if (active) {
    if (auto cidr = host_to_cidr(active->host)) exclusions.push_back(*cidr);
  }
  clean_up(root);
  if (active) wrap_proxies(root, *active);
  return exclusions;
}

std::optional<std::string> host_to_cidr(std::string_view server) {
  bool is_v6 = false;
  auto ip = parse_ip(extract_server_host(server), &is_v6);
  if (!ip) return std::nullopt;
  return *ip + (is_v6 ? "/128" : "/32");
}

std::string extract_server_host(std::string_view server) {
  std::string_view text = after_scheme(trim(server));
  // When there is no '/', find returns npos and substr keeps the whole text.
  text = trim(text.substr(0, text.find('/')));
  std::string_view host;
  std::size_t close = text.find(']');
  // The bracket branch needs both a leading '[' and some ']'. Unlike entry_host, unmatched
  // brackets are stripped in the last branch instead of being kept.
  if (text.starts_with('[') && close != std::string_view::npos) {
    host = trim(text.substr(1, close - 1));
  } else if (std::count(text.begin(), text.end(), ':') == 1 &&
             all_ascii_digits(text.substr(text.find(':') + 1))) {
    host = trim(text.substr(0, text.find(':')));
  } else {
    // Texts with several colons end up here, e.g. a bare "fe80::1", and stay whole.
    host = trim_char(trim_char(text, '['), ']');
  }
  return std::string(trim_trailing_dots(host));
}

std::vector<std::string> collect_proxy_server_hosts(const YAML::Node& root) {
  return HostCollector(root).run();
}

bool is_chain_raw_name(std::string_view name) { return trim(name).starts_with(kChainRawPrefix); }

bool is_chain_generated_name(std::string_view name) {
  std::string_view trimmed = trim(name);
  return trimmed == kChainProxyName || trimmed == kChainDialerGroupName ||
         is_chain_raw_name(trimmed);
}

bool is_builtin_policy(std::string_view name) {
  std::string upper = ascii_upper(trim(name));
  return upper == "DIRECT" || upper == "REJECT" || upper == "REJECT-DROP" || upper == "PASS" ||
         upper == "COMPATIBLE";
}

std::optional<std::string> proxy_server(const YAML::Node& proxy) {
  // Keys are tried in this order, so server wins over server_name and server-name when several are
  // present; a key that gives no text is passed over.
  for (std::string_view key : {"server", "server_name", "server-name"}) {
    if (auto value = yaml_get_string(proxy, key)) return value;
  }
  return std::nullopt;
}

}  // namespace qz::core::config
