// Small text helpers: Unicode white-space trimming, ASCII case changes, UTF-8 repair, hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// True for every code point with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space at both ends (or one end) of UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Only ASCII letters change.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Lower-cases every code point by the C library's Unicode tables (invalid UTF-8 becomes
// U+FFFD).
std::string unicode_lower(std::string_view text);

// Decodes UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8 into code points (invalid sequences give U+FFFD).
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view text);

// Lower-case hexadecimal of the bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Upper- and lower-case digits accepted; nothing on an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace qz
