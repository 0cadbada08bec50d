#include "commands/proxy/proxy_commands.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "commands/http/speed_test_common.h"
#include "core/config/runtime_config.h"
#include "core/controller/controller_client.h"
#include "core/desktop/core_binary.h"
#include "core/desktop/lifecycle.h"
#include "core/desktop/proxy_selection.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/url.h"

namespace qz::commands {
namespace {

using core::controller::ControllerClient;

constexpr std::string_view kArgsKey = "args";
constexpr std::string_view kNoGroups = "macOS核心尚未写入配置，无法读取分流组";
constexpr std::string_view kBadProxyList = "核心代理列表结构无效";
constexpr std::string_view kGroupsFallback = "macOS核心分流组读取失败，回退到配置缓存：{}";
constexpr std::uint64_t kDefaultDelayTimeoutMs = 5000;

// GET proxies turned into the live proxy-groups document.
Result<SortedJson> fetch_live_groups(const ControllerClient& client) {
  Result<SortedJson> reply = client.get_json("proxies");
  if (!reply) return fail(reply.error());
  const auto proxies = reply->is_object() ? reply->find("proxies") : reply->end();
  if (proxies == reply->end() || !proxies->is_object()) return fail(std::string(kBadProxyList));
  return core::controller::normalize_proxy_groups_from_proxies(*proxies);
}

// The live document when a core runs (its picks stored only while that core still runs),
// else, or when the core does not answer, the cached one. The request goes out without the lock.
Result<std::string> proxy_groups_document(core::SharedCoreState& shared) {
  auto state = shared.lock();
  state->refresh_process_state();
  if (!state->child) {
    const std::optional<std::string> cached = state->cached_proxy_groups_payload();
    if (!cached) return fail(std::string(kNoGroups));
    return *cached;
  }
  Result<core::ControllerTarget> target = state->controller_target();
  state.unlock();
  if (!target) return fail(target.error());
  Result<SortedJson> live = fetch_live_groups(target->client);
  state = shared.lock();
  if (!live) {
    const std::optional<std::string> cached = state->cached_proxy_groups_payload();
    if (!cached) return fail(live.error());
    log::warn(core::kDesktopLogTarget, fmt::format(fmt::runtime(kGroupsFallback), live.error()));
    return *cached;
  }
  // The answer of a core that has been replaced since is shown once and not kept.
  if (!state->child_still_runs(target->spawn_id)) return dump_json(*live);
  state->groups_payload = dump_json(*live);
  // A control-only core runs the stored configuration's own choices; the page's picks are
  // only replayed into a session core, so show them here as the session would have them.
  if (!state->session_active) state->apply_cached_proxy_selection();
  return *state->groups_payload;
}

// The reply's "delay" as a signed 64-bit whole number; -1 when it is missing, is not such a
// number, or is 0 (no measurement).
std::int64_t delay_value(const SortedJson& reply) {
  const auto member = reply.is_object() ? reply.find("delay") : reply.end();
  if (member == reply.end()) return -1;
  std::int64_t delay = -1;
  if (member->is_number_unsigned()) {
    const std::uint64_t value = member->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      delay = static_cast<std::int64_t>(value);
    }
  } else if (member->is_number_integer()) {
    delay = member->get<std::int64_t>();
  }
  return delay == 0 ? -1 : delay;
}

}  // namespace

CommandAnswer core_change_proxy(CommandContext& ctx, const Json& args) {
  auto record = required_arg<core::DesktopProxyChangeArgs>(args, kArgsKey, "core_change_proxy");
  if (!record) return fail(record.error());
  const Status changed =
      core::desktop::change_proxy_selection(ctx.state, record->group_name, record->proxy_name);
  if (!changed) return fail(changed.error());
  ctx.app.refresh_tray();
  return Json(nullptr);
}

CommandAnswer core_cache_proxy_selection(CommandContext& ctx, const Json& args) {
  auto record =
      required_arg<core::DesktopProxyChangeArgs>(args, kArgsKey, "core_cache_proxy_selection");
  if (!record) return fail(record.error());
  auto state = ctx.state.lock();
  state->cache_proxy_selection(record->group_name, record->proxy_name);
  state.unlock();
  ctx.app.refresh_tray();
  return Json(nullptr);
}

CommandAnswer core_get_proxy_groups(CommandContext& ctx, const Json& /*args*/) {
  Result<std::string> document = proxy_groups_document(ctx.state);
  if (!document) return fail(document.error());
  ctx.app.refresh_tray();
  return core::to_json(core::DesktopProxyGroupsPayload{std::move(*document)});
}

CommandAnswer core_test_delay(CommandContext& ctx, const Json& args) {
  auto record = required_arg<core::DesktopDelayArgs>(args, kArgsKey, "core_test_delay");
  if (!record) return fail(record.error());
  Result<ControllerClient> client = core::ensure_control_core(ctx.state, ctx.app);
  if (!client) return fail(client.error());

  const std::uint64_t timeout = record->timeout.value_or(kDefaultDelayTimeoutMs);
  const std::string test_url =
      core::config::normalize_delay_test_url(record->test_url.value_or(""));
  Result<std::string> url = client->url_segments({"proxies", record->proxy_name, "delay"});
  if (!url) return fail(url.error());
  *url += fmt::format("?url={}&timeout={}", form_encode(test_url), timeout);

  const core::controller::DelayTestContext context{record->proxy_name, test_url, timeout,
                                                   clock().steady_now()};
  http::Request request;
  request.url = std::move(*url);
  // The core answers by itself once its own time-out has passed; the request's bound comes on
  // top of that, so only a core that never answers meets it.
  const std::uint64_t bound =
      core::controller::to_timeout_ms(core::controller::controller_timeouts().request);
  request.timeout_ms = saturating_add(timeout, bound);
  Result<SortedJson> reply = client->send_json(std::move(request), context);
  if (!reply) return fail(reply.error());

  Json document = Json::object();
  document["name"] = record->proxy_name;
  document["url"] = test_url;
  document["value"] = delay_value(*reply);
  return core::to_json(core::DesktopDelayPayload{dump_json(document)});
}

CommandAnswer core_get_external_providers(CommandContext& ctx, const Json& /*args*/) {
  auto state = ctx.state.lock();
  Result<ControllerClient> client = state->controller();
  state.unlock();
  if (!client) return fail(client.error());
  Result<SortedJson> reply = client->get_json("providers/proxies");
  if (!reply) return fail(reply.error());
  SortedJson providers = SortedJson::array();
  if (const auto member = reply->is_object() ? reply->find("providers") : reply->end();
      member != reply->end()) {
    providers = *member;
  }
  return core::to_json(core::DesktopExternalProvidersPayload{dump_json(providers)});
}

CommandAnswer core_update_external_provider(CommandContext& ctx, const Json& args) {
  auto record = required_arg<core::DesktopExternalProviderArgs>(args, kArgsKey,
                                                                "core_update_external_provider");
  if (!record) return fail(record.error());
  auto state = ctx.state.lock();
  Result<ControllerClient> client = state->controller();
  // The core downloads the provider before it answers, which can take minutes: the request
  // goes out without the lock, so a stop, the tray and the exit never wait behind it.
  state.unlock();
  if (!client) return fail(client.error());
  Result<std::string> url = client->url(fmt::format("providers/proxies/{}", record->provider_name));
  if (!url) return fail(url.error());
  http::Request request =
      core::controller::json_request("PUT", std::move(*url), SortedJson::object());
  request.timeout_ms =
      core::controller::to_timeout_ms(core::controller::controller_timeouts().provider_update);
  if (Status updated = client->send_checked(std::move(request)); !updated) {
    return fail(updated.error());
  }
  return Json(nullptr);
}

CommandAnswer core_update_geo_data(CommandContext& ctx, const Json& args) {
  auto record =
      required_arg<core::DesktopGeoDataUpdateArgs>(args, kArgsKey, "core_update_geo_data");
  if (!record) return fail(record.error());
  Result<ControllerClient> client = core::ensure_control_core(ctx.state, ctx.app);
  if (!client) return fail(client.error());
  Result<std::string> url = client->url("configs/geo");
  if (!url) return fail(url.error());
  const SortedJson body = {{"target", record->target.value_or("")}};
  http::Request request = core::controller::json_request("POST", std::move(*url), body);
  request.timeout_ms =
      core::controller::to_timeout_ms(core::controller::controller_timeouts().geo_update);
  if (Status updated = client->send_checked(std::move(request)); !updated) {
    return fail(updated.error());
  }
  return Json(nullptr);
}

}  // namespace qz::commands
