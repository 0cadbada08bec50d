#include "core/desktop/proxy_selection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "core/config/log_targets.h"
#include "core/config/proxy_groups.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

namespace qz::core::desktop {
namespace {

using config::kDesktopLogTarget;

constexpr std::string_view kPlatform = "macOS";

// The document as a JSON array, or nothing.
std::optional<SortedJson> parse_groups(std::string_view groups_payload) {
  auto parsed = parse_sorted_json(groups_payload);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

bool is_selector(const SortedJson& group) {
  const auto type = group.find("type");
  return type != group.end() && type->is_string() &&
         config::is_select_type(type->get_ref<const std::string&>());
}

bool lists_member(const SortedJson& group, std::string_view name) {
  const auto all = group.find("all");
  if (all == group.end() || !all->is_array()) return false;
  for (const SortedJson& member : *all) {
    if (controller::member_name(member) == name) return true;
  }
  return false;
}

// Some selector group of `groups` lists `group` as a member.
bool selector_lists_group(const SortedJson& groups, std::string_view group) {
  for (const SortedJson& element : groups) {
    if (element.is_object() && is_selector(element) && lists_member(element, group)) return true;
  }
  return false;
}

// The first group of `groups` named `group` is a selector that lists `proxy`.
bool selector_lists_proxy(const SortedJson& groups, std::string_view group,
                          std::string_view proxy) {
  for (const SortedJson& element : groups) {
    if (controller::member_name(element) != group) continue;
    return is_selector(element) && lists_member(element, proxy);
  }
  return false;
}

}  // namespace

Status change_proxy_selection(SharedCoreState& shared, std::string_view group,
                              std::string_view proxy) {
  auto state = shared.lock();
  Result<ControllerTarget> target = state->controller_target();
  state.unlock();
  if (!target) return fail(target.error());
  if (auto selected = target->client.select_proxy(group, proxy); !selected) {
    return fail(selected.error());
  }
  // Open connections keep the proxy they were made through; close them so the switch shows.
  if (auto closed = target->client.close_all_connections(); !closed) {
    log::warn(kDesktopLogTarget,
              fmt::format("macOS核心切换分流组后关闭旧连接失败 reason={}", closed.error()));
  }
  state = shared.lock();
  // A core started since replayed the picks it was given; this one went to a core now gone.
  if (!state->child_still_runs(target->spawn_id)) return {};
  state->selection_cache[std::string(group)] = std::string(proxy);
  state->apply_cached_proxy_selection();
  return {};
}

void restore_cached_proxy_selection(const controller::ControllerClient& client,
                                    std::map<std::string, std::string> cache,
                                    std::string_view groups_payload) {
  const std::vector<RestoreEntry> entries = selected_map_restore_entries(cache, groups_payload);
  if (!entries.empty()) {
    log::info(kDesktopLogTarget,
              fmt::format("{}核心恢复分流组选择开始 entries={} sample=\"{}\"", kPlatform,
                          entries.size(), restore_entry_sample(entries, kRestoreSampleLimit)));
  }
  const std::optional<SortedJson> groups = parse_groups(groups_payload);
  std::size_t restored = 0;
  std::size_t skipped = 0;
  std::vector<std::string> failures;
  // A request that found no answering core (refused, cut, or run out of time), or whose reply
  // could not be read to its end (a success head and then a stall, or too long a body), is not
  // sent again for the remaining groups: a core that has stopped answering would otherwise hold
  // up its start for one request time-out per group.
  std::optional<std::string> unreachable;
  for (const auto& [group, proxy] : entries) {
    if (!groups || !selector_lists_proxy(*groups, group, proxy)) {
      ++skipped;
      continue;
    }
    if (unreachable) {
      failures.push_back(fmt::format("{} -> {}, reason={}", group, proxy, *unreachable));
      continue;
    }
    if (auto selected = client.select_proxy(group, proxy); selected) {
      ++restored;
    } else {
      if (selected.error().starts_with(controller::kCoreTransportErrorPrefix) ||
          selected.error().starts_with(controller::kCoreReadErrorPrefix)) {
        unreachable = selected.error();
      }
      failures.push_back(fmt::format("{} -> {}, reason={}", group, proxy, selected.error()));
    }
  }
  if (restored > 0 && !unreachable) {
    if (auto closed = client.close_all_connections(); !closed) {
      log::warn(kDesktopLogTarget, fmt::format("{}核心恢复分流组后关闭旧连接失败 reason={}",
                                               kPlatform, closed.error()));
    }
  }
  if (restored > 0 || skipped > 0 || !failures.empty()) {
    log::info(kDesktopLogTarget,
              fmt::format("{}核心恢复分流组选择完成 restored={} skipped={} failed={}", kPlatform,
                          restored, skipped, failures.size()));
  }
  if (!failures.empty()) {
    const std::vector<std::string> shown(
        failures.begin(), failures.begin() + static_cast<std::ptrdiff_t>(
                                                 std::min(failures.size(), kRestoreFailureSample)));
    const std::string overflow = failures.size() > kRestoreFailureSample ? "; ..." : "";
    log::warn(kDesktopLogTarget, fmt::format("{}核心恢复分流组选择失败 entries=\"{}{}\"", kPlatform,
                                             fmt::join(shown, "; "), overflow));
  }
}

std::vector<RestoreEntry> selected_map_restore_entries(
    const std::map<std::string, std::string>& cache, std::string_view groups_payload) {
  // Each group's sort key, worked out once: (not an inner group, position in the document).
  std::map<std::string, std::size_t> positions;
  const std::optional<SortedJson> groups = parse_groups(groups_payload);
  if (groups) {
    for (std::size_t i = 0; i < groups->size(); ++i) {
      if (auto name = controller::member_name((*groups)[i])) positions[*name] = i;
    }
  }
  std::vector<std::pair<std::pair<bool, std::size_t>, RestoreEntry>> keyed;
  for (const auto& entry : cache) {
    const auto it = positions.find(entry.first);
    const std::size_t position =
        it == positions.end() ? std::numeric_limits<std::size_t>::max() : it->second;
    const bool inner = groups && selector_lists_group(*groups, entry.first);
    keyed.emplace_back(std::make_pair(!inner, position), entry);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RestoreEntry> entries;
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
  return entries;
}

bool group_is_selector_member(std::string_view group, std::string_view groups_payload) {
  const std::optional<SortedJson> groups = parse_groups(groups_payload);
  return groups && selector_lists_group(*groups, group);
}

bool cached_selector_contains_proxy(std::string_view group, std::string_view proxy,
                                    std::string_view groups_payload) {
  const std::optional<SortedJson> groups = parse_groups(groups_payload);
  return groups && selector_lists_proxy(*groups, group, proxy);
}

std::string restore_entry_sample(const std::vector<RestoreEntry>& entries, std::size_t limit) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
    pieces.push_back(fmt::format("{}->{}", entries[i].first, entries[i].second));
  }
  if (entries.size() > limit) pieces.push_back(fmt::format("...+{}", entries.size() - limit));
  return fmt::format("{}", fmt::join(pieces, ";"));
}

}  // namespace qz::core::desktop

namespace qz::core {

void DesktopCoreState::cache_proxy_selection(std::string_view group, std::string_view proxy) {
  const std::string_view g = trim(group);
  const std::string_view p = trim(proxy);
  if (g.empty() || p.empty()) return;
  selection_cache[std::string(g)] = std::string(p);
  apply_cached_proxy_selection();
}

void DesktopCoreState::apply_cached_proxy_selection() {
  if (!groups_payload) return;
  auto parsed = parse_sorted_json(*groups_payload);
  if (!parsed || !parsed->is_array()) return;
  for (SortedJson& element : *parsed) {
    if (!element.is_object()) continue;
    const auto name = controller::member_name(element);
    if (!name) continue;
    const auto cached = selection_cache.find(*name);
    if (cached == selection_cache.end()) continue;
    if (desktop::lists_member(element, cached->second)) element["now"] = cached->second;
  }
  groups_payload = dump_json(*parsed);
}

}  // namespace qz::core
