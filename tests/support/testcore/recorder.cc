#include "recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace qz::testcore {
namespace {

std::mutex g_mutex;
int g_fd = -1;  // Guarded by g_mutex.

}  // namespace

void open_record(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(g_mutex);
  g_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void record(const nlohmann::ordered_json& entry) {
  const std::string line =
      entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(g_mutex);
  if (g_fd < 0) return;
  // One write per line with O_APPEND: a reader never sees half a line from us.
  [[maybe_unused]] const ssize_t n = ::write(g_fd, line.data(), line.size());
}

}  // namespace qz::testcore
