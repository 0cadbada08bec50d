#include "lib/run_events.h"

namespace qz {

void stop_core_on_exit(core::SharedCoreState& state, AppHandle& /*app*/) {
  auto guard = state.lock();
  guard->stop_for_exit();
}

}  // namespace qz
