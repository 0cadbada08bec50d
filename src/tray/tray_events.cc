#include "tray/tray_events.h"

#include <fmt/format.h>

#include <system_error>

#include "core/desktop/proxy_selection.h"
#include "paths/paths.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/system_tools.h"
#include "support/task_runner.h"
#include "tray/tray_menu.h"

namespace qz::tray {
namespace {

constexpr std::string_view kLogFolder = "logs";
constexpr std::string_view kReadAppDataDirFailed = "读取应用数据目录失败：{}";
constexpr std::string_view kReadLogDirFailed = "读取日志目录失败：{}";
constexpr std::string_view kCreateFolderFailed = "创建目录失败 path=[local-path] error={}";
constexpr std::string_view kOpenPathFailed = "打开路径失败 path=[local-path] error={}";
constexpr std::string_view kSwitchFailed = "托盘切换节点失败：{}";

void warn(std::string_view format, std::string_view detail) {
  log::warn(kTrayLogTarget, fmt::format(fmt::runtime(format), detail));
}

// The main thread waits for the lock here, behind any body that holds it, and for the stop.
// Quit and restart both end this process: nothing may spawn a core after this stop.
void stop_core(core::SharedCoreState& state) {
  auto guard = state.lock();
  guard->stop_for_exit();
}

}  // namespace

void open_local_path(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    warn(kCreateFolderFailed, os_error_text(ec));
    return;
  }
  // The opener's exit status is not looked at: it reports its own failures to the user.
  auto opened = system_tools().run(Tool::kOpen, {paths::path_to_text(folder)});
  if (!opened) warn(kOpenPathFailed, opened.error());
}

void switch_tray_proxy(AppHandle& app, core::SharedCoreState& state, const std::string& group,
                       const std::string& proxy) {
  const Status changed = core::desktop::change_proxy_selection(state, group, proxy);
  if (!changed) warn(kSwitchFailed, changed.error());
  app.refresh_tray();
}

void handle_tray_menu_event(AppHandle& app, core::SharedCoreState& state, std::string_view id) {
  if (id.starts_with(kProxyIdPrefix)) {
    // An id that does not decode cannot have come from our menu: ignored.
    auto target = parse_proxy_menu_id(id);
    if (!target) return;
    app.tasks().spawn([&app, &state, target = std::move(*target)] {
      switch_tray_proxy(app, state, target.group, target.proxy);
    });
  } else if (id == kToggleWindowId) {
    app.window_action(WindowAction::kToggle);
  } else if (id == kOpenAppDataDirId) {
    auto dir = paths::app_runtime_dir(app);
    if (!dir) return warn(kReadAppDataDirFailed, dir.error());
    open_local_path(*dir);
  } else if (id == kOpenLogDirId) {
    auto dir = paths::app_runtime_dir(app);
    if (!dir) return warn(kReadLogDirFailed, dir.error());
    open_local_path(*dir / kLogFolder);
  } else if (id == kRestartId) {
    stop_core(state);
    app.request_restart();
  } else if (id == kQuitId) {
    stop_core(state);
    app.request_exit(0);
  }
  // Anything else, "proxy-empty" among them, does nothing.
}

}  // namespace qz::tray
