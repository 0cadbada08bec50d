// What the tray menu's items do when clicked: switch a group's proxy, show or hide the
// window, open the data and log folders, restart or quit.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "core/state/core_state.h"

namespace qz::tray {

// The tray menu's event handler, for the clicked item's id. Runs on the main thread. A proxy
// item spawns switch_tray_proxy on the task runner and returns at once; "restart" and "quit"
// block for the state lock and the core's stop. Unknown ids, and proxy ids that do not
// decode, do nothing.
void handle_tray_menu_event(AppHandle& app, core::SharedCoreState& state, std::string_view id);

// Switches `group` to `proxy` on the running core (the requests go out without the state
// lock), logs a failure, and refreshes the tray in every case. A task body: blocks the calling
// thread.
void switch_tray_proxy(AppHandle& app, core::SharedCoreState& state, const std::string& group,
                       const std::string& proxy);

// Creates the folder with its parents and opens it with the system's opener, waiting for the
// opener to end. Failures are logged without the path.
void open_local_path(const std::filesystem::path& folder);

}  // namespace qz::tray
