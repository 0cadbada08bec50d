#include "lib/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

TEST(SingleInstanceTest, ReplacesTheSocketOfAnInstanceThatEnded) {
  testing::TempDir dir;
  const auto socket = dir.path() / "d" / ".instance" / "id.sock";
  std::filesystem::create_directories(socket.parent_path());
  ::chmod(socket.parent_path().c_str(), 0700);
  // A socket bound and closed without unlinking, as a crashed instance leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(socket));

  auto guard = SingleInstanceGuard::claim(socket, {"/", {}}, nullptr);
  ASSERT_THAT(guard, testing::IsOk());
  EXPECT_NE(*guard, nullptr);
}

TEST(SingleInstanceTest, RefusesAFolderOthersMayEnter) {
  testing::TempDir dir;
  const auto folder = dir.path() / ".instance";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  EXPECT_THAT(SingleInstanceGuard::claim(folder / "id.sock", {"/", {}}, nullptr),
              testing::ErrorContains("is not a private folder of this user"));
}

TEST(SingleInstanceTest, FallsBackToARuntimeFolderWhenThePathIsTooLong) {
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  const std::filesystem::path deep = "/" + std::string(120, 'a');
  const auto a = single_instance_socket_path("com.orvane.client", deep);
  const auto b = single_instance_socket_path("com.orvane.client", deep / "b");
  ASSERT_THAT(a, testing::IsOk());
  ASSERT_THAT(b, testing::IsOk());
  EXPECT_EQ(a->parent_path().parent_path(), "/run/user/1000");
  EXPECT_EQ(a->filename(), "com.orvane.client.sock");
  EXPECT_NE(*a, *b);  // Different data directories never share a socket.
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
