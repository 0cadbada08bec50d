// Bodies of the core commands that talk to the running core's controller between two turns
// of the core-state lock: the runtime statistics and the live configuration update.
#pragma once

#include <chrono>

#include "commands/command_context.h"

namespace qz::commands {

// The bound on the GET connections request of core_runtime.
inline constexpr std::chrono::milliseconds kRuntimeConnectionsTimeout{1200};

// CoreRuntimePayload; never an error. Without a session: the status, "[]" and the empty
// runtime document; a controller that fails or stays silent beyond the bound gives the same
// with one Warn line.
CommandAnswer core_runtime(CommandContext& ctx, const Json& args);
// `args`: DesktopConfigUpdateArgs. On success {"mixedPort": P}, the state's mixed port once
// the effects ran; the preparation's or the request's error text otherwise (nothing is
// adopted then).
CommandAnswer core_update_config(CommandContext& ctx, const Json& args);

}  // namespace qz::commands
