#include "lib/window_requests.h"

#include <fmt/format.h>

#include "lib/shell_commands.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"
#include "support/url.h"

namespace qz {
namespace {

constexpr std::string_view kLogTarget = "orvane_client_react_lib";
constexpr std::string_view kRedacted = "[external-url]";
constexpr std::string_view kOpenedExternal = "已从新窗口请求打开外部链接 url={}";
constexpr std::string_view kOpenExternalFailed = "新窗口请求打开外部链接失败 url={} reason={}";

// A pattern of the expression subset content rules accept (no alternatives) that matches
// `text` literally.
std::string literal_pattern(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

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

std::string main_frame_filter_rules(std::span<const std::string> origins) {
  const Json top_documents = {{"resource-type", Json::array({"document"})},
                              {"load-context", Json::array({"top-frame"})}};
  Json rules = Json::array();
  Json block = {{"trigger", top_documents}, {"action", {{"type", "block"}}}};
  block["trigger"]["url-filter"] = ".*";
  rules.push_back(block);
  for (const std::string& origin : origins) {
    // The origin itself, and what lies below it.
    for (const std::string_view end : {"$", "/"}) {
      Json allow = {{"trigger", top_documents}, {"action", {{"type", "ignore-previous-rules"}}}};
      allow["trigger"]["url-filter"] = "^" + literal_pattern(origin) + std::string(end);
      rules.push_back(allow);
    }
  }
  return dump_json(rules);
}

bool is_document_of_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/';
}

bool is_fetched_document_uri(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = uri.substr(0, colon);
  return ascii_iequals(scheme, "http") || ascii_iequals(scheme, "https");
}

bool is_attachment_disposition(std::string_view disposition) {
  const std::string_view first = trim(disposition.substr(0, disposition.find(';')));
  return ascii_iequals(first, "attachment");
}

}  // namespace qz
