// The application's built-in product values.
#pragma once

#include "app/app_handle.h"

namespace qz {

inline constexpr std::string_view kProductName = "QZ";
inline constexpr std::string_view kIdentifier = "com.orvane.client";
inline constexpr std::string_view kVersion = "1.6.5";

inline AppConfigValues built_in_config_values() {
  return AppConfigValues{std::string(kProductName), std::string(kIdentifier),
                         std::string(kVersion)};
}

}  // namespace qz
