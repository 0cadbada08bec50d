// The Keychain store: text values of the application kept as generic-password items of the
// user's macOS Keychain, under the service "<data-directory name>.secure-storage" and the key
// as account. Every access runs the Keychain tool ("/usr/bin/security", through the
// SystemTools seam) and waits for it; nothing is cached and nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qz {
class AppHandle;
}

namespace qz::core {

inline constexpr std::string_view kInvalidSecureStorageKey = "安全存储 key 无效";
inline constexpr std::size_t kMaxSecureStorageKeyBytes = 120;

// An ASCII letter, an ASCII digit, ".", "_" or "-".
bool is_secure_storage_key_char(unsigned char c);
// 1 to 120 bytes, each passing is_secure_storage_key_char; otherwise "安全存储 key 无效".
Status validate_secure_storage_key(std::string_view key);
// The data-directory name followed by ".secure-storage", formed afresh from `app`.
std::string secure_storage_service(const AppHandle& app);

// True when `text` is not empty and every byte is an ASCII hexadecimal digit (either case).
bool is_all_hex_digits(std::string_view text);
// "0" to "9", "a" to "f" and "A" to "F" give 0 to 15; anything else nothing.
std::optional<std::uint8_t> hex_digit_value(char c);
// Two hexadecimal digits, the first the high half, as one byte.
std::optional<std::uint8_t> decode_hex_pair(char high, char low);

// Nothing for valid UTF-8; otherwise the decoder's description of the first fault:
// "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 3".
std::optional<std::string> utf8_error_text(std::string_view bytes);

// The stored value of `key`, or nothing when no item exists. Errors: "安全存储 key 无效" (no
// tool runs), "读取 Keychain 失败：{}" (the tool cannot start), "读取 Keychain 失败",
// "Keychain 内容不是有效文本：{}". A tool answer made of hexadecimal digits whose decoding is
// UTF-8 beginning with "{" or "ORVANE_SENSITIVE_PREFS_V1:" comes back decoded. Blocks.
Result<std::optional<std::string>> read_secure_storage_value(const AppHandle& app,
                                                             std::string_view key);

// Creates or replaces the item. The value reaches the tool on its standard input, never in
// its arguments. Errors: "安全存储 key 无效", "写入 Keychain 失败：{}", "写入 Keychain 失败"
// (also, without running the tool, for a value holding a line feed, carriage return or NUL,
// which the tool's password prompt cannot carry). Blocks.
Status write_secure_storage_value(const AppHandle& app, std::string_view key,
                                  std::string_view value);

// Removes the item; an item that does not exist counts as removed. Errors: "安全存储 key 无效",
// "删除 Keychain 失败：{}", "删除 Keychain 失败". Blocks.
Status remove_secure_storage_value(const AppHandle& app, std::string_view key);

}  // namespace qz::core
