#include "core/desktop/ports.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/log.h"
#include "support/test_env.h"

namespace qz::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds a port taken for the lifetime of the object: a listening TCP socket or a bound UDP
// socket. ok() is false when the bind did not succeed.
class HeldPort {
 public:
  HeldPort(std::uint16_t port, int type, in_addr_t address = INADDR_LOOPBACK)
      : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          (type != SOCK_STREAM || ::listen(fd_, 8) == 0);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A port P in the valid range such that P and P + 1 are both free for both probes now.
std::uint16_t free_pair() {
  const std::uint16_t base = static_cast<std::uint16_t>(20000 + (::getpid() % 2000) * 10);
  for (std::uint16_t p = base; p < kMaxCorePort - 1; p += 2) {
    if (dns_port_available(p) && dns_port_available(p + 1) && mixed_port_available(p) &&
        mixed_port_available(p + 1)) {
      return p;
    }
  }
  ADD_FAILURE() << "no free port pair";
  return 0;
}

TEST(ChoosePortTest, WishesOutsideTheRangeBecomeTheDefault) {
  // With keep set and the current port equal to the expected candidate, the candidate comes
  // back without a probe, so these hold whatever else runs on this machine.
  struct Case {
    std::uint16_t wished;
    std::uint16_t candidate;
  };
  const Case mixed[] = {{80, 7890},   {0, 7890},    {50000, 7890},  {49152, 7890},
                        {1023, 7890}, {1024, 1024}, {49151, 49151}, {8000, 8000}};
  for (const Case& c : mixed) {
    SCOPED_TRACE(c.wished);
    EXPECT_EQ(choose_mixed_port(c.wished, true, c.candidate), c.candidate);
  }
  const Case dns[] = {{53, 1053}, {0, 1053}, {49152, 1053}, {1024, 1024}, {49151, 49151}};
  for (const Case& c : dns) {
    SCOPED_TRACE(c.wished);
    EXPECT_EQ(choose_dns_port(c.wished, true, c.candidate), c.candidate);
  }
}

TEST(ChoosePortTest, KeepReturnsTheCurrentPortWithoutProbeOrLog) {
  const std::uint16_t p = free_pair();
  HeldPort held(p, SOCK_STREAM);
  ASSERT_TRUE(held.ok());
  log::Capture capture;
  EXPECT_EQ(choose_mixed_port(p, true, p), p);
  EXPECT_EQ(choose_dns_port(p, true, p), p);
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST(ChoosePortTest, FreeWishIsTakenAsIs) {
  const std::uint16_t p = free_pair();
  log::Capture capture;
  EXPECT_EQ(choose_mixed_port(p, false, 0), p);
  EXPECT_EQ(choose_dns_port(p, true, static_cast<std::uint16_t>(p + 1)), p);
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST(ChoosePortTest, TakenPortMovesToTheNextFreeOneWithAWarning) {
  const std::uint16_t p = free_pair();
  HeldPort held(p, SOCK_STREAM);
  ASSERT_TRUE(held.ok());
  log::Capture capture;
  EXPECT_EQ(choose_mixed_port(p, false, 0), p + 1);
  EXPECT_EQ(choose_dns_port(p, false, 0), p + 1);
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[0].level, log::Level::kWarn);
  EXPECT_EQ(capture.records()[0].target, "orvane_client_react_lib::core::desktop");
  EXPECT_THAT(capture.messages(),
              ElementsAre(fmt::format("macOS核心混合代理端口 {} 已被占用，自动改用 {}", p, p + 1),
                          fmt::format("macOS核心DNS监听端口 {} 已被占用，自动改用 {}", p, p + 1)));
}

TEST(ChoosePortTest, TakenLastPortIsKeptWithTheWarning) {
  HeldPort tcp(kMaxCorePort, SOCK_STREAM);  // Taken either by us or by someone else.
  ASSERT_FALSE(mixed_port_available(kMaxCorePort));
  log::Capture capture;
  EXPECT_EQ(find_free_port_after(kMaxCorePort, PortProbe::kMixed), std::nullopt);
  EXPECT_EQ(choose_mixed_port(kMaxCorePort, false, 0), kMaxCorePort);
  EXPECT_THAT(capture.messages(),
              ElementsAre("macOS核心混合代理端口 49151 已被占用，自动改用 49151"));
}

TEST(ChoosePortTest, DnsPortWhoseUdpBindFailsIsTaken) {
  const std::uint16_t p = free_pair();
  HeldPort udp(p, SOCK_DGRAM, INADDR_ANY);
  ASSERT_TRUE(udp.ok());
  EXPECT_TRUE(mixed_port_available(p));
  EXPECT_FALSE(dns_port_available(p));
  log::Capture capture;
  EXPECT_EQ(choose_dns_port(p, false, 0), p + 1);
  EXPECT_THAT(capture.messages(),
              ElementsAre(fmt::format("macOS核心DNS监听端口 {} 已被占用，自动改用 {}", p, p + 1)));
}

TEST(FindFreePortAfterTest, SearchesUpwardsWithinTheRange) {
  const std::uint16_t p = free_pair();
  EXPECT_EQ(find_free_port_after(static_cast<std::uint16_t>(p - 1), PortProbe::kMixed), p);
  HeldPort held(p, SOCK_STREAM);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(find_free_port_after(static_cast<std::uint16_t>(p - 1), PortProbe::kDns), p + 1);
  EXPECT_EQ(find_free_port_after(65535, PortProbe::kMixed), std::nullopt);
}

TEST(ControllerPortTest, SystemAssignedLoopbackPort) {
  const std::uint16_t first = pick_controller_port();
  const std::uint16_t second = pick_controller_port();
  EXPECT_NE(first, 0);
  EXPECT_NE(first, kFallbackControllerPort);
  EXPECT_NE(first, second);
  EXPECT_TRUE(mixed_port_available(first));  // The listener is closed again.
}

}  // namespace
}  // namespace qz::core
