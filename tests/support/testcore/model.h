// What the stand-in core knows: the settings, proxies, groups and providers read from its YAML
// configuration, the live selections and delay histories, and their JSON in the real core's
// shapes. One CoreModel per process, shared by the controller and the mixed port; every
// method takes the model's own lock.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace qz::testcore {

using Json = nlohmann::ordered_json;

inline constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";

// The settings GET /configs shows and PATCH /configs changes.
struct General {
  int port = 0;
  int socks_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  int mixed_port = 0;  // The port the mixed listener serves now (0: none).
  bool allow_lan = false;
  std::string bind_address = "*";
  std::string mode = "rule";
  std::string log_level = "info";
  bool ipv6 = false;
  std::string interface_name;
  bool tcp_concurrent = false;
  std::string find_process_mode = "strict";
  bool sniffing = false;
  bool unified_delay = false;
  Json tun = Json::object();  // The last TUN configuration; its "enable" tells whether TUN runs.
};

// Everything the start-up needs besides the model itself.
struct StartSettings {
  int mixed_port = 0;
  std::string external_controller;
  std::string secret;
  bool dns_enable = false;
  std::string dns_listen;
  Json tun = Json::object();
  std::string log_level = "info";
};

// Where a new connection goes: the proxies it passes (innermost first) and the rule.
struct Route {
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
};

enum class SelectOutcome { kSelected, kNotFound, kNotSelectable, kNotMember };
enum class UnfixOutcome { kUnfixed, kNotFound, kNotFixable };

struct DelayRecord {
  std::string time;
  int delay = 0;
};

class CoreModel {
 public:
  // Reads a configuration. The error is the text the real core puts after "Parse config
  // error: " ("proxy group[0]: Proxy: 'x' not found").
  static Result<std::unique_ptr<CoreModel>> load(const std::string& yaml_text,
                                                 const std::filesystem::path& home_dir,
                                                 StartSettings& settings);

  Json proxies_json();
  std::optional<Json> proxy_json(const std::string& name);
  bool has_proxy(const std::string& name);
  SelectOutcome select(const std::string& group, const std::string& proxy);
  UnfixOutcome unfix(const std::string& group);
  void record_delay(const std::string& name, const std::string& url, int delay);

  Json providers_json();
  std::optional<Json> provider_json(const std::string& name);
  enum class ProviderUpdate { kUpdated, kNotFound };
  // Reloads a provider (an HTTP provider downloads its loopback URL first). The error is the
  // message of a 503 answer.
  Result<ProviderUpdate> update_provider(const std::string& name);

  Route route();

  General general();
  void set_general(const General& general);
  Json configs_json();

 private:
  struct Node {
    std::string name;
    std::string type;  // The real core's type name: "Shadowsocks", "Selector", ...
    bool group = false;
    bool udp = true;
    std::string dialer_proxy;
    std::string id;  // Plain proxies only.
    bool alive = true;
    std::deque<DelayRecord> history;
    std::map<std::string, std::pair<bool, std::deque<DelayRecord>>> extra;
    std::vector<std::string> proxies;  // A group's own members.
    std::vector<std::string> use;      // A group's providers.
    std::string selected;              // Selector choice.
    std::string fixed;                 // URLTest and Fallback fixed choice.
    std::string test_url;
    bool hidden = false;
    std::string icon;
  };
  struct Provider {
    std::string name;
    std::string vehicle;  // "HTTP", "File", "Inline" or "Compatible".
    std::vector<std::string> members;
    std::string test_url;
    std::string url;
    std::filesystem::path path;
    std::optional<std::chrono::system_clock::time_point> updated_at;
  };

  Node* find(const std::string& name);
  std::vector<std::string> members_of(const Node& group);
  std::string now_of(const Node& group);
  Json node_json(const Node& node);
  Json provider_to_json(const Provider& provider);
  Status load_provider_file(Provider& provider, const std::string& text);

  std::mutex mutex_;
  std::map<std::string, Node> nodes_;          // Guarded by mutex_.
  std::vector<std::string> global_members_;    // DIRECT, REJECT, proxies, groups in order.
  std::map<std::string, Provider> providers_;  // Guarded by mutex_.
  std::vector<std::string> rules_;
  General general_;  // Guarded by mutex_.
  std::filesystem::path home_;
};

// Go's JSON encoder output: <, > and & escaped as \u003c, \u003e and \u0026 (and U+2028,
// U+2029), compact, ending in a newline.
std::string go_json(const Json& value);

// A fresh random UUID (version 4) text.
std::string random_uuid();

}  // namespace qz::testcore
