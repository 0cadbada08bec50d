#include "core/config/selection_seed.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "core/config/chain_proxy.h"
#include "core/config/log_targets.h"
#include "core/config/runtime_config.h"
#include "core/config/yaml_map.h"
#include "core/config/yaml_text.h"
#include "support/log.h"
#include "support/text.h"

namespace qz::core::config {
namespace {

constexpr std::string_view kPruneLine = "{}核心清理过期分流选择缓存 removed={} remaining={}";
constexpr std::string_view kPlatform = "macOS";
constexpr std::string_view kDirect = "DIRECT";
constexpr std::string_view kPseudoNodePrefixes[] = {"剩余流量", "距离下次重置", "套餐到期"};

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A cached choice that a default replaces: a core policy or an information pseudo-node.
bool is_replaceable_choice(std::string_view choice) {
  std::string_view trimmed = trim(choice);
  std::string upper = ascii_upper(trimmed);
  if (upper == "DIRECT" || upper == "REJECT" || upper == "REJECT-DROP") return true;
  return std::any_of(std::begin(kPseudoNodePrefixes), std::end(kPseudoNodePrefixes),
                     [&](std::string_view prefix) { return trimmed.starts_with(prefix); });
}

std::string group_type(const YAML::Node& group) {
  return yaml_get_string(group, "type").value_or("");
}

void seed_picked_node(const YAML::Node& root, SelectionCache& cache, const std::string& node) {
  if (node.empty()) return;
  if (group_contains(root, kManualSelectGroup, node)) cache[std::string(kManualSelectGroup)] = node;
  if (group_contains(root, kAutoSelectGroup, node)) cache[std::string(kAutoSelectGroup)] = node;
  if (group_contains(root, kProxyModeGroup, kManualSelectGroup)) {
    cache[std::string(kProxyModeGroup)] = std::string(kManualSelectGroup);
  } else if (group_contains(root, kProxyModeGroup, node)) {
    cache[std::string(kProxyModeGroup)] = node;
  }
}

void seed_top_groups(const YAML::Node& root, SelectionCache& cache) {
  if (group_contains(root, kServiceTopGroup, kProxyModeGroup)) {
    cache[std::string(kServiceTopGroup)] = std::string(kProxyModeGroup);
  }
  if (group_contains(root, kCatchAllGroup, kProxyModeGroup)) {
    cache[std::string(kCatchAllGroup)] = std::string(kProxyModeGroup);
  }
}

void seed_global(const YAML::Node& root, SelectionCache& cache, std::string_view mode,
                 const std::string& node) {
  const std::string global_key(kGlobalGroup);
  const std::string routing = core_mode_value(mode);
  auto global = find_proxy_group(root, kGlobalGroup);
  if (!global) {
    if (routing == "rule" && !cache.contains(global_key)) cache[global_key] = std::string(kDirect);
    return;
  }
  if (!is_select_type(group_type(*global))) return;
  const std::vector<std::string> members = yaml_get_string_list(*global, "proxies");
  std::optional<std::string> cached;
  if (auto it = cache.find(global_key); it != cache.end()) {
    std::string trimmed(trim(it->second));
    if (!is_chain_generated_name(trimmed) && contains(members, trimmed)) cached = trimmed;
  }
  if (routing == "rule") {
    if (cached) return;
    if (contains(members, kDirect)) cache[global_key] = std::string(kDirect);
    return;
  }
  std::optional<std::string> choice = cached;
  for (std::string_view candidate : {kDirect, kProxyModeGroup, kManualSelectGroup}) {
    if (choice) break;
    if (contains(members, candidate)) choice = std::string(candidate);
  }
  if (!choice && !node.empty() && !is_chain_generated_name(node) && contains(members, node)) {
    choice = node;
  }
  if (!choice) {
    for (const std::string& member : members) {
      if (!is_chain_generated_name(member)) {
        choice = member;
        break;
      }
    }
  }
  if (choice) cache[global_key] = *choice;
}

// Writes every cached, listed, non-generated choice into its group's `now`.
void write_choices(YAML::Node& root, const SelectionCache& cache) {
  auto groups = yaml_find(root, "proxy-groups");
  if (!groups || !groups->IsSequence()) return;
  for (YAML::Node group : *groups) {
    if (!group.IsMap()) continue;
    auto name = yaml_get_string(group, "name");
    if (!name) continue;
    auto cached = cache.find(*name);
    if (cached == cache.end() || is_chain_generated_name(cached->second)) continue;
    if (!contains(yaml_get_string_list(group, "proxies"), cached->second)) continue;
    yaml_set(group, "now", text_node(cached->second));
  }
}

}  // namespace

SelectionCache collect_trimmed_selection(
    const std::optional<std::map<std::string, std::string>>& selected_map) {
  SelectionCache cache;
  if (!selected_map) return cache;
  for (const auto& [group, proxy] : *selected_map) {
    std::string_view g = trim(group);
    std::string_view p = trim(proxy);
    if (g.empty() || p.empty()) continue;
    cache.insert_or_assign(std::string(g), std::string(p));
  }
  return cache;
}

void prune_cached_proxy_selections(SelectionCache& cache, const YAML::Node& root) {
  std::size_t removed = 0;
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->first == kGlobalGroup || group_contains(root, it->first, it->second)) {
      ++it;
    } else {
      it = cache.erase(it);
      ++removed;
    }
  }
  if (removed > 0) {
    log::info(kDesktopLogTarget, fmt::format(kPruneLine, kPlatform, removed, cache.size()));
  }
}

void ensure_group_selection(const YAML::Node& root, SelectionCache& cache, std::string_view group,
                            const std::vector<std::string>& candidates) {
  auto found = find_proxy_group(root, group);
  if (!found || !is_select_type(group_type(*found))) return;
  const std::vector<std::string> members = yaml_get_string_list(*found, "proxies");
  const std::string key(group);
  if (auto cached = cache.find(key); cached != cache.end() && contains(members, cached->second) &&
                                     !is_replaceable_choice(cached->second)) {
    return;
  }
  for (const std::string& candidate : candidates) {
    if (contains(members, candidate)) {
      cache[key] = candidate;
      return;
    }
  }
}

SelectionCache seed_selection_root(
    YAML::Node& root, const std::optional<std::map<std::string, std::string>>& selected_map,
    const std::optional<std::string>& selected_node_name, std::string_view mode) {
  SelectionCache cache = collect_trimmed_selection(selected_map);
  prune_cached_proxy_selections(cache, root);
  ensure_group_selection(root, cache, kCatchAllGroup,
                         {std::string(kProxyModeGroup), std::string(kAutoSelectGroup),
                          std::string(kManualSelectGroup)});
  ensure_group_selection(root, cache, kProxyModeGroup,
                         {std::string(kAutoSelectGroup), std::string(kManualSelectGroup)});
  const std::string node(trim(selected_node_name.value_or("")));
  seed_picked_node(root, cache, node);
  seed_top_groups(root, cache);
  seed_global(root, cache, mode, node);
  write_choices(root, cache);
  return cache;
}

namespace {

Result<SeededSelection> finish(const YAML::Node& root, SelectionCache cache) {
  Result<std::string> text = write_yaml(root);
  if (!text) return fail(fmt::format(kWriteYamlError, text.error()));
  SeededSelection out;
  out.groups_payload = proxy_groups_from_root(root, cache);
  out.cache = std::move(cache);
  out.config_yaml = std::move(*text);
  return out;
}

}  // namespace

Result<SeededSelection> seed_selection_cache(
    const std::optional<std::map<std::string, std::string>>& selected_map,
    const std::optional<std::string>& selected_node_name, std::string_view mode,
    std::string_view config_yaml) {
  try {
    // The seeding steps only read the document before the choices are written, so one reading
    // serves them all; an unreadable text, which they would skip, fails here as the write of
    // the choices would. The document is built from the same tree that is written out.
    Result<YAML::Node> root = read_yaml(config_yaml);
    if (!root) return fail(fmt::format(kParseYamlError, root.error()));
    if (!root->IsMap()) return fail(std::string(kTopLevelNotMapError));
    SelectionCache cache = seed_selection_root(*root, selected_map, selected_node_name, mode);
    return finish(*root, std::move(cache));
  } catch (const std::exception& e) {
    // yaml-cpp throws on some misuse of a node; a document of an odd shape must not crash.
    return fail(fmt::format(kWriteYamlError, e.what()));
  }
}

Result<SeededSelection> build_seeded_runtime_config(
    std::string_view config_yaml, const RuntimeConfigSettings& settings,
    const std::optional<std::map<std::string, std::string>>& selected_map,
    const std::optional<std::string>& selected_node_name) {
  Result<YAML::Node> root = read_yaml(config_yaml);
  if (!root) return fail(fmt::format(kParseYamlError, root.error()));
  if (!root->IsMap()) return fail(std::string(kTopLevelNotMapError));
  return build_seeded_runtime_config_on(*root, settings, selected_map, selected_node_name);
}

Result<SeededSelection> build_seeded_runtime_config_on(
    YAML::Node& root, const RuntimeConfigSettings& settings,
    const std::optional<std::map<std::string, std::string>>& selected_map,
    const std::optional<std::string>& selected_node_name) {
  try {
    if (Status s = apply_runtime_settings(root, settings); !s) return fail(s.error());
    SelectionCache cache =
        seed_selection_root(root, selected_map, selected_node_name, settings.mode);
    return finish(root, std::move(cache));
  } catch (const std::exception& e) {
    // yaml-cpp throws on some misuse of a node; a document of an odd shape must not crash.
    return fail(fmt::format(kWriteYamlError, e.what()));
  }
}

}  // namespace qz::core::config
