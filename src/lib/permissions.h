// The permission list of the shell's built-in commands ("plugin:<group>|<command>"): which
// of them the application's own page may invoke from which window. The application's own
// commands (names without the "plugin:" prefix) are never checked here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz {

struct CommandGrant {
  std::string command;                // Full name, e.g. "plugin:window|minimize".
  std::vector<std::string> windows;   // Glob patterns over window labels.
  std::vector<std::string> webviews;  // Glob patterns over web-view labels.
  bool local_only = true;             // Only the application's own page matches.
};

struct PermissionList {
  std::vector<CommandGrant> allowed;
  std::vector<CommandGrant> denied;
};

// The resolved list of the window "main": 125 allowed commands and one denied
// ("plugin:webview|internal_toggle_devtools").
PermissionList resolved_permissions();

// Whether `command` may run for a call from the window `window_label` (whose web view has
// the same label); `own_page` tells whether the caller is the application's own page. A
// denied command is refused whatever the caller.
bool is_shell_command_allowed(const PermissionList& list, std::string_view command,
                              std::string_view window_label, bool own_page);

inline constexpr std::string_view kBuiltinPrefix = "plugin:";

// "Command {} not allowed by ACL".
std::string command_not_allowed_text(std::string_view command);

}  // namespace qz
