#include "lib/builtin_commands.h"

#include <fmt/format.h>

#include "support/log.h"

namespace qz {
namespace {

constexpr std::string_view kPageLogTarget = "webview";
constexpr std::string_view kInvalidEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
constexpr std::string_view kInvalidLogLevel = "invalid log level {}";
// How much of one page log message the log keeps: a page can send any length, and one line
// must neither swell the log folder nor push the earlier archives out.
constexpr std::size_t kMaxPageLogBytes = 4096;
constexpr std::string_view kPageLogCut = "{}… ({} of {} bytes cut)";

// The page's message as one log line: line breaks escaped, and past kMaxPageLogBytes cut at
// a character boundary with a mark of how much was left out.
std::string page_log_line(std::string_view message) {
  if (message.size() <= kMaxPageLogBytes) return log::escape_line(message);
  std::size_t keep = kMaxPageLogBytes;
  while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format(fmt::runtime(kPageLogCut), log::escape_line(message.substr(0, keep)),
                     message.size() - keep, message.size());
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> event_name_arg(const Json& args, std::string_view command) {
  auto name = commands::required_arg<std::string>(args, "event", command);
  if (!name) return name;
  if (!is_valid_event_name(*name)) {
    return fail(commands::invalid_args_text("event", command, kInvalidEventName));
  }
  return name;
}

Json payload_arg(const Json& args) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find("payload");
  return it == args.end() ? Json(nullptr) : *it;
}

// emit_to's target: a window label, or an object with a "label".
Result<std::string> target_label_arg(const Json& args) {
  const auto it = args.is_object() ? args.find("target") : args.end();
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  if (it != args.end() && it->is_object()) {
    const auto label = it->find("label");
    if (label != it->end() && label->is_string()) return label->get<std::string>();
  }
  if (it == args.end()) {
    return fail(commands::invalid_args_text(
        "target", "emit_to",
        fmt::format(fmt::runtime(commands::kMissingKey), "emit_to", "target")));
  }
  return fail(commands::invalid_args_text("target", "emit_to", "expected a window label"));
}

}  // namespace

std::uint64_t EventHub::listen(std::string_view label, std::string_view event) {
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, Listener{std::string(label), std::string(event)});
  return id;
}

void EventHub::unlisten(std::string_view event, std::uint64_t id) {
  const auto it = listeners_.find(id);
  if (it != listeners_.end() && it->second.event == event) listeners_.erase(it);
}

std::map<std::string, std::vector<std::uint64_t>> EventHub::listeners(
    std::string_view event, const std::optional<std::string>& label) const {
  std::map<std::string, std::vector<std::uint64_t>> out;
  for (const auto& [id, listener] : listeners_) {
    if (listener.event != event) continue;
    if (label && listener.label != *label) continue;
    out[listener.label].push_back(id);
  }
  return out;
}

std::optional<log::Level> page_log_level(std::int64_t level) {
  switch (level) {
    case 1:
      return log::Level::kTrace;
    case 2:
      return log::Level::kDebug;
    case 3:
      return log::Level::kInfo;
    case 4:
      return log::Level::kWarn;
    case 5:
      return log::Level::kError;
    default:
      return std::nullopt;
  }
}

InvokeRouter::InvokeRouter(const BuiltinContext& context, const CommandRegistry& registry,
                           BuiltinHost& host)
    : context_(context), registry_(registry), host_(host) {}

void InvokeRouter::invoke(commands::CommandContext ctx, const InvokeCaller& caller,
                          std::string_view command, Json args, Responder respond) {
  if (!command.starts_with(kBuiltinPrefix)) {
    // The application's own commands are not subject to the permission list.
    if (!dispatch_command(registry_, ctx, command, std::move(args), respond)) {
      respond(fail(command_not_found_text(command)));
    }
    return;
  }
  if (!is_shell_command_allowed(context_.permissions, command, caller.window_label,
                                caller.own_page)) {
    respond(fail(command_not_allowed_text(command)));
    return;
  }
  const std::string_view rest = command.substr(kBuiltinPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    respond(fail(command_not_found_text(command)));
    return;
  }
  respond(run_builtin(caller, command, rest.substr(0, bar), rest.substr(bar + 1), args));
}

commands::CommandAnswer InvokeRouter::run_builtin(const InvokeCaller& caller,
                                                  std::string_view full_name,
                                                  std::string_view group, std::string_view command,
                                                  const Json& args) {
  if (group == "event") return event_command(caller, full_name, command, args);
  if (group == "log" && command == "log") {
    auto level_value =
        commands::required_arg<json_record::WholeNumber<std::int64_t>>(args, "level", "log");
    if (!level_value) return fail(level_value.error());
    auto message = commands::required_arg<std::string>(args, "message", "log");
    if (!message) return fail(message.error());
    const auto level = page_log_level(level_value->value);
    if (!level) {
      return fail(commands::invalid_args_text(
          "level", "log", fmt::format(fmt::runtime(kInvalidLogLevel), level_value->value)));
    }
    // One call, one bounded line: line breaks in the message are escaped.
    log::write(*level, kPageLogTarget, page_log_line(*message));
    return Json(nullptr);
  }
  if (group == "app") {
    if (command == "name") return Json(context_.product.name);
    if (command == "version") return Json(context_.product.version.to_string());
    if (command == "identifier") return Json(context_.config.identifier);
  }
  if (group == "window") {
    if (auto answer = host_.window_command(command, args, caller.window_label)) return *answer;
  }
  return fail(command_not_found_text(full_name));
}

commands::CommandAnswer InvokeRouter::event_command(const InvokeCaller& caller,
                                                    std::string_view full_name,
                                                    std::string_view command, const Json& args) {
  if (command == "listen") {
    auto event = event_name_arg(args, "listen");
    if (!event) return fail(event.error());
    return Json(events_.listen(caller.window_label, *event));
  }
  if (command == "unlisten") {
    auto event = event_name_arg(args, "unlisten");
    if (!event) return fail(event.error());
    auto id = commands::required_arg<json_record::WholeNumber<std::uint64_t>>(args, "eventId",
                                                                              "unlisten");
    if (!id) return fail(id.error());
    events_.unlisten(*event, id->value);
    return Json(nullptr);
  }
  if (command == "emit") {
    auto event = event_name_arg(args, "emit");
    if (!event) return fail(event.error());
    deliver(*event, std::nullopt, payload_arg(args));
    return Json(nullptr);
  }
  if (command == "emit_to") {
    auto label = target_label_arg(args);
    if (!label) return fail(label.error());
    auto event = event_name_arg(args, "emit_to");
    if (!event) return fail(event.error());
    deliver(*event, *label, payload_arg(args));
    return Json(nullptr);
  }
  return fail(command_not_found_text(full_name));
}

void InvokeRouter::emit(std::string_view event, EventTarget target, const Json& payload) {
  deliver(event, target == EventTarget::kMain ? std::optional<std::string>("main") : std::nullopt,
          payload);
}

void InvokeRouter::deliver(std::string_view event, const std::optional<std::string>& label,
                           const Json& payload) {
  for (const auto& [window, ids] : events_.listeners(event, label)) {
    host_.deliver_event(window, event, ids, payload);
  }
}

}  // namespace qz
