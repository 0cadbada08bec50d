#include "lib/permissions.h"

#include <fmt/format.h>
#include <fnmatch.h>

namespace qz {
namespace {

constexpr std::string_view kNotAllowedByAcl = "Command {} not allowed by ACL";
constexpr std::string_view kMainWindowPattern = "main";

struct GroupCommands {
  std::string_view group;
  std::vector<std::string_view> commands;
};

// The commands the window "main" is granted, by group: the default sets of the shell's
// groups, six further window commands, the log group and the application's own plugin.
const std::vector<GroupCommands>& allowed_groups() {
  static const std::vector<GroupCommands> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"log", {"log"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"orvane-core",
       {"setup",
        "start",
        "stop",
        "status",
        "safeAreaInsets",
        "moveTaskToBack",
        "updateTileStatus",
        "requestAddTile",
        "updateConfig",
        "changeProxy",
        "getProxyGroups",
        "testDelay",
        "getExternalProviders",
        "updateExternalProvider",
        "updateGeoData",
        "setMode",
        "log",
        "readLogs",
        "copyLogs",
        "saveTextFile",
        "openExternalUrl",
        "installApk",
        "googleServicesStatus",
        "secureStorageSet",
        "secureStorageGet",
        "secureStorageRemove"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_title",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize"}},
  };
  return groups;
}

CommandGrant main_grant(std::string command) {
  return CommandGrant{std::move(command), {std::string(kMainWindowPattern)}, {}, true};
}

bool glob_matches(const std::vector<std::string>& patterns, std::string_view label) {
  const std::string text(label);
  for (const std::string& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

const CommandGrant* find_grant(const std::vector<CommandGrant>& grants, std::string_view command) {
  for (const CommandGrant& grant : grants) {
    if (grant.command == command) return &grant;
  }
  return nullptr;
}

}  // namespace

PermissionList resolved_permissions() {
  PermissionList list;
  for (const GroupCommands& group : allowed_groups()) {
    for (std::string_view command : group.commands) {
      list.allowed.push_back(main_grant(fmt::format("plugin:{}|{}", group.group, command)));
    }
  }
  list.denied.push_back(main_grant("plugin:webview|internal_toggle_devtools"));
  return list;
}

bool is_shell_command_allowed(const PermissionList& list, std::string_view command,
                              std::string_view window_label, bool own_page) {
  if (find_grant(list.denied, command) != nullptr) return false;
  const CommandGrant* grant = find_grant(list.allowed, command);
  if (grant == nullptr) return false;
  if (grant->local_only && !own_page) return false;
  return glob_matches(grant->windows, window_label) || glob_matches(grant->webviews, window_label);
}

std::string command_not_allowed_text(std::string_view command) {
  return fmt::format(fmt::runtime(kNotAllowedByAcl), command);
}

}  // namespace qz
