// The mixed port: one listener that speaks HTTP (CONNECT and absolute-form requests) and
// SOCKS5 without authentication, forwards only to loopback targets, and tracks every
// forwarded connection with its byte counts for GET /connections.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model.h"
#include "net.h"

namespace qz::testcore {

struct TrackedConnection {
  std::string id;
  Json metadata;
  std::chrono::system_clock::time_point start;
  Route route;
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};

  // Shuts both sockets down (the relay then ends); safe against the relay closing them.
  void shut();
  // Closes both sockets; called once by the relay when it ends.
  void close_sockets();

  std::mutex mutex;
  int client_fd = -1;  // Guarded by mutex; -1 once closed.
  int target_fd = -1;  // Guarded by mutex; -1 once closed.
};

// The open connections and the totals over every connection since the start.
class ConnectionTracker {
 public:
  void add(const std::shared_ptr<TrackedConnection>& connection);
  void remove(const std::string& id);
  // Closes connections and takes them off the list at once (the real core does the same).
  void close_all();
  void close(const std::string& id);
  void count_upload(TrackedConnection& connection, std::uint64_t bytes);
  void count_download(TrackedConnection& connection, std::uint64_t bytes);
  // The GET /connections body.
  Json snapshot();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<TrackedConnection>> open_;  // Guarded by mutex_; oldest first.
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
};

class MixedPort {
 public:
  MixedPort(CoreModel& model, ConnectionTracker& tracker);

  // Serves `port` on 127.0.0.1 (0: no listener). An unchanged port with a running listener is
  // left alone; otherwise the old listener is closed (its connections carry on) and the new
  // one bound. A failure is logged in the real core's words (or forced by `forced_error`) and
  // leaves no listener. Returns the port served now, 0 when none.
  int recreate(int port, const std::optional<std::string>& forced_error);
  int port();

 private:
  void serve(int fd);
  void serve_http(int fd, std::string buffered);
  void serve_socks5(int fd);
  void relay(const std::shared_ptr<TrackedConnection>& connection, std::string first_upload);
  std::shared_ptr<TrackedConnection> open_tracked(int client_fd, const std::string& type,
                                                  const std::string& host, std::uint16_t port,
                                                  std::string* error);

  CoreModel& model_;
  ConnectionTracker& tracker_;
  std::mutex mutex_;
  int port_ = 0;                      // Guarded by mutex_.
  std::unique_ptr<AcceptLoop> loop_;  // Guarded by mutex_.
};

}  // namespace qz::testcore
