// The tray icon's menu as plain data: the fixed items, the "节点选择" submenu built from the
// cached proxy-groups document of the core state, and the ids that carry a group's and a
// proxy's name through a click. The desktop shell renders a TrayMenu; nothing here knows GTK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/core_state.h"
#include "support/result.h"

namespace qz::tray {

inline constexpr std::string_view kTrayLogTarget = "orvane_client_react_lib::tray";
inline constexpr std::string_view kTrayIconId = "orvane-main-tray";

inline constexpr std::string_view kToggleWindowId = "toggle-window";
inline constexpr std::string_view kOpenAppDataDirId = "open-app-data-dir";
inline constexpr std::string_view kOpenLogDirId = "open-log-dir";
inline constexpr std::string_view kRestartId = "restart";
inline constexpr std::string_view kQuitId = "quit";
inline constexpr std::string_view kProxyEmptyId = "proxy-empty";
inline constexpr std::string_view kProxyIdPrefix = "proxy::";
inline constexpr std::string_view kProxyIdSeparator = "::";

inline constexpr std::string_view kProxyGroupsTitle = "节点选择";
inline constexpr std::string_view kProxyEmptyText = "节点列表未就绪";

inline constexpr std::size_t kMaxTrayGroups = 6;
inline constexpr std::size_t kMaxTrayProxies = 40;
// Labels longer than this many Unicode scalar values are cut to one less and end in "…".
inline constexpr std::size_t kMaxLabelChars = 48;

struct TrayProxyItem {
  std::string name;   // The proxy's name as the group lists it, trimmed; used in the item id.
  std::string label;  // The name as shown, cut to kMaxLabelChars characters.
  bool checked = false;

  bool operator==(const TrayProxyItem&) const = default;
};

struct TrayProxyGroup {
  std::string name;                    // Trimmed; the submenu's title and the id's group part.
  std::vector<TrayProxyItem> proxies;  // One to kMaxTrayProxies items.

  bool operator==(const TrayProxyGroup&) const = default;
};

enum class MenuItemKind { kItem, kCheckItem, kSeparator, kSubmenu };

struct MenuItem {
  MenuItemKind kind = MenuItemKind::kItem;
  std::string id;    // Empty for separators and submenus.
  std::string text;  // Empty for separators.
  bool enabled = true;
  bool checked = false;         // Check items only.
  std::vector<MenuItem> items;  // Submenus only.

  bool operator==(const MenuItem&) const = default;
};

struct TrayMenu {
  std::vector<MenuItem> items;

  bool operator==(const TrayMenu&) const = default;
};

// Each byte of `text` as two upper-case hexadecimal digits.
std::string encode_hex_upper(std::string_view text);
// The text whose bytes `hex` spells (digits of either case), or nothing when the length is odd,
// a character is not a hexadecimal digit or the bytes are not valid UTF-8.
std::optional<std::string> decode_hex_name(std::string_view hex);

// "proxy::" + hex(group) + "::" + hex(proxy): both names survive whatever they contain.
std::string proxy_menu_id(std::string_view group, std::string_view proxy);

// The group and proxy names of a proxy item's id, or nothing when `id` is not one (no
// "proxy::" prefix, no "::" between the parts, or a part that does not decode).
struct ProxyMenuTarget {
  std::string group;
  std::string proxy;
};
std::optional<ProxyMenuTarget> parse_proxy_menu_id(std::string_view id);

// The groups a proxy-groups document yields for the tray, in document order: shown types only,
// named, not hidden, not "dns"/"reject"/"direct", with at least one usable member (at most
// kMaxTrayProxies). Anything that is not a well-formed JSON array gives no groups. Keeps the
// first `max_groups` groups (the default keeps every group); the rest of the document is
// still read, to tell whether it is well-formed.
std::vector<TrayProxyGroup> parse_tray_proxy_groups(std::string_view document,
                                                    std::size_t max_groups = SIZE_MAX);

// The first kMaxTrayGroups groups of the state's cached document. Only tries the state lock
// (and holds it only to copy the document): nothing when it is held or waited for elsewhere;
// an empty list when the state has no document.
std::optional<std::vector<TrayProxyGroup>> tray_proxy_groups(core::SharedCoreState& state);

// The "节点选择" submenu: one submenu of check items per group, or the disabled "proxy-empty"
// item when there are no groups. Uses at most kMaxTrayGroups groups.
MenuItem build_proxy_groups_menu(const std::vector<TrayProxyGroup>& groups);

// The whole menu around build_proxy_groups_menu(groups).
TrayMenu build_tray_menu(const std::vector<TrayProxyGroup>& groups);
// The menu for the state as it is now; a state whose lock is busy gives the empty submenu.
TrayMenu build_tray_menu(core::SharedCoreState& state);

// The shell's tray icon as the tray module sees it.
class TrayIcon {
 public:
  TrayIcon() = default;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  virtual ~TrayIcon() = default;

  // Hands `menu` to the icon; callable from any thread. The icon swaps it in on the main
  // thread unless it already shows a menu of a higher `revision` (a later read of the state
  // that overtook this one). Revisions start at 1; a first menu shown before any refresh
  // counts as 0.
  virtual Status set_menu(TrayMenu menu, std::uint64_t revision) = 0;
};

enum class RefreshOutcome {
  kNoIcon,    // There is no tray icon (yet): nothing to do.
  kReplaced,  // The icon was handed a new menu.
  kKept,      // The state lock was busy: the icon keeps the menu it has.
  kFailed,    // The icon refused the menu (logged).
};

// Rebuilds the menu from the state and hands it to `icon`; nothing when there is no icon.
// Only tries the state lock: a busy state leaves the current menu in place. The caller must
// not hold the state lock. Any thread.
RefreshOutcome refresh_tray_menu(core::SharedCoreState& state, TrayIcon* icon);

}  // namespace qz::tray
