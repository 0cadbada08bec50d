// Selection defaults at core setup: the selection cache (group -> chosen proxy) seeded from
// the page's choices and the generated configuration, the choices written into the groups'
// `now`, and the proxy-groups document built from the result. Knows the group names that the
// service's subscriptions generate (catch-all, proxy mode, automatic, manual, the service's
// top group).
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/proxy_groups.h"
#include "core/config/runtime_config.h"
#include "support/result.h"

namespace qz::core::config {

inline constexpr std::string_view kCatchAllGroup = "漏网之鱼";
inline constexpr std::string_view kProxyModeGroup = "代理模式";
inline constexpr std::string_view kAutoSelectGroup = "自动选择";
inline constexpr std::string_view kManualSelectGroup = "手动选择";
inline constexpr std::string_view kServiceTopGroup = "Velmordin";

struct SeededSelection {
  SelectionCache cache;
  std::string config_yaml;     // The configuration with the choices written into `now`.
  std::string groups_payload;  // JSON text of the proxy-groups document.
};

// Seeds the cache from `selected_map` and the generated configuration, writes the choices
// into the configuration and builds the document. Fails with "解析Mihomo YAML失败：...",
// "Mihomo YAML 顶层不是对象" or "生成Mihomo YAML失败：..."; an unreadable configuration never
// fails the seeding itself.
Result<SeededSelection> seed_selection_cache(
    const std::optional<std::map<std::string, std::string>>& selected_map,
    const std::optional<std::string>& selected_node_name, std::string_view mode,
    std::string_view config_yaml);

// Seeding on an already parsed root mapping: prunes and seeds the cache (which starts from
// `selected_map`) and writes the choices into the groups' `now`, in place. Never fails.
SelectionCache seed_selection_root(
    YAML::Node& root, const std::optional<std::map<std::string, std::string>>& selected_map,
    const std::optional<std::string>& selected_node_name, std::string_view mode);

// build_runtime_config followed by seed_selection_cache without writing the configuration
// out and reading it again in between: the same results (the writer keeps every key, order
// and kind), with one reading and one writing. Fails with the errors of the two.
Result<SeededSelection> build_seeded_runtime_config(
    std::string_view config_yaml, const RuntimeConfigSettings& settings,
    const std::optional<std::map<std::string, std::string>>& selected_map,
    const std::optional<std::string>& selected_node_name);

// build_seeded_runtime_config on a document already read, whose root must be a mapping; the
// tree is changed in place. Core setup reads the page's document once for this and for its
// own look at it.
Result<SeededSelection> build_seeded_runtime_config_on(
    YAML::Node& root, const RuntimeConfigSettings& settings,
    const std::optional<std::map<std::string, std::string>>& selected_map,
    const std::optional<std::string>& selected_node_name);

// The pairs whose group and proxy names, trimmed, are both non-empty, stored trimmed.
SelectionCache collect_trimmed_selection(
    const std::optional<std::map<std::string, std::string>>& selected_map);

// Removes entries whose group is gone or no longer lists the proxy (GLOBAL is always kept);
// logs one line when something was removed.
void prune_cached_proxy_selections(SelectionCache& cache, const YAML::Node& root);

// For a select group: keeps a listed choice that is not a policy or an information pseudo-
// node, otherwise sets the first listed candidate (or leaves the cache unchanged).
void ensure_group_selection(const YAML::Node& root, SelectionCache& cache, std::string_view group,
                            const std::vector<std::string>& candidates);

}  // namespace qz::core::config
