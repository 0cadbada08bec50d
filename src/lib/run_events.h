// The application's exit path, shared by the window's run events and qz-headless.
#pragma once

#include "core/state/core_state.h"
#include "app/app_handle.h"

namespace qz {

// Takes the state with a blocking lock, marks the exit (from then on nothing spawns a core in
// this process: every start under way, a control-only one too, is superseded) and stops the
// core. Runs on the main thread.
void stop_core_on_exit(core::SharedCoreState& state, AppHandle& app);

}  // namespace qz
