// A tray icon that keeps every menu it is handed, for the tray tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tray/tray_menu.h"

namespace qz::tray {

class FakeTrayIcon final : public TrayIcon {
 public:
  Status set_menu(TrayMenu menu, std::uint64_t revision) override {
    std::lock_guard lock(mutex_);
    if (!fail_with.empty()) return fail(fail_with);
    menus_.push_back(std::move(menu));
    revisions_.push_back(revision);
    return {};
  }

  std::vector<std::uint64_t> revisions() const {
    std::lock_guard lock(mutex_);
    return revisions_;
  }

  std::vector<TrayMenu> menus() const {
    std::lock_guard lock(mutex_);
    return menus_;
  }
  // The first menu, shown at start-up.
  void show(TrayMenu menu) {
    std::lock_guard lock(mutex_);
    menus_.push_back(std::move(menu));
    revisions_.push_back(0);
  }

  std::string fail_with;  // Set before use: set_menu() then fails with this text.

 private:
  mutable std::mutex mutex_;
  std::vector<TrayMenu> menus_;
  std::vector<std::uint64_t> revisions_;
};

// The check items of the group titled `group` in the menu's "节点选择" submenu, as
// "label" or "label*" when checked; empty when there is no such group.
inline std::vector<std::string> group_checks(const TrayMenu& menu, std::string_view group) {
  std::vector<std::string> out;
  for (const MenuItem& item : menu.items.at(2).items) {
    if (item.text != group) continue;
    for (const MenuItem& proxy : item.items) out.push_back(proxy.text + (proxy.checked ? "*" : ""));
  }
  return out;
}

}  // namespace qz::tray
