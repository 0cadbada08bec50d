/*
 * Wraps nlohmann's parsers for both member orders so that their exceptions become failures
 * carrying the library's message. The dumpers write compact text and replace invalid UTF-8 instead
 * of throwing.
 */
#include "support/json.h"

namespace qz {

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<SortedJson> parse_sorted_json(std::string_view text) {
  try {
    return SortedJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const SortedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qz
