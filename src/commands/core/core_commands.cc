#include "commands/core/core_commands.h"

namespace qz::commands {

CommandAnswer core_status(CommandContext& ctx, const Json& /*args*/) {
  auto state = ctx.state.lock();
  return core::to_json(state->status_snapshot().status);
}

CommandAnswer core_select_node(CommandContext& ctx, const Json& args) {
  auto node_id = required_arg<std::string>(args, "nodeId", "core_select_node");
  if (!node_id) return fail(node_id.error());
  auto state = ctx.state.lock();
  return core::to_json(state->select_node(std::move(*node_id)));
}

}  // namespace qz::commands
