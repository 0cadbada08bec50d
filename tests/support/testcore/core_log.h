// The stand-in core's output: log lines in the real core's text format, written whole to
// standard output (and, when a switch asks, to standard error too), plus the time formats the
// real core uses in its lines and its JSON.
//
//   time="2025-03-01T10:15:30.123456789+08:00" level=info msg="Start initial configuration in
//   progress"
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qz::testcore {

enum class Level { kDebug, kInfo, kWarning, kError, kSilent, kFatal };

// "debug", "info", "warning", "error", "silent" (the configuration's names); nothing else.
std::optional<Level> parse_level(std::string_view name);

// Which lines also go to standard error.
enum class StderrMode { kNone, kErrors, kAll };

// Local time with nine fractional digits (the log line's form), or with the fraction's
// trailing zeros cut (Go's RFC 3339 with nanoseconds, used in JSON). "Z" stands for a zero
// offset.
std::string log_time(std::chrono::system_clock::time_point when);
std::string json_time(std::chrono::system_clock::time_point when);

// The msg value as the real core writes it: bare when every character is one of
// [A-Za-z0-9-._/@^+], otherwise quoted and escaped like Go's %q.
std::string log_value(std::string_view text);

// Sets the level below which lines are dropped (fatal lines always pass) and the stderr mode.
void set_log_level(Level level);
void set_stderr_mode(StderrMode mode);

// Writes one line (when its level passes the filter, or always when not `filtered`). Safe
// from any thread; lines never interleave.
void log_line(Level level, std::string_view message, bool filtered = true);
inline void log_info(std::string_view message) { log_line(Level::kInfo, message); }
inline void log_warning(std::string_view message) { log_line(Level::kWarning, message); }
inline void log_error(std::string_view message) { log_line(Level::kError, message); }

// Writes raw bytes to a stream (1 or 2) under the same lock, unfiltered.
void write_raw(int fd, std::string_view bytes);

}  // namespace qz::testcore
