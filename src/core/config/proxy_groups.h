// The cached proxy-groups document: a JSON array of group objects (keys in byte order) with
// their members and current choice, derived from a configuration and the selection cache
// before any core runs. The page, the tray and the selection restore read it; the live group
// list from a running core is written in the same form.
//
// A group object: "all" (member objects in the order of the group's proxies), "fixed" and
// "icon" (when the group has them as text), "hidden", "history" (always empty), "name",
// "now", "testUrl" (the first of url, test-url, testUrl), "type". A member object: "alive"
// true, "history" empty, "name", "type" (the proxy's type, empty for groups, policies and
// unknown names). The first object is always GLOBAL, synthetic when the configuration has no
// usable GLOBAL group.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qz::core::config {

// Group name -> chosen proxy name.
using SelectionCache = std::map<std::string, std::string>;

inline constexpr std::string_view kGlobalGroup = "GLOBAL";

// The document's JSON text for a configuration text. Fails with "解析Mihomo分流组失败：..."
// (unreadable YAML) or "Mihomo YAML 顶层不是对象".
Result<std::string> proxy_groups_from_config(std::string_view config_yaml,
                                             const SelectionCache& cache);
// The same for an already parsed root mapping.
std::string proxy_groups_from_root(const YAML::Node& root, const SelectionCache& cache);

// The first mapping in proxy-groups whose name (trimmed text) equals `name`.
std::optional<YAML::Node> find_proxy_group(const YAML::Node& root, std::string_view name);
// find_proxy_group finds the group and its proxies list holds `member` exactly.
bool group_contains(const YAML::Node& root, std::string_view group, std::string_view member);
// The type, trimmed and lower-cased, is "selector" or "select".
bool is_select_type(std::string_view type);

}  // namespace qz::core::config
