// The logging facility: leveled lines with a target, written to one rotating file.
//
// A line reads "[2026-01-31][17:05:09][INFO][target] message" in local time. When the file
// would grow past the maximum size it is renamed to an archive "<stem>_YYYY-MM-DD_HH-MM-SS.log"
// beside it and a new file is begun; only the newest `max_archives` archives are kept.
// Until configure() succeeds, lines go to standard error in the same format.
#pragma once

#include <cstdint>
#include <filesystem>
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
