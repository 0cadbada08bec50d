#include "lib/window_requests.h"

#include <fmt/format.h>

#include "lib/shell_commands.h"
#include "support/log.h"
#include "support/url.h"

namespace qz {
namespace {

constexpr std::string_view kLogTarget = "orvane_client_react_lib";
constexpr std::string_view kRedacted = "[external-url]";
constexpr std::string_view kOpenedExternal = "已从新窗口请求打开外部链接 url={}";
constexpr std::string_view kOpenExternalFailed = "新窗口请求打开外部链接失败 url={} reason={}";

}  // namespace

std::string redact_external_url(std::string_view url) {
  // Parsed only to treat every text alike; the outcome does not matter.
  [[maybe_unused]] auto parsed = parse_url(url);
  return std::string(kRedacted);
}

NewWindowDecision handle_new_window_request(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || !is_external_link_scheme(parsed->scheme)) return NewWindowDecision::kAllow;
  if (auto opened = open_external_url(url); opened) {
    log::info(kLogTarget, fmt::format(fmt::runtime(kOpenedExternal), redact_external_url(url)));
  } else {
    log::warn(kLogTarget, fmt::format(fmt::runtime(kOpenExternalFailed), redact_external_url(url),
                                      opened.error()));
  }
  return NewWindowDecision::kDeny;
}

}  // namespace qz
