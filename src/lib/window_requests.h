// The main web view's new-window requests and the rules that keep its main frame on the
// application's page. URLs never reach the log.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qz {

enum class NewWindowDecision { kAllow, kDeny };

// The application's own page asked for a new window showing `url` (the web view itself opens
// no window: it cannot tell which frame asked, so the page's requests come through the
// bridge). For an external-link scheme: opens `url` with open_external_url, logs the outcome
// with the URL redacted, and denies (whether or not it opened). Any other URL: allow, which
// opens nothing either, since the shell creates no second window.
NewWindowDecision handle_new_window_request(std::string_view url);

// Always "[external-url]".
std::string redact_external_url(std::string_view url);

// The web view's content rules (WebKit's content-blocker JSON) that refuse every document of
// the top frame, before it is requested, unless it lies below one of `origins` (each written
// "scheme://host[:port]"). Documents of other frames are not touched.
std::string main_frame_filter_rules(std::span<const std::string> origins);

// True when `uri` is `origin` itself or a path below it ("qz://localhostx/" is not below
// "qz://localhost").
bool is_document_of_origin(std::string_view uri, std::string_view origin);

// True when the web view fetches the document at `uri` with a request of its own (http or
// https, in any case): the top frame's content rules and its response check judge such a
// document before it is shown. A document made without a request (about:, data:, blob:,
// javascript:), or one of any other scheme, never meets either.
bool is_fetched_document_uri(std::string_view uri);

// True when a Content-Disposition value makes the answer a download: its first token is
// "attachment" (in any case).
bool is_attachment_disposition(std::string_view disposition);

}  // namespace qz
