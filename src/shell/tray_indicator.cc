#include "shell/tray_indicator.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "support/log.h"

namespace qz::shell {
namespace {

constexpr const char* kItemIdKey = "qz-tray-item-id";
constexpr std::string_view kIconFolderTemplate = "qz-tray-XXXXXX";
constexpr std::string_view kNotCreated = "the tray icon does not exist";

// libayatana-appindicator (0.5.92) asks for the session bus twice when an indicator is made:
// once for its watch of the status-notifier watcher's name, once for its own connection. Both
// answers come from worker threads; when the watch's answer is handled first (now and then,
// more often on a loaded machine), the indicator drops the watcher it was told about for want
// of a connection: it never registers its item, never falls back to an X tray icon, and only
// recovers when the watcher's name changes owner. So the tray watches that name as well, and
// when a watcher is present but the indicator has not taken it up after a while, it makes the
// indicator anew.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Far above the few bus round trips a take-up needs, even on a loaded machine: an indicator
// that is merely slow is not replaced.
constexpr guint kTakeUpDelayMs = 3000;

guint take_up_delay_ms() {
#ifdef QZ_TEST_HOOKS
  // Test builds: QZ_TEST_TRAY_TAKE_UP_MS shortens the wait, for tests that go through many
  // appearances of a watcher with indicators that never take it up.
  // Read once: the environment does not change while the application runs.
  static const guint delay = [] {
    if (const char* text = std::getenv("QZ_TEST_TRAY_TAKE_UP_MS"); text != nullptr) {
      guint ms = 0;
      const std::string_view view(text);
      if (auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), ms);
          ec == std::errc() && end == view.data() + view.size() && ms > 0) {
        return ms;
      }
    }
    return kTakeUpDelayMs;
  }();
  return delay;
#else
  return kTakeUpDelayMs;
#endif
}

// Per appearance of a watcher; each new indicator has the same small chance of the fault.
constexpr int kMaxRemakes = 5;
// Over the process's life: a watcher that keeps coming back (a panel that restarts again and
// again, or one that never takes up an item) does not have the icon made anew without end.
constexpr int kMaxRemakesInAll = 20;
constexpr std::string_view kRemade =
    "the status-notifier watcher did not take up the tray icon; the icon is made anew ({}/{})";
constexpr std::string_view kGaveUp =
    "the status-notifier watcher did not take up the tray icon; giving up after {} attempts";
constexpr std::string_view kGaveUpForGood =
    "the status-notifier watcher did not take up the tray icon; it is not made anew again "
    "({} times in all)";
constexpr std::string_view kReleased = "the replaced tray icon was released";

}  // namespace

struct TrayIndicator::Impl {
  explicit Impl(EventHandler handler) : on_event(std::move(handler)) {}
  ~Impl() {
    if (take_up_check != 0) g_source_remove(take_up_check);
    if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
    if (retry_source != 0) g_source_remove(retry_source);
    if (indicator != nullptr) {
      // Calls in flight may keep the object beyond this one; they must not find us.
      g_object_weak_unref(G_OBJECT(indicator), on_indicator_finalized, this);
      g_object_unref(indicator);
    }
    for (AppIndicator* old : releasing) {
      g_object_weak_unref(G_OBJECT(old), on_indicator_finalized, this);
    }
#ifdef QZ_TEST_HOOKS
    if (untaken_context != nullptr) g_main_context_unref(untaken_context);
#endif
    drop_menu(menu);
    if (!icon_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir, ec);
    }
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id == nullptr) return;
    // A copy: the handler may lead to this menu being replaced.
    const std::string copy(id);
    static_cast<Impl*>(data)->on_event(copy);
  }

  GtkWidget* render(const std::vector<tray::MenuItem>& items) {
    GtkWidget* shell = gtk_menu_new();
    for (const tray::MenuItem& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case tray::MenuItemKind::kSeparator:
          widget = gtk_separator_menu_item_new();
          break;
        case tray::MenuItemKind::kSubmenu:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), render(item.items));
          break;
        case tray::MenuItemKind::kCheckItem:
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          // Before the handler is connected: setting the state activates the item.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
          break;
        case tray::MenuItemKind::kItem:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          break;
      }
      if (!item.id.empty()) {
        g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      }
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
    return shell;
  }

  static void drop_menu(GtkWidget* old) {
    if (old == nullptr) return;
    gtk_widget_destroy(old);
    g_object_unref(old);
  }

  // Renders `shown` and hands it to the indicator.
  void install() {
    if (indicator == nullptr) return;
    GtkWidget* fresh = render(shown.items);
    // Our own reference: the indicator lets go of its menu when it is handed the next one or
    // disposed, and the widget must still be alive for us to destroy it.
    g_object_ref_sink(fresh);
    gtk_widget_show_all(fresh);
    app_indicator_set_menu(indicator, GTK_MENU(fresh));
    GtkWidget* old = std::exchange(menu, fresh);
    drop_menu(old);
  }

  // Makes the indicator with the icon, the title and the menu `shown`, and shows it.
  bool make_indicator() {
    const std::string id(tray::kTrayIconId);
    const char* icon_name = has_icon ? id.c_str() : "";
#ifdef QZ_TEST_HOOKS
    // Test builds: QZ_TEST_TRAY_UNTAKEN=1 makes the first indicator (=all: every indicator)
    // with its bus answers sent to a main context of its own that runs only once the
    // indicator has been replaced, so that it never takes up a watcher, as when the library
    // handles its two answers in the wrong order; the late answers then reach the replaced
    // indicator.
    if (const char* untaken = std::getenv("QZ_TEST_TRAY_UNTAKEN");
        untaken != nullptr && ((std::string_view(untaken) == "1" && remakes_in_all == 0) ||
                               std::string_view(untaken) == "all")) {
      untaken_context = g_main_context_new();
      g_main_context_push_thread_default(untaken_context);
      indicator =
          app_indicator_new(id.c_str(), icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      g_main_context_pop_thread_default(untaken_context);
    }
#endif
    if (indicator == nullptr) {
      indicator =
          app_indicator_new(id.c_str(), icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    if (indicator == nullptr) return false;
    g_object_weak_ref(G_OBJECT(indicator), on_indicator_finalized, this);
    if (has_icon) {
      app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
      app_indicator_set_icon_full(indicator, id.c_str(), title.c_str());
    }
    // The item has no tooltip of its own; hosts show its title in that place.
    app_indicator_set_title(indicator, title.c_str());
    install();
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }

  // Watches the status-notifier watcher's name on the session bus (see kWatcherName).
  // Without a session bus the name is reported vanished, and the indicator shows its X tray
  // icon by itself.
  void watch_watcher() {
    watcher_watch =
        g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         on_watcher_appeared, on_watcher_vanished, this, nullptr);
  }

  static void on_watcher_appeared(GDBusConnection* /*bus*/, const gchar* /*name*/,
                                  const gchar* /*owner*/, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->remakes = 0;
    impl->schedule_take_up_check();
  }

  static void on_watcher_vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->take_up_check != 0) g_source_remove(std::exchange(impl->take_up_check, 0));
  }

  void schedule_take_up_check() {
    if (take_up_check != 0) g_source_remove(take_up_check);
    // Below the default priority: the indicator's own callbacks that are due run first.
    take_up_check =
        g_timeout_add_full(G_PRIORITY_LOW, take_up_delay_ms(), on_take_up_check, this, nullptr);
  }

  static gboolean on_take_up_check(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->take_up_check = 0;
    // Pending only while a watcher is present: its vanishing removes the check.
    if (impl->connected()) return G_SOURCE_REMOVE;
    if (impl->remakes_in_all == kMaxRemakesInAll) {
      log::warn(tray::kTrayLogTarget, fmt::format(fmt::runtime(kGaveUpForGood), kMaxRemakesInAll));
      return G_SOURCE_REMOVE;
    }
    if (impl->remakes == kMaxRemakes) {
      log::warn(tray::kTrayLogTarget, fmt::format(fmt::runtime(kGaveUp), kMaxRemakes));
      return G_SOURCE_REMOVE;
    }
    ++impl->remakes;
    ++impl->remakes_in_all;
    log::warn(tray::kTrayLogTarget, fmt::format(fmt::runtime(kRemade), impl->remakes, kMaxRemakes));
    impl->remake();
    impl->schedule_take_up_check();
    return G_SOURCE_REMOVE;
  }

  // Whether the indicator holds a watcher that has an owner.
  bool connected() const {
    gboolean value = FALSE;
    if (indicator != nullptr) g_object_get(indicator, "connected", &value, nullptr);
    return value != FALSE;
  }

  void remake() {
    AppIndicator* old = std::exchange(indicator, nullptr);
    if (old != nullptr) release(old);  // Null after a remake that could not make the indicator.
    if (!make_indicator()) log::warn(tray::kTrayLogTarget, "the tray icon could not be made anew");
  }

  // Takes a replaced indicator off the bus at once and lets go of it. Disposing takes the
  // item off the bus also while calls of it are still in flight, so the new one can take its
  // place; each of those calls holds a reference of its own, and its answer finds the object
  // disposed (no connection, no menu) and does nothing but let go. The library's disposal
  // runs again when the last reference goes and would then release its menu server a second
  // time (it does not forget it): the server is taken from the object first, which releases
  // it once and leaves nothing to release again.
  void release(AppIndicator* old) {
    releasing.push_back(old);
    g_object_set(old, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(old));
    g_object_unref(old);
#ifdef QZ_TEST_HOOKS
    if (untaken_context != nullptr) {
      GMainContext* context = std::exchange(untaken_context, nullptr);
      // The held-back answers, up to the old indicator's end (bounded: a reference that is
      // never let go shows as an indicator that is never released).
      const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
      while (std::ranges::find(releasing, old) != releasing.end() &&
             g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(context, FALSE)) g_usleep(10000);
      }
      g_main_context_unref(context);
    }
#endif
  }

  // Weak reference of every indicator made: the last reference of a replaced one has gone.
  static void on_indicator_finalized(gpointer data, GObject* gone) {
    auto* impl = static_cast<Impl*>(data);
    std::erase(impl->releasing, reinterpret_cast<AppIndicator*>(gone));
    log::info(tray::kTrayLogTarget, kReleased);
  }

  // The window icon as a PNG file in a private folder, for the indicator's icon theme path.
  bool write_icon(const WindowIcon& icon, const std::string& name) {
    if (icon.width <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4)) {
      return false;
    }
    gchar* dir = g_dir_make_tmp(std::string(kIconFolderTemplate).c_str(), nullptr);
    if (dir == nullptr) return false;
    icon_dir = dir;
    g_free(dir);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                 icon.height, icon.width * 4, nullptr, nullptr);
    const std::string file = icon_dir + "/" + name + ".png";
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved != FALSE;
  }

  EventHandler on_event;
  AppIndicator* indicator = nullptr;  // Main thread only, like everything below.
  GtkWidget* menu = nullptr;
  tray::TrayMenu shown;  // What `menu` shows, for an indicator made anew.
  std::string title;
  bool has_icon = false;
  std::string icon_dir;
  guint watcher_watch = 0;
  guint take_up_check = 0;
  int remakes = 0;                       // Since the watcher appeared.
  int remakes_in_all = 0;                // Since the process started.
  std::vector<AppIndicator*> releasing;  // Replaced, let go of, still referenced elsewhere.
#ifdef QZ_TEST_HOOKS
  GMainContext* untaken_context = nullptr;  // The shown indicator's held-back answers.
#endif
  guint retry_source = 0;
  std::uint64_t shown_revision = 0;  // Of the menu shown; the first one counts as 0.
  std::atomic<bool> created{false};
  std::atomic<bool> retry_pending{false};
};

TrayIndicator::TrayIndicator(AppHandle& app, EventHandler on_event)
    : app_(app), impl_(std::make_shared<Impl>(std::move(on_event))) {}

TrayIndicator::~TrayIndicator() = default;

void TrayIndicator::remove() {
  Impl& impl = *impl_;
  impl.created = false;
  if (impl.take_up_check != 0) g_source_remove(std::exchange(impl.take_up_check, 0));
  if (impl.watcher_watch != 0) g_bus_unwatch_name(std::exchange(impl.watcher_watch, 0));
  if (impl.retry_source != 0) g_source_remove(std::exchange(impl.retry_source, 0));
  if (impl.indicator != nullptr) {
    app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_PASSIVE);
  }
  // A tray host keeps an item for as long as its owner stays on the bus: the application's
  // connection ends here (its last messages sent first), so the item goes now, not when the
  // process ends.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

Status TrayIndicator::create(const std::string& title, const WindowIcon& icon,
                             tray::TrayMenu menu) {
  const std::string id(tray::kTrayIconId);
  impl_->title = title;
  impl_->has_icon = impl_->write_icon(icon, id);
  if (impl_->has_icon) {
    // Where no status-notifier host runs, the indicator shows a stand-in status icon, which
    // looks for the icon folder in the default icon theme's search path and, when the folder
    // is not listed yet, reads past the end of that list before adding it (a fault of
    // libayatana-appindicator 0.5.92 that can crash the process). Listed beforehand, the
    // folder is found and the search stops.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), impl_->icon_dir.c_str());
  }
  impl_->shown = std::move(menu);
  if (!impl_->make_indicator()) return fail("create the tray icon");
  impl_->watch_watcher();
  impl_->created = true;
  return {};
}

Status TrayIndicator::set_menu(tray::TrayMenu menu, std::uint64_t revision) {
  if (!impl_->created) return fail(std::string(kNotCreated));
  std::weak_ptr<Impl> weak = impl_;
  app_.run_on_main([weak, menu = std::move(menu), revision]() mutable {
    auto impl = weak.lock();
    // Refreshes build their menus on their own threads: a read of the state that was
    // overtaken by a later one must not replace the later menu.
    if (!impl || revision < impl->shown_revision) return;
    impl->shown_revision = revision;
    impl->shown = std::move(menu);
    impl->install();
  });
  return {};
}

void TrayIndicator::retry_later(std::chrono::milliseconds delay, std::function<void()> work) {
  if (impl_->retry_pending.exchange(true)) return;
  struct Job {
    Impl* impl;
    std::function<void()> work;
  };
  std::weak_ptr<Impl> weak = impl_;
  app_.run_on_main([weak, delay, work = std::move(work)]() mutable {
    auto impl = weak.lock();
    if (!impl) return;
    impl->retry_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          job->impl->retry_source = 0;
          job->impl->retry_pending = false;
          job->work();
          return G_SOURCE_REMOVE;
        },
        new Job{impl.get(), std::move(work)},
        [](gpointer data) { delete static_cast<Job*>(data); });
  });
}

}  // namespace qz::shell
