// The command dispatcher: binds the page's 34 command names to their bodies, reads nothing
// itself (bodies read their arguments by key), runs inline commands at once on the calling
// (main) thread and task commands on the application's task runner, and answers through the
// responder on the main thread.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "commands/command_context.h"

namespace qz {

enum class RunMode { kInline, kTask };

struct CommandSpec {
  std::string_view name;
  RunMode mode;
};

// The 34 commands in the order the dispatcher compares them.
std::span<const CommandSpec> command_table();

using CommandBody = std::function<commands::CommandAnswer(commands::CommandContext&, const Json&)>;
using Responder = std::function<void(commands::CommandAnswer)>;

class CommandRegistry {
 public:
  // Binds `body` to `name`, which must be one of the table's names.
  void add(std::string_view name, CommandBody body);
  // The body bound to exactly `name` (same length, same bytes), or nullptr.
  const CommandBody* find(std::string_view name) const;

 private:
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// Every command body that the application has.
const CommandRegistry& default_registry();

// "Command {} not found".
std::string command_not_found_text(std::string_view name);

// Dispatches one call from the page. Returns false (and drops the call) when `name` is not a
// registered command; the caller then rejects it with command_not_found_text(). Inline
// commands have answered when this returns; task commands answer later through
// ctx.app.run_on_main(). Called on the main thread.
bool dispatch_command(const CommandRegistry& registry, commands::CommandContext ctx,
                      std::string_view name, Json args, Responder respond);

}  // namespace qz
