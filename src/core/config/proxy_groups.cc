/*
 * Builds the JSON array of proxy groups from a YAML configuration. GroupsDocument indexes the
 * named proxies and groups once, then orders the groups: the group named kGlobalGroup, its members
 * that are groups, then every other group whose type is a proxy-group type. Each group is rendered
 * with its members, current choice and optional fields. When no such global group is added, a
 * synthetic selector comes first. SelectionCache supplies remembered choices, which apply only
 * while they are still members.
 */
#include "core/config/proxy_groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/config/runtime_config.h"
#include "core/config/yaml_map.h"
#include "core/config/yaml_text.h"
#include "support/json.h"
#include "support/text.h"

namespace qz::core::config {
namespace {

constexpr std::string_view kParseGroupsError = "解析Mihomo分流组失败：{}";
constexpr std::string_view kSyntheticGlobalType = "Selector";
constexpr std::string_view kDirect = "DIRECT";

std::string yaml_member_name(const YAML::Node& item) {
  if (!item.IsMap()) return {};
  return yaml_get_string(item, "name").value_or("");
}

// The default member object, marked alive with an empty history. It is also used for names that
// match no proxy, such as nested groups or DIRECT, which get an empty type.
SortedJson member_object(const std::string& name, const std::string& type) {
  SortedJson member = SortedJson::object();
  member["alive"] = true;
  member["history"] = SortedJson::array();
  member["name"] = name;
  member["type"] = type;
  return member;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class GroupsDocument {
 public:
  // A later duplicate name overwrites the earlier one in proxy_index_ and group_by_name_, while
  // proxy_names_ and groups_ keep every named item in document order.
  GroupsDocument(const YAML::Node& root, const SelectionCache& cache) : cache_(cache) {
    if (auto proxies = yaml_find(root, "proxies"); proxies && proxies->IsSequence()) {
      for (const YAML::Node& item : *proxies) {
        std::string name = yaml_member_name(item);
        if (name.empty()) continue;
        proxy_names_.push_back(name);
        proxy_index_.insert_or_assign(
            name, member_object(name, yaml_get_string(item, "type").value_or("")));
      }
    }
    if (auto groups = yaml_find(root, "proxy-groups"); groups && groups->IsSequence()) {
      for (const YAML::Node& item : *groups) {
        std::string name = yaml_member_name(item);
        if (name.empty()) continue;
        group_by_name_.insert_or_assign(name, item);
        groups_.push_back(item);
      }
    }
  }

  // Order: the global group, then its members that are groups, in member order, then the remaining
  // groups in document order; push_group_once keeps each name only once.
  SortedJson build() {
    if (auto global = group_by_name_.find(std::string(kGlobalGroup));
        global != group_by_name_.end()) {
      push_group_once(global->second);
      for (const std::string& member : yaml_get_string_list(global->second, "proxies")) {
        if (auto group = group_by_name_.find(member); group != group_by_name_.end()) {
          push_group_once(group->second);
        }
      }
    }
    for (const YAML::Node& group : groups_) push_group_once(group);

    SortedJson document = SortedJson::array();
    // The synthetic global is added whenever no group of that name was added, including when one
    // exists but its type is not a proxy-group type.
    if (!added_.contains(std::string(kGlobalGroup))) document.push_back(synthetic_global());
    for (const YAML::Node& group : ordered_) document.push_back(build_config_group_object(group));
    return document;
  }

 private:
  // A name is recorded as added only after its type passes is_proxy_group_type.
  void push_group_once(const YAML::Node& group) {
    std::string name = yaml_member_name(group);
    if (added_.contains(name)) return;
    if (!is_proxy_group_type(yaml_get_string(group, "type").value_or(""))) return;
    added_.insert(name);
    ordered_.push_back(group);
  }

  // Members that are not proxies get a stub with an empty type.
  SortedJson build_group_member(const std::string& name) const {
    if (auto proxy = proxy_index_.find(name); proxy != proxy_index_.end()) return proxy->second;
    return member_object(name, "");
  }

  SortedJson build_config_group_object(const YAML::Node& group) const {
    const std::string name = yaml_member_name(group);
    const std::string type = yaml_get_string(group, "type").value_or("");
    const std::vector<std::string> members = yaml_get_string_list(group, "proxies");

    SortedJson object = SortedJson::object();
    SortedJson all = SortedJson::array();
    for (const std::string& member : members) all.push_back(build_group_member(member));
    object["all"] = std::move(all);
    if (auto fixed = yaml_get_string(group, "fixed")) object["fixed"] = *fixed;
    auto hidden = yaml_find(group, "hidden");
    // Set to true only when scalar_kind reads the value as a boolean and its text, lower-cased, is
    // "true"; in every other case, including absence, it is false.
    object["hidden"] = hidden && scalar_kind(*hidden) == ScalarKind::kBool &&
                       ascii_lower(hidden->Scalar()) == "true";
    object["history"] = SortedJson::array();
    if (auto icon = yaml_get_string(group, "icon")) object["icon"] = *icon;
    object["name"] = name;
    object["now"] = current_choice(group, name, type, members);
    // The first of url, test-url and testUrl that gives text is reported under testUrl.
    for (std::string_view key : {"url", "test-url", "testUrl"}) {
      if (auto url = yaml_get_string(group, key)) {
        object["testUrl"] = *url;
        break;
      }
    }
    object["type"] = type;
    return object;
  }

  // Priority: a cached choice that is still a member, then the group's own now, then, for groups
  // that are not select types, the first member; otherwise empty. For example, a cached "HK" with
  // members ["JP","US"] is ignored.
  std::string current_choice(const YAML::Node& group, const std::string& name,
                             const std::string& type,
                             const std::vector<std::string>& members) const {
    if (auto cached = cache_.find(name);
        cached != cache_.end() && contains(members, cached->second)) {
      return cached->second;
    }
    if (auto now = yaml_get_string(group, "now")) return *now;
    if (!is_select_type(type) && !members.empty()) return members.front();
    return {};
  }

  SortedJson synthetic_global() const {
    // Members: DIRECT, every other proxy-group-typed group in document order, then each proxy name
    // not already listed.
    std::vector<std::string> members{std::string(kDirect)};
    for (const YAML::Node& group : groups_) {
      std::string name = yaml_member_name(group);
      if (name == kGlobalGroup) continue;
      if (!is_proxy_group_type(yaml_get_string(group, "type").value_or(""))) continue;
      members.push_back(name);
    }
    // The set starts with DIRECT and the group names, so a proxy sharing one of those names, or a
    // duplicate proxy name, is not listed twice.
    std::set<std::string> listed(members.begin(), members.end());
    for (const std::string& proxy : proxy_names_) {
      if (listed.insert(proxy).second) members.push_back(proxy);
    }
    SortedJson object = SortedJson::object();
    SortedJson all = SortedJson::array();
    for (const std::string& member : members) all.push_back(build_group_member(member));
    object["all"] = std::move(all);
    object["hidden"] = false;
    object["history"] = SortedJson::array();
    object["name"] = kGlobalGroup;
    auto cached = cache_.find(std::string(kGlobalGroup));
    // The cached choice is used only if it is still a member; otherwise the choice is DIRECT.
    object["now"] = cached != cache_.end() && contains(members, cached->second)
                        ? cached->second
                        : std::string(kDirect);
    object["type"] = kSyntheticGlobalType;
    return object;
  }

  // Borrowed, so the cache must outlive the document; proxy_groups_from_root uses both within one
  // expression.
  const SelectionCache& cache_;
  std::map<std::string, SortedJson> proxy_index_;
  std::vector<std::string> proxy_names_;  // Every named proxy, in document order.
  std::map<std::string, YAML::Node> group_by_name_;
  std::vector<YAML::Node> groups_;
  std::set<std::string> added_;
  std::vector<YAML::Node> ordered_;
};

}  // namespace

std::string proxy_groups_from_root(const YAML::Node& root, const SelectionCache& cache) {
  // Dumping replaces invalid UTF-8 instead of failing, so this step cannot fail.
  return dump_json(GroupsDocument(root, cache).build());
}

Result<std::string> proxy_groups_from_config(std::string_view config_yaml,
                                             const SelectionCache& cache) {
  Result<YAML::Node> root = read_yaml(config_yaml);
  // Parse errors come back wrapped in a formatted message. A document that parses but whose top
  // level is not a mapping fails with a separate message.
  if (!root) return fail(fmt::format(kParseGroupsError, root.error()));
  if (!root->IsMap()) return fail(std::string(kTopLevelNotMapError));
  return proxy_groups_from_root(*root, cache);
}

std::optional<YAML::Node> find_proxy_group(const YAML::Node& root, std::string_view name) {
  auto groups = yaml_find(root, "proxy-groups");
  if (!groups || !groups->IsSequence()) return std::nullopt;
  for (const YAML::Node& group : *groups) {
    if (!group.IsMap()) continue;
    // Compares an optional with the name, so a group without a name text never matches, not even
    // an empty name; the first matching mapping wins.
    if (yaml_get_string(group, "name") == name) return group;
  }
  return std::nullopt;
}

bool group_contains(const YAML::Node& root, std::string_view group, std::string_view member) {
  auto found = find_proxy_group(root, group);
  // False when the group is absent; membership is an exact text match against the group's proxies
  // list.
  return found && contains(yaml_get_string_list(*found, "proxies"), member);
}

bool is_select_type(std::string_view type) {
  // Case and surrounding spaces are ignored, so " Select " counts as a select type.
  std::string lowered = ascii_lower(trim(type));
  return lowered == "selector" || lowered == "select";
}

}  // namespace qz::core::config
