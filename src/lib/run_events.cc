#include "lib/run_events.h"

namespace qz {

void stop_core_on_exit(core::SharedCoreState& state, AppHandle& /*app*/) {
  auto guard = state.lock();
  // The core lifecycle's stop goes here once the core can be started; until then there is
  // nothing to stop beyond the counters and the log ring.
  guard->refresh_process_state();
  guard->reset_runtime_stats();
  guard->clear_core_logs();
}

}  // namespace qz
