#include "support/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "support/clock.h"
#include "support/os_error.h"

namespace qz::log {

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

namespace fs = std::filesystem;

// The log file, opened close-on-exec so that no program the application starts inherits it.
class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { close(); }

  // Opens for appending, or emptied first; false (with errno set) when it cannot be opened.
  bool open(const fs::path& path, bool truncate) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND),
                 0666);
    return fd_ >= 0;
  }
  void swap(LogFile& other) noexcept { std::swap(fd_, other.fd_); }
  bool is_open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Writes the whole line; a file that cannot take it loses the line.
  void write(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
  }

 private:
  int fd_ = -1;
};

struct Facility {
  std::mutex mutex;
  bool configured = false;
  Settings settings;
  fs::path path;
  LogFile file;
  std::uint64_t size = 0;
  std::vector<Capture::State*> captures;
};

Facility& facility() {
  static Facility* instance = new Facility();  // Never destroyed: lines may come during exit.
  return *instance;
}

std::tm local_tm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  const std::tm tm = local_tm(clock().now());
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(level),
                     target, message);
}

std::string stem_of(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

// An archive's place in time: the stamp of its name and, among the archives of one second,
// its sequence (the first has none and counts as 1, the next ones end in "_2", "_3", ...).
// Sorted as numbers, "_10" comes after "_9".
struct ArchiveOrder {
  std::string stamp;
  unsigned long sequence = 1;
  auto operator<=>(const ArchiveOrder&) const = default;
};

constexpr std::size_t kStampLength = std::string_view("YYYY-MM-DD_HH-MM-SS").size();

// <stem>_YYYY-MM-DD_HH-MM-SS[_N].log; nothing for any other name.
std::optional<ArchiveOrder> archive_order(const std::string& name, const std::string& stem) {
  const std::string prefix = stem + "_";
  constexpr std::string_view kSuffix = ".log";
  if (name.size() < prefix.size() + kStampLength + kSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view body(name);
  body.remove_prefix(prefix.size());
  body.remove_suffix(kSuffix.size());
  ArchiveOrder order{std::string(body.substr(0, kStampLength))};
  std::string_view rest = body.substr(kStampLength);
  if (rest.empty()) return order;
  if (rest.size() < 2 || rest.size() > 10 || rest[0] != '_') return std::nullopt;
  rest.remove_prefix(1);
  unsigned long sequence = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    sequence = sequence * 10 + static_cast<unsigned long>(c - '0');
  }
  order.sequence = sequence;
  return order;
}

// The folder's archives, oldest first.
std::vector<std::pair<ArchiveOrder, fs::path>> list_archives(const Facility& f) {
  const std::string stem = stem_of(f.settings.file_name);
  std::vector<std::pair<ArchiveOrder, fs::path>> archives;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(f.settings.folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    if (auto order = archive_order(entry.path().filename().string(), stem)) {
      archives.emplace_back(std::move(*order), entry.path());
    }
  }
  std::sort(archives.begin(), archives.end());
  return archives;
}

void prune_archives(Facility& f) {
  auto archives = list_archives(f);
  std::error_code ec;
  for (std::size_t i = 0; i + f.settings.max_archives < archives.size(); ++i) {
    fs::remove(archives[i].second, ec);
  }
}

void rotate(Facility& f) {
  f.file.close();
  const std::tm tm = local_tm(clock().now());
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900,
                                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string base = fmt::format("{}_{}", stem_of(f.settings.file_name), stamp);
  // Rotations within one second number their archives after the newest one of that second
  // still there, so that a new archive never takes the name of one already pruned and sorts
  // after every earlier one.
  unsigned long newest = 0;
  for (const auto& [order, path] : list_archives(f)) {
    if (order.stamp == stamp) newest = std::max(newest, order.sequence);
  }
  auto archive_named = [&](unsigned long sequence) {
    return f.settings.folder /
           (sequence == 1 ? base + ".log" : fmt::format("{}_{}.log", base, sequence));
  };
  unsigned long sequence = newest + 1;
  fs::path archive = archive_named(sequence);
  // Whatever else holds that name (a folder, say) is not overwritten either.
  while (fs::exists(archive)) archive = archive_named(++sequence);
  std::error_code ec;
  fs::rename(f.path, archive, ec);
  f.file.open(f.path, /*truncate=*/true);
  f.size = 0;
  prune_archives(f);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "INFO";
}

std::string escape_line(std::string_view text, std::size_t max_bytes) {
  constexpr std::string_view kCut = "…";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // One unit: an escape, or one whole character (a UTF-8 lead byte with its continuation
    // bytes), so that a cut never splits a character.
    std::size_t length = 1;
    if (c >= 0xC0) {
      while (i + length < text.size() &&
             (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80 && length < 4) {
        ++length;
      }
    }
    const std::string_view unit = text.substr(i, length);
    std::string piece;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      piece = fmt::format("\\x{:02x}", c);
    } else if (unit == "\u0085" || unit == "\u2028" || unit == "\u2029") {
      const char32_t code = unit == "\u0085" ? 0x85 : unit == "\u2028" ? 0x2028 : 0x2029;
      piece = fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code));
    } else {
      piece = std::string(unit);
    }
    if (out.size() + piece.size() > max_bytes) {
      out += kCut;
      break;
    }
    out += piece;
    i += length;
  }
  return out;
}

void BoundedLine::write(Level level, std::string_view target, std::string_view message) {
  std::uint64_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock().steady_now();
    if (written_ && now - last_ < current_) {
      ++left_out_;
      return;
    }
    written_ = true;
    last_ = now;
    left_out = std::exchange(left_out_, 0);
    current_ = left_out == 0 ? interval_ : std::min(current_ * 2, longest_);
  }
  if (left_out == 0) {
    log::write(level, target, message);
  } else {
    log::write(level, target, fmt::format("{} ({} more left out)", message, left_out));
  }
}

Status configure(const Settings& settings) {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  std::error_code ec;
  fs::create_directories(settings.folder, ec);
  if (ec) return fail(fmt::format("create log folder: {}", os_error_text(ec)));
  const fs::path path = settings.folder / settings.file_name;
  LogFile file;
  if (!file.open(path, /*truncate=*/false)) return fail("open log file: " + os_error_text(errno));
  f.file.swap(file);
  f.settings = settings;
  f.path = path;
  f.size = fs::file_size(path, ec);
  if (ec) f.size = 0;
  f.configured = true;
  return {};
}

void shutdown() {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  if (f.file.is_open()) f.file.close();
  f.configured = false;
  f.path.clear();
}

fs::path current_file() {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  return f.configured ? f.path : fs::path();
}

bool enabled(Level level) {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  const Level max = f.configured ? f.settings.max_level : Level::kInfo;
  return static_cast<int>(level) <= static_cast<int>(max);
}

void write(Level level, std::string_view target, std::string_view message) {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  const Level max = f.configured ? f.settings.max_level : Level::kInfo;
  if (static_cast<int>(level) > static_cast<int>(max)) return;
  for (Capture::State* capture : f.captures) {
    std::lock_guard capture_lock(capture->mutex);
    capture->records.push_back(Record{level, std::string(target), std::string(message)});
  }
  const std::string line = format_line(level, target, message);
  if (!f.configured) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  if (f.size > 0 && f.size + line.size() > f.settings.max_file_bytes) rotate(f);
  f.file.write(line);
  f.size += line.size();
}

Capture::Capture() : state_(new State()) {
  Facility& f = facility();
  std::lock_guard lock(f.mutex);
  f.captures.push_back(state_);
}

Capture::~Capture() {
  {
    Facility& f = facility();
    std::lock_guard lock(f.mutex);
    std::erase(f.captures, state_);
  }
  delete state_;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  for (const Record& r : records()) out.push_back(r.message);
  return out;
}

bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->records.begin(), state_->records.end(),
                     [&](const Record& r) { return r.message.find(needle) != std::string::npos; });
}

}  // namespace qz::log
