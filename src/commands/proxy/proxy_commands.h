// Bodies of the core_* commands about proxy groups, delay tests, providers and geo data; each
// is named after its command. The group, provider and connection bodies hold the state lock
// across their controller request, which the controller time-outs bound; the delay test and
// the geo-data update hold it only while a core is made available (which may start a
// control-only core and wait for it).
#pragma once

#include "commands/command_context.h"

namespace qz::commands {

CommandAnswer core_change_proxy(CommandContext& ctx, const Json& args);
CommandAnswer core_cache_proxy_selection(CommandContext& ctx, const Json& args);
CommandAnswer core_get_proxy_groups(CommandContext& ctx, const Json& args);
CommandAnswer core_test_delay(CommandContext& ctx, const Json& args);
CommandAnswer core_get_external_providers(CommandContext& ctx, const Json& args);
CommandAnswer core_update_external_provider(CommandContext& ctx, const Json& args);
CommandAnswer core_update_geo_data(CommandContext& ctx, const Json& args);

}  // namespace qz::commands
