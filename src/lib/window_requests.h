// The main web view's new-window handler: links with an external-link scheme open in the
// system's handler instead of an in-app window. URLs never reach the log.
#pragma once

#include <string>
#include <string_view>

namespace qz {

enum class NewWindowDecision { kAllow, kDeny };

// For an external-link scheme: opens `url` with open_external_url, logs the outcome with
// the URL redacted, and denies (whether or not it opened). Any other URL: allow, and the
// shell's default handling applies.
NewWindowDecision handle_new_window_request(std::string_view url);

// Always "[external-url]".
std::string redact_external_url(std::string_view url);

}  // namespace qz
