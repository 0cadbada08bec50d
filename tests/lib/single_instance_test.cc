#include "lib/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "support/test_env.h"

namespace qz {
namespace {

using ::testing::ElementsAre;

TEST(SingleInstanceTest, ASecondLaunchHandsOverItsDirectoryAndArguments) {
  testing::TempDir dir;
  const auto found = single_instance_socket_path("com.orvane.client", dir.path() / "QZ");
  ASSERT_THAT(found, testing::IsOk());
  const auto socket = *found;
  EXPECT_EQ(socket, dir.path() / "QZ" / ".instance" / "com.orvane.client.sock");

  std::promise<SecondLaunch> received;
  auto first = SingleInstanceGuard::claim(
      socket, {"/first", {}}, [&](SecondLaunch launch) { received.set_value(std::move(launch)); });
  ASSERT_THAT(first, testing::IsOk());
  ASSERT_NE(*first, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto second = SingleInstanceGuard::claim(socket, {"/work dir", {"qz", "--flag", "ü"}}, nullptr);
  ASSERT_THAT(second, testing::IsOk());
  EXPECT_EQ(*second, nullptr);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const SecondLaunch launch = future.get();
  EXPECT_EQ(launch.cwd, "/work dir");
  EXPECT_THAT(launch.args, ElementsAre("qz", "--flag", "ü"));

  first->reset();  // The first instance ends: its socket goes.
  EXPECT_FALSE(std::filesystem::exists(socket));
  auto next = SingleInstanceGuard::claim(socket, {"/", {}}, nullptr);
  ASSERT_THAT(next, testing::IsOk());
  EXPECT_NE(*next, nullptr);
}

// A client of the guard's socket that sends the start of a message and then one byte every
// 100 ms, until stop() or until it has trickled for a minute.
class TricklingClient {
 public:
  explicit TricklingClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::send(fd_, "{", 1, MSG_NOSIGNAL) == 1;
    thread_ = std::thread([this] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!stop_.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::send(fd_, " ", 1, MSG_NOSIGNAL) != 1) return;  // Dropped by the guard.
      }
    });
  }
  ~TricklingClient() {
    stop();
    ::close(fd_);
  }

  bool connected() const { return connected_; }
  // True once the guard has accepted the connection and read what was sent so far (nothing
  // of it waits unread in the socket).
  bool read_by_guard() const {
    int unread = -1;
    return ::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread == 0;
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(SingleInstanceTest, ASlowClientCannotHoldBackASecondLaunch) {
  testing::TempDir dir;
  const auto socket = dir.path() / "QZ" / ".instance" / "id.sock";
  std::promise<SecondLaunch> received;
  auto first = SingleInstanceGuard::claim(
      socket, {"/", {}}, [&](SecondLaunch launch) { received.set_value(std::move(launch)); });
  ASSERT_THAT(first, testing::IsOk());
  ASSERT_NE(*first, nullptr);

  TricklingClient slow(socket);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(eventually([&] { return slow.read_by_guard(); }, std::chrono::seconds(20)));

  // The launch behind the slow client is handled once the slow client's time is up (two
  // seconds), while it still trickles.
  auto second = SingleInstanceGuard::claim(socket, {"/second", {"qz"}}, nullptr);
  ASSERT_THAT(second, testing::IsOk());
  EXPECT_EQ(*second, nullptr);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a trickling client held the second launch back";
  EXPECT_EQ(future.get().cwd, "/second");
}

TEST(SingleInstanceTest, EndingTheGuardDoesNotWaitForASlowClient) {
  testing::TempDir dir;
  const auto socket = dir.path() / "QZ" / ".instance" / "id.sock";
  auto guard = SingleInstanceGuard::claim(socket, {"/", {}}, nullptr);
  ASSERT_THAT(guard, testing::IsOk());
  ASSERT_NE(*guard, nullptr);
  TricklingClient slow(socket);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(eventually([&] { return slow.read_by_guard(); }, std::chrono::seconds(20)));

  // The guard's listener is inside the slow client's read; ending the guard ends it.
  auto ended = std::async(std::launch::async, [&] { guard->reset(); });
  const bool prompt = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  slow.stop();
  ended.wait();
  EXPECT_TRUE(prompt) << "ending the guard waited for the trickling client";
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// A socket bound and closed without unlinking, as a killed or crashed instance leaves it.
void leave_stale_socket(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// "<dir>/d/.instance/id.sock" in a private folder, left behind by an instance that ended.
std::filesystem::path stale_instance_socket(const testing::TempDir& dir) {
  const auto socket = dir.path() / "d" / ".instance" / "id.sock";
  std::filesystem::create_directories(socket.parent_path());
  ::chmod(socket.parent_path().c_str(), 0700);
  leave_stale_socket(socket);
  return socket;
}

TEST(SingleInstanceTest, ReplacesTheSocketOfAnInstanceThatEnded) {
  testing::TempDir dir;
  const auto socket = stale_instance_socket(dir);
  ASSERT_TRUE(std::filesystem::exists(socket));

  auto guard = SingleInstanceGuard::claim(socket, {"/", {}}, nullptr);
  ASSERT_THAT(guard, testing::IsOk());
  EXPECT_NE(*guard, nullptr);
}

// Two launches after a crash: both find the stale socket. While one holds the lock to set up
// its socket, the other neither removes the socket file nor listens; it hands over to the one
// that listens.
TEST(SingleInstanceTest, ALaunchWaitsForTheOneThatHoldsTheLock) {
  testing::TempDir dir;
  const auto socket = stale_instance_socket(dir);
  const int lock = ::open((socket.parent_path() / "id.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  auto later = std::async(std::launch::async, [&] {
    return SingleInstanceGuard::claim(socket, {"/later", {}}, nullptr);
  });
  // The later launch is given time to do what it would; it must still wait.
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  // The lock's holder removes the stale file, listens and then receives the later launch.
  ::unlink(socket.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const auto result = later.get();
  ASSERT_THAT(result, testing::IsOk());
  ASSERT_EQ(*result, nullptr) << "the later launch became an instance of its own";
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string received(256, '\0');
  received.resize(std::max<ssize_t>(0, ::recv(peer, received.data(), received.size(), 0)));
  EXPECT_THAT(received, ::testing::HasSubstr("/later"));
  ::close(peer);
  ::close(listener);
  ::close(lock);
}

// The instance holds the lock for its life, and lets go of it when it ends.
TEST(SingleInstanceTest, TheInstanceHoldsTheLockWhileItRuns) {
  testing::TempDir dir;
  const auto socket = dir.path() / "d" / ".instance" / "id.sock";
  auto guard = SingleInstanceGuard::claim(socket, {"/", {}}, nullptr);
  ASSERT_THAT(guard, testing::IsOk());
  ASSERT_NE(*guard, nullptr);
  const int lock = ::open((socket.parent_path() / "id.lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0);
  guard->reset();
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);
}

// A folder of this user's own with a wider mode (a data folder copied or restored so) is made
// private again; a link to a folder is refused.
TEST(SingleInstanceTest, TightensAWideFolderOfThisUserAndRefusesALink) {
  testing::TempDir dir;
  for (const mode_t mode : {0755, 0777, 0711, 0300}) {
    const auto folder = dir.path() / fmt::format("m{:o}", mode) / ".instance";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    auto guard = SingleInstanceGuard::claim(folder / "id.sock", {"/", {}}, nullptr);
    ASSERT_THAT(guard, testing::IsOk()) << fmt::format("{:o}", mode);
    EXPECT_NE(*guard, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << fmt::format("{:o}", mode);
  }
  const auto target = dir.path() / "target";
  std::filesystem::create_directories(target);
  ::chmod(target.c_str(), 0700);
  const auto link = dir.path() / "l" / ".instance";
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_directory_symlink(target, link);
  EXPECT_THAT(SingleInstanceGuard::claim(link / "id.sock", {"/", {}}, nullptr),
              testing::ErrorContains("is not a private folder of this user"));
}

// A path too long for a socket address stays below the data directory whether or not the
// launch has a runtime folder, so that launches from a terminal and from the desktop meet.
TEST(SingleInstanceTest, AnOverlongPathIsTheSameWithAndWithoutARuntimeFolder) {
  const std::filesystem::path deep = "/" + std::string(120, 'a');
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>("/run/user/1000"), std::optional<std::string>()}) {
    testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    const auto found = single_instance_socket_path("com.orvane.client", deep);
    ASSERT_THAT(found, testing::IsOk());
    EXPECT_EQ(*found, deep / ".instance" / "com.orvane.client.sock")
        << runtime.value_or("no runtime folder");
  }
  // Without a data directory the runtime folder serves.
  testing::ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
  const auto none = single_instance_socket_path("com.orvane.client", fail(std::string("x")));
  ASSERT_THAT(none, testing::IsOk());
  EXPECT_EQ(none->parent_path().parent_path(), "/run/user/1000");
}

// Without a runtime folder, a socket path too long for an address stays below the data
// directory (no folder anyone may make first, as one in /tmp), and the guard reaches it
// through its folder: a second launch hands over there.
TEST(SingleInstanceTest, AnOverlongPathStaysInTheDataDirectoryWithoutARuntimeFolder) {
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  testing::TempDir dir;
  const auto data_dir = dir.path() / std::string(100, 'd') / "QZ";
  const auto found = single_instance_socket_path("com.orvane.client", data_dir);
  ASSERT_THAT(found, testing::IsOk());
  EXPECT_EQ(*found, data_dir / ".instance" / "com.orvane.client.sock");
  EXPECT_GT(found->string().size(), sizeof(sockaddr_un{}.sun_path));

  std::promise<SecondLaunch> received;
  auto first = SingleInstanceGuard::claim(
      *found, {"/first", {}}, [&](SecondLaunch launch) { received.set_value(std::move(launch)); });
  ASSERT_THAT(first, testing::IsOk());
  ASSERT_NE(*first, nullptr);
  EXPECT_TRUE(std::filesystem::is_socket(*found));
  auto second = SingleInstanceGuard::claim(*found, {"/second", {"qz"}}, nullptr);
  ASSERT_THAT(second, testing::IsOk());
  EXPECT_EQ(*second, nullptr);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get().cwd, "/second");
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(*found));

  // No data directory and no runtime folder: no place of this user's alone.
  EXPECT_THAT(single_instance_socket_path("com.orvane.client", fail(std::string("x"))),
              testing::ErrorContains("找不到只有当前用户可以使用的文件夹"));
}

}  // namespace
}  // namespace qz
