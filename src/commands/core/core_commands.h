// Bodies of the core_* commands that work on the core state; each is named after its command.
#pragma once

#include "commands/command_context.h"

namespace qz::commands {

CommandAnswer core_status(CommandContext& ctx, const Json& args);
CommandAnswer core_select_node(CommandContext& ctx, const Json& args);

}  // namespace qz::commands
