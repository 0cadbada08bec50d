// The JSON types used across the project. Json keeps members in insertion order (records
// with a fixed key order, command arguments as sent); SortedJson writes members in byte
// order of their keys (generic documents such as the proxy-groups document).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qz {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// Parses JSON text without throwing; the error is the parser's message.
Result<Json> parse_json(std::string_view text);
Result<SortedJson> parse_sorted_json(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
std::string dump_json(const Json& value);
std::string dump_json(const SortedJson& value);

}  // namespace qz
