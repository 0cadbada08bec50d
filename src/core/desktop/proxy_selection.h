// The per-group proxy picks of the user: switching a group on the running core, keeping the
// cached proxy-groups document in step with the picks, and replaying the picks into a freshly
// started core (inner groups first, only picks the cached document shows as possible).
//
// DesktopCoreState::cache_proxy_selection, ::apply_cached_proxy_selection and
// ::cached_proxy_groups_payload (core/state/core_state.h) belong here too. Log lines go to the
// target "orvane_client_react_lib::core::desktop".
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/controller/controller_client.h"
#include "core/state/core_state.h"
#include "support/result.h"

namespace qz::core::desktop {

// (group name, proxy name).
using RestoreEntry = std::pair<std::string, std::string>;

inline constexpr std::size_t kRestoreSampleLimit = 12;
inline constexpr std::size_t kRestoreFailureSample = 3;

// Selects `proxy` in `group` on the running core, closes the core's connections (a failure
// there is only logged), then caches the pick unchanged and writes it into the cached document
// when the same core still runs. Errors: "macOS核心未运行", the controller's error (nothing is
// cached then). Takes the state lock only to read the controller and to apply the pick: the
// two controller requests (each bounded by the request time-out) go out without it.
Status change_proxy_selection(SharedCoreState& shared, std::string_view group,
                              std::string_view proxy);

// Sends every restorable pick of `cache` to the core, one after another, then closes the
// core's connections when any was restored. Never fails; logs what it did. Blocks: callers run
// it without the state lock.
void restore_cached_proxy_selection(const controller::ControllerClient& client,
                                    std::map<std::string, std::string> cache,
                                    std::string_view groups_payload);

// The cache's pairs in restore order: groups that some selector group lists as a member
// first, then by the group's position in the document (groups not in it last). Stable.
std::vector<RestoreEntry> selected_map_restore_entries(
    const std::map<std::string, std::string>& cache, std::string_view groups_payload);

// Some selector group of the document lists `group` as a member.
bool group_is_selector_member(std::string_view group, std::string_view groups_payload);

// The document's first group named `group` is a selector that lists `proxy`.
bool cached_selector_contains_proxy(std::string_view group, std::string_view proxy,
                                    std::string_view groups_payload);

// "a->x;b->y;...+3": the first `limit` entries and the number left out.
std::string restore_entry_sample(const std::vector<RestoreEntry>& entries, std::size_t limit);

}  // namespace qz::core::desktop
