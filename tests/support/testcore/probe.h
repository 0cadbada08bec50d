// Outgoing HTTP of the stand-in core: the delay test's HEAD request and a provider's download.
// Only loopback URLs are ever requested; anything else fails without a connection.
#pragma once

#include <string>
#include <variant>

#include "support/result.h"

namespace qz::testcore {

struct DelayTimeout {};
struct DelayFailure {
  std::string error;
};
// Milliseconds (at least 1), a time-out, or a failure.
using DelayOutcome = std::variant<int, DelayTimeout, DelayFailure>;

// Sends HEAD to `url` (redirects are not followed) and times it, bounded by `timeout_ms`.
DelayOutcome measure_delay(const std::string& url, int timeout_ms);

// GETs `url` and returns the body of a 2xx answer; the error is the text a provider update
// reports.
Result<std::string> fetch_url(const std::string& url, int timeout_ms);

}  // namespace qz::testcore
