// Bodies of the core_* commands that work on the core state and its lifecycle; each is named
// after its command. Bodies lock the shared state only for the steps that need it and refresh
// the tray only after releasing the lock (the tray's menu building tries the same lock).
#pragma once

#include "commands/command_context.h"

namespace qz::commands {

CommandAnswer core_setup(CommandContext& ctx, const Json& args);
CommandAnswer core_status(CommandContext& ctx, const Json& args);
// Holds the lock for the start only; waits for the controller without it, then takes it
// again and finishes (or undoes) the start only while its own core is still the session.
CommandAnswer core_start(CommandContext& ctx, const Json& args);
CommandAnswer core_stop(CommandContext& ctx, const Json& args);
CommandAnswer core_select_node(CommandContext& ctx, const Json& args);
CommandAnswer core_current_config(CommandContext& ctx, const Json& args);
CommandAnswer core_replace_config(CommandContext& ctx, const Json& args);
CommandAnswer core_clear_config(CommandContext& ctx, const Json& args);
CommandAnswer core_close_connections(CommandContext& ctx, const Json& args);

}  // namespace qz::commands
