#include "core/desktop/proxy_selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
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

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

}  // namespace

Status change_proxy_selection(DesktopCoreState& state, std::string_view group,
                              std::string_view proxy) {
  auto client = state.controller();
  if (!client) return fail(client.error());
  if (auto selected = client->select_proxy(group, proxy); !selected) {
    return fail(selected.error());
  }
  // Open connections keep the proxy they were made through; close them so the switch shows.
  if (auto closed = client->close_all_connections(); !closed) {
    log::warn(kDesktopLogTarget,
              fmt::format("macOS核心切换分流组后关闭旧连接失败 reason={}", closed.error()));
  }
  state.selection_cache[std::string(group)] = std::string(proxy);
  state.apply_cached_proxy_selection();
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
  std::size_t restored = 0;
  std::size_t skipped = 0;
  std::vector<std::string> failures;
  for (const auto& [group, proxy] : entries) {
    if (!cached_selector_contains_proxy(group, proxy, groups_payload)) {
      ++skipped;
      continue;
    }
    if (auto selected = client.select_proxy(group, proxy); selected) {
      ++restored;
    } else {
      failures.push_back(fmt::format("{} -> {}, reason={}", group, proxy, selected.error()));
    }
  }
  if (restored > 0) {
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
                                             join(shown, "; "), overflow));
  }
}

std::vector<RestoreEntry> selected_map_restore_entries(
    const std::map<std::string, std::string>& cache, std::string_view groups_payload) {
  std::vector<RestoreEntry> entries(cache.begin(), cache.end());
  std::map<std::string, std::size_t> positions;
  if (auto groups = parse_groups(groups_payload)) {
    for (std::size_t i = 0; i < groups->size(); ++i) {
      if (auto name = controller::member_name((*groups)[i])) positions[*name] = i;
    }
  }
  auto position = [&](const std::string& group) {
    const auto it = positions.find(group);
    return it == positions.end() ? std::numeric_limits<std::size_t>::max() : it->second;
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const RestoreEntry& a, const RestoreEntry& b) {
                     const bool a_inner = group_is_selector_member(a.first, groups_payload);
                     const bool b_inner = group_is_selector_member(b.first, groups_payload);
                     if (a_inner != b_inner) return a_inner;
                     return position(a.first) < position(b.first);
                   });
  return entries;
}

bool group_is_selector_member(std::string_view group, std::string_view groups_payload) {
  auto groups = parse_groups(groups_payload);
  if (!groups) return false;
  for (const SortedJson& element : *groups) {
    if (element.is_object() && is_selector(element) && lists_member(element, group)) return true;
  }
  return false;
}

bool cached_selector_contains_proxy(std::string_view group, std::string_view proxy,
                                    std::string_view groups_payload) {
  auto groups = parse_groups(groups_payload);
  if (!groups) return false;
  for (const SortedJson& element : *groups) {
    if (controller::member_name(element) != group) continue;
    return is_selector(element) && lists_member(element, proxy);
  }
  return false;
}

std::string restore_entry_sample(const std::vector<RestoreEntry>& entries, std::size_t limit) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
    pieces.push_back(fmt::format("{}->{}", entries[i].first, entries[i].second));
  }
  if (entries.size() > limit) pieces.push_back(fmt::format("...+{}", entries.size() - limit));
  return join(pieces, ";");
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
    const auto all = element.find("all");
    if (all == element.end() || !all->is_array()) continue;
    for (const SortedJson& member : *all) {
      if (controller::member_name(member) == cached->second) {
        element["now"] = cached->second;
        break;
      }
    }
  }
  groups_payload = dump_json(*parsed);
}

}  // namespace qz::core
