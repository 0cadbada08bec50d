// The page's single entry point: routes one invoke(command, args) call to the application's
// command dispatcher or, for "plugin:<group>|<command>" names, through the permission list
// to the shell's built-in handlers (event, log, app and window groups). Runs on the main
// thread; the window group and event delivery are left to a BuiltinHost the shell provides.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_context.h"
#include "lib/builtin_context.h"
#include "lib/dispatcher.h"
#include "support/log.h"

namespace qz {

// "Command {} not found" for built-ins has the same text as for the application's commands.

// Who made a call: the label of the calling window (its web view has the same label) and
// whether the caller is the application's own page.
struct InvokeCaller {
  std::string window_label;
  bool own_page = false;
};

// Listeners registered by the pages through the event group, by window label.
class EventHub {
 public:
  // Registers a listener of `event` in window `label`; returns its id (never 0).
  std::uint64_t listen(std::string_view label, std::string_view event);
  // Removes listener `id` of `event`; unknown ids are ignored.
  void unlisten(std::string_view event, std::uint64_t id);
  // The listener ids of `event`, per window label; only `label` when given.
  std::map<std::string, std::vector<std::uint64_t>> listeners(
      std::string_view event, const std::optional<std::string>& label) const;

 private:
  struct Listener {
    std::string label;
    std::string event;
  };
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

// What the shell does for the built-ins that touch windows or pages.
class BuiltinHost {
 public:
  virtual ~BuiltinHost() = default;
  // Runs window-group command `command` (without prefix) for the window `label`. Nothing
  // when the shell has no handler for it.
  virtual std::optional<commands::CommandAnswer> window_command(std::string_view command,
                                                                const Json& args,
                                                                std::string_view label) = 0;
  // Hands `event` with `payload` to the listeners `ids` of the page in window `label`.
  virtual void deliver_event(std::string_view label, std::string_view event,
                             const std::vector<std::uint64_t>& ids, const Json& payload) = 0;
};

class InvokeRouter {
 public:
  // `context`, `registry` and `host` must outlive the router.
  InvokeRouter(const BuiltinContext& context, const CommandRegistry& registry, BuiltinHost& host);

  // Routes one call. Every call is answered through `respond` exactly once: at once for
  // built-ins, inline commands and refusals, later (on the main thread) for task commands.
  void invoke(commands::CommandContext ctx, const InvokeCaller& caller, std::string_view command,
              Json args, Responder respond);

  // Sends a back-end event to the listeners of window "main" or of every window.
  void emit(std::string_view event, EventTarget target, const Json& payload);

  EventHub& events() { return events_; }

 private:
  commands::CommandAnswer run_builtin(const InvokeCaller& caller, std::string_view full_name,
                                      std::string_view group, std::string_view command,
                                      const Json& args);
  commands::CommandAnswer event_command(const InvokeCaller& caller, std::string_view full_name,
                                        std::string_view command, const Json& args);
  void deliver(std::string_view event, const std::optional<std::string>& label,
               const Json& payload);

  const BuiltinContext& context_;
  const CommandRegistry& registry_;
  BuiltinHost& host_;
  EventHub events_;
};

// The log level of a page's log line: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
std::optional<log::Level> page_log_level(std::int64_t level);

}  // namespace qz
