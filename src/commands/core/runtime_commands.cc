#include "commands/core/runtime_commands.h"

#include <fmt/format.h>

#include "core/controller/controller_client.h"
#include "core/desktop/config_update.h"
#include "core/desktop/runtime_snapshot.h"
#include "core/runtime/runtime_stats.h"
#include "support/log.h"

namespace qz::commands {
namespace {

constexpr std::string_view kCommandsLogTarget = "orvane_client_react_lib::commands::core";
constexpr std::string_view kRuntimeReadFailed = "macOS核心运行统计读取失败：{}";
constexpr std::string_view kRuntimeReadTimedOut = "macOS核心连接统计读取超时";

}  // namespace

CommandAnswer core_runtime(CommandContext& ctx, const Json& /*args*/) {
  auto guard = ctx.state.lock();
  core::StatusSnapshot snapshot = guard->status_snapshot();
  const std::uint64_t spawn_id = guard->child_spawn_id().value_or(0);
  guard.unlock();
  if (!snapshot.controller) return core::to_json(core::empty_runtime_result(snapshot.status));

  core::RuntimeSampleSource source{snapshot.controller->first, snapshot.controller->second,
                                   spawn_id};
  const auto client =
      core::controller::ControllerClient::make(source.controller_addr, source.controller_secret);
  auto reply = client.get_connections_with_timeout(kRuntimeConnectionsTimeout);
  if (!reply || !*reply) {
    const std::string reason = reply ? std::string(kRuntimeReadTimedOut) : reply.error();
    log::warn(kCommandsLogTarget, fmt::format(kRuntimeReadFailed, reason));
    return core::to_json(core::empty_runtime_result(snapshot.status));
  }

  const core::ConnectionsStats stats = core::parse_connections_stats(**reply);
  guard = ctx.state.lock();
  core::CoreRuntimePayload payload = core::apply_runtime_snapshot(*guard, source, **reply, stats);
  guard.unlock();
  return core::to_json(payload);
}

CommandAnswer core_update_config(CommandContext& ctx, const Json& args) {
  auto record = required_arg<core::DesktopConfigUpdateArgs>(args, "args", "core_update_config");
  if (!record) return fail(record.error());

  SortedJson patch(record->config);
  // A patch that turns TUN on reads the stored configuration: its key comes from the Keychain
  // before the lock is taken.
  const core::ConfigKeys keys = core::patch_turns_tun_on(patch)
                                    ? core::config_keys_for_reading(ctx.app)
                                    : core::ConfigKeys{};
  auto guard = ctx.state.lock();
  auto plan = core::prepare_config_update(*guard, std::move(patch), keys);
  guard.unlock();
  if (!plan) return fail(plan.error());

  auto url = plan->controller.url("configs");
  if (!url) return fail(url.error());
  if (auto sent =
          plan->controller.send_checked(core::controller::json_request("PATCH", *url, plan->patch));
      !sent) {
    return fail(sent.error());
  }

  guard = ctx.state.lock();
  core::apply_config_update_effects(*guard, *plan);
  // The page learns the port the core listens on now (the wished one may have been taken).
  Json answer{{"mixedPort", guard->mixed_port}};
  guard.unlock();
  return answer;
}

}  // namespace qz::commands
