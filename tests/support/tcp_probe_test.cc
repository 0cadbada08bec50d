#include "support/tcp_probe.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "support/os_error.h"
#include "support/tcp_listeners.h"
#include "support/test_env.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using qz::testing::LoopbackListener;
using Mode = LoopbackListener::Mode;

// Far below the kernel's own connect time-out (about two minutes of SYN retries): a run that
// ends within it ended by the time-outs it was given. Not a measure of speed.
constexpr auto kEndsWellBeforeTheKernelGivesUp = 20s;

IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

struct Outcome {
  std::vector<TcpProbeTally> done;  // In finishing order.
  std::chrono::milliseconds elapsed{};
};

Outcome probe(const std::vector<IpAddress>& addresses, TcpProbeSettings settings) {
  Outcome run;
  const auto started = std::chrono::steady_clock::now();
  probe_tcp_connects(addresses, settings,
                     [&](const TcpProbeTally& tally) { run.done.push_back(tally); });
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return run;
}

TEST(TcpProbeTest, CountsConnectsAndKeepsTheLastError) {
  auto open = LoopbackListener::open("127.0.0.2", 0, Mode::kAccepting);
  ASSERT_NE(open, nullptr);
  auto open6 = LoopbackListener::open("::1", open->port(), Mode::kAccepting);
  auto stalled = LoopbackListener::open("127.0.0.3", open->port(), Mode::kStalled);
  ASSERT_NE(open6, nullptr);
  ASSERT_NE(stalled, nullptr);
  // 127.0.0.4 has no listener on this port: refused.
  const Outcome run = probe({ip("127.0.0.2"), ip("::1"), ip("127.0.0.4"), ip("127.0.0.3")},
                            {.port = open->port(), .tries = 3, .timeout = 500ms, .concurrency = 4});
  ASSERT_EQ(run.done.size(), 4u);
  std::vector<const TcpProbeTally*> by_index(4);
  for (const TcpProbeTally& t : run.done) by_index.at(t.index) = &t;
  for (int i : {0, 1}) {
    EXPECT_EQ(by_index[i]->connected, 3u);
    EXPECT_GT(by_index[i]->connect_ms_total, 0);
    EXPECT_LT(by_index[i]->connect_ms_total, 3 * 500);  // Each connect within its time-out.
    EXPECT_EQ(by_index[i]->last_error, std::nullopt);
  }
  EXPECT_EQ(by_index[2]->connected, 0u);
  EXPECT_EQ(by_index[2]->last_error, "Connection refused (os error 111)");
  EXPECT_EQ(by_index[3]->connected, 0u);
  EXPECT_EQ(by_index[3]->last_error, "Connection timed out (os error 110)");
  // The stalled address finishes last, after three time-outs one after another.
  EXPECT_EQ(run.done.back().index, 3u);
  EXPECT_GE(run.elapsed, 1500ms);
  EXPECT_LT(run.elapsed, kEndsWellBeforeTheKernelGivesUp);
}

TEST(TcpProbeTest, NoMoreThanTheConcurrencyAreInFlight) {
  auto stalled = LoopbackListener::open("127.0.0.5", 0, Mode::kStalled);
  ASSERT_NE(stalled, nullptr);
  const std::vector<IpAddress> six(6, ip("127.0.0.5"));
  struct Case {
    std::size_t concurrency;
    int places;
    std::chrono::milliseconds at_least;
  };
  // Six hanging addresses with a 300 ms time-out: three rounds with two places, one with six,
  // six with one.
  for (const Case& c : {Case{2, 2, 900ms}, Case{6, 6, 300ms}, Case{0, 1, 1800ms}}) {
    SCOPED_TRACE(c.concurrency);
    const int descriptors = qz::testing::open_descriptor_count();
    int most_descriptors = 0;
    std::size_t done = 0;
    const auto started = std::chrono::steady_clock::now();
    probe_tcp_connects(
        six, {.port = stalled->port(), .tries = 1, .timeout = 300ms, .concurrency = c.concurrency},
        [&](const TcpProbeTally&) {
          ++done;
          most_descriptors = std::max(most_descriptors, qz::testing::open_descriptor_count());
        });
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(done, 6u);
    // When the first address of a round is reported, its own socket is closed and the next
    // round has not started: the run's epoll descriptor and the other places' sockets are open,
    // as many descriptors as there are places.
    EXPECT_EQ(most_descriptors - descriptors, c.places);
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, kEndsWellBeforeTheKernelGivesUp);
  }
}

TEST(TcpProbeTest, AProbesClockStartsAtItsOwnConnect) {
  auto stalled = LoopbackListener::open("127.0.0.6", 0, Mode::kStalled);
  ASSERT_NE(stalled, nullptr);
  auto open = LoopbackListener::open("127.0.0.7", stalled->port(), Mode::kAccepting);
  ASSERT_NE(open, nullptr);
  // With one place, the second address waits a whole time-out for its turn; that wait is
  // not its latency.
  const Outcome run =
      probe({ip("127.0.0.6"), ip("127.0.0.7")},
            {.port = stalled->port(), .tries = 2, .timeout = 600ms, .concurrency = 1});
  ASSERT_EQ(run.done.size(), 2u);
  EXPECT_EQ(run.done[0].index, 0u);
  EXPECT_GE(run.elapsed, 1200ms);
  EXPECT_EQ(run.done[1].connected, 2u);
  // Counted from the start of the run, its first try alone would take the two time-outs.
  EXPECT_LT(run.done[1].connect_ms_total, 2 * 600);
}

TEST(TcpProbeTest, NoSocketOrThreadOutlivesTheRun) {
  auto stalled = LoopbackListener::open("127.0.0.8", 0, Mode::kStalled);
  ASSERT_NE(stalled, nullptr);
  const int descriptors = qz::testing::open_descriptor_count();
  const int threads = qz::testing::thread_count();
  int most_threads = 0;
  int most_descriptors = 0;
  const std::vector<IpAddress> many(300, ip("127.0.0.8"));
  probe_tcp_connects(
      many, {.port = stalled->port(), .tries = 1, .timeout = 500ms, .concurrency = 300},
      [&](const TcpProbeTally&) {
        most_threads = std::max(most_threads, qz::testing::thread_count());
        most_descriptors = std::max(most_descriptors, qz::testing::open_descriptor_count());
      });
  // All 300 were in flight at once (their sockets were open when the first timed out), on
  // this thread alone.
  EXPECT_GE(most_descriptors, descriptors + 299);
  EXPECT_EQ(most_threads, threads);
  EXPECT_EQ(qz::testing::open_descriptor_count(), descriptors);
  EXPECT_EQ(qz::testing::thread_count(), threads);
}

// Lowers the descriptor limit so that only about ten probes fit, then probes 40 hanging
// addresses; 0 when every one timed out (none failed for want of a descriptor) in rounds.
int probe_with_few_descriptors() {
  auto stalled = LoopbackListener::open("127.0.0.9", 0, Mode::kStalled);
  if (stalled == nullptr) return 2;
  // Under UBSan the first dynamic-type check of a call site needs a pipe: format an error
  // text once while descriptors are still free.
  if (qz::os_error_text(ETIMEDOUT).empty()) return 7;
  const auto limit = static_cast<rlim_t>(qz::testing::open_descriptor_count() + 12);
  const rlimit tight{limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return 3;
  const Outcome run =
      probe(std::vector<IpAddress>(40, ip("127.0.0.9")),
            {.port = stalled->port(), .tries = 1, .timeout = 300ms, .concurrency = 40});
  if (run.done.size() != 40) return 4;
  for (const TcpProbeTally& t : run.done) {
    if (t.last_error != "Connection timed out (os error 110)") return 5;
  }
  return run.elapsed >= 1200ms ? 0 : 6;
}

TEST(TcpProbeTest, RunningOutOfDescriptorsMakesAddressesWait) {
  // In a child process: a lowered hard limit cannot be raised again.
  EXPECT_EXIT(std::_Exit(probe_with_few_descriptors()), ::testing::ExitedWithCode(0), "");
}

TEST(TcpProbeTest, NothingToProbeReturnsWithoutWaitingOutATimeOut) {
  const Outcome run = probe({}, {.port = 1, .tries = 1, .timeout = 60s, .concurrency = 10});
  EXPECT_TRUE(run.done.empty());
  EXPECT_LT(run.elapsed, 20s);
}

}  // namespace
}  // namespace qz
