// The logging facility: leveled lines with a target, written to one rotating file.
//
// A line reads "[2026-01-31][17:05:09][INFO][target] message" in local time. When the file
// would grow past the maximum size it is renamed to an archive "<stem>_YYYY-MM-DD_HH-MM-SS.log"
// beside it and a new file is begun; only the newest `max_archives` archives are kept.
// Until configure() succeeds, lines go to standard error in the same format.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qz::log {

enum class Level { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

struct Settings {
  std::filesystem::path folder;  // Created with its parents.
  std::string file_name;         // For example "QZ.log".
  std::uint64_t max_file_bytes = 1048576;
  std::size_t max_archives = 5;
  Level max_level = Level::kInfo;  // Lines above this level are dropped.
};

// Opens (appends to) the log file; replaces an earlier configuration. Thread-safe.
Status configure(const Settings& settings);
// Closes the file; later lines go to standard error again.
void shutdown();
// The current log file's path, empty when not configured.
std::filesystem::path current_file();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
  write(Level::kError, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  write(Level::kWarn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(Level::kInfo, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
  write(Level::kDebug, target, message);
}

// `text` made safe to stand inside one log line: CR, LF, tab and the other control characters
// are written as "\r", "\n", "\t" and "\xHH", and the Unicode line breaks U+0085, U+2028 and
// U+2029 as "\u0085", "\u2028" and "\u2029", so that no text can end its line and begin one
// that looks like the facility's own. Everything else, backslashes too, stays as it is. When
// the escaped text would pass `max_bytes`, it is cut at a character boundary and ends in "…".
std::string escape_line(std::string_view text,
                        std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// One kind of line that a page, a frame or a peer can cause as often as it likes: at most one
// such line is written per interval (by clock().steady_now()); the lines within an interval
// are only counted, and the next line written says how many were left out. The interval
// begins at `interval`; each written line that follows left-out ones doubles it (up to
// `longest`), and one that follows none returns it to `interval`, so that a flood that goes
// on for hours still writes only a few lines an hour. Thread-safe.
class BoundedLine {
 public:
  explicit BoundedLine(std::chrono::milliseconds interval,
                       std::chrono::milliseconds longest = std::chrono::minutes(1))
      : interval_(interval), longest_(longest), current_(interval) {}
  BoundedLine(const BoundedLine&) = delete;
  BoundedLine& operator=(const BoundedLine&) = delete;

  // Writes `message`, or counts it when a line of this kind was written less than an interval
  // ago; a line that follows left-out ones ends with " (N more left out)".
  void write(Level level, std::string_view target, std::string_view message);

 private:
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds longest_;
  std::mutex mutex_;
  std::chrono::milliseconds current_;             // Guarded by mutex_.
  bool written_ = false;                          // Guarded by mutex_.
  std::chrono::steady_clock::time_point last_{};  // Guarded by mutex_.
  std::uint64_t left_out_ = 0;                    // Guarded by mutex_.
};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// While a Capture lives, every line that passes the level filter is also recorded in memory
// (whether or not a file is configured). Captures nest; each sees the lines of its lifetime.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // The messages of the recorded lines, in order.
  std::vector<std::string> messages() const;
  // True when some recorded message contains `needle`.
  bool contains(std::string_view needle) const;

  struct State;

 private:
  State* state_;
};

}  // namespace qz::log
