/*
 * Builds an in-memory model of a proxy core from its YAML configuration and answers reads and
 * changes in the real core's JSON shapes. `load` fills the general settings, the start settings
 * and two maps: nodes (built-ins, proxies, provider members, groups, GLOBAL) and providers
 * (configured ones, one Compatible provider per group with explicit proxies, and "default"). The
 * public methods lock `mutex_` and then call unlocked helpers (`find`, `members_of`, `now_of`,
 * `node_json`, `provider_to_json`, `load_provider_file`), so those helpers expect the lock already
 * held. `select` and `unfix` change a group's choice, `record_delay` appends delay history,
 * `update_provider` reloads a provider's members, and `route` follows group choices from the mode
 * or MATCH rule. `go_json` then serialises a value with Go's escaping.
 */
#include "model.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "core_log.h"
#include "probe.h"

namespace qz::testcore {
namespace fs = std::filesystem;
namespace {

// Cap on delay entries kept per node and per test URL; `record_delay` drops the oldest beyond it.
constexpr int kMaxHistory = 10;
constexpr int kProviderFetchTimeoutMs = 5000;

// A missing key or a map or sequence value gives `fallback`; any scalar comes back as its raw
// text, so `port: 8080` reads as "8080".
std::string text_of(const YAML::Node& map, const char* key, std::string fallback = "") {
  const YAML::Node value = map[key];
  if (!value || !value.IsScalar()) return fallback;
  return value.Scalar();
}

// Only the exact lowercase words count, so "yes" or "True" give `fallback`.
bool bool_of(const YAML::Node& map, const char* key, bool fallback) {
  const YAML::Node value = map[key];
  if (!value || !value.IsScalar()) return fallback;
  const std::string& s = value.Scalar();
  if (s == "true") return true;
  if (s == "false") return false;
  return fallback;
}

// `std::stoi` stops at the first non-digit, so "12abc" gives 12; text with no leading number, or
// one out of int range, throws and gives `fallback`.
int int_of(const YAML::Node& map, const char* key, int fallback) {
  const YAML::Node value = map[key];
  if (!value || !value.IsScalar()) return fallback;
  try {
    return std::stoi(value.Scalar());
  } catch (...) {
    return fallback;
  }
}

// A missing key gives an empty list, which the group checks in `load` rely on; non-scalar items
// are skipped.
std::vector<std::string> list_of(const YAML::Node& map, const char* key) {
  std::vector<std::string> out;
  const YAML::Node value = map[key];
  if (!value || !value.IsSequence()) return out;
  for (const auto& item : value) {
    if (item.IsScalar()) out.push_back(item.Scalar());
  }
  return out;
}

// A YAML value as JSON: plain scalars that read as booleans or numbers become those.
Json to_json(const YAML::Node& node) {
  if (node.IsMap()) {
    Json out = Json::object();
    for (const auto& item : node) out[item.first.as<std::string>()] = to_json(item.second);
    return out;
  }
  if (node.IsSequence()) {
    Json out = Json::array();
    for (const auto& item : node) out.push_back(to_json(item));
    return out;
  }
  // Null or undefined nodes become JSON null.
  if (!node.IsScalar()) return nullptr;
  const std::string& s = node.Scalar();
  // yaml-cpp tags a quoted scalar with the non-specific tag "!", so '1' or "true" in quotes stay
  // strings.
  if (node.Tag() == "!") return s;  // Quoted.
  if (s == "true") return true;
  if (s == "false") return false;
  // Only whole integers convert: for "1.5", `stoll` stops at the dot, `used` is 1, not 3, and the
  // text stays a string. A lone "-" or an overflowing number throws and falls through to the
  // string.
  if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-')) {
    std::size_t used = 0;
    try {
      const long long v = std::stoll(s, &used);
      if (used == s.size()) return v;
    } catch (...) {
    }
  }
  return s;
}

// Unknown types keep their text with the first letter upper-cased, e.g. "foo" gives "Foo"; an
// empty type stays empty.
std::string proxy_type_name(const std::string& yaml_type) {
  static const std::map<std::string, std::string> kTypes = {
      {"ss", "Shadowsocks"},    {"ssr", "ShadowsocksR"},
      {"snell", "Snell"},       {"socks5", "Socks5"},
      {"http", "Http"},         {"vmess", "Vmess"},
      {"vless", "Vless"},       {"trojan", "Trojan"},
      {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"},
      {"tuic", "Tuic"},         {"wireguard", "WireGuard"},
      {"ssh", "Ssh"},           {"anytls", "AnyTLS"},
      {"direct", "Direct"},     {"dns", "Dns"},
      {"mieru", "Mieru"},       {"reject", "Reject"}};
  const auto it = kTypes.find(yaml_type);
  if (it != kTypes.end()) return it->second;
  std::string out = yaml_type;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// No value for an unknown type, which `load` turns into the "unsupported group type" error.
std::optional<std::string> group_type_name(const std::string& yaml_type) {
  if (yaml_type == "select") return "Selector";
  if (yaml_type == "url-test") return "URLTest";
  if (yaml_type == "fallback") return "Fallback";
  if (yaml_type == "load-balance") return "LoadBalance";
  if (yaml_type == "relay") return "Relay";
  return std::nullopt;
}

// A UUID of version 6 made of random bits, the form the real core gives plain proxies.
std::string random_id(int version) {
  // One generator shared by every caller, seeded once and guarded by the mutex.
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  const std::uint64_t a = rng(), b = rng();
  // Layout: the top 32 bits of `a`, then its next 16 bits, then the version digit followed by
  // `a`'s low 12 bits, then the variant bits 0x8000 over 14 bits of `b`, then `b`'s low 48 bits.
  // With version 4, the third group reads "4" plus three hex digits.
  return fmt::format("{:08x}-{:04x}-{}{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, version,
                     a & 0xfff, 0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
}

// History entries are Go structs: "time" before "delay".
Json history_json(const std::deque<DelayRecord>& history) {
  Json out = Json::array();
  for (const auto& h : history) out.push_back(Json{{"time", h.time}, {"delay", h.delay}});
  return out;
}

// The real core writes a proxy as a Go map, whose keys come out in byte order.
Json sorted_object(const Json& object) {
  // Rebuilding through `std::map` inserts keys in byte order, so even a Json type that keeps
  // insertion order emits them sorted.
  std::map<std::string, Json> sorted;
  for (const auto& [key, value] : object.items()) sorted[key] = value;
  Json out = Json::object();
  for (auto& [key, value] : sorted) out[key] = std::move(value);
  return out;
}

}  // namespace

// Dumps compactly, with no indent and non-ASCII kept as raw UTF-8; invalid UTF-8 is replaced
// instead of throwing. Then, like Go's encoder, it escapes <, > and & and the line and paragraph
// separators, and ends with a newline.
std::string go_json(const Json& value) {
  const std::string raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out + "\n";
}

// Version 4 ids, as against the version 6 ids `load` gives nodes.
std::string random_uuid() { return random_id(4); }

// Any failure returns before `model` is handed out, so a bad configuration leaves no partial
// model; `settings` may already have been partly written.
Result<std::unique_ptr<CoreModel>> CoreModel::load(const std::string& yaml_text,
                                                   const fs::path& home_dir,
                                                   StartSettings& settings) {
  auto model = std::make_unique<CoreModel>();
  model->home_ = home_dir;
  YAML::Node root;
  try {
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  // An empty document counts as an empty map, so every setting takes its default.
  if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  // A top-level scalar or sequence is rejected with the message the real core gives.
  if (!root.IsMap()) return fail("yaml: unmarshal errors: cannot unmarshal into config.RawConfig");

  General& g = model->general_;
  g.port = int_of(root, "port", 0);
  g.socks_port = int_of(root, "socks-port", 0);
  g.redir_port = int_of(root, "redir-port", 0);
  g.tproxy_port = int_of(root, "tproxy-port", 0);
  g.allow_lan = bool_of(root, "allow-lan", false);
  g.bind_address = text_of(root, "bind-address", "*");
  g.mode = text_of(root, "mode", "rule");
  g.log_level = text_of(root, "log-level", "info");
  g.ipv6 = bool_of(root, "ipv6", true);
  g.interface_name = text_of(root, "interface-name");
  g.tcp_concurrent = bool_of(root, "tcp-concurrent", false);
  g.find_process_mode = text_of(root, "find-process-mode", "strict");
  g.unified_delay = bool_of(root, "unified-delay", false);
  if (root["sniffer"] && root["sniffer"].IsMap()) {
    g.sniffing = bool_of(root["sniffer"], "enable", false);
  }
  // An unknown level fails the whole load, after the general settings have been read.
  if (!parse_level(g.log_level)) return fail("log level error: " + g.log_level);

  settings.mixed_port = int_of(root, "mixed-port", 0);
  settings.external_controller = text_of(root, "external-controller");
  settings.secret = text_of(root, "secret");
  settings.log_level = g.log_level;
  if (root["dns"] && root["dns"].IsMap()) {
    settings.dns_enable = bool_of(root["dns"], "enable", false);
    settings.dns_listen = text_of(root["dns"], "listen");
  }
  // Defaults are overridden key by key, so a `tun` map giving only "enable" keeps the other
  // defaults.
  Json tun = {{"enable", false},    {"device", ""},
              {"stack", "gVisor"},  {"dns-hijack", Json::array({"0.0.0.0:53"})},
              {"auto-route", true}, {"auto-detect-interface", true}};
  if (root["tun"] && root["tun"].IsMap()) {
    const Json given = to_json(root["tun"]);
    for (auto it = given.begin(); it != given.end(); ++it) tun[it.key()] = it.value();
  }
  settings.tun = tun;
  g.tun = tun;
  // `settings.tun` keeps the requested value, while the reported copy starts disabled.
  g.tun["enable"] = false;  // Set once the TUN listener starts.

  // Built-ins first, as the real core adds them.
  const std::vector<std::pair<std::string, std::string>> builtins = {{"DIRECT", "Direct"},
                                                                     {"REJECT", "Reject"},
                                                                     {"REJECT-DROP", "RejectDrop"},
                                                                     {"COMPATIBLE", "Compatible"},
                                                                     {"PASS", "Pass"}};
  // The built-ins get ids like proxies, but only DIRECT and REJECT join GLOBAL's member list.
  for (const auto& [name, type] : builtins) {
    Node node;
    node.name = name;
    node.type = type;
    node.id = random_id(6);
    model->nodes_[name] = node;
  }
  model->global_members_ = {"DIRECT", "REJECT"};

  const YAML::Node proxies = root["proxies"];
  if (proxies && proxies.IsSequence()) {
    int index = 0;
    // A non-map item, a missing name or a name already taken (a proxy named "DIRECT" included)
    // fails the load; `index` counts accepted items.
    for (const auto& item : proxies) {
      if (!item.IsMap()) return fail(fmt::format("proxy {}: not a mapping", index));
      Node node;
      node.name = text_of(item, "name");
      if (node.name.empty()) return fail(fmt::format("proxy {}: missing name", index));
      if (model->nodes_.count(node.name)) {
        return fail(fmt::format("proxy {} is the duplicate name", node.name));
      }
      node.type = proxy_type_name(text_of(item, "type"));
      node.udp = bool_of(item, "udp", false);
      node.dialer_proxy = text_of(item, "dialer-proxy");
      node.id = random_id(6);
      model->global_members_.push_back(node.name);
      model->nodes_[node.name] = node;
      ++index;
    }
  }

  const YAML::Node providers = root["proxy-providers"];
  if (providers && providers.IsMap()) {
    for (const auto& item : providers) {
      Provider p;
      p.name = item.first.as<std::string>();
      const YAML::Node& entry = item.second;
      const std::string type = text_of(entry, "type");
      // "http" and "file" map to their vehicles; any other or missing type counts as Inline.
      p.vehicle = type == "http" ? "HTTP" : type == "file" ? "File" : "Inline";
      p.url = text_of(entry, "url");
      const std::string path = text_of(entry, "path");
      // A relative path is taken under `home_dir`.
      if (!path.empty()) p.path = fs::path(path).is_absolute() ? fs::path(path) : home_dir / path;
      if (entry["health-check"] && entry["health-check"].IsMap()) {
        p.test_url = text_of(entry["health-check"], "url");
      }
      // The inline payload is re-emitted as a document with a `proxies` key so it parses like a
      // provider file; its errors fail the load, whereas a broken file below is only logged.
      if (p.vehicle == "Inline") {
        YAML::Node doc(YAML::NodeType::Map);
        doc["proxies"] = entry["payload"];
        YAML::Emitter out;
        out << doc;
        if (auto loaded = model->load_provider_file(p, out.c_str()); !loaded) {
          return fail("parse proxy provider " + p.name + " error: " + loaded.error());
        }
      } else if (!p.path.empty() && fs::exists(p.path)) {
        std::ifstream in(p.path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (auto loaded = model->load_provider_file(p, text.str()); !loaded) {
          log_error("[Provider] " + p.name + " initial error: " + loaded.error());
        }
        std::error_code ec;
        const auto mtime = fs::last_write_time(p.path, ec);
        if (!ec) p.updated_at = std::chrono::file_clock::to_sys(mtime);
      }
      // Stored even when its file failed to parse, then with no members.
      model->providers_[p.name] = p;
    }
  }

  const YAML::Node groups = root["proxy-groups"];
  std::vector<std::string> group_names;
  if (groups && groups.IsSequence()) {
    int index = 0;
    for (const auto& item : groups) {
      Node node;
      node.name = text_of(item, "name");
      const auto type = group_type_name(text_of(item, "type"));
      // The name is checked before the type, and members only after every type is known.
      if (node.name.empty()) return fail(fmt::format("proxy group {}: missing name", index));
      if (!type) {
        return fail(fmt::format("proxy group[{}]: {}: unsupported group type: {}", index, node.name,
                                text_of(item, "type")));
      }
      node.type = *type;
      node.group = true;
      node.proxies = list_of(item, "proxies");
      node.use = list_of(item, "use");
      node.test_url = text_of(item, "url", kDefaultTestUrl);
      node.hidden = bool_of(item, "hidden", false);
      node.icon = text_of(item, "icon");
      if (node.proxies.empty() && node.use.empty()) {
        return fail(
            fmt::format("proxy group[{}]: {}: `use` or `proxies` missing", index, node.name));
      }
      group_names.push_back(node.name);
      model->nodes_[node.name] = node;
      ++index;
    }
  }
  // Members may name groups declared later, so they are checked once every name is known.
  for (std::size_t i = 0; i < group_names.size(); ++i) {
    const Node& group = model->nodes_[group_names[i]];
    for (const auto& member : group.proxies) {
      if (!model->nodes_.count(member)) {
        return fail(fmt::format("proxy group[{}]: {}: '{}' not found", i, group.name, member));
      }
    }
    for (const auto& use : group.use) {
      if (!model->providers_.count(use)) {
        return fail(fmt::format("proxy group[{}]: {}: '{}' not found", i, group.name, use));
      }
    }
    // The Compatible provider lists only a group's explicit proxies, not members drawn through
    // `use`; a group made only of `use` gets none.
    Provider compatible;
    compatible.name = group.name;
    compatible.vehicle = "Compatible";
    compatible.members = group.proxies;
    compatible.test_url = group.test_url;
    if (!group.proxies.empty()) model->providers_[group.name] = compatible;
    // GLOBAL's member order is DIRECT, REJECT, the proxies as declared, then the groups as
    // declared.
    model->global_members_.push_back(group.name);
  }
  Provider all;
  all.name = "default";
  all.vehicle = "Compatible";
  all.members = model->global_members_;
  model->providers_["default"] = all;

  Node global;
  global.name = "GLOBAL";
  global.type = "Selector";
  global.group = true;
  global.proxies = model->global_members_;
  global.test_url = kDefaultTestUrl;
  model->nodes_["GLOBAL"] = global;

  // Rules stay raw strings; only `route` reads them.
  model->rules_ = list_of(root, "rules");
  return model;
}

// On a parse error or a missing `proxies` sequence it returns before touching `provider`, so the
// old members stay. Otherwise the old members leave `nodes_` first, so a reload replaces rather
// than adds.
Status CoreModel::load_provider_file(Provider& provider, const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  if (!doc.IsMap() || !doc["proxies"] || !doc["proxies"].IsSequence()) {
    return fail("file must have a `proxies` field");
  }
  for (const auto& old : provider.members) nodes_.erase(old);
  provider.members.clear();
  for (const auto& item : doc["proxies"]) {
    const std::string name = text_of(item, "name");
    // Items without a name, or whose name is already a node, are skipped; with two items named
    // "a", only the first is kept.
    if (name.empty() || nodes_.count(name)) continue;
    Node node;
    node.name = name;
    node.type = proxy_type_name(text_of(item, "type"));
    node.udp = bool_of(item, "udp", false);
    node.dialer_proxy = text_of(item, "dialer-proxy");
    // Each reload gives the members new random ids.
    node.id = random_id(6);
    nodes_[name] = node;
    provider.members.push_back(name);
  }
  return {};
}

CoreModel::Node* CoreModel::find(const std::string& name) {
  const auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Explicit proxies come first, then each `use` provider's members in order; unknown provider names
// add nothing.
std::vector<std::string> CoreModel::members_of(const Node& group) {
  std::vector<std::string> out = group.proxies;
  for (const auto& use : group.use) {
    const auto it = providers_.find(use);
    if (it != providers_.end())
      out.insert(out.end(), it->second.members.begin(), it->second.members.end());
  }
  // A group left without members holds COMPATIBLE, as in the real core.
  if (out.empty()) out.push_back("COMPATIBLE");
  return out;
}

// Selectors read `selected`, other types `fixed`; a choice that is empty or no longer a member
// gives the first member. `members_of` never returns an empty list, so `front()` has an element.
std::string CoreModel::now_of(const Node& group) {
  const auto members = members_of(group);
  const std::string& choice = group.type == "Selector" ? group.selected : group.fixed;
  if (!choice.empty() && std::find(members.begin(), members.end(), choice) != members.end()) {
    return choice;
  }
  return members.front();
}

// Plain nodes get only `id` on top of the shared fields. Groups get `all`, `hidden` and `icon`,
// plus `now` for Selector, URLTest and Fallback, `fixed` for URLTest and Fallback, and `testUrl`
// for all but Selector and Relay, so a LoadBalance has `testUrl` but no `now`.
Json CoreModel::node_json(const Node& node) {
  Json extra = Json::object();
  for (const auto& [url, state] : node.extra) {
    extra[url] = Json{{"alive", state.first}, {"history", history_json(state.second)}};
  }
  Json out = {{"alive", node.alive}, {"dialer-proxy", node.dialer_proxy},
              {"extra", extra},      {"history", history_json(node.history)},
              {"interface", ""},     {"mptcp", false},
              {"name", node.name},   {"routing-mark", 0},
              {"smux", false},       {"tfo", false},
              {"type", node.type},   {"udp", node.udp},
              {"uot", false},        {"xudp", false}};
  if (!node.group) {
    out["id"] = node.id;
    return sorted_object(out);
  }
  out["all"] = members_of(node);
  out["hidden"] = node.hidden;
  out["icon"] = node.icon;
  if (node.type == "Selector" || node.type == "URLTest" || node.type == "Fallback") {
    out["now"] = now_of(node);
  }
  if (node.type == "URLTest" || node.type == "Fallback") out["fixed"] = node.fixed;
  if (node.type != "Selector" && node.type != "Relay") {
    out["testUrl"] = node.test_url;
    out["expectedStatus"] = "*";
  }
  return sorted_object(out);
}

// The lock is held for the whole build, since `node_json` reads the maps without locking.
Json CoreModel::proxies_json() {
  std::lock_guard lock(mutex_);
  Json proxies = Json::object();
  for (const auto& [name, node] : nodes_) proxies[name] = node_json(node);
  return Json{{"proxies", proxies}};
}

std::optional<Json> CoreModel::proxy_json(const std::string& name) {
  std::lock_guard lock(mutex_);
  const Node* node = find(name);
  if (node == nullptr) return std::nullopt;
  return node_json(*node);
}

bool CoreModel::has_proxy(const std::string& name) {
  std::lock_guard lock(mutex_);
  return find(name) != nullptr;
}

// Checks run in order: unknown group, group type not selectable, proxy not a member. A Selector
// stores the choice in `selected`, while URLTest and Fallback store it in `fixed`, which then
// shows as both `now` and `fixed`.
SelectOutcome CoreModel::select(const std::string& group, const std::string& proxy) {
  std::lock_guard lock(mutex_);
  Node* node = find(group);
  if (node == nullptr) return SelectOutcome::kNotFound;
  if (node->type != "Selector" && node->type != "URLTest" && node->type != "Fallback") {
    return SelectOutcome::kNotSelectable;
  }
  const auto members = members_of(*node);
  if (std::find(members.begin(), members.end(), proxy) == members.end()) {
    return SelectOutcome::kNotMember;
  }
  (node->type == "Selector" ? node->selected : node->fixed) = proxy;
  return SelectOutcome::kSelected;
}

// Clearing `fixed` makes `now_of` fall back to the first member.
UnfixOutcome CoreModel::unfix(const std::string& group) {
  std::lock_guard lock(mutex_);
  Node* node = find(group);
  if (node == nullptr) return UnfixOutcome::kNotFound;
  if (node->type != "URLTest" && node->type != "Fallback") return UnfixOutcome::kNotFixable;
  node->fixed.clear();
  return UnfixOutcome::kUnfixed;
}

// Unknown names are ignored; a delay of zero or less marks the node and that URL not alive. Both
// histories are capped at `kMaxHistory`, dropping the oldest first.
void CoreModel::record_delay(const std::string& name, const std::string& url, int delay) {
  std::lock_guard lock(mutex_);
  Node* node = find(name);
  if (node == nullptr) return;
  const DelayRecord entry{json_time(std::chrono::system_clock::now()), delay};
  node->alive = delay > 0;
  node->history.push_back(entry);
  while (node->history.size() > kMaxHistory) node->history.pop_front();
  auto& extra = node->extra[url];
  extra.first = delay > 0;
  extra.second.push_back(entry);
  while (extra.second.size() > kMaxHistory) extra.second.pop_front();
}

// Member names no longer in `nodes_` are skipped; a provider never loaded reports Go's zero time.
Json CoreModel::provider_to_json(const Provider& provider) {
  Json proxies = Json::array();
  for (const auto& name : provider.members) {
    if (const Node* node = find(name)) proxies.push_back(node_json(*node));
  }
  const std::string updated =
      provider.updated_at ? json_time(*provider.updated_at) : "0001-01-01T00:00:00Z";
  return Json{{"name", provider.name},
              {"type", "Proxy"},
              {"vehicleType", provider.vehicle},
              {"proxies", proxies},
              {"testUrl", provider.test_url},
              {"expectedStatus", "*"},
              {"updatedAt", updated}};
}

Json CoreModel::providers_json() {
  std::lock_guard lock(mutex_);
  Json providers = Json::object();
  for (const auto& [name, provider] : providers_) providers[name] = provider_to_json(provider);
  return Json{{"providers", providers}};
}

std::optional<Json> CoreModel::provider_json(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = providers_.find(name);
  if (it == providers_.end()) return std::nullopt;
  return provider_to_json(it->second);
}

// Compatible and Inline providers report updated without doing anything.
Result<CoreModel::ProviderUpdate> CoreModel::update_provider(const std::string& name) {
  Provider snapshot;
  {
    std::lock_guard lock(mutex_);
    const auto it = providers_.find(name);
    if (it == providers_.end()) return ProviderUpdate::kNotFound;
    if (it->second.vehicle == "Compatible" || it->second.vehicle == "Inline") {
      return ProviderUpdate::kUpdated;
    }
    snapshot = it->second;
  }
  // The download runs without the lock, so a slow provider never blocks the other requests.
  std::string text;
  if (snapshot.vehicle == "HTTP") {
    auto body = fetch_url(snapshot.url, kProviderFetchTimeoutMs);
    if (!body) return fail(body.error());
    text = *body;
    if (!snapshot.path.empty()) {
      std::error_code ec;
      fs::create_directories(snapshot.path.parent_path(), ec);
      std::ofstream(snapshot.path, std::ios::binary | std::ios::trunc) << text;
    }
  } else {
    // A File provider with an empty or missing path fails here with the real core's wording.
    std::ifstream in(snapshot.path, std::ios::binary);
    if (!in) return fail("open " + snapshot.path.string() + ": no such file or directory");
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  // The provider is looked up again under the new lock instead of reusing the earlier iterator.
  std::lock_guard lock(mutex_);
  auto it = providers_.find(name);
  if (it == providers_.end()) return ProviderUpdate::kNotFound;
  // A parse failure leaves the old members and `updated_at` as they were.
  if (auto loaded = load_provider_file(it->second, text); !loaded) return fail(loaded.error());
  it->second.updated_at = std::chrono::system_clock::now();
  return ProviderUpdate::kUpdated;
}

// The start is GLOBAL in global mode and DIRECT in direct mode; otherwise it is the target of the
// first MATCH rule, or DIRECT if there is none. `rule` is set only when a MATCH rule is found.
Route CoreModel::route() {
  std::lock_guard lock(mutex_);
  Route route;
  std::string start;
  if (general_.mode == "global") {
    start = "GLOBAL";
  } else if (general_.mode == "direct") {
    start = "DIRECT";
  } else {
    // Only the final MATCH rule is evaluated: every connection of the stand-in is routed by it.
    for (const auto& rule : rules_) {
      if (rule.rfind("MATCH,", 0) == 0) {
        // Everything after "MATCH,", so "MATCH,Proxy" starts at "Proxy".
        start = rule.substr(6);
        route.rule = "Match";
        break;
      }
    }
    if (start.empty()) start = "DIRECT";
  }
  std::vector<std::string> outer_first;
  std::set<std::string> seen;
  std::string current = start;
  // Follows each group's current choice until a missing node, a plain proxy, a Relay or
  // LoadBalance, or a name seen before, which stops cycles. If Selector A picks B and B picks A,
  // the walk yields A, B and stops.
  while (seen.insert(current).second) {
    outer_first.push_back(current);
    const Node* node = find(current);
    if (node == nullptr || !node->group || node->type == "Relay" || node->type == "LoadBalance") {
      break;
    }
    current = now_of(*node);
  }
  // Chains run innermost first: MATCH,Proxy, with Proxy choosing "auto" and auto's current choice
  // "hk", walks Proxy, auto, hk and stores hk, auto, Proxy.
  route.chains.assign(outer_first.rbegin(), outer_first.rend());
  return route;
}

General CoreModel::general() {
  std::lock_guard lock(mutex_);
  return general_;
}

void CoreModel::set_general(const General& general) {
  std::lock_guard lock(mutex_);
  general_ = general;
}

// Takes a copy under the lock through `general()`, then builds the JSON without holding it.
Json CoreModel::configs_json() {
  const General g = general();
  // A subset of the real core's general settings, in its field order.
  return Json{{"port", g.port},
              {"socks-port", g.socks_port},
              {"redir-port", g.redir_port},
              {"tproxy-port", g.tproxy_port},
              {"mixed-port", g.mixed_port},
              {"tun", g.tun},
              {"allow-lan", g.allow_lan},
              {"bind-address", g.bind_address},
              {"mode", g.mode},
              {"unified-delay", g.unified_delay},
              {"log-level", g.log_level},
              {"ipv6", g.ipv6},
              {"interface-name", g.interface_name},
              {"tcp-concurrent", g.tcp_concurrent},
              {"find-process-mode", g.find_process_mode},
              {"sniffing", g.sniffing}};
}

}  // namespace qz::testcore
