// Log targets of the configuration code.
#pragma once

#include <string_view>

namespace qz::core::config {

inline constexpr std::string_view kConfigLogTarget = "orvane_client_react_lib::core::config";
// Lines that belong to core setup as a whole.
inline constexpr std::string_view kDesktopLogTarget = "orvane_client_react_lib::core::desktop";

}  // namespace qz::core::config
