/*
 * Builds the texts of the record reader's error messages. describe_unexpected names a JSON value
 * by its type and, for scalars, by its content. It uses quote for strings and format_float for
 * floating-point numbers. invalid_type and invalid_value set that description beside the name of
 * the expected type.
 */
#include "support/json_record.h"

#include <charconv>

namespace qz::json_record {
namespace {

// Quotes a text the way the reader's messages show it: in double quotes, with backslash
// escapes for quotes, backslashes and control characters.
std::string quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_float(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // If to_chars fails, the text stays empty.
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // Shortest form, always with a fraction or an exponent: 1.0, 1.5, 1e20.
  if (const auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  // to_chars writes 1e+20, which the erase above turns into 1e20. An integral value comes out as
  // 1, which has no dot or exponent and gains ".0". inf and nan are left as they are.
  if (text.find_first_of(".e") == std::string::npos && text.find("inf") == std::string::npos &&
      text.find("nan") == std::string::npos) {
    text += ".0";
  }
  return text;
}

}  // namespace

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    // Each integer kind is read at its own width, so values above INT64_MAX and negative values
    // both print exactly.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string:
      return "string " + quote(value.get<std::string>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      // Reached for nlohmann's binary and discarded value types.
      return "unit value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

}  // namespace qz::json_record
