// The single-instance guard: the first launch listens on a local (Unix-domain) socket named
// after the application's identifier; a later launch finds it, hands over its working
// directory and arguments, and is told to exit. The socket lives in a folder that only the
// user can enter (mode 0700), below the data directory, so two users, or two test runs with
// their own HOME, never meet.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.h"

namespace qz {

struct SecondLaunch {
  std::string cwd;
  std::vector<std::string> args;
};

// Where the guard's socket lives for `identifier`: "<data dir>/.instance/<identifier>.sock",
// the same for every launch with that data directory, whatever its environment. On Linux
// that path may be of any length (the guard reaches it through its folder's descriptor);
// elsewhere one too long for a socket address is replaced by a folder named after the
// identifier, the user id and a hash of the data directory in the per-user temporary folder
// the system gives each user. Without a data directory, such a folder in $XDG_RUNTIME_DIR (or
// that per-user folder) is used. Fails when no such place can be had.
Result<std::filesystem::path> single_instance_socket_path(
    std::string_view identifier, const Result<std::filesystem::path>& data_dir);

class SingleInstanceGuard {
 public:
  // Called on the guard's listener thread for every later launch.
  using Callback = std::function<void(SecondLaunch)>;

  // Becomes the first instance: creates the socket's folder (0700; a folder of the user's own
  // with a wider mode is set to 0700, one of another user or a link is refused), takes the
  // exclusive lock "<identifier>.lock" beside the socket, which it holds for its life,
  // listens and returns the guard. When another instance already listens there, sends
  // it `launch` and returns nullptr: the caller then exits. Fails when neither works.
  static Result<std::unique_ptr<SingleInstanceGuard>> claim(const std::filesystem::path& socket,
                                                            const SecondLaunch& launch,
                                                            Callback callback);

  // Stops listening and removes the socket.
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

 private:
  SingleInstanceGuard(std::filesystem::path socket, int listen_fd, int lock_fd, Callback callback);
  void listen_loop();

  std::filesystem::path socket_;
  int listen_fd_;
  int lock_fd_;  // flock()ed for the guard's life.
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  Callback callback_;
  std::thread listener_;
};

}  // namespace qz
