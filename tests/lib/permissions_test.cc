#include "lib/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace qz {
namespace {

TEST(PermissionsTest, ResolvesOneHundredTwentyFiveAllowedAndOneDenied) {
  const PermissionList list = resolved_permissions();
  EXPECT_EQ(list.allowed.size(), 125u);
  ASSERT_EQ(list.denied.size(), 1u);
  EXPECT_EQ(list.denied[0].command, "plugin:webview|internal_toggle_devtools");
  std::set<std::string> names;
  for (const CommandGrant& grant : list.allowed) {
    names.insert(grant.command);
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grant.local_only);
  }
  EXPECT_EQ(names.size(), 125u);
}

TEST(PermissionsTest, DecidesBuiltInCommandsForTheCaller) {
  struct Case {
    std::string_view command;
    std::string_view window;
    bool own_page;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|minimize", "main", true, true},
      {"plugin:window|set_title", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:log|log", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:orvane-core|start", "main", true, true},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:webview|internal_toggle_devtools", "main", true, false},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:window|minimize", "other", true, false},
      {"plugin:window|minimize", "mainx", true, false},
      {"plugin:window|minimize", "main", false, false},
      {"plugin:Window|minimize", "main", true, false},
      {"core_status", "main", true, false},  // Not a built-in: the list has no entry.
  };
  const PermissionList list = resolved_permissions();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.window));
    EXPECT_EQ(is_shell_command_allowed(list, c.command, c.window, c.own_page), c.allowed);
  }
}

TEST(PermissionsTest, TheDeniedListWinsOverAnAllowingGrant) {
  PermissionList list;
  list.allowed.push_back({"plugin:x|y", {"*"}, {}, false});
  EXPECT_TRUE(is_shell_command_allowed(list, "plugin:x|y", "any", false));
  list.denied.push_back({"plugin:x|y", {"main"}, {}, true});
  EXPECT_FALSE(is_shell_command_allowed(list, "plugin:x|y", "any", false));
}

TEST(PermissionsTest, NotAllowedText) {
  EXPECT_EQ(command_not_allowed_text("plugin:window|hide"),
            "Command plugin:window|hide not allowed by ACL");
}

}  // namespace
}  // namespace qz
