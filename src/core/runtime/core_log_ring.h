// The core log ring: the newest lines of the core's output, oldest first, at most
// kCoreLogCapacity entries, behind its own lock. Shared by the core state and the reader
// threads of the running core.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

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

}  // namespace qz::core
