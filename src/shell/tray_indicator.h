// TrayIndicator: the application's tray icon "orvane-main-tray" over Ayatana AppIndicator (a
// StatusNotifierItem with its menu exported over D-Bus, or an X tray icon where no
// status-notifier host runs). It renders a tray::TrayMenu as a GtkMenu and swaps in new menus
// on the main thread. An indicator that leaves a present status-notifier watcher untaken (a
// fault of the library at its start) is made anew.
//
// Create and destroy it on the main thread; set_menu() and retry_later() may be called from
// any thread while it lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/app_handle.h"
#include "lib/builtin_context.h"
#include "support/result.h"
#include "tray/tray_menu.h"

namespace qz::shell {

class TrayIndicator final : public tray::TrayIcon {
 public:
  // Called on the main thread with the id of the clicked item.
  using EventHandler = std::function<void(const std::string& id)>;

  // `app` hands work to the main thread and must outlive the indicator.
  TrayIndicator(AppHandle& app, EventHandler on_event);
  ~TrayIndicator() override;

  // Creates the icon with its image, title and first menu. Main thread, once.
  Status create(const std::string& title, const WindowIcon& icon, tray::TrayMenu menu);

  // tray::TrayIcon: the menu is swapped in on the main thread; one older than the menu shown
  // is dropped there.
  Status set_menu(tray::TrayMenu menu, std::uint64_t revision) override;

  // Takes the icon away at once, as the application quits: the item leaves the tray and the
  // session bus and is not made anew. Main thread; set_menu() fails afterwards.
  void remove();

  // Calls `work` on the main thread after `delay`; while one call is pending, further ones
  // are dropped.
  void retry_later(std::chrono::milliseconds delay, std::function<void()> work);

  struct Impl;  // GTK objects; defined in the .cc so this header stays free of GTK.

 private:
  AppHandle& app_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qz::shell
