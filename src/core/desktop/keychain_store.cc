#include "core/desktop/keychain_store.h"

#include <fmt/format.h>

#include <vector>

#include "paths/paths.h"
#include "support/system_tools.h"
#include "support/text.h"

namespace qz::core {
namespace {

constexpr std::string_view kServiceTemplate = "{}.secure-storage";
constexpr std::string_view kReadStartFailed = "读取 Keychain 失败：{}";
constexpr std::string_view kReadFailed = "读取 Keychain 失败";
constexpr std::string_view kNotText = "Keychain 内容不是有效文本：{}";
constexpr std::string_view kWriteStartFailed = "写入 Keychain 失败：{}";
constexpr std::string_view kWriteFailed = "写入 Keychain 失败";
constexpr std::string_view kRemoveStartFailed = "删除 Keychain 失败：{}";
constexpr std::string_view kRemoveFailed = "删除 Keychain 失败";
constexpr std::string_view kNotFound = "could not be found";
constexpr std::string_view kItemNotFound = "The specified item could not be found";
constexpr std::string_view kJsonStart = "{";
constexpr std::string_view kSensitivePrefsPrefix = "ORVANE_SENSITIVE_PREFS_V1:";

bool names_missing_item(const ProcessOutput& output) {
  const std::string text = utf8_lossy(output.stderr_text);
  return text.find(kNotFound) != std::string::npos || text.find(kItemNotFound) != std::string::npos;
}

// Length of the valid UTF-8 sequence at `i`, 0 when the bytes there are not one; `incomplete`
// is set when the input ends inside an otherwise valid sequence. `bad_len` gets the length of
// the invalid prefix (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, bool& incomplete,
                          std::size_t& bad_len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  incomplete = false;
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      bad_len = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_secure_storage_key_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

Status validate_secure_storage_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxSecureStorageKeyBytes) {
    return fail(std::string(kInvalidSecureStorageKey));
  }
  for (char c : key) {
    if (!is_secure_storage_key_char(static_cast<unsigned char>(c))) {
      return fail(std::string(kInvalidSecureStorageKey));
    }
  }
  return {};
}

std::string secure_storage_service(const AppHandle& app) {
  return fmt::format(fmt::runtime(kServiceTemplate), paths::app_data_dir_name(app));
}

std::optional<std::uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::optional<std::uint8_t> decode_hex_pair(char high, char low) {
  const auto h = hex_digit_value(high);
  const auto l = hex_digit_value(low);
  if (!h || !l) return std::nullopt;
  return static_cast<std::uint8_t>((*h << 4) | *l);
}

bool is_all_hex_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!hex_digit_value(c)) return false;
  }
  return true;
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool incomplete = false;
    std::size_t bad_len = 1;
    const std::size_t len = utf8_sequence(bytes, i, incomplete, bad_len);
    if (len == 0) {
      if (incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad_len, i);
    }
    i += len;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> read_secure_storage_value(const AppHandle& app,
                                                             std::string_view key) {
  if (auto valid = validate_secure_storage_key(key); !valid) return fail(valid.error());
  const std::string service = secure_storage_service(app);
  auto run = system_tools().run(
      Tool::kSecurity, {"find-generic-password", "-s", service, "-a", std::string(key), "-w"});
  if (!run) return fail(fmt::format(fmt::runtime(kReadStartFailed), run.error()));
  if (!run->success()) {
    if (names_missing_item(*run)) return std::optional<std::string>();
    return fail(std::string(kReadFailed));
  }
  std::string_view value = run->stdout_text;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
    value.remove_suffix(1);
  }
  if (auto bad = utf8_error_text(value)) return fail(fmt::format(fmt::runtime(kNotText), *bad));

  // The tool prints data that is not plain printable text as hexadecimal digits; the values
  // the page stores in that shape (JSON objects, sensitive preferences) are decoded back.
  if (value.size() % 2 == 0 && is_all_hex_digits(value)) {
    std::string decoded;
    decoded.reserve(value.size() / 2);
    for (std::size_t i = 0; i < value.size(); i += 2) {
      decoded += static_cast<char>(*decode_hex_pair(value[i], value[i + 1]));
    }
    if (!utf8_error_text(decoded) &&
        (decoded.starts_with(kJsonStart) || decoded.starts_with(kSensitivePrefsPrefix))) {
      return std::optional<std::string>(std::move(decoded));
    }
  }
  return std::optional<std::string>(std::string(value));
}

Status write_secure_storage_value(const AppHandle& app, std::string_view key,
                                  std::string_view value) {
  if (auto valid = validate_secure_storage_key(key); !valid) return valid;
  // The tool reads the password as one line from its prompt; a value with a line break or a
  // NUL would be stored cut short (or not at all) while the tool still reports success.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return fail(std::string(kWriteFailed));
  }
  const std::string service = secure_storage_service(app);
  // "-w" last and without a value makes the tool prompt for the password (and once more to
  // confirm a new item); in a session of its own it has no terminal and reads both answers
  // from standard input, so the value never appears in any process's arguments.
  ProcessOptions options;
  options.capture_output = false;
  options.new_session = true;
  options.stdin_data = fmt::format("{}\n{}\n", value, value);
  auto run = system_tools().run(
      Tool::kSecurity, {"add-generic-password", "-U", "-s", service, "-a", std::string(key), "-w"},
      options);
  if (!run) return fail(fmt::format(fmt::runtime(kWriteStartFailed), run.error()));
  if (!run->success()) return fail(std::string(kWriteFailed));
  return {};
}

Status remove_secure_storage_value(const AppHandle& app, std::string_view key) {
  if (auto valid = validate_secure_storage_key(key); !valid) return valid;
  const std::string service = secure_storage_service(app);
  auto run = system_tools().run(Tool::kSecurity,
                                {"delete-generic-password", "-s", service, "-a", std::string(key)});
  if (!run) return fail(fmt::format(fmt::runtime(kRemoveStartFailed), run.error()));
  if (!run->success() && !names_missing_item(*run)) return fail(std::string(kRemoveFailed));
  return {};
}

}  // namespace qz::core
