#include "core/runtime/core_log_ring.h"

#include "core/runtime/core_log_redaction.h"
#include "support/clock.h"
#include "support/text.h"

namespace qz::core {
namespace {

constexpr std::string_view kMsgField = "msg=\"";
constexpr std::string_view kLevelField = "level=";
constexpr std::string_view kStderr = "stderr";

// The raw level of the line's first "level=" field, or nothing.
std::optional<std::string_view> raw_level(std::string_view line) {
  const std::size_t at = line.find(kLevelField);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = trim_start(line.substr(at + kLevelField.size()));
  if (after.starts_with('"')) {
    const std::size_t close = after.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return after.substr(1, close - 1);
  }
  // The word runs to the first white-space character.
  std::size_t end = 0;
  while (end < after.size() && trim_start(after.substr(end)).size() == after.size() - end) ++end;
  const std::string_view word = trim(after.substr(0, end));
  if (word.empty()) return std::nullopt;
  return word;
}

}  // namespace

std::string extract_log_msg(std::string_view line) {
  const std::size_t at = line.find(kMsgField);
  if (at == std::string_view::npos) return std::string(trim(line));
  const std::string_view rest = line.substr(at + kMsgField.size());
  return std::string(rest.substr(0, rest.find('"')));
}

std::optional<std::string> core_line_level(std::string_view line) {
  const auto raw = raw_level(line);
  if (!raw) return std::nullopt;
  return ascii_lower(trim(*raw));
}

std::string normalize_log_level(std::string_view level) {
  const std::string l = ascii_lower(trim(level));
  if (l == "warn" || l == "warning") return "warning";
  if (l == "error") return "error";
  if (l == "debug") return "debug";
  return "info";
}

void push_core_log_line(CoreLogRing& ring, std::string_view stream, std::string_view line) {
  std::string message = redact_core_log_message(extract_log_msg(line));
  const auto raw = raw_level(line);
  std::string level = raw ? normalize_log_level(*raw) : (stream == kStderr ? "error" : "info");
  std::lock_guard lock(ring.mutex);
  const long long now = current_timestamp_millis();
  ring.entries.push_back(
      CoreLogEntry{std::move(level), std::move(message), std::to_string(now < 0 ? 0 : now)});
  while (ring.entries.size() > kCoreLogCapacity) ring.entries.pop_front();
}

}  // namespace qz::core
