#include "tray/tray_menu.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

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

// The name's first kMaxLabelChars - 1 characters and "…" when it has more than kMaxLabelChars.
std::string cut_label(std::string_view name) {
  std::size_t chars = 0;
  std::size_t cut_at = name.size();  // Byte offset after kMaxLabelChars - 1 characters.
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Every byte that is not a UTF-8 continuation byte begins a character.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxLabelChars - 1) cut_at = i;
    if (++chars > kMaxLabelChars) {
      return std::string(name.substr(0, cut_at)) + std::string(kEllipsis);
    }
  }
  return std::string(name);
}

// Reads the groups document in one pass, without building a JSON tree: a tree of a document
// with 50 groups of 500 members costs far more than the menu needs. Only the keys the tray
// looks at are kept, and at most kMaxTrayProxies usable members per group; groups after
// `max_groups` are only checked for being well-formed. A key given twice counts with its last
// value, as in a parsed tree.
class GroupsReader {
 public:
  using string_t = std::string;
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using binary_t = nlohmann::json::binary_t;

  explicit GroupsReader(std::size_t max_groups) : max_groups_(max_groups) {}

  // The groups, or none when the text is not a well-formed JSON array.
  std::vector<TrayProxyGroup> take(bool parsed) {
    if (!parsed || !top_is_array_) return {};
    return std::move(groups_);
  }

  bool null() { return other_scalar(); }
  bool boolean(bool value) {
    if (skipping()) return true;
    if (in(Frame::kGroup) && key_ == "hidden") {
      group_.hidden = value;
      return true;
    }
    return other_scalar();
  }
  bool number_integer(number_integer_t) { return other_scalar(); }
  bool number_unsigned(number_unsigned_t) { return other_scalar(); }
  bool number_float(number_float_t, const string_t&) { return other_scalar(); }
  bool binary(binary_t&) { return other_scalar(); }
  bool string(string_t& value) {
    if (skipping()) return true;
    if (frames_.empty()) return false;  // A text, not an array.
    switch (frames_.back()) {
      case Frame::kTop:
        return true;
      case Frame::kGroup:
        if (key_ == "type") group_.type = std::move(value);
        if (key_ == "name") group_.name = std::move(value);
        if (key_ == "now") group_.now = std::move(value);
        if (key_ == "hidden") group_.hidden = false;
        if (key_ == "all") group_.all_is_array = false;
        return true;
      case Frame::kAll:
        add_member(value);
        return true;
      case Frame::kMember:
        if (key_ == "name") member_name_ = std::move(value);
        return true;
    }
    return true;
  }

  bool start_object(std::size_t) {
    if (skipping()) return skip();
    if (frames_.empty()) return false;  // An object, not an array.
    switch (frames_.back()) {
      case Frame::kTop:
        group_ = GroupFields{};
        frames_.push_back(Frame::kGroup);
        return true;
      case Frame::kAll:
        member_name_.reset();
        frames_.push_back(Frame::kMember);
        return true;
      case Frame::kGroup:
      case Frame::kMember:
        other_value();
        return skip();
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping()) return skip();
    if (frames_.empty()) {
      top_is_array_ = true;
      frames_.push_back(Frame::kTop);
      return true;
    }
    if (in(Frame::kGroup) && key_ == "all") {
      group_.all_is_array = true;
      group_.members.clear();
      frames_.push_back(Frame::kAll);
      return true;
    }
    if (in(Frame::kGroup) || in(Frame::kMember)) other_value();
    return skip();
  }

  bool key(string_t& name) {
    if (!skipping()) key_ = std::move(name);
    return true;
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }

 private:
  enum class Frame { kTop, kGroup, kAll, kMember };

  struct GroupFields {
    std::optional<std::string> type;
    std::optional<std::string> name;
    std::optional<std::string> now;
    bool hidden = false;
    bool all_is_array = false;
    std::vector<std::string> members;  // Trimmed and not empty; at most kMaxTrayProxies.
  };

  bool in(Frame frame) const { return !frames_.empty() && frames_.back() == frame; }
  bool skipping() const { return skip_depth_ > 0; }
  bool skip() {
    ++skip_depth_;
    return true;
  }

  // A value of the current key that is neither a text nor the boolean true.
  void other_value() {
    if (in(Frame::kGroup)) {
      if (key_ == "type") group_.type.reset();
      if (key_ == "name") group_.name.reset();
      if (key_ == "now") group_.now.reset();
      if (key_ == "hidden") group_.hidden = false;
      if (key_ == "all") group_.all_is_array = false;
    } else if (in(Frame::kMember) && key_ == "name") {
      member_name_.reset();
    }
  }

  bool other_scalar() {
    if (skipping()) return true;
    if (frames_.empty()) return false;  // A scalar, not an array.
    other_value();
    return true;
  }

  bool end() {
    if (skipping()) {
      --skip_depth_;
      return true;
    }
    const Frame done = frames_.back();
    frames_.pop_back();
    if (done == Frame::kMember) {
      if (member_name_) add_member(*member_name_);
    } else if (done == Frame::kGroup) {
      finish_group();
    }
    return true;
  }

  // collect_tray_proxies: members are kept trimmed; empty ones are skipped.
  void add_member(std::string_view raw) {
    if (groups_.size() >= max_groups_ || group_.members.size() >= kMaxTrayProxies) return;
    const std::string_view name = trim(raw);
    if (!name.empty()) group_.members.emplace_back(name);
  }

  // select_tray_group.
  void finish_group() {
    if (groups_.size() >= max_groups_) return;
    if (!group_.type || !is_shown_group_type(*group_.type)) return;
    if (!group_.name) return;
    const std::string_view name = trim(*group_.name);
    if (name.empty() || group_.hidden || is_hidden_group_name(name)) return;
    if (!group_.all_is_array || group_.members.empty()) return;
    const std::string_view now = group_.now ? std::string_view(*group_.now) : std::string_view();
    TrayProxyGroup group{std::string(name), {}};
    group.proxies.reserve(group_.members.size());
    for (std::string& member : group_.members) {
      std::string label = cut_label(member);
      const bool checked = member == now;
      group.proxies.push_back(TrayProxyItem{std::move(member), std::move(label), checked});
    }
    groups_.push_back(std::move(group));
  }

  const std::size_t max_groups_;
  std::vector<Frame> frames_;  // Open containers that are read; skipped ones only count.
  std::size_t skip_depth_ = 0;
  std::string key_;  // The last key of the innermost open object that is read.
  bool top_is_array_ = false;
  GroupFields group_;                       // The group being read.
  std::optional<std::string> member_name_;  // The member object being read: its "name".
  std::vector<TrayProxyGroup> groups_;
};

struct GroupsRead {
  std::optional<std::string> document;
  std::uint64_t revision = 0;
};

// A copy of the state's document, taken with the try-lock and held only for the copy, so
// that reading a large document never keeps the state's waiters waiting. The revision is
// drawn under the lock: revisions follow the order of the reads.
std::optional<GroupsRead> read_groups_document(core::SharedCoreState& state) {
  static std::atomic<std::uint64_t> last_revision{0};
  auto guard = state.try_lock();
  if (!guard) return std::nullopt;
  return GroupsRead{(*guard)->groups_payload, ++last_revision};
}

MenuItem item(std::string_view id, std::string_view text) {
  return MenuItem{MenuItemKind::kItem, std::string(id), std::string(text)};
}

MenuItem separator() { return MenuItem{MenuItemKind::kSeparator}; }

}  // namespace

std::string encode_hex_upper(std::string_view text) { return ascii_upper(hex_encode(text)); }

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
  GroupsReader reader(max_groups);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(document, &reader);
  } catch (const nlohmann::json::exception&) {
    parsed = false;
  }
  return reader.take(parsed);
}

std::optional<std::vector<TrayProxyGroup>> tray_proxy_groups(core::SharedCoreState& state) {
  auto read = read_groups_document(state);
  if (!read) return std::nullopt;
  if (!read->document) return std::vector<TrayProxyGroup>();
  return parse_tray_proxy_groups(*read->document, kMaxTrayGroups);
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
  auto read = read_groups_document(state);
  // Busy: whoever holds the lock, or waits for it, is about to change the groups or has
  // changed nothing; an empty "节点列表未就绪" here would wipe a good menu for as long as the
  // page keeps the lock busy, so the icon keeps what it shows.
  if (!read) return RefreshOutcome::kKept;
  std::vector<TrayProxyGroup> groups;
  if (read->document) groups = parse_tray_proxy_groups(*read->document, kMaxTrayGroups);
  if (Status set = icon->set_menu(build_tray_menu(groups), read->revision); !set) {
    log::warn(kTrayLogTarget, fmt::format(fmt::runtime(kSetMenuFailed), set.error()));
    return RefreshOutcome::kFailed;
  }
  return RefreshOutcome::kReplaced;
}

}  // namespace qz::tray
