#include "lib/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include "support/test_env.h"

namespace qz {
namespace {

using ::testing::ElementsAre;

TEST(SingleInstanceTest, ASecondLaunchHandsOverItsDirectoryAndArguments) {
  testing::TempDir dir;
  const auto socket = single_instance_socket_path("com.orvane.client", dir.path() / "QZ");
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
  EXPECT_EQ(a.parent_path().parent_path(), "/run/user/1000");
  EXPECT_EQ(a.filename(), "com.orvane.client.sock");
  EXPECT_NE(a, b);  // Different data directories never share a socket.
  const auto none = single_instance_socket_path("com.orvane.client", fail(std::string("x")));
  EXPECT_EQ(none.parent_path().parent_path(), "/run/user/1000");
}

}  // namespace
}  // namespace qz
