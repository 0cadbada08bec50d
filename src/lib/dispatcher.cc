#include "lib/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "support/task_runner.h"

namespace qz {
namespace {

constexpr std::array<CommandSpec, 34> kCommands = {{
    {"core_setup", RunMode::kTask},
    {"core_status", RunMode::kTask},
    {"core_runtime", RunMode::kTask},
    {"core_tun_permission_status", RunMode::kInline},
    {"core_authorize_tun", RunMode::kInline},
    {"core_restart_with_tun_authorization", RunMode::kInline},
    {"core_start", RunMode::kTask},
    {"core_stop", RunMode::kTask},
    {"core_select_node", RunMode::kTask},
    {"core_nodes", RunMode::kInline},
    {"core_current_config", RunMode::kTask},
    {"core_replace_config", RunMode::kTask},
    {"core_clear_config", RunMode::kTask},
    {"core_update_config", RunMode::kTask},
    {"core_change_proxy", RunMode::kTask},
    {"core_close_connections", RunMode::kTask},
    {"core_cache_proxy_selection", RunMode::kTask},
    {"core_get_proxy_groups", RunMode::kTask},
    {"core_test_delay", RunMode::kTask},
    {"core_get_external_providers", RunMode::kTask},
    {"core_update_external_provider", RunMode::kTask},
    {"core_update_geo_data", RunMode::kTask},
    {"secure_storage_set", RunMode::kInline},
    {"secure_storage_get", RunMode::kInline},
    {"secure_storage_remove", RunMode::kInline},
    {"download_app_update", RunMode::kTask},
    {"open_external_url", RunMode::kInline},
    {"app_auto_launch_enabled", RunMode::kInline},
    {"app_set_auto_launch_enabled", RunMode::kInline},
    {"app_http_request", RunMode::kTask},
    {"app_cf_speed_test", RunMode::kTask},
    {"app_speed_test_download", RunMode::kTask},
    {"app_speed_test_upload", RunMode::kTask},
    {"app_save_text_file", RunMode::kInline},
}};

const CommandSpec* find_spec(std::string_view name) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

void CommandRegistry::add(std::string_view name, CommandBody body) {
  if (find_spec(name) == nullptr) {
    fmt::print(stderr, "command {} is not in the command table\n", name);
    std::abort();
  }
  bodies_[std::string(name)] = std::move(body);
}

const CommandBody* CommandRegistry::find(std::string_view name) const {
  const auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(const CommandRegistry& registry, commands::CommandContext ctx,
                      std::string_view name, Json args, Responder respond) {
  const CommandSpec* spec = find_spec(name);
  const CommandBody* body = spec != nullptr ? registry.find(name) : nullptr;
  if (body == nullptr) return false;

  if (spec->mode == RunMode::kInline) {
    respond((*body)(ctx, args));
    return true;
  }
  AppHandle& app = ctx.app;
  app.tasks().spawn([body, ctx, args = std::move(args), respond = std::move(respond)]() mutable {
    commands::CommandAnswer answer = (*body)(ctx, args);
    ctx.app.run_on_main([respond = std::move(respond), answer = std::move(answer)]() mutable {
      respond(std::move(answer));
    });
  });
  return true;
}

}  // namespace qz
