#include "core_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace qz::testcore {
namespace {

std::mutex g_mutex;
Level g_level = Level::kInfo;             // Guarded by g_mutex.
StderrMode g_stderr = StderrMode::kNone;  // Guarded by g_mutex.

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
    case Level::kSilent:
      return "fatal";
  }
  return "info";
}

// A plain write(2) loop, so a line leaves the process whole and unbuffered. A stream whose
// reader has gone raises SIGPIPE, which ends the process as it ends the real core.
void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string format_time(std::chrono::system_clock::time_point when, bool trim) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const long nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string fraction = fmt::format("{:09}", nanos);
  if (trim) {
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  if (!fraction.empty()) out += "." + fraction;
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long abs_offset = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs_offset / 3600,
                           (abs_offset % 3600) / 60);
}

bool is_bare_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of the valid UTF-8 sequence at `s` (1 to 4), or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4;
  else
    return 0;
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  if (n == 3 && c == 0xE0 && b(1) < 0xA0) return 0;
  if (n == 3 && c == 0xED && b(1) >= 0xA0) return 0;
  if (n == 4 && c == 0xF0 && b(1) < 0x90) return 0;
  if (n == 4 && c == 0xF4 && b(1) >= 0x90) return 0;
  return n;
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warning") return Level::kWarning;
  if (name == "error") return Level::kError;
  if (name == "silent") return Level::kSilent;
  return std::nullopt;
}

std::string log_time(std::chrono::system_clock::time_point when) {
  return format_time(when, false);
}

std::string json_time(std::chrono::system_clock::time_point when) {
  return format_time(when, true);
}

std::string log_value(std::string_view text) {
  bool bare = true;
  for (unsigned char c : text) bare = bare && is_bare_char(c);
  if (bare) return std::string(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(text.substr(i));
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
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
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

void set_log_level(Level level) {
  std::lock_guard lock(g_mutex);
  g_level = level;
}

void set_stderr_mode(StderrMode mode) {
  std::lock_guard lock(g_mutex);
  g_stderr = mode;
}

void log_line(Level level, std::string_view message, bool filtered) {
  const std::string line =
      fmt::format("time=\"{}\" level={} msg={}\n", log_time(std::chrono::system_clock::now()),
                  level_name(level), log_value(message));
  std::lock_guard lock(g_mutex);
  if (filtered && level != Level::kFatal && level < g_level) return;
  write_fd(1, line);
  const bool is_error = level == Level::kError || level == Level::kFatal;
  if (g_stderr == StderrMode::kAll || (g_stderr == StderrMode::kErrors && is_error)) {
    write_fd(2, line);
  }
}

void write_raw(int fd, std::string_view bytes) {
  std::lock_guard lock(g_mutex);
  write_fd(fd, bytes);
}

}  // namespace qz::testcore
