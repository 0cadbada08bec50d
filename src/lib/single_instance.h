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

// Where the guard's socket lives for `identifier`: "<data dir>/.instance/<identifier>.sock"
// when that path fits a socket address; else a folder named after the identifier, the user
// id and a hash of the data directory in a place of this user's alone: $XDG_RUNTIME_DIR, or
// on macOS the per-user temporary folder the system gives each user. Where there is neither,
// the path below the data directory stays (on Linux the guard reaches it through its
// folder's descriptor, whatever its length). Fails when no such place can be had.
Result<std::filesystem::path> single_instance_socket_path(
    std::string_view identifier, const Result<std::filesystem::path>& data_dir);

class SingleInstanceGuard {
 public:
  // Called on the guard's listener thread for every later launch.
  using Callback = std::function<void(SecondLaunch)>;

  // Becomes the first instance: creates the socket's folder (0700, checked to be the user's
  // own), listens and returns the guard. When another instance already listens there, sends
  // it `launch` and returns nullptr: the caller then exits. Fails when neither works.
  static Result<std::unique_ptr<SingleInstanceGuard>> claim(const std::filesystem::path& socket,
                                                            const SecondLaunch& launch,
                                                            Callback callback);

  // Stops listening and removes the socket.
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

 private:
  SingleInstanceGuard(std::filesystem::path socket, int listen_fd, Callback callback);
  void listen_loop();

  std::filesystem::path socket_;
  int listen_fd_;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  Callback callback_;
  std::thread listener_;
};

}  // namespace qz
