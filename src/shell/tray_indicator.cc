#include "shell/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qz::shell {
namespace {

constexpr const char* kItemIdKey = "qz-tray-item-id";
constexpr std::string_view kIconFolderTemplate = "qz-tray-XXXXXX";
constexpr std::string_view kNotCreated = "the tray icon does not exist";

}  // namespace

struct TrayIndicator::Impl {
  explicit Impl(EventHandler handler) : on_event(std::move(handler)) {}
  ~Impl() {
    if (retry_source != 0) g_source_remove(retry_source);
    if (indicator != nullptr) g_object_unref(indicator);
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

  void install(const tray::TrayMenu& next) {
    GtkWidget* fresh = render(next.items);
    // Our own reference: the indicator lets go of its menu when it is handed the next one or
    // disposed, and the widget must still be alive for us to destroy it.
    g_object_ref_sink(fresh);
    gtk_widget_show_all(fresh);
    app_indicator_set_menu(indicator, GTK_MENU(fresh));
    GtkWidget* old = std::exchange(menu, fresh);
    drop_menu(old);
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
  std::string icon_dir;
  guint retry_source = 0;
  std::uint64_t shown_revision = 0;  // Of the menu shown; the first one counts as 0.
  std::atomic<bool> created{false};
  std::atomic<bool> retry_pending{false};
};

TrayIndicator::TrayIndicator(AppHandle& app, EventHandler on_event)
    : app_(app), impl_(std::make_shared<Impl>(std::move(on_event))) {}

TrayIndicator::~TrayIndicator() = default;

Status TrayIndicator::create(const std::string& title, const WindowIcon& icon,
                             tray::TrayMenu menu) {
  const std::string id(tray::kTrayIconId);
  const bool has_icon = impl_->write_icon(icon, id);
  if (has_icon) {
    // Where no status-notifier host runs, the indicator shows a stand-in status icon, which
    // looks for the icon folder in the default icon theme's search path and, when the folder
    // is not listed yet, reads past the end of that list before adding it (a fault of
    // libayatana-appindicator 0.5.92 that can crash the process). Listed beforehand, the
    // folder is found and the search stops.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), impl_->icon_dir.c_str());
  }
  impl_->indicator = app_indicator_new(id.c_str(), has_icon ? id.c_str() : "",
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl_->indicator == nullptr) return fail("create the tray icon");
  if (has_icon) {
    app_indicator_set_icon_theme_path(impl_->indicator, impl_->icon_dir.c_str());
    app_indicator_set_icon_full(impl_->indicator, id.c_str(), title.c_str());
  }
  // The item has no tooltip of its own; hosts show its title in that place.
  app_indicator_set_title(impl_->indicator, title.c_str());
  impl_->install(menu);
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->created = true;
  return {};
}

Status TrayIndicator::set_menu(tray::TrayMenu menu, std::uint64_t revision) {
  if (!impl_->created) return fail(std::string(kNotCreated));
  std::weak_ptr<Impl> weak = impl_;
  app_.run_on_main([weak, menu = std::move(menu), revision] {
    auto impl = weak.lock();
    // Refreshes build their menus on their own threads: a read of the state that was
    // overtaken by a later one must not replace the later menu.
    if (!impl || revision < impl->shown_revision) return;
    impl->shown_revision = revision;
    impl->install(menu);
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
