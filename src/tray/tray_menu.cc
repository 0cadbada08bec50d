#include "tray/tray_menu.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

namespace qz::tray {
namespace {

constexpr std::string_view kToggleWindowText = "显示/隐藏窗口";
constexpr std::string_view kOpenAppDataDirText = "打开应用数据目录";
constexpr std::string_view kOpenLogDirText = "打开日志目录";
constexpr std::string_view kRestartText = "重启应用";
constexpr std::string_view kQuitText = "退出";
constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kSetMenuFailed = "刷新托盘菜单失败：{}";

// Compared after ASCII lower-casing, untrimmed.
constexpr std::array<std::string_view, 6> kShownGroupTypes = {
    "select", "selector", "url-test", "fallback", "load-balance", "relay"};
// Compared after trimming and ASCII lower-casing.
constexpr std::array<std::string_view, 3> kHiddenGroupNames = {"dns", "reject", "direct"};

bool is_shown_group_type(std::string_view type) {
  const std::string lower = ascii_lower(type);
  for (std::string_view shown : kShownGroupTypes) {
    if (lower == shown) return true;
  }
  return false;
}

bool is_hidden_group_name(std::string_view trimmed_name) {
  const std::string lower = ascii_lower(trimmed_name);
  for (std::string_view hidden : kHiddenGroupNames) {
    if (lower == hidden) return true;
  }
  return false;
}

// The text of `object[key]` when it is a string.
const std::string* string_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The name's first kMaxLabelChars - 1 characters and "…" when it has more than kMaxLabelChars.
std::string cut_label(std::string_view name) {
  std::size_t chars = 0;
  std::size_t cut_at = name.size();  // Byte offset after kMaxLabelChars - 1 characters.
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Every byte that is not a UTF-8 continuation byte begins a character.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxLabelChars - 1) cut_at = i;
    if (++chars > kMaxLabelChars)
      return std::string(name.substr(0, cut_at)) + std::string(kEllipsis);
  }
  return std::string(name);
}

// make_tray_proxy_item: nothing for a name that is empty once trimmed.
std::optional<TrayProxyItem> make_tray_proxy_item(std::string_view raw, std::string_view now) {
  const std::string_view name = trim(raw);
  if (name.empty()) return std::nullopt;
  return TrayProxyItem{std::string(name), cut_label(name), name == now};
}

// collect_tray_proxies: the members that are texts or objects with a text "name".
std::vector<TrayProxyItem> collect_tray_proxies(const Json& all, std::string_view now) {
  std::vector<TrayProxyItem> proxies;
  for (const Json& member : all) {
    if (proxies.size() == kMaxTrayProxies) break;
    const std::string* name = nullptr;
    if (member.is_string()) {
      name = member.get_ptr<const std::string*>();
    } else if (member.is_object()) {
      name = string_member(member, "name");
    }
    if (name == nullptr) continue;
    if (auto item = make_tray_proxy_item(*name, now)) proxies.push_back(std::move(*item));
  }
  return proxies;
}

std::optional<TrayProxyGroup> select_tray_group(const Json& group) {
  if (!group.is_object()) return std::nullopt;
  const std::string* type = string_member(group, "type");
  if (type == nullptr || !is_shown_group_type(*type)) return std::nullopt;
  const std::string* raw_name = string_member(group, "name");
  if (raw_name == nullptr) return std::nullopt;
  const std::string_view name = trim(*raw_name);
  if (name.empty()) return std::nullopt;
  if (const auto hidden = group.find("hidden");
      hidden != group.end() && hidden->is_boolean() && hidden->get<bool>()) {
    return std::nullopt;
  }
  if (is_hidden_group_name(name)) return std::nullopt;
  const std::string* now = string_member(group, "now");
  const auto all = group.find("all");
  if (all == group.end() || !all->is_array()) return std::nullopt;
  std::vector<TrayProxyItem> proxies =
      collect_tray_proxies(*all, now != nullptr ? std::string_view(*now) : std::string_view());
  if (proxies.empty()) return std::nullopt;
  return TrayProxyGroup{std::string(name), std::move(proxies)};
}

MenuItem item(std::string_view id, std::string_view text) {
  return MenuItem{MenuItemKind::kItem, std::string(id), std::string(text)};
}

MenuItem separator() { return MenuItem{MenuItemKind::kSeparator}; }

}  // namespace

std::string encode_hex_upper(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

std::optional<std::string> decode_hex_name(std::string_view hex) {
  auto bytes = hex_decode(hex);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string proxy_menu_id(std::string_view group, std::string_view proxy) {
  return std::string(kProxyIdPrefix) + encode_hex_upper(group) + std::string(kProxyIdSeparator) +
         encode_hex_upper(proxy);
}

std::optional<ProxyMenuTarget> parse_proxy_menu_id(std::string_view id) {
  if (!id.starts_with(kProxyIdPrefix)) return std::nullopt;
  const std::string_view rest = id.substr(kProxyIdPrefix.size());
  const std::size_t split = rest.find(kProxyIdSeparator);
  if (split == std::string_view::npos) return std::nullopt;
  auto group = decode_hex_name(rest.substr(0, split));
  auto proxy = decode_hex_name(rest.substr(split + kProxyIdSeparator.size()));
  if (!group || !proxy) return std::nullopt;
  return ProxyMenuTarget{std::move(*group), std::move(*proxy)};
}

std::vector<TrayProxyGroup> parse_tray_proxy_groups(std::string_view document,
                                                    std::size_t max_groups) {
  std::vector<TrayProxyGroup> groups;
  auto parsed = parse_json(document);
  if (!parsed || !parsed->is_array()) return groups;
  for (const Json& element : *parsed) {
    if (groups.size() >= max_groups) break;
    if (auto group = select_tray_group(element)) groups.push_back(std::move(*group));
  }
  return groups;
}

std::optional<std::vector<TrayProxyGroup>> tray_proxy_groups(core::SharedCoreState& state) {
  auto guard = state.try_lock();
  if (!guard) return std::nullopt;
  if (!(*guard)->groups_payload) return std::vector<TrayProxyGroup>();
  return parse_tray_proxy_groups(*(*guard)->groups_payload, kMaxTrayGroups);
}

MenuItem build_proxy_groups_menu(const std::vector<TrayProxyGroup>& groups) {
  MenuItem submenu{MenuItemKind::kSubmenu, "", std::string(kProxyGroupsTitle)};
  if (groups.empty()) {
    MenuItem empty = item(kProxyEmptyId, kProxyEmptyText);
    empty.enabled = false;
    submenu.items.push_back(std::move(empty));
    return submenu;
  }
  for (std::size_t g = 0; g < groups.size() && g < kMaxTrayGroups; ++g) {
    const TrayProxyGroup& group = groups[g];
    MenuItem group_menu{MenuItemKind::kSubmenu, "", group.name};
    for (std::size_t p = 0; p < group.proxies.size() && p < kMaxTrayProxies; ++p) {
      const TrayProxyItem& proxy = group.proxies[p];
      MenuItem check{MenuItemKind::kCheckItem, proxy_menu_id(group.name, proxy.name), proxy.label};
      check.checked = proxy.checked;
      group_menu.items.push_back(std::move(check));
    }
    submenu.items.push_back(std::move(group_menu));
  }
  return submenu;
}

TrayMenu build_tray_menu(const std::vector<TrayProxyGroup>& groups) {
  TrayMenu menu;
  menu.items.push_back(item(kToggleWindowId, kToggleWindowText));
  menu.items.push_back(separator());
  menu.items.push_back(build_proxy_groups_menu(groups));
  menu.items.push_back(separator());
  menu.items.push_back(item(kOpenAppDataDirId, kOpenAppDataDirText));
  menu.items.push_back(item(kOpenLogDirId, kOpenLogDirText));
  menu.items.push_back(separator());
  menu.items.push_back(item(kRestartId, kRestartText));
  menu.items.push_back(item(kQuitId, kQuitText));
  return menu;
}

TrayMenu build_tray_menu(core::SharedCoreState& state) {
  return build_tray_menu(tray_proxy_groups(state).value_or(std::vector<TrayProxyGroup>()));
}

RefreshOutcome refresh_tray_menu(core::SharedCoreState& state, TrayIcon* icon) {
  if (icon == nullptr) return RefreshOutcome::kNoIcon;
  auto guard = state.try_lock();
  // Busy: whoever holds the lock, or waits for it, is about to change the groups or has
  // changed nothing; an empty "节点列表未就绪" here would wipe a good menu for as long as the
  // page keeps the lock busy, so the icon keeps what it shows.
  if (!guard) return RefreshOutcome::kKept;
  std::vector<TrayProxyGroup> groups;
  if ((*guard)->groups_payload) {
    groups = parse_tray_proxy_groups(*(*guard)->groups_payload, kMaxTrayGroups);
  }
  // Handed over while the lock is still held, so menus reach the icon in the order in which
  // they were read from the state.
  Status set = icon->set_menu(build_tray_menu(groups));
  guard->unlock();
  if (!set) {
    log::warn(kTrayLogTarget, fmt::format(fmt::runtime(kSetMenuFailed), set.error()));
    return RefreshOutcome::kFailed;
  }
  return RefreshOutcome::kReplaced;
}

}  // namespace qz::tray
