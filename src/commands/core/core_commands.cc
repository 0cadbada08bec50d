#include "commands/core/core_commands.h"

#include "core/config/chain_proxy.h"
#include "core/config_crypto/config_crypto.h"
#include "core/config/runtime_config.h"
#include "core/controller/controller_client.h"
#include "core/desktop/core_process.h"
#include "core/desktop/lifecycle.h"
#include "core/desktop/proxy_selection.h"
#include "core/desktop/system_proxy.h"
#include "paths/paths.h"

namespace qz::commands {
namespace {

constexpr std::string_view kArgsKey = "args";

}  // namespace

CommandAnswer core_setup(CommandContext& ctx, const Json& args) {
  auto record = required_arg<core::DesktopSetupArgs>(args, kArgsKey, "core_setup");
  if (!record) return fail(record.error());
  // The Keychain is asked before the lock is taken: it can wait on the user for minutes.
  // Without a runtime folder the setup fails by itself, and needs no key.
  Result<std::filesystem::path> dir = paths::app_runtime_dir(ctx.app);
  const core::ConfigKeys keys =
      dir ? core::config_keys_for_writing(ctx.app, *dir) : core::ConfigKeys{};
  auto state = ctx.state.lock();
  std::optional<core::config::CustomRuleConfig> custom_rules;
  if (record->custom_rule_config) {
    custom_rules = core::config::CustomRuleConfig::from_record(*record->custom_rule_config);
  }
  std::optional<core::config::ChainProxyConfig> chain_proxy;
  if (record->chain_proxy_config) {
    chain_proxy = core::config::ChainProxyConfig::from_record(*record->chain_proxy_config);
  }
  Result<core::DesktopSetupResult> result =
      state->setup(ctx.app, *record, custom_rules, chain_proxy, keys);
  state.unlock();
  if (!result) return fail(result.error());
  ctx.app.refresh_tray();
  return core::to_json(*result);
}

CommandAnswer core_status(CommandContext& ctx, const Json& /*args*/) {
  auto state = ctx.state.lock();
  return core::to_json(state->status_snapshot().status);
}

CommandAnswer core_start(CommandContext& ctx, const Json& args) {
  auto node_id = optional_arg<std::string>(args, "nodeId", "core_start");
  if (!node_id) return fail(node_id.error());

  // A stop (or the exit) answered from here on supersedes this start, also while the Keychain
  // is asked for the key without the lock.
  auto state = ctx.state.lock();
  const std::uint64_t generation = state->stop_generation;
  state.unlock();
  const core::ConfigKeys keys = core::config_keys_for_reading(ctx.app);
  state = ctx.state.lock();
  if (!state->start_still_wanted(generation)) return fail(std::string(core::kStartSuperseded));
  Result<core::CoreStartOutcome> outcome = state->start(ctx.app, std::move(*node_id), keys);
  state.unlock();
  if (!outcome) return fail(outcome.error());
  // Whoever waits for this core (a delay test) learns how its start ended, on every road out.
  const std::shared_ptr<core::CoreReadiness> readiness = outcome->readiness;
  auto finish_readiness = [&readiness](Status outcome_status) {
    if (readiness) readiness->finish(std::move(outcome_status));
  };

  // Other commands run meanwhile, among them a stop, a setup or another start.
  auto client = core::controller::ControllerClient::make(outcome->controller_addr,
                                                         outcome->controller_secret);
  const int pid = outcome->pid;
  const Status ready = core::controller::wait_for_controller_ready(
      client, std::move(outcome->startup_errors),
      core::controller::ReadyWaitOptions{
          .stability_check = outcome->tun_enabled,
          .await_listening = true,
          .core_gone = [pid] { return core::desktop::core_process_gone(pid); }});

  state = ctx.state.lock();
  // Whatever replaced this start's core since (a stop, a setup, another start, an exit that a
  // refresh noticed) has cleaned up behind it and owns the system settings now.
  if (!state->is_current_session(outcome->spawn_id)) {
    finish_readiness(fail(std::string(core::kStartSuperseded)));
    return fail(std::string(core::kStartSuperseded));
  }
  core::desktop::cleanup_runtime_config_files(outcome->runtime_dir);
  if (!ready) {
    finish_readiness(ready);
    state->stop();
    return fail(ready.error());
  }
  // The picks are replayed without the lock: a core that stops answering now holds up only
  // this start, never a status, a stop or the exit.
  state.unlock();
  core::desktop::restore_cached_proxy_selection(client, outcome->selection_cache,
                                                outcome->groups_payload.value_or(""));
  state = ctx.state.lock();
  if (!state->is_current_session(outcome->spawn_id)) {
    finish_readiness(fail(std::string(core::kStartSuperseded)));
    return fail(std::string(core::kStartSuperseded));
  }
  finish_readiness({});
  if (outcome->tun_enabled) {
    core::disable_desktop_system_proxy();
    core::set_macos_system_dns_for_tun();
  } else {
    core::restore_macos_system_dns();
    core::enable_desktop_system_proxy(outcome->mixed_port);
  }
  return core::to_json(outcome->status);
}

CommandAnswer core_stop(CommandContext& ctx, const Json& /*args*/) {
  auto state = ctx.state.lock();
  return core::to_json(state->stop_superseding_starts());
}

CommandAnswer core_select_node(CommandContext& ctx, const Json& args) {
  auto node_id = required_arg<std::string>(args, "nodeId", "core_select_node");
  if (!node_id) return fail(node_id.error());
  auto state = ctx.state.lock();
  return core::to_json(state->select_node(std::move(*node_id)));
}

CommandAnswer core_current_config(CommandContext& ctx, const Json& /*args*/) {
  const core::ConfigKeys keys = core::config_keys_for_reading(ctx.app);
  auto state = ctx.state.lock();
  Result<std::string> text = state->current_config_yaml(ctx.app, keys);
  if (!text) return fail(text.error());
  return Json(std::move(*text));
}

CommandAnswer core_replace_config(CommandContext& ctx, const Json& args) {
  auto record = required_arg<core::DesktopReplaceConfigArgs>(args, kArgsKey, "core_replace_config");
  if (!record) return fail(record.error());
  // The folder the text goes to, then the key for it, without the lock.
  auto state = ctx.state.lock();
  Result<std::filesystem::path> dir = state->core_runtime_dir(ctx.app);
  state.unlock();
  const core::ConfigKeys keys =
      dir ? core::config_keys_for_writing(ctx.app, *dir) : core::ConfigKeys{};
  state = ctx.state.lock();
  if (Status replaced = state->replace_current_config_yaml(ctx.app, record->config_yaml, keys);
      !replaced) {
    return fail(replaced.error());
  }
  return Json(nullptr);
}

CommandAnswer core_clear_config(CommandContext& ctx, const Json& /*args*/) {
  auto state = ctx.state.lock();
  Result<core::CoreStatus> status = state->clear_current_config(ctx.app);
  if (!status) return fail(status.error());
  return core::to_json(*status);
}

CommandAnswer core_close_connections(CommandContext& ctx, const Json& /*args*/) {
  auto state = ctx.state.lock();
  // The target is there whenever a core runs; without a core there is nothing to close.
  Result<core::ControllerTarget> target = state->controller_target();
  if (target) {
    state.unlock();
    if (Status closed = target->client.close_all_connections(); !closed) {
      return fail(closed.error());
    }
    state = ctx.state.lock();
    // A core started since keeps the samples of its own connections.
    if (!state->child_still_runs(target->spawn_id)) return Json(nullptr);
  }
  state->connection_samples.clear();
  return Json(nullptr);
}

}  // namespace qz::commands
