#include "lib/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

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

std::size_t max_socket_path() { return sizeof(sockaddr_un{}.sun_path) - 1; }

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The socket's address. A path too long for one is reached through a descriptor of its
// folder (Linux: "/proc/self/fd/N/<name>"), which `folder_fd` then holds; the folder has been
// checked to be private to this user.
Result<sockaddr_un> socket_address(const std::filesystem::path& path, int& folder_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() > max_socket_path()) {
#ifdef __linux__
    folder_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) {
      return fail(fmt::format("open {}: {}", path.parent_path().string(), os_error_text(errno)));
    }
    struct stat info {};
    if (::fstat(folder_fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
      return fail(fmt::format("{} is not a private folder of this user",
                              path.parent_path().string()));
    }
    text = fmt::format("/proc/self/fd/{}/{}", folder_fd, path.filename().string());
#endif
    if (text.size() > max_socket_path()) return fail("socket path too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// A folder of this user's alone in which a folder of the guard's may be made: one that no
// other user can have made first.
std::optional<std::filesystem::path> private_base_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return std::filesystem::path(runtime);
  }
#ifdef __APPLE__
  // "/var/folders/…/T/": made by the system for this user alone.
  char buffer[1024];
  if (const std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
      n > 0 && n <= sizeof buffer) {
    return std::filesystem::path(buffer);
  }
#endif
  return std::nullopt;
}

// Creates `folder` (its parents with the default mode, itself 0700) and checks that it is a
// real folder of this user that nobody else may enter.
Status ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return fail(fmt::format("create {}: {}", folder.parent_path().string(), ec.message()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("create {}: {}", folder.string(), os_error_text(errno)));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return fail(fmt::format("inspect {}: {}", folder.string(), os_error_text(errno)));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return fail(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  return {};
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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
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
  std::optional<std::filesystem::path> own;
  if (data_dir) {
    own = *data_dir / kInstanceFolder / file;
    if (own->string().size() <= max_socket_path()) return *own;
  }
  if (auto base = private_base_folder()) {
    const std::string key = data_dir ? data_dir->string() : std::string();
    auto path = *base / fmt::format("{}-{}-{:016x}", identifier, ::geteuid(), fnv1a(key)) / file;
    if (path.string().size() <= max_socket_path()) return path;
  }
#ifdef __linux__
  if (own) return *own;
#endif
  return fail(std::string(kNoPrivateFolder));
}

Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::claim(
    const std::filesystem::path& socket, const SecondLaunch& launch, Callback callback) {
  if (auto folder = ensure_private_folder(socket.parent_path()); !folder) {
    return fail(folder.error());
  }
  int folder_fd = -1;
  auto address = socket_address(socket, folder_fd);
  // Bind and connect are done with it below; the folder's descriptor is not needed after.
  struct FolderFd {
    int& fd;
    ~FolderFd() {
      if (fd >= 0) ::close(fd);
    }
  } held{folder_fd};
  if (!address) return fail(address.error());
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (const int fd = connect_to(*address); fd >= 0) {
      const bool sent = write_all(fd, encode_launch(launch));
      ::close(fd);
      if (sent) return std::unique_ptr<SingleInstanceGuard>();
      continue;
    }
    // Nobody listens: a socket file left by an ended instance is removed.
    if (errno == ECONNREFUSED) ::unlink(socket.c_str());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("create socket: " + os_error_text(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
        ::listen(fd, 16) == 0) {
      return std::unique_ptr<SingleInstanceGuard>(
          new SingleInstanceGuard(socket, fd, std::move(callback)));
    }
    const int saved = errno;
    ::close(fd);
    // Another launch bound it between our connect and bind: talk to that one.
    if (saved != EADDRINUSE)
      return fail(fmt::format("listen on {}: {}", socket.string(), os_error_text(saved)));
    ::usleep(20000);
  }
  return fail("single-instance socket is busy: " + socket.string());
}

SingleInstanceGuard::SingleInstanceGuard(std::filesystem::path socket, int listen_fd,
                                         Callback callback)
    : socket_(std::move(socket)), listen_fd_(listen_fd), callback_(std::move(callback)) {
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
