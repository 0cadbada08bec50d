/*
 * Tests the app_cf_speed_test command and the parts it is built from: option clamping, the
 * availability rule, TCP connect probes, ranking, location codes read from headers, the download
 * URL query and the per-address HTTP client. The fixture runs whole scans through a HeadlessApp,
 * records every emitted event under a mutex and captures log lines. scan() clears the events
 * first. When slow_listeners() has set up stalled listeners, scan() also runs a thread that opens
 * each one after its first SYN was dropped, which makes each connect take about a second. Loopback
 * listeners and TestCdn servers on distinct 127.x addresses serve as the scanned addresses, and
 * environment overrides point the default endpoint and the CA file at test values.
 */
#include "commands/http/cf_speed_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "commands/http/cf_speed_test_candidates.h"
#include "lib/headless_app.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/loopback_servers.h"
#include "support/tcp_listeners.h"
#include "support/test_cdn.h"
#include "support/test_env.h"

namespace qz::commands {
namespace {

using namespace std::chrono_literals;
using qz::testing::CdnBehaviour;
using qz::testing::ErrorIs;
using qz::testing::IsOk;
using qz::testing::LoopbackListener;
using qz::testing::ScopedEnv;
using qz::testing::TestCdn;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Mode = LoopbackListener::Mode;

// The User-Agent the scan client is expected to send with each download request.
constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/98.0.4758.80 Safari/537.36";

// One event as the sink received it.
struct Event {
  std::string name;
  EventTarget target;
  Json payload;
};

// A header list in the given order, with duplicates and letter case kept, as a response would
// carry them.
http::HeaderList headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  http::HeaderList out;
  for (const auto& [name, value] : list) out.push_back({name, value});
  return out;
}

std::vector<std::string> addresses(std::string_view prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

// Wall time fixed by the test; steady time is real.
class FixedWallClock final : public Clock {
 public:
  // Governs the process clock for this object's lifetime; the destructor clears it again.
  explicit FixedWallClock(std::chrono::milliseconds since_epoch)
      : at_(std::chrono::system_clock::time_point(since_epoch)) {
    set_clock_for_test(this);
  }
  ~FixedWallClock() override { set_clock_for_test(nullptr); }
  std::chrono::system_clock::time_point now() override { return at_; }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  // Unlike the candidate tests' clock, sleeps here are real, so waits made by the command still
  // take time.
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  std::chrono::system_clock::time_point at_;
};

class CfSpeedTestTest : public ::testing::Test {
 protected:
  // The sink can run on the command's threads, so each push takes mutex_; app_ is declared last
  // and so is destroyed first, before the mutex and vector the sink uses.
  CfSpeedTestTest() {
    app_.set_event_sink(
        [this](std::string_view name, EventTarget target, const nlohmann::ordered_json& payload) {
          std::lock_guard lock(mutex_);
          events_.push_back({std::string(name), target, payload});
        });
  }

  CommandAnswer scan(Json args) {
    {
      std::lock_guard lock(mutex_);
      // Otherwise events from an earlier scan in the same test would be counted again.
      events_.clear();
    }
    // Each slow listener opens once the kernel has dropped a probe's SYN for it: that client
    // then connects at its retransmission, about a second after its first try. The releaser
    // ends with the scan, so one that probes no slow address does not keep it waiting.
    std::atomic<bool> scanned = false;
    // Declared after scanned, so its destructor joins before scanned is destroyed; the loop
    // watches scanned, not the jthread's stop token.
    std::jthread releaser;
    if (!slow_.empty()) {
      // pending is a copy, so erasing the opened listeners leaves slow_ intact for later scans.
      releaser = std::jthread([&scanned, pending = slow_]() mutable {
        while (!pending.empty() && !scanned) {
          std::erase_if(pending, [](LoopbackListener* l) {
            // No SYN has been dropped for this listener yet, so it stays stalled and is checked
            // again after 1 ms.
            if (l->dropped_syns() == 0) return false;
            l->start_accepting();
            return true;
          });
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    auto answer = app_.call_and_wait("app_cf_speed_test", Json{{"args", std::move(args)}});
    // Ends the releaser's loop, so its join at scope exit waits about a millisecond at most.
    scanned = true;
    return answer;
  }

  // Listeners on `hosts` (one port) whose connects take about a second (see scan()), so that
  // the addresses pass the default latency bounds.
  std::uint16_t slow_listeners(const std::vector<std::string>& hosts) {
    // Replaces listeners_, closing any from an earlier call; all hosts share one port, so a single
    // "port" argument reaches every one of them.
    listeners_ = qz::testing::listen_on_one_port(hosts, Mode::kStalled);
    EXPECT_EQ(listeners_.size(), hosts.size());
    slow_.clear();
    for (auto& l : listeners_) slow_.push_back(l.get());
    // 0 when no listener could be opened.
    return listeners_.empty() ? 0 : listeners_.front()->port();
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    // A copy, so callers can read it while the sink keeps appending.
    return events_;
  }

  std::vector<std::uint64_t> tested_counts(std::string_view phase) {
    // The testedCount of each event in that phase, in emission order.
    std::vector<std::uint64_t> out;
    for (const Event& e : events()) {
      if (e.payload["phase"] == phase) out.push_back(e.payload["testedCount"]);
    }
    return out;
  }

  std::vector<std::string> log_lines(std::string_view needle) {
    // Captured messages that contain the text, in order.
    std::vector<std::string> out;
    for (const std::string& m : log_.messages()) {
      if (m.find(needle) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  qz::testing::ScopedHome home_;
  qz::testing::ScopedNoProxyEnv no_proxy_;
  // The default endpoint is a loopback port where nothing listens unless a test says otherwise.
  ScopedEnv speed_test_host_{"QZ_TEST_SPEED_TEST_HOST",
                             fmt::format("127.0.0.1:{}", qz::testing::unused_port())};
  // Points the extra CA file at the test certificates, so TLS to TestCdn servers verifies.
  ScopedEnv trust_{"QZ_TEST_EXTRA_CA_FILE", qz::testing::test_certificates().ca_pem.string()};
  // Captures log lines for log_lines() and for the exact-line checks.
  log::Capture log_;
  // Owns the listeners; slow_ holds raw pointers into it, valid until the next slow_listeners()
  // call or the end of the fixture.
  std::vector<std::unique_ptr<LoopbackListener>> listeners_;
  std::vector<LoopbackListener*> slow_;
  std::mutex mutex_;
  std::vector<Event> events_;  // Guarded by mutex_.
  // Built after every environment override above and destroyed before them, so the command sees
  // the overrides throughout.
  HeadlessApp app_;
};

TEST(CfSpeedTestArgsTest, NormalisesEveryOption) {
  const CfSpeedTestOptions defaults = normalize_cf_speed_test_args({});
  EXPECT_EQ(defaults.top_n, 10u);
  EXPECT_EQ(defaults.candidate_limit, 0u);
  EXPECT_EQ(defaults.latency_samples, 1);
  EXPECT_EQ(defaults.latency_timeout_ms, 1000u);
  EXPECT_EQ(defaults.latency_concurrency, 200u);
  EXPECT_EQ(defaults.download_candidate_limit, 10u);
  EXPECT_EQ(defaults.download_bytes, 99'999'999u);
  EXPECT_EQ(defaults.download_duration_ms, 10'000u);
  EXPECT_EQ(defaults.download_url, "");
  EXPECT_EQ(defaults.port, 443);
  EXPECT_EQ(defaults.min_latency_ms, 40);
  EXPECT_EQ(defaults.max_latency_ms, 9999);
  // A loss rate of 1 admits any loss, but an address still needs at least one answer.
  EXPECT_EQ(defaults.max_loss_rate, 1);

  CfSpeedTestArgs low;
  low.top_n = 0;
  low.candidate_limit = 7;
  low.latency_samples = 0;
  low.latency_timeout_ms = 100;
  low.latency_concurrency = 0;
  low.download_candidate_limit = 0;
  low.download_bytes = 0;
  low.download_duration_ms = 5;
  low.download_url = " \t ";
  low.port = 0;
  low.min_latency_ms = -3;
  low.max_latency_ms = 0.5;
  low.max_loss_rate = -0.1;
  // Values below range are raised: top_n, samples, concurrency, bytes and the download limit to 1,
  // the time-out to 500 ms, the duration to 1000 ms, the latency bounds to 1 and loss to 0. A
  // blank URL trims to empty, and port 0 is kept.
  const CfSpeedTestOptions l = normalize_cf_speed_test_args(low);
  EXPECT_EQ(l.top_n, 1u);
  EXPECT_EQ(l.candidate_limit, 7u);
  EXPECT_EQ(l.latency_samples, 1);
  EXPECT_EQ(l.latency_timeout_ms, 500u);
  EXPECT_EQ(l.latency_concurrency, 1u);
  EXPECT_EQ(l.download_candidate_limit, 1u);
  EXPECT_EQ(l.download_bytes, 1u);
  EXPECT_EQ(l.download_duration_ms, 1000u);
  EXPECT_EQ(l.download_url, "");
  EXPECT_EQ(l.port, 0);
  EXPECT_EQ(l.min_latency_ms, 1);
  EXPECT_EQ(l.max_latency_ms, 1);
  EXPECT_EQ(l.max_loss_rate, 0);

  CfSpeedTestArgs high;
  high.top_n = 99;
  high.latency_samples = 255;
  high.latency_timeout_ms = UINT64_MAX;
  high.latency_concurrency = 1'000'000;
  high.download_candidate_limit = 5;  // Below topN: raised to it.
  high.download_bytes = UINT64_MAX;
  high.download_duration_ms = UINT64_MAX;
  high.download_url = "  https://edge.test/x  ";
  high.min_latency_ms = 1e9;
  high.max_latency_ms = 1e9;
  high.max_loss_rate = 7;
  // Values above range are capped: top_n at 50, samples at 8, the time-out at 15000 ms,
  // concurrency at 1000, bytes at 268435456, the duration at 60000 ms, the latency bounds at 9999
  // and loss at 1. The URL is trimmed.
  const CfSpeedTestOptions h = normalize_cf_speed_test_args(high);
  EXPECT_EQ(h.top_n, 50u);
  EXPECT_EQ(h.latency_samples, 8);
  EXPECT_EQ(h.latency_timeout_ms, 15'000u);
  EXPECT_EQ(h.latency_concurrency, 1000u);
  // The download limit is raised to the capped top_n of 50, not to the 99 asked for.
  EXPECT_EQ(h.download_candidate_limit, 50u);
  EXPECT_EQ(h.download_bytes, 268'435'456u);
  EXPECT_EQ(h.download_duration_ms, 60'000u);
  EXPECT_EQ(h.download_url, "https://edge.test/x");
  EXPECT_EQ(h.min_latency_ms, 9999);
  EXPECT_EQ(h.max_latency_ms, 9999);
  EXPECT_EQ(h.max_loss_rate, 1);

  CfSpeedTestArgs limits;
  limits.top_n = 10;
  limits.download_candidate_limit = 5;
  // Below top_n 10, the limit is raised to 10; at 500 it is capped at 200, as the next check
  // shows.
  EXPECT_EQ(normalize_cf_speed_test_args(limits).download_candidate_limit, 10u);
  limits.download_candidate_limit = 500;
  EXPECT_EQ(normalize_cf_speed_test_args(limits).download_candidate_limit, 200u);
}

TEST(CfSpeedTestArgsTest, AvailabilityNeedsAnAnswerLittleLossAndALatencyWithinTheBounds) {
  struct Case {
    std::uint8_t received;
    double loss;
    double latency;
    double min, max, max_loss;
    bool available;
  };
  // Both latency bounds are inclusive, so 40 within 40..40 passes and 39.9 fails. A loss of 1/3
  // fails at 0.3 but passes at 0.34, no answer fails even with loose bounds, and a minimum above
  // the maximum admits nothing.
  const Case cases[] = {
      {1, 0, 120, 40, 9999, 1, true},          {1, 0, 39.9, 40, 9999, 1, false},
      {1, 0, 39.9, 1, 9999, 1, true},          {1, 0, 40, 40, 40, 1, true},
      {1, 0, 600, 40, 500, 1, false},          {0, 1, 9999, 1, 9999, 1, false},
      {2, 1.0 / 3, 120, 40, 9999, 0.3, false}, {2, 1.0 / 3, 120, 40, 9999, 0.34, true},
      {1, 0, 200, 500, 100, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.latency << " " << c.min << ".." << c.max);
    CfLatencyOutcome outcome;
    outcome.received = c.received;
    outcome.loss_rate = c.loss;
    outcome.latency_ms = c.latency;
    CfSpeedTestOptions options;
    options.min_latency_ms = c.min;
    options.max_latency_ms = c.max;
    options.max_loss_rate = c.max_loss;
    EXPECT_EQ(is_cf_latency_available(outcome, options), c.available);
  }
}

TEST(CfSpeedTestLatencyTest, AnOutcomeCountsSamplesLossAndTheMeanConnectTime) {
  auto open = LoopbackListener::open("127.0.13.1", 0, Mode::kAccepting);
  ASSERT_NE(open, nullptr);
  const CfLatencyOutcome reached =
      probe_tcp_latency(*IpAddress::parse("127.0.13.1"), open->port(), 3, 500);
  EXPECT_EQ(reached.address.to_string(), "127.0.13.1");
  EXPECT_EQ(reached.sent, 3);
  EXPECT_EQ(reached.received, 3);
  EXPECT_EQ(reached.loss_rate, 0);
  EXPECT_GT(reached.latency_ms, 0);
  EXPECT_LT(reached.latency_ms, 500);  // Each connect within its time-out.
  EXPECT_EQ(reached.last_error, std::nullopt);
  const CfLatencyOutcome refused =
      probe_tcp_latency(*IpAddress::parse("127.0.13.2"), open->port(), 2, 500);
  EXPECT_EQ(refused.sent, 2);
  EXPECT_EQ(refused.received, 0);
  EXPECT_EQ(refused.loss_rate, 1);
  // With no answer, the latency reads 9999 ms.
  EXPECT_EQ(refused.latency_ms, 9999);
  EXPECT_EQ(refused.last_error, "Connection refused (os error 111)");
}

// A result with one sample sent and one received; only the ip, the speed and the latency vary.
CfSpeedTestIpResult result(std::string ip, double mbps, double latency) {
  return {
      .ip = std::move(ip), .sent = 1, .received = 1, .latency_ms = latency, .download_mbps = mbps};
}

std::vector<std::string> ips_of(const std::vector<CfSpeedTestIpResult>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.ip);
  return out;
}

TEST(CfSpeedTestRankingTest, FasterFirstThenLowerLatencyTiesKeepTheirOrder) {
  // Sorted by speed descending, then by latency ascending, and stable on full ties: c and b at 20
  // Mbps order by 30 and 80 ms, while a and d tie on both and keep their input order.
  const CfRanking ranking = rank_cf_results(
      {result("a", 10, 50), result("b", 20, 80), result("c", 20, 30), result("d", 10, 50)}, 10);
  EXPECT_THAT(ips_of(ranking.results), ElementsAre("c", "b", "a", "d"));
  ASSERT_TRUE(ranking.fastest);
  EXPECT_EQ(ranking.fastest->ip, "c");
  EXPECT_EQ(ranking.fastest->download_mbps, 20);
  EXPECT_EQ(ranking.fastest->latency_ms, 30);
}

TEST(CfSpeedTestRankingTest, HighlightsOfTheKeptResults) {
  // Sorted: e1 e2 e3 e4 e5; topN 4 keeps e1..e4.
  const CfRanking ranking =
      rank_cf_results({result("e5", 10, 200), result("e3", 30, 30), result("e1", 50, 30),
                       result("e4", 20, 90), result("e2", 40, 90)},
                      4);
  EXPECT_THAT(ips_of(ranking.results), ElementsAre("e1", "e2", "e3", "e4"));
  EXPECT_EQ(ranking.fastest->ip, "e1");
  EXPECT_EQ(ranking.lowest_latency->ip, "e1");   // The earlier of the two at 30 ms.
  EXPECT_EQ(ranking.highest_latency->ip, "e4");  // The later of the two at 90; e5 was cut.

  // With topN 1 only y, at 9 Mbps, is kept, so it is every highlight even though x has the higher
  // latency.
  const CfRanking one = rank_cf_results({result("x", 5, 70), result("y", 9, 20)}, 1);
  EXPECT_THAT(ips_of(one.results), ElementsAre("y"));
  EXPECT_EQ(one.fastest->ip, "y");
  EXPECT_EQ(one.lowest_latency->ip, "y");
  EXPECT_EQ(one.highest_latency->ip, "y");

  // Empty input gives no results and no highlights.
  const CfRanking none = rank_cf_results({}, 10);
  EXPECT_TRUE(none.results.empty());
  EXPECT_FALSE(none.fastest || none.lowest_latency || none.highest_latency);
}

TEST(CfSpeedTestHeadersTest, LocationCodesComeFromTheHeaders) {
  struct Case {
    http::HeaderList headers;
    std::optional<std::string> colo;
  };
  // cf-meta-colo comes first, then colo, then the text after the last dash of cf-ray. Values are
  // trimmed and upper-cased, and a blank or non-ASCII value falls through to the next header. A
  // cf-ray with no dash, or ending in one, gives no code.
  const Case cases[] = {
      {headers({{"CF-Meta-Colo", " nrt "}, {"colo", "lax"}, {"cf-ray", "1-sjc"}}), "NRT"},
      {headers({{"cf-meta-colo", "  "}, {"Colo", "lax"}}), "LAX"},
      {headers({{"cf-meta-colo", "caf\xc3\xa9"}, {"colo", "hkg"}}), "HKG"},
      {headers({{"cf-ray", "8f00aa11bb22cc33-sjc"}}), "SJC"},
      {headers({{"cf-ray", "8f00-aa11-bb22-Fra1"}}), "FRA1"},
      {headers({{"cf-ray", "8f00aa11bb22cc33"}}), std::nullopt},
      {headers({{"cf-ray", "8f00aa11bb22cc33-"}}), std::nullopt},
      {headers({{"server", "cloudflare"}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.front().name + ": " + c.headers.front().value);
    EXPECT_EQ(get_cloudflare_edge_colo(c.headers), c.colo);
  }
  // Header names match regardless of case and values are trimmed; an empty value, or one with a
  // control character, reads as absent.
  EXPECT_EQ(read_response_header(headers({{"Server", "  cloudflare\t"}}), "server"), "cloudflare");
  EXPECT_EQ(read_response_header(headers({{"server", ""}}), "server"), std::nullopt);
  EXPECT_EQ(read_response_header(headers({{"server", "\x7f"}}), "server"), std::nullopt);
  // Codes match after trimming and regardless of case, and the empty code is not mainland.
  for (std::string_view code : {"PEK", "pek", " sha ", "SZX", "ZUH", "CAN"}) {
    EXPECT_TRUE(is_china_mainland_cloudflare_colo(code)) << code;
  }
  for (std::string_view code : {"HKG", "TPE", "SJC", "NRT", ""}) {
    EXPECT_FALSE(is_china_mainland_cloudflare_colo(code)) << code;
  }
}

TEST(CfSpeedTestUrlTest, TheQueryGainsBytesUnlessItHasThemAndAlwaysACacheBust) {
  // cacheBust carries the wall clock in milliseconds, fixed here at 1717171717171.
  FixedWallClock fixed(1717171717171ms);
  struct Case {
    std::string url;
    std::string expected;
  };
  // bytes is added only when no key equals bytes, so bytes=7 and the percent-encoded b%79tes key
  // each stand alone, while bytes2 does not count. A bare ? is not doubled, and other parameters
  // keep their encoding.
  const Case cases[] = {
      {"https://edge.test/__down", "https://edge.test/__down?bytes=5000&cacheBust=1717171717171"},
      {"https://edge.test/__down?", "https://edge.test/__down?bytes=5000&cacheBust=1717171717171"},
      {"https://edge.test/__down?bytes=7",
       "https://edge.test/__down?bytes=7&cacheBust=1717171717171"},
      {"https://edge.test/d?a=1&b%79tes=2",
       "https://edge.test/d?a=1&b%79tes=2&cacheBust=1717171717171"},
      {"https://edge.test/d?bytes2=1&x=a+b",
       "https://edge.test/d?bytes2=1&x=a+b&bytes=5000&cacheBust=1717171717171"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_url(c.url);
    ASSERT_THAT(url, IsOk());
    set_speed_test_url_query(*url, 5000);
    EXPECT_EQ(url->to_string(), c.expected);
  }
}

TEST_F(CfSpeedTestTest, ArgumentErrorsAreTheShells) {
  struct Case {
    Json args;
    std::string error;
  };
  // Deserialisation errors pass through under the command's prefix; a positional array must have
  // exactly 15 elements, one per field.
  const std::string prefix = "invalid args `args` for command `app_cf_speed_test`: ";
  const Case cases[] = {
      {Json{{"topN", -1}}, "invalid value: integer `-1`, expected u64"},
      {Json{{"latencySamples", 256}}, "invalid value: integer `256`, expected u8"},
      {Json{{"port", 65536}}, "invalid value: integer `65536`, expected u16"},
      {Json{{"port", "443"}}, "invalid type: string \"443\", expected u16"},
      {Json{{"candidates", "127.0.0.1"}},
       "invalid type: string \"127.0.0.1\", expected a sequence"},
      {Json{{"maxLossRate", "high"}}, "invalid type: string \"high\", expected f64"},
      {Json::array({nullptr, 3}),
       "invalid length 2, expected struct CfSpeedTestArgs with 15 elements"},
      {Json("x"), "invalid type: string \"x\", expected struct CfSpeedTestArgs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_THAT(scan(c.args), ErrorIs(prefix + c.error));
  }
  // Called directly with no args key at all, so the message reports that required key.
  EXPECT_THAT(app_.call_and_wait("app_cf_speed_test", Json::object()),
              ErrorIs("invalid args `args` for command `app_cf_speed_test`: command "
                      "app_cf_speed_test missing required key args"));
}

TEST_F(CfSpeedTestTest, BadCandidatesAndUrlsEndTheCommand) {
  struct Case {
    Json args;
    std::string error;
  };
  // An invalid text fails even after a valid one, an all-blank list leaves no candidates, and a
  // relative URL or one with no host fails before any probe.
  const Case cases[] = {
      {Json{{"candidates", {"127.0.0.1", "127.0.0.0/33"}}}, "IPv4 CIDR 前缀超出范围：/33"},
      {Json{{"candidates", {"edge"}}}, "IP 候选无效：edge"},
      {Json{{"candidates", {" ", ""}}}, "没有可测速的 Cloudflare IP 候选"},
      {Json{{"candidates", {"127.0.0.1"}}, {"downloadUrl", "/__down"}},
       "测速地址无效：relative URL without a base"},
      {Json{{"candidates", {"127.0.0.1"}}, {"downloadUrl", "mailto:edge"}}, "测速地址缺少 host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_THAT(scan(c.args), ErrorIs(c.error));
  }
  // Nothing was probed.
  EXPECT_TRUE(log_lines("latency_start").empty());
}

TEST_F(CfSpeedTestTest, LatencyEventsComeEveryTwentyAddressesAndAtTheEnd) {
  // A port with no listener, so every probe is refused and no address becomes available.
  const std::uint16_t refused = qz::testing::unused_port();
  struct Case {
    int count;
    std::vector<std::uint64_t> tested;
  };
  // 45 addresses give events at 0, 20 and 40 and a final one at 45; with 40 the last step of
  // twenty is already the end, so there is no duplicate.
  for (const Case& c : {Case{45, {0, 20, 40, 45}}, Case{40, {0, 20, 40}}}) {
    SCOPED_TRACE(c.count);
    const std::vector<std::string> hosts = addresses("127.0.8.", c.count);
    // The progressId is echoed as given, spaces included; only a blank one turns events off.
    auto answer = scan(Json{{"candidates", hosts}, {"port", refused}, {"progressId", " scan-1 "}});
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(tested_counts("latency"), c.tested);
    const std::vector<Event> seen = events();
    for (const Event& e : seen) {
      EXPECT_EQ(e.name, "cf_speed_test_progress");
      EXPECT_EQ(e.target, EventTarget::kMain);
      EXPECT_EQ(e.payload["progressId"], " scan-1 ");
      EXPECT_EQ(e.payload["totalCount"], c.count);
      EXPECT_EQ(e.payload["availableCount"], 0);
      // currentIp names one of the candidates, even in the first event before any probe.
      EXPECT_NE(std::find(hosts.begin(), hosts.end(), e.payload["currentIp"]), hosts.end());
    }
    // The first event, before any probe, in the payload's key order.
    EXPECT_EQ(seen.front().payload.dump(),
              fmt::format(R"({{"progressId":" scan-1 ","testedCount":0,"totalCount":{},)"
                          R"("availableCount":0,"currentIp":"{}","latencyMs":null,)"
                          R"("lossRate":null,"sent":null,"received":null,"phase":"latency"}})",
                          c.count, seen.front().payload["currentIp"].get<std::string>()));
    // The last event carries the refused probe's 9999 ms.
    EXPECT_EQ(seen.back().payload["latencyMs"], 9999.0);
    EXPECT_EQ((*answer)["testedCount"], c.count);
  }
  // Item lines for the first five probes only.
  EXPECT_EQ(log_lines("latency_item_done").size(), 10u);
  // Without a progressId, or with a blank one: the same scan, no events.
  for (const Json& id : {Json(nullptr), Json("  ")}) {
    auto quiet =
        scan(Json{{"candidates", addresses("127.0.8.", 3)}, {"port", refused}, {"progressId", id}});
    ASSERT_THAT(quiet, IsOk());
    EXPECT_EQ((*quiet)["testedCount"], 3);
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(CfSpeedTestTest, ARefusedPortCountsEveryTryAsLostAndLogsEachStep) {
  const std::uint16_t refused = qz::testing::unused_port();
  // One address with three samples, each refused within its 500 ms time-out.
  auto answer = scan(Json{{"candidates", {"127.0.9.1"}},
                          {"port", refused},
                          {"latencySamples", 3},
                          {"latencyTimeoutMs", 500},
                          {"progressId", "p"}});
  ASSERT_THAT(answer, IsOk());
  const Json last = events().back().payload;
  EXPECT_EQ(last["sent"], 3);
  EXPECT_EQ(last["received"], 0);
  EXPECT_EQ(last["lossRate"], 1.0);
  EXPECT_EQ(last["latencyMs"], 9999.0);
  EXPECT_EQ(last["currentIp"], "127.0.9.1");
  EXPECT_EQ(last["phase"], "latency");

  // Nothing was available, so the results, the download count and the highlights are empty, while
  // the summary still echoes the normalised options.
  const nlohmann::json expected = nlohmann::json::parse(R"({"results":[],"testedCount":1,
      "availableCount":0,"summary":{"candidateCount":1,"availableCount":0,"topN":10,
      "latencySamples":3,"latencyTimeoutMs":500,"latencyConcurrency":200,
      "downloadCandidateLimit":10,"downloadTestedCount":0,"downloadBytes":99999999,
      "downloadDurationMs":10000,"durationMs":0,"fastest":null,"lowestLatency":null,
      "highestLatency":null}})");
  nlohmann::json got = nlohmann::json(*answer);
  // durationMs is real elapsed time, so it is zeroed before comparing.
  got["summary"]["durationMs"] = 0;
  EXPECT_EQ(got, expected);
  // Keys in their declared order.
  EXPECT_THAT(answer->dump(), ::testing::StartsWith(R"({"results":[],"testedCount":1,)"));

  std::vector<std::string> lines;
  for (std::string m : log_.messages()) {
    if (m.find("[CfSpeedTest]") == std::string::npos) continue;
    // elapsed_ms varies from run to run, so it is masked.
    lines.push_back(std::regex_replace(m, std::regex("elapsed_ms=[0-9]+"), "elapsed_ms=N"));
  }
  const std::string p = std::to_string(refused);
  // The full log sequence in order: the URL shows as [url], the target as [redacted], and the
  // latency item line carries the probe's error text.
  EXPECT_THAT(
      lines,
      ElementsAre("[CfSpeedTest] command_start",
                  "[CfSpeedTest] options top_n=10 candidate_limit=0 latency_samples=3 "
                  "latency_timeout_ms=500 latency_concurrency=200 download_candidate_limit=10 "
                  "download_bytes=99999999 download_duration_ms=10000 port=" +
                      p + " min_latency_ms=40 max_latency_ms=9999 max_loss_rate=1",
                  "[CfSpeedTest] collect_candidates_start",
                  "[CfSpeedTest] collect_candidates_done count=1",
                  "[CfSpeedTest] parse_download_url_start url=[url]",
                  "[CfSpeedTest] initial_progress_emitted total_count=1",
                  "[CfSpeedTest] latency_start total_count=1",
                  "[CfSpeedTest] latency_tasks_create total_count=1 concurrency=200 samples=3 "
                  "timeout_ms=500",
                  "[CfSpeedTest] latency_tasks_created",
                  "[CfSpeedTest] latency_item_done tested_count=1/1 available_count=0 received=0 "
                  "latency_ms=9999.00 loss_rate=1.00 error=Connection refused (os error 111)",
                  "[CfSpeedTest] latency_done total_count=1 available_count=0 elapsed_ms=N",
                  "[CfSpeedTest] download_start count=0 port=" + p + " target=[redacted]",
                  "[CfSpeedTest] command_done tested_count=1 available_count=0 result_count=0 "
                  "elapsed_ms=N"));
}

TEST_F(CfSpeedTestTest, OnlyAddressesWithinTheLatencyBoundsAreAvailable) {
  const std::uint16_t refused = qz::testing::unused_port();
  struct Case {
    Json bounds;
    int available;
  };
  // Connects that take about a second (a dropped first SYN).
  const Case cases[] = {
      {Json{{"maxLatencyMs", 500}}, 0},
      {Json{{"minLatencyMs", 500}, {"maxLatencyMs", 100}}, 0},
      {Json{{"minLatencyMs", 500}, {"maxLatencyMs", 9999}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bounds.dump());
    // A fresh stalled listener for each case, since the previous one already accepts after its
    // release.
    const std::uint16_t port = slow_listeners({"127.0.10.1"});
    Json args{{"candidates", {"127.0.10.1"}},
              {"port", port},
              {"latencyTimeoutMs", 5000},
              {"downloadUrl", fmt::format("http://app.test:{}/__down", refused)},
              {"progressId", "p"}};
    args.update(c.bounds);
    auto answer = scan(args);
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ((*answer)["availableCount"], c.available);
    EXPECT_EQ((*answer)["summary"]["downloadTestedCount"], c.available);
    EXPECT_EQ((*answer)["results"], Json::array());
    EXPECT_TRUE((*answer)["summary"]["fastest"].is_null());
    EXPECT_TRUE((*answer)["summary"]["lowestLatency"].is_null());
    EXPECT_TRUE((*answer)["summary"]["highestLatency"].is_null());
    // The probe's own latency, as the last latency event reports it.
    const auto seen = events();
    const auto last = std::find_if(seen.rbegin(), seen.rend(),
                                   [](const Event& e) { return e.payload["phase"] == "latency"; });
    ASSERT_NE(last, seen.rend());
    EXPECT_EQ(last->payload["received"], 1);
    // About a second, from the retransmitted SYN, with room left for a busy machine.
    EXPECT_GE(last->payload["latencyMs"].get<double>(), 900);
    EXPECT_LT(last->payload["latencyMs"].get<double>(), 4500);
  }
  // The default lower bound of 40 ms: a loopback listener that answers at once is far below
  // it (unless the machine stalled the probe), so it is not available.
  auto fast = LoopbackListener::open("127.0.10.2", 0, Mode::kAccepting);
  ASSERT_NE(fast, nullptr);
  auto answer =
      scan(Json{{"candidates", {"127.0.10.2"}}, {"port", fast->port()}, {"progressId", "p"}});
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(events().back().payload["received"], 1);
  const double latency = events().back().payload["latencyMs"].get<double>();
  EXPECT_EQ((*answer)["availableCount"], latency >= 40 ? 1 : 0) << latency;
}

TEST_F(CfSpeedTestTest, AWaitForATurnIsNotLatency) {
  // One place: the second address waits for the first one's whole time-out.
  FixedWallClock fixed(1717171717171ms);
  // The same value as the fixed clock, since the scan seeds its shuffle from wall-clock
  // milliseconds.
  const std::uint64_t seed = 1717171717171;
  std::string first = "127.0.11.1";
  std::string second = "127.0.11.2";
  // Swap so that first is the address the shuffle puts first, and so the one probed first with a
  // concurrency of one.
  if (candidate_shuffle_key(seed, *IpAddress::parse(second)) <
      candidate_shuffle_key(seed, *IpAddress::parse(first))) {
    std::swap(first, second);
  }
  auto stalled = LoopbackListener::open(first, 0, Mode::kStalled);
  ASSERT_NE(stalled, nullptr);
  // The accepting listener shares the stalled one's port, so one "port" argument reaches both.
  auto open = LoopbackListener::open(second, stalled->port(), Mode::kAccepting);
  ASSERT_NE(open, nullptr);
  const auto started = std::chrono::steady_clock::now();
  auto answer = scan(Json{{"candidates", {first, second}},
                          {"port", stalled->port()},
                          {"latencyConcurrency", 1},
                          {"latencyTimeoutMs", 1000},
                          {"minLatencyMs", 1},
                          {"progressId", "p"}});
  ASSERT_THAT(answer, IsOk());
  // The scan waited out the stalled address's 1000 ms time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
  const auto seen = events();
  const auto latency_end = std::find_if(
      seen.rbegin(), seen.rend(), [](const Event& e) { return e.payload["phase"] == "latency"; });
  ASSERT_NE(latency_end, seen.rend());
  const Json& last = latency_end->payload;
  EXPECT_EQ(last["testedCount"], 2);
  EXPECT_EQ(last["currentIp"], second);
  EXPECT_EQ(last["received"], 1);
  // The wait for its turn was the first address's whole 1000 ms time-out.
  EXPECT_LT(last["latencyMs"].get<double>(), 1000);
}

TEST_F(CfSpeedTestTest, HugeListsAndCountsGetTheLimits) {
  const std::uint16_t refused = qz::testing::unused_port();
  ASSERT_THAT(scan(Json{{"candidates", {"127.0.12.1"}}, {"port", refused}}), IsOk());  // Warm-up.
  // The answer reaches us before the warm-up's worker is back waiting for work; a scan queued
  // before that would rightly get a second worker.
  app_.drain();
  // Baselines taken after the warm-up and the drain, so only the scan's own threads and
  // descriptors show up.
  const int descriptors = qz::testing::open_descriptor_count();
  const int threads = qz::testing::thread_count();
  int most_threads = 0;
  // Replaces the recording sink: events are no longer stored, and each one samples the thread
  // count.
  app_.set_event_sink([&](std::string_view, EventTarget, const nlohmann::ordered_json&) {
    most_threads = std::max(most_threads, qz::testing::thread_count());
  });
  auto answer = scan(Json{{"candidates", {"127.0.0.0/8", "127.0.0.1"}},
                          {"candidateLimit", 1'000'000'000'000'000'000ULL},
                          {"port", refused},
                          {"topN", 99},
                          {"latencyTimeoutMs", UINT64_MAX},
                          {"latencyConcurrency", UINT64_MAX},
                          {"downloadCandidateLimit", 5},
                          {"downloadBytes", UINT64_MAX},
                          {"downloadDurationMs", UINT64_MAX},
                          {"progressId", "p"}});
  ASSERT_THAT(answer, IsOk());
  const Json& summary = (*answer)["summary"];
  EXPECT_EQ(summary["candidateCount"], 50000);
  EXPECT_EQ(summary["topN"], 50);
  EXPECT_EQ(summary["latencyTimeoutMs"], 15000);
  EXPECT_EQ(summary["latencyConcurrency"], 1000);
  EXPECT_EQ(summary["downloadCandidateLimit"], 50);
  EXPECT_EQ(summary["downloadBytes"], 268435456);
  EXPECT_EQ(summary["downloadDurationMs"], 60000);
  // Every probe is refused, so none is available.
  EXPECT_EQ(summary["availableCount"], 0);
  // One item line for each of the first five probes and each hundredth.
  EXPECT_EQ(log_lines("latency_item_done").size(), 1u + 5u + 500u);
  // The probes ran on the command's own thread; nothing stays open afterwards.
  EXPECT_EQ(most_threads, threads);
  EXPECT_EQ(qz::testing::open_descriptor_count(), descriptors);
}

}  // namespace
}  // namespace qz::commands

namespace qz::commands {
namespace {

using qz::testing::CdnRequest;

// The value of a header the server recorded, or empty when it is absent.
std::string header_of(const CdnRequest& request, const std::string& name) {
  const auto it = request.headers.find(name);
  return it == request.headers.end() ? "" : it->second;
}

TEST_F(CfSpeedTestTest, TheScanClientGoesToTheAddressUnderTheHostsName) {
  auto cdn = std::make_unique<TestCdn>(TestCdn::Options{.address = "127.0.30.1"});
  qz::testing::HttpProxyServer proxy;
  // A proxy in the environment that the scan client must ignore.
  ScopedEnv env_proxy("HTTPS_PROXY", proxy.url());
  const IpAddress address = *IpAddress::parse("127.0.30.1");
  struct Case {
    std::string url;
    std::uint16_t port;
    std::string host;  // The Host header the server saw.
  };
  const std::string p = std::to_string(cdn->port());
  const Case cases[] = {
      // No port in the URL: the scan's port.
      {"https://app.test/__down", cdn->port(), "app.test"},
      // The URL's own port wins, and so does it when the scan's port is 0.
      {"https://app.test:" + p + "/__down", qz::testing::unused_port(), "app.test:" + p},
      {"https://app.test:" + p + "/__down", 0, "app.test:" + p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // 5000 is the client's time-out in milliseconds.
    auto client = build_cf_ip_client(address, c.port, *parse_url(c.url), 5000);
    ASSERT_THAT(client, IsOk());
    // bytes=3 asks the CDN for a three-byte body.
    auto reply = client->send({.method = "GET", .url = c.url + "?bytes=3"});
    ASSERT_TRUE(reply.has_value()) << http::format_error_chain(reply.error());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), 3u);
    const CdnRequest seen = cdn->requests().back();
    EXPECT_EQ(header_of(seen, "host"), c.host);
    EXPECT_EQ(header_of(seen, "user-agent"), kBrowserUserAgent);
  }
  EXPECT_TRUE(proxy.hits().empty());  // No proxy, not even the environment's.

  // The certificate is checked against the name: an address that cannot serve it fails.
  const std::string wrong = "https://wrong.test:" + p + "/__down";
  // The server's certificate cannot serve wrong.test, so the request fails and its error names
  // that host.
  auto client = build_cf_ip_client(address, 0, *parse_url(wrong), 5000);
  ASSERT_THAT(client, IsOk());
  auto refused = client->send({.method = "GET", .url = wrong});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(http::format_error_chain(refused.error()), HasSubstr("wrong.test"));
}

TEST_F(CfSpeedTestTest, TheScanClientGivesUpTwoSecondsAfterItsTimeOut) {
  // Plain HTTP, so that only the time-outs count (a TLS handshake falls under the connect
  // time-out).
  TestCdn cdn(TestCdn::Options{.address = "127.0.30.2", .tls = false});
  // The response head comes 20 s late, far beyond any time-out here.
  cdn.set_behaviour({.head_delay = 20s});
  const std::string url = fmt::format("http://app.test:{}/__down?bytes=10", cdn.port());
  // A 1000 ms time-out.
  auto client = build_cf_ip_client(*IpAddress::parse("127.0.30.2"), 0, *parse_url(url), 1000);
  ASSERT_THAT(client, IsOk());
  const auto started = std::chrono::steady_clock::now();
  auto reply = client->send({.method = "GET", .url = url});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, "Timeout was reached");
  // Not before about 3 s: the 1000 ms time-out plus two seconds, less a margin.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10s);  // Long before the head would come.
}

TEST_F(CfSpeedTestTest, TheDownloadPhaseKeepsTheAddressesThatDeliver) {
  // Seven addresses, each made slow to connect so it clears the 40 ms lower bound, and each with
  // its own CDN.
  const std::vector<std::string> hosts = addresses("127.0.31.", 7);
  const std::uint16_t port = slow_listeners(hosts);
  auto cdns = TestCdn::start_group(hosts);
  // Behaviours by index: 0 names NRT, 1 names the mainland code PEK, 2 gives SJC through cf-ray, 3
  // answers 404, 4 names nothing, 5 ends its body early, and 6 sends its head after the 4000 ms
  // download limit.
  cdns[0]->set_behaviour({.headers = {{"cf-meta-colo", "nrt"}}});
  cdns[1]->set_behaviour({.headers = {{"colo", "PEK"}}});
  cdns[2]->set_behaviour({.headers = {{"cf-ray", "8f00aa11bb22cc33-sjc"}}});
  cdns[3]->set_behaviour(
      {.status = 404, .headers = {{"cf-ray", "8f00aa11bb22cc34-LAX"}, {"server", "cloudflare"}}});
  // cdns[4] names no location.
  cdns[5]->set_behaviour({.short_after = 1000});
  cdns[6]->set_behaviour({.head_delay = 4500ms});  // Answers after the time limit.
  // Downloads use the URL's own port rather than the probe port, so every request reaches
  // cdns[0]'s port under the name app.test.
  const std::string url = fmt::format("https://app.test:{}/__down", cdns[0]->port());
  auto answer = scan(Json{{"candidates", hosts},
                          {"port", port},
                          {"latencyTimeoutMs", 5000},
                          {"downloadUrl", url},
                          {"downloadBytes", 200000},
                          {"downloadDurationMs", 4000},
                          {"progressId", "p"}});
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)["testedCount"], 7);
  // All seven answered the slow probes within the bounds, so each was download-tested.
  EXPECT_EQ((*answer)["availableCount"], 7);
  EXPECT_EQ((*answer)["summary"]["downloadTestedCount"], 7);

  // Kept: the three that delivered, outside mainland China, fastest first.
  const Json& results = (*answer)["results"];
  std::map<std::string, Json> colo_by_ip;
  double previous = 1e300;
  // Results come in non-increasing speed order, each with its single probe sample.
  for (const Json& r : results) {
    colo_by_ip[r["ip"]] = r["colo"];
    EXPECT_GT(r["downloadMbps"].get<double>(), 0);
    EXPECT_LE(r["downloadMbps"].get<double>(), previous);
    previous = r["downloadMbps"].get<double>();
    EXPECT_EQ(r["sent"], 1);
    EXPECT_EQ(r["received"], 1);
    EXPECT_EQ(r["lossRate"], 0.0);
  }
  // Kept are NRT, SJC and the address with no code, shown as null; PEK is skipped as mainland, and
  // the 404, the cut body and the late head drop out.
  EXPECT_EQ(colo_by_ip,
            (std::map<std::string, Json>{
                {"127.0.31.1", "NRT"}, {"127.0.31.3", "SJC"}, {"127.0.31.5", nullptr}}));
  const Json& fastest = (*answer)["summary"]["fastest"];
  EXPECT_EQ(fastest["ip"], results[0]["ip"]);
  EXPECT_EQ(fastest["downloadMbps"], results[0]["downloadMbps"]);
  EXPECT_EQ(fastest["colo"], results[0]["colo"]);

  // Each address was asked once, under the host's name, with the byte count and a cache bust.
  for (std::size_t i = 0; i < cdns.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    const auto requests = cdns[i]->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/__down");
    EXPECT_EQ(requests[0].query.at("bytes"), "200000");
    EXPECT_TRUE(requests[0].query.contains("cacheBust"));
    EXPECT_EQ(header_of(requests[0], "host"), fmt::format("app.test:{}", cdns[0]->port()));
  }

  // Two events per address in the download phase.
  EXPECT_EQ(tested_counts("download"),
            (std::vector<std::uint64_t>{0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7}));
  // Each download event carries the latency phase's counts and the single sample.
  for (const Event& e : events()) {
    if (e.payload["phase"] != "download") continue;
    EXPECT_EQ(e.payload["totalCount"], 7);
    EXPECT_EQ(e.payload["availableCount"], 7);
    EXPECT_EQ(e.payload["sent"], 1);
  }

  // Counts the log lines that match the whole pattern.
  auto count = [&](const std::string& pattern) {
    const std::regex re(pattern);
    const auto lines = log_.messages();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& m) { return std::regex_match(m, re); });
  };
  // Item lines name an address only by its 1-based index and its latency to two decimals.
  const std::string index_and_latency = R"(index=[1-7] latency_ms=[0-9]+\.[0-9]{2})";
  EXPECT_EQ(count(R"(\[CfSpeedTest\] download_item_done )" + index_and_latency +
                  R"( download_mbps=[0-9]+\.[0-9]{2} downloaded_bytes=200000 duration_ms=[0-9]+)"),
            3);
  EXPECT_EQ(count(R"(\[CfSpeedTest\] download_item_china_colo_skipped )" + index_and_latency +
                  " colo=PEK"),
            1);
  // The 404 line adds the response's cf-ray, server, content type and derived code, with the
  // target redacted.
  EXPECT_EQ(count(R"(\[CfSpeedTest\] download_item_failed )" + index_and_latency +
                  R"( reason=CF 下载测速失败：HTTP 404 \| port=)" + std::to_string(port) +
                  R"( target=\[redacted\] cf_ray=8f00aa11bb22cc34-LAX server=cloudflare )"
                  R"(content_type=application/octet-stream colo=LAX)"),
            1);
  EXPECT_EQ(count(R"(\[CfSpeedTest\] download_item_failed )" + index_and_latency +
                  " reason=CF 下载测速读取失败：Transferred a partial file"),
            1);
  // The late head leaves nothing received within the limit.
  EXPECT_EQ(count(R"(\[CfSpeedTest\] download_item_empty )" + index_and_latency), 1);
  EXPECT_EQ(count(R"(\[CfSpeedTest\] download_start count=7 port=)" + std::to_string(port) +
                  R"( target=\[redacted\])"),
            1);
  EXPECT_EQ(count(R"(\[CfSpeedTest\] command_done tested_count=7 available_count=7 )"
                  R"(result_count=3 elapsed_ms=[0-9]+)"),
            1);
  // No line names an address, the URL or its host.
  for (const std::string& m : log_.messages()) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr("127.0.31."))) << m;
    EXPECT_THAT(m, ::testing::Not(HasSubstr("app.test"))) << m;
  }
}

TEST_F(CfSpeedTestTest, DownloadBytesStopsTheCountAndTheRestIsNotRead) {
  // A stalled listener for the probe; the CDN on the same address serves the download.
  const std::uint16_t port = slow_listeners({"127.0.32.1"});
  TestCdn cdn(TestCdn::Options{.address = "127.0.32.1"});
  // The URL's own byte count stays; the server sends that many.
  const std::string url = fmt::format("https://app.test:{}/__down?bytes=99999999", cdn.port());
  auto answer = scan(Json{{"candidates", {"127.0.32.1"}},
                          {"port", port},
                          {"latencyTimeoutMs", 5000},
                          {"downloadUrl", url},
                          {"downloadBytes", 300000},
                          {"progressId", "p"}});
  ASSERT_THAT(answer, IsOk());
  ASSERT_EQ((*answer)["results"].size(), 1u);
  // Counting stopped at downloadBytes, not at the URL's byte count.
  EXPECT_EQ(log_lines("downloaded_bytes=300000").size(), 1u);
  const auto requests = cdn.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query.at("bytes"), "99999999");
  EXPECT_TRUE(requests[0].query.contains("cacheBust"));
  // The response was dropped: the server's body ends long before its 99,999,999 bytes.
  EXPECT_TRUE(cdn.wait_no_active_bodies(5s));
  // Far fewer than 99,999,999 bytes left the server once the client dropped the response.
  EXPECT_LT(cdn.bytes_sent(), 40'000'000u);
}

TEST_F(CfSpeedTestTest, ASlowDownloadEndsAtItsTimeLimit) {
  const std::uint16_t port = slow_listeners({"127.0.33.1"});
  TestCdn cdn(TestCdn::Options{.address = "127.0.33.1", .tls = false});
  // 1000 bytes every 100 ms is about 10000 bytes a second, so the 1,000,000 requested would take
  // some 100 s.
  cdn.set_behaviour({.chunk_delay = 100ms, .chunk_size = 1000});
  // Plain HTTP: the limit counts from before the connect, so a TLS handshake slowed down by a
  // busy machine would eat into it.
  auto answer = scan(Json{{"candidates", {"127.0.33.1"}},
                          {"port", port},
                          {"latencyTimeoutMs", 5000},
                          {"downloadUrl", fmt::format("http://app.test:{}/__down", cdn.port())},
                          {"downloadBytes", 1'000'000},
                          {"downloadDurationMs", 1000},
                          {"progressId", "p"}});
  ASSERT_THAT(answer, IsOk());
  const auto done = log_lines("download_item_done");
  ASSERT_EQ(done.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(done[0], m, std::regex("downloaded_bytes=([0-9]+) duration_ms=([0-9]+)")));
  // At about 10000 bytes a second a 1000 ms limit allows about 10000 bytes, and 30000 leaves room.
  EXPECT_LT(std::stoull(m[1]), 30000u);
  // The measured duration covers at least the full limit.
  EXPECT_GE(std::stoull(m[2]), 1000u);
  // Ended by the limit: the whole body would take over a minute and a half.
  EXPECT_LT(std::stoull(m[2]), 10000u);
  EXPECT_TRUE(cdn.wait_no_active_bodies(5s));
}

TEST_F(CfSpeedTestTest, WithoutADownloadUrlTheDefaultEndpointIsUsed) {
  const std::uint16_t port = slow_listeners({"127.0.34.1"});
  TestCdn cdn(TestCdn::Options{.address = "127.0.34.1"});
  cdn.set_behaviour({.headers = {{"cf-ray", "8f00aa11bb22cc35-HKG"}}});
  // Overrides the fixture's unused default endpoint, so the blank downloadUrl below resolves to
  // this CDN.
  ScopedEnv host("QZ_TEST_SPEED_TEST_HOST", fmt::format("app.test:{}", cdn.port()));
  // A blank downloadUrl trims to empty and selects the default endpoint, whose request carries
  // downloadBytes as bytes.
  auto answer = scan(Json{{"candidates", {"127.0.34.1"}},
                          {"port", port},
                          {"latencyTimeoutMs", 5000},
                          {"downloadUrl", "  "},
                          {"downloadBytes", 1000},
                          {"topN", 1},
                          {"progressId", "p"}});
  ASSERT_THAT(answer, IsOk());
  const auto requests = cdn.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/__down");
  EXPECT_EQ(requests[0].query.at("bytes"), "1000");
  EXPECT_EQ(header_of(requests[0], "host"), fmt::format("app.test:{}", cdn.port()));
  ASSERT_EQ((*answer)["results"].size(), 1u);
  const Json& r = (*answer)["results"][0];
  EXPECT_EQ(r["ip"], "127.0.34.1");
  EXPECT_EQ(r["colo"], "HKG");
  const Json& summary = (*answer)["summary"];
  // With a single result, all three highlights are that result, carrying only its ip, latency,
  // speed and colo.
  for (const char* highlight : {"fastest", "lowestLatency", "highestLatency"}) {
    EXPECT_EQ(summary[highlight], (Json{{"ip", "127.0.34.1"},
                                        {"latencyMs", r["latencyMs"]},
                                        {"downloadMbps", r["downloadMbps"]},
                                        {"colo", "HKG"}}))
        << highlight;
  }
}

}  // namespace
}  // namespace qz::commands
