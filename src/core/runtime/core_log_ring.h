// The core log ring: the newest lines of the core's output, oldest first, at most
// kCoreLogCapacity entries, behind its own lock. Shared by the core state and the reader
// threads of the running core.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qz::core {

inline constexpr std::size_t kCoreLogCapacity = 300;

struct CoreLogEntry {
  std::string level;    // "debug", "info", "warning" or "error".
  std::string message;  // Already redacted.
  std::string time;     // Milliseconds since the Unix epoch, as decimal text.
};

struct CoreLogRing {
  std::mutex mutex;
  std::deque<CoreLogEntry> entries;  // Guarded by mutex.
};

using CoreLogRingHandle = std::shared_ptr<CoreLogRing>;

// Turns one raw output line of the core into an entry and appends it, dropping the oldest
// entries beyond kCoreLogCapacity. The message is extract_log_msg() of the line, redacted;
// the level comes from its "level=" field (quoted or bare) and, without one, is "error" for
// the stream "stderr" and "info" otherwise; the time is the push's wall-clock time in
// milliseconds. Redaction runs before the ring's lock is taken. Thread-safe.
void push_core_log_line(CoreLogRing& ring, std::string_view stream, std::string_view line);

// The text after the first `msg="` up to the next double quotation mark (or the end), not
// trimmed and with no escapes read; without that field the whole line, trimmed.
std::string extract_log_msg(std::string_view line);

// The raw word of the line's first "level=" field (quoted or bare), ASCII lower-cased; nothing
// without one.
std::optional<std::string> core_line_level(std::string_view line);

// "warn"/"warning" -> "warning", "error", "debug"; everything else "info". White space is
// trimmed and ASCII case ignored.
std::string normalize_log_level(std::string_view level);

}  // namespace qz::core
