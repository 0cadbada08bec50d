#include "lib/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/json.h"
#include "support/log.h"
#include "support/os_error.h"

namespace qz {
namespace {

constexpr std::string_view kLogTarget = "orvane_client_react_lib";
constexpr std::string_view kInstanceFolder = ".instance";
constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr std::string_view kNoPrivateFolder =
    "找不到只有当前用户可以使用的文件夹来确保应用只运行一个实例";
// How long one connection may take to deliver its whole message.
constexpr std::chrono::milliseconds kLaunchDeadline{2000};
// How often a launch asks again (every 20 ms) while another one holds the lock without
// listening yet.
constexpr int kClaimAttempts = 250;

std::size_t max_socket_path() { return sizeof(sockaddr_un{}.sun_path) - 1; }

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A descriptor that is closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The socket's address. A path too long for one is reached through the descriptor of its
// folder (Linux: "/proc/self/fd/N/<name>").
Result<sockaddr_un> socket_address(const std::filesystem::path& path, int folder_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() > max_socket_path()) {
#ifdef __linux__
    text = fmt::format("/proc/self/fd/{}/{}", folder_fd, path.filename().string());
#else
    static_cast<void>(folder_fd);
#endif
    if (text.size() > max_socket_path()) return fail("socket path too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The folder of this user's alone that the system gives it where the data directory's own
// path is too long for a socket address and no descriptor can stand in for it (macOS:
// "/var/folders/…/T/"). The same for every launch of the user, whatever its environment.
std::optional<std::filesystem::path> system_user_folder() {
#ifdef __APPLE__
  char buffer[1024];
  if (const std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
      n > 0 && n <= sizeof buffer) {
    return std::filesystem::path(buffer);
  }
#endif
  return std::nullopt;
}

// Where there is no data directory: a folder of this user's alone in which a folder of the
// guard's may be made, one that no other user can have made first.
std::optional<std::filesystem::path> private_base_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return std::filesystem::path(runtime);
  }
  return system_user_folder();
}

Fd open_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
#ifdef __linux__
  // A folder its owner may not list can still be opened to be looked at and changed.
  if (fd.get() < 0 && errno == EACCES) {
    fd = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
#endif
  return fd;
}

// Sets the mode of the folder open on `fd` to 0700.
bool make_private(int fd) {
  if (::fchmod(fd, 0700) == 0) return true;
#ifdef __linux__
  // A descriptor opened with O_PATH is changed through its entry in /proc.
  if (errno == EBADF) return ::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), 0700) == 0;
#endif
  return false;
}

// Creates `folder` (its parents with the default mode, itself 0700) and opens it. It must be a
// real folder (not a link) of this user; one of another mode (others may enter it, as a data
// folder copied or restored with a wide mode) is set to 0700 again.
Result<Fd> open_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return fail(fmt::format("create {}: {}", folder.parent_path().string(), ec.message()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("create {}: {}", folder.string(), os_error_text(errno)));
  }
  const std::string not_private =
      fmt::format("{} is not a private folder of this user", folder.string());
  Fd fd = open_folder(folder);
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_private);
    return fail(fmt::format("open {}: {}", folder.string(), os_error_text(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return fail(fmt::format("inspect {}: {}", folder.string(), os_error_text(errno)));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return fail(not_private);
  if ((info.st_mode & 0777) != 0700 && !make_private(fd.get())) {
    return fail(fmt::format("make {} private: {}", folder.string(), os_error_text(errno)));
  }
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Connects to a listening first instance; -1 with errno when none listens.
int connect_to(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::string encode_launch(const SecondLaunch& launch) {
  Json message = Json::object();
  message["cwd"] = launch.cwd;
  message["args"] = launch.args;
  return dump_json(message);
}

std::optional<SecondLaunch> decode_launch(std::string_view text) {
  auto message = parse_json(text);
  if (!message || !message->is_object()) return std::nullopt;
  SecondLaunch launch;
  const auto cwd = message->find("cwd");
  const auto args = message->find("args");
  if (cwd == message->end() || !cwd->is_string()) return std::nullopt;
  if (args == message->end() || !args->is_array()) return std::nullopt;
  launch.cwd = cwd->get<std::string>();
  for (const Json& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  return launch;
}

// Reads one launch message from an accepted connection of the same user. A launch writes its
// message at once and closes, so the whole message must arrive within kLaunchDeadline, however
// the peer paces its bytes; a byte on `wake_fd` (the guard is going away) ends the read at once.
std::optional<SecondLaunch> read_launch(int fd, int wake_fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + kLaunchDeadline;
  std::string data;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;  // A slow or silent peer is dropped.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p[1].revents & POLLIN) != 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxMessageBytes) return std::nullopt;
  }
  return decode_launch(data);
}

}  // namespace

Result<std::filesystem::path> single_instance_socket_path(
    std::string_view identifier, const Result<std::filesystem::path>& data_dir) {
  const std::string file = fmt::format("{}.sock", identifier);
  const auto hashed = [&](const std::filesystem::path& base) {
    const std::string key = data_dir ? data_dir->string() : std::string();
    return base / fmt::format("{}-{}-{:016x}", identifier, ::geteuid(), fnv1a(key)) / file;
  };
  if (data_dir) {
    // One place for a data directory, whatever the launch's environment.
    const auto own = *data_dir / kInstanceFolder / file;
#ifdef __linux__
    return own;  // Of any length: the guard reaches it through its folder's descriptor.
#else
    if (own.string().size() <= max_socket_path()) return own;
    if (auto base = system_user_folder()) {
      if (auto path = hashed(*base); path.string().size() <= max_socket_path()) return path;
    }
    return fail(std::string(kNoPrivateFolder));
#endif
  }
  if (auto base = private_base_folder()) {
    if (auto path = hashed(*base); path.string().size() <= max_socket_path()) return path;
  }
  return fail(std::string(kNoPrivateFolder));
}

Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::claim(
    const std::filesystem::path& socket, const SecondLaunch& launch, Callback callback) {
  auto folder = open_private_folder(socket.parent_path());
  if (!folder) return fail(folder.error());
  auto address = socket_address(socket, folder->get());
  if (!address) return fail(address.error());
  const std::filesystem::path lock_name =
      std::filesystem::path(socket.filename()).replace_extension(".lock");
  Fd lock(
      ::openat(folder->get(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    return fail(fmt::format("open {}: {}", (socket.parent_path() / lock_name).string(),
                            os_error_text(errno)));
  }
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    if (const int fd = connect_to(*address); fd >= 0) {
      const bool sent = write_all(fd, encode_launch(launch));
      ::close(fd);
      if (sent) return std::unique_ptr<SingleInstanceGuard>();
      continue;
    }
    // Nobody listens. The lock is held by the instance that listens here, for as long as it
    // runs, and by a launch while it sets up the socket: one that is taken means another
    // launch is about to listen, so it is asked again shortly.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return fail(fmt::format("lock {}: {}", (socket.parent_path() / lock_name).string(),
                                os_error_text(errno)));
      }
      ::usleep(20000);
      continue;
    }
    // This launch alone may listen now: a socket file left here is that of an instance that
    // ended without removing it (killed, crashed).
    ::unlinkat(folder->get(), socket.filename().c_str(), 0);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail("create socket: " + os_error_text(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(fd.get(), 16) != 0) {
      return fail(fmt::format("listen on {}: {}", socket.string(), os_error_text(errno)));
    }
    return std::unique_ptr<SingleInstanceGuard>(
        new SingleInstanceGuard(socket, fd.release(), lock.release(), std::move(callback)));
  }
  return fail("single-instance socket is busy: " + socket.string());
}

SingleInstanceGuard::SingleInstanceGuard(std::filesystem::path socket, int listen_fd, int lock_fd,
                                         Callback callback)
    : socket_(std::move(socket)),
      listen_fd_(listen_fd),
      lock_fd_(lock_fd),
      callback_(std::move(callback)) {
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    wake_pipe_[0] = wake_pipe_[1] = -1;
  }
  listener_ = std::thread([this] { listen_loop(); });
}

SingleInstanceGuard::~SingleInstanceGuard() {
  stopping_.store(true);
  if (wake_pipe_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe_[1], &byte, 1);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  listener_.join();
  ::close(listen_fd_);
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
  ::unlink(socket_.c_str());
  ::close(lock_fd_);  // Only now may another launch listen here.
}

void SingleInstanceGuard::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, wake_pipe_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;
    }
    std::optional<SecondLaunch> launch = read_launch(fd, wake_pipe_[0]);
    ::close(fd);
    if (stopping_.load()) return;
    if (!launch) {
      log::warn(kLogTarget, "ignored an unreadable message on the single-instance socket");
      continue;
    }
    if (callback_) callback_(std::move(*launch));
  }
}

}  // namespace qz
