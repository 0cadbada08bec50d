// A tray icon that keeps every menu it is handed, for the tray tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tray/tray_menu.h"

namespace qz::tray {

class FakeTrayIcon final : public TrayIcon {
 public:
  Status set_menu(TrayMenu menu) override {
    std::lock_guard lock(mutex_);
    if (!fail_with.empty()) return fail(fail_with);
    menus_.push_back(std::move(menu));
    return {};
  }

  std::vector<TrayMenu> menus() const {
    std::lock_guard lock(mutex_);
    return menus_;
  }
  void show(TrayMenu menu) {
    std::lock_guard lock(mutex_);
    menus_.push_back(std::move(menu));
  }

  std::string fail_with;  // Set before use: set_menu() then fails with this text.

 private:
  mutable std::mutex mutex_;
  std::vector<TrayMenu> menus_;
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
