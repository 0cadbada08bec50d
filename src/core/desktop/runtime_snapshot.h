// Applying one sample of the core's connection list to the core state: traffic rates and
// session totals since the previous sample, per-connection speeds, the TUN diagnostics line,
// and the two documents the page reads (connections and runtime statistics).
#pragma once

#include <string>
#include <string_view>

#include "core/dto/dto.h"
#include "core/runtime/runtime_stats.h"
#include "core/state/core_state.h"
#include "support/json.h"

namespace qz::core {

inline constexpr std::string_view kEmptyConnectionsText = "[]";

// The session the reply was fetched from: the controller address and secret, and the
// identity of the core process that was running then.
struct RuntimeSampleSource {
  std::string controller_addr;
  std::string controller_secret;
  std::uint64_t spawn_id = 0;
};

// Under the core-state lock. When the state's core session is still the one `source` names,
// updates the traffic fields, the per-connection samples and the TUN signature from `reply`
// (a GET connections reply) and `stats` (its parse_connections_stats), and returns the
// status with both documents as compact JSON text. When the session has ended or another
// core runs, resets the counters, empties the core log and returns the status with "[]" and
// the empty runtime document. Reads the process-wide clock; logs the TUN line at Info level
// when the TUN signature changes.
CoreRuntimePayload apply_runtime_snapshot(DesktopCoreState& state,
                                          const RuntimeSampleSource& source,
                                          const SortedJson& reply, const ConnectionsStats& stats);

// The result for a call that has no sample to show: the status, "[]" and the empty runtime
// document.
CoreRuntimePayload empty_runtime_result(CoreStatus status);

}  // namespace qz::core
