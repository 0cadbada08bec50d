/*
 * Checks how the speed-test candidate list is built. With no texts, the list comes from the
 * built-in CIDR table or from a table set in the environment. Otherwise it comes from the given
 * texts: each plain address is kept as it is, and each IPv4 range is sampled once per /24 block
 * with its host bits cleared, never drawing a block's last address. Helpers turn lists into
 * strings, or into multisets of /24 blocks, so a shuffled result can be compared with what its
 * ranges imply. Calls pass a fixed seed because both the shuffle and the per-block picks follow
 * it, and FixedWallClock ties the default seed to wall-clock milliseconds for as long as it lives.
 */
#include "commands/http/cf_speed_test_candidates.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "commands/http/speed_test_common.h"
#include "support/clock.h"
#include "support/test_env.h"

namespace qz::commands {
namespace {

using qz::testing::ErrorIs;
using qz::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Texts = std::optional<std::vector<std::string>>;

// A fixed seed, so shuffles and per-block picks repeat from run to run; the last test reads the
// same value back from a clock set to it in milliseconds.
constexpr std::uint64_t kSeed = 1700000000000;

// Text forms of the addresses, so gmock matchers can compare plain strings.
std::vector<std::string> texts_of(const std::vector<IpAddress>& list) {
  std::vector<std::string> out;
  for (const IpAddress& a : list) out.push_back(a.to_string());
  return out;
}

// Precondition: the text is a valid dotted IPv4 address, since the parsed optional is dereferenced
// without a check.
std::uint32_t v4(std::string_view text) { return IpAddress::parse_v4(text)->v4_value(); }

// Every /24 block of the given ranges, as the address's upper 24 bits.
std::multiset<std::uint32_t> blocks_of(std::span<const std::string_view> ranges) {
  // A multiset, so a block named by two ranges counts twice and must then be sampled twice to
  // compare equal.
  std::multiset<std::uint32_t> out;
  for (std::string_view range : ranges) {
    const auto slash = range.find('/');
    const std::uint32_t start = v4(range.substr(0, slash));
    const int prefix = std::stoi(std::string(range.substr(slash + 1)));
    for (std::uint64_t b = 0; b < (std::uint64_t{1} << (24 - prefix)); ++b) {
      out.insert(static_cast<std::uint32_t>((start >> 8) + b));
    }
  }
  return out;
}

// The /24 block of each address, so results can be matched to ranges regardless of shuffle order.
std::multiset<std::uint32_t> blocks_of(const std::vector<IpAddress>& list) {
  std::multiset<std::uint32_t> out;
  for (const IpAddress& a : list) out.insert(a.v4_value() >> 8);
  return out;
}

TEST(CfSpeedTestCandidatesTest, SplitMixMatchesTheReferenceSequence) {
  // SplitMix64's generator seeded with 0 adds the golden gamma before each finalisation.
  constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
  EXPECT_EQ(splitmix64(kGamma), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(splitmix64(kGamma * 2), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(splitmix64(kGamma * 3), 0x06C45D188009454FULL);
  // Zero maps to zero under the finaliser alone.
  EXPECT_EQ(splitmix64(0), 0u);
}

TEST(CfSpeedTestCandidatesTest, TheBuiltInTableGivesOneAddressPerBlockAndNeverTheLast) {
  // An absent list and an empty list both fall back to the table.
  for (const Texts& none : {Texts(), Texts(std::vector<std::string>{})}) {
    auto list = collect_cf_speed_test_candidates(none, 0, kSeed);
    ASSERT_THAT(list, IsOk());
    // One address per /24 block of the table, none dropped and none doubled, 5956 in all.
    EXPECT_EQ(list->size(), 5956u);
    EXPECT_EQ(blocks_of(*list), blocks_of(kCfIpv4Cidrs));
    // No pick is .255, the last address of its block.
    EXPECT_TRUE(std::none_of(list->begin(), list->end(),
                             [](const IpAddress& a) { return (a.v4_value() & 0xFF) == 0xFF; }));
  }
}

TEST(CfSpeedTestCandidatesTest, ATestBuildCanReplaceTheBuiltInTable) {
  // The variable is split on commas with spaces trimmed, and the empty piece after the trailing
  // comma is ignored.
  qz::testing::ScopedEnv ranges("QZ_TEST_CF_CIDRS", " 127.0.0.0/24, 127.0.2.0/23,");
  auto list = collect_cf_speed_test_candidates(std::nullopt, 0, kSeed);
  ASSERT_THAT(list, IsOk());
  const std::array<std::string_view, 2> expected = {"127.0.0.0/24", "127.0.2.0/23"};
  EXPECT_EQ(blocks_of(*list), blocks_of(expected));
  // The /24 gives one block and the /23 two, so three addresses.
  EXPECT_EQ(list->size(), 3u);
  // The page's own candidates still take the place of the table.
  auto given = collect_cf_speed_test_candidates(Texts({"192.0.2.7"}), 0, kSeed);
  ASSERT_THAT(given, IsOk());
  EXPECT_THAT(texts_of(*given), ElementsAre("192.0.2.7"));
}

TEST(CfSpeedTestCandidatesTest, ALimitOfOneHundredCutsTheTableBeforeTheShuffle) {
  // The limit applies while the table is walked in range order, before shuffling, so it picks
  // whole leading ranges.
  auto list = collect_cf_speed_test_candidates(std::nullopt, 100, kSeed);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 100u);
  // The first five ranges give 92 blocks, the sixth its first eight.
  std::vector<std::string_view> expected(kCfIpv4Cidrs.begin(), kCfIpv4Cidrs.begin() + 5);
  expected.push_back("108.162.192.0/21");
  EXPECT_EQ(blocks_of(*list), blocks_of(expected));
  // Shuffled: not in the order the ranges were walked.
  EXPECT_FALSE(std::is_sorted(
      list->begin(), list->end(),
      [](const IpAddress& a, const IpAddress& b) { return a.v4_value() < b.v4_value(); }));
}

TEST(CfSpeedTestCandidatesTest, LimitsBeyondTheMaximumMeanTheMaximum) {
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{50000}, std::uint64_t{1} << 63}) {
    SCOPED_TRACE(limit);
    const auto started = std::chrono::steady_clock::now();
    auto list = collect_cf_speed_test_candidates(Texts({"0.0.0.0/0"}), limit, kSeed);
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(list->size(), kMaxCfSpeedTestCandidates);
    // The time bound requires the walk to stop at the maximum rather than visit every block of the
    // whole address space.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  auto one =
      collect_cf_speed_test_candidates(Texts({"1.1.1.1", "2.2.2.2", "10.0.0.0/8"}), 1, kSeed);
  ASSERT_THAT(one, IsOk());
  EXPECT_THAT(texts_of(*one), ElementsAre("1.1.1.1"));
}

TEST(CfSpeedTestCandidatesTest, PlainAddressesAreKeptWithTheirDuplicates) {
  // Surrounding whitespace is trimmed, blank texts are skipped and repeated addresses are kept;
  // the matcher is unordered because the list is shuffled.
  auto list = collect_cf_speed_test_candidates(
      Texts({"192.0.2.1", "  2001:db8::1\t", "", "   ", "192.0.2.1"}), 0, kSeed);
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(texts_of(*list), UnorderedElementsAre("192.0.2.1", "192.0.2.1", "2001:db8::1"));
  // The ideographic space U+3000 also counts as blank, so a list of only blanks gives an empty
  // list and no error.
  auto blanks = collect_cf_speed_test_candidates(Texts({"", " ", "\u3000"}), 0, kSeed);
  ASSERT_THAT(blanks, IsOk());
  EXPECT_TRUE(blanks->empty());
}

TEST(CfSpeedTestCandidatesTest, RangesAreSampledPerBlockWithTheirHostBitsCleared) {
  // Values of an independent model of the sampling for this seed.
  auto wide = collect_cf_speed_test_candidates(Texts({"10.0.0.0/22"}), 0, kSeed);
  ASSERT_THAT(wide, IsOk());
  EXPECT_THAT(texts_of(*wide), ElementsAre("10.0.3.53", "10.0.0.197", "10.0.2.37", "10.0.1.5"));
  // The range yields the same four addresses as it did alone, and the plain addresses join them in
  // shuffled order.
  auto mixed = collect_cf_speed_test_candidates(Texts({"10.0.0.0/22", "192.0.2.1", "2001:db8::1"}),
                                                0, kSeed);
  ASSERT_THAT(mixed, IsOk());
  EXPECT_THAT(texts_of(*mixed), ElementsAre("2001:db8::1", "192.0.2.1", "10.0.3.53", "10.0.0.197",
                                            "10.0.2.37", "10.0.1.5"));

  // Across 400 seeds, seen24 collects the /24 picks and seen30 the /30 picks.
  std::set<std::string> seen24, seen30;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    std::vector<IpAddress> list;
    // Each call appends to list, so indices 0 to 3 hold the four texts' picks in order; 100 is the
    // limit passed to each call.
    ASSERT_THAT(expand_cf_speed_test_candidate("10.0.0.77/24", 100, seed, list), IsOk());
    ASSERT_THAT(expand_cf_speed_test_candidate("10.0.0.8/32", 100, seed, list), IsOk());
    ASSERT_THAT(expand_cf_speed_test_candidate("10.0.0.9/31", 100, seed, list), IsOk());
    // Spaces around the address, the slash and the prefix, and a leading plus on the prefix, are
    // all accepted.
    ASSERT_THAT(expand_cf_speed_test_candidate(" 10.0.0.11 / +30 ", 100, seed, list), IsOk());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].v4_value() >> 8, v4("10.0.0.0") >> 8);
    // Host .77 is cleared to the block start, and the pick stays below .255.
    EXPECT_LT(list[0].v4_value() & 0xFF, 255u);
    EXPECT_EQ(list[1].to_string(), "10.0.0.8");
    // The /31 from .9 clears to .8, and .9 is that block's last address, so only .8 can be drawn.
    EXPECT_EQ(list[2].to_string(), "10.0.0.8");
    seen24.insert(list[0].to_string());
    seen30.insert(list[3].to_string());
  }
  // The /30 from .11 spans .8 to .11; without the last address, .8, .9 and .10 each turn up across
  // the seeds.
  EXPECT_EQ(seen30, (std::set<std::string>{"10.0.0.8", "10.0.0.9", "10.0.0.10"}));
  EXPECT_GT(seen24.size(), 100u);  // Spread over the block, not one fixed pick.
}

TEST(CfSpeedTestCandidatesTest, EachMalformedTextHasItsError) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text's exact error. The prefix is read as an unsigned decimal after trimming, so a minus
  // sign, a lone plus, nothing at all, or an overflowing number fails. IPv6 ranges, octets out of
  // range or with a leading zero, bracketed addresses and names are all rejected.
  const Case cases[] = {
      {" 10.0.0.0/33 ", "IPv4 CIDR 前缀超出范围：/33"},
      {"10.0.0.0/ab", "CIDR 前缀无效 10.0.0.0/ab: invalid digit found in string"},
      {"10.0.0.0/-1", "CIDR 前缀无效 10.0.0.0/-1: invalid digit found in string"},
      {"10.0.0.0/+", "CIDR 前缀无效 10.0.0.0/+: invalid digit found in string"},
      {"10.0.0.0/ ", "CIDR 前缀无效 10.0.0.0/: cannot parse integer from empty string"},
      {"10.0.0.0/99999999999",
       "CIDR 前缀无效 10.0.0.0/99999999999: number too large to fit in target type"},
      {"2001:db8::/32", "IPv4 CIDR 无效 2001:db8::/32: invalid IPv4 address syntax"},
      {"10.0.0.256/24", "IPv4 CIDR 无效 10.0.0.256/24: invalid IPv4 address syntax"},
      {"/24", "IPv4 CIDR 无效 /24: invalid IPv4 address syntax"},
      {"  edge-node\t", "IP 候选无效：edge-node"},
      {"010.0.0.1", "IP 候选无效：010.0.0.1"},
      {"[::1]", "IP 候选无效：[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text alone, with no limit and the fixed seed.
    EXPECT_THAT(collect_cf_speed_test_candidates(Texts({c.text}), 0, kSeed), ErrorIs(c.error));
  }
  // A failing text after valid ones fails the whole list.
  EXPECT_THAT(
      collect_cf_speed_test_candidates(Texts({"192.0.2.1", "10.0.0.0/24", "nope"}), 0, kSeed),
      ErrorIs("IP 候选无效：nope"));
  // Texts after the limit is reached are not read.
  EXPECT_THAT(collect_cf_speed_test_candidates(Texts({"192.0.2.1", "nope"}), 1, kSeed), IsOk());
}

TEST(CfSpeedTestCandidatesTest, TheSameSeedGivesTheSameList) {
  // Ranges and plain addresses mixed, so both the shuffle and the block picks must repeat.
  const Texts texts({"10.0.0.0/16", "192.0.2.7", "2001:db8::5", "172.16.0.0/20"});
  auto first = collect_cf_speed_test_candidates(texts, 0, kSeed);
  auto second = collect_cf_speed_test_candidates(texts, 0, kSeed);
  auto other = collect_cf_speed_test_candidates(texts, 0, kSeed + 1);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ(texts_of(*first), texts_of(*second));
  // Raising the seed by one changes the list, which shows the seed reaches the output.
  EXPECT_NE(texts_of(*first), texts_of(*other));
}

// Wall time fixed by the test.
class FixedWallClock final : public Clock {
 public:
  // Installs itself as the process clock, and the destructor sets it back to null, so an instance
  // must outlive every call it should govern; nesting one inside another would leave no clock once
  // the inner one ends.
  explicit FixedWallClock(std::chrono::system_clock::time_point at) : at_(at) {
    set_clock_for_test(this);
  }
  ~FixedWallClock() override { set_clock_for_test(nullptr); }
  std::chrono::system_clock::time_point now() override { return at_; }
  // Only wall time is fixed; steady time stays real, so time-outs still elapse.
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  // A sleep returns at once.
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  std::chrono::system_clock::time_point at_;
};

TEST(CfSpeedTestCandidatesTest, TheSeedIsTheWallClockInMilliseconds) {
  const Texts texts({"10.0.0.0/22", "192.0.2.1", "2001:db8::1"});
  {
    // 999 microseconds past kSeed milliseconds: the millisecond timestamp truncates to kSeed.
    FixedWallClock fixed(std::chrono::system_clock::time_point(std::chrono::milliseconds(kSeed) +
                                                               std::chrono::microseconds(999)));
    EXPECT_EQ(static_cast<std::uint64_t>(current_timestamp_millis()), kSeed);
    // The overload without a seed draws it from current_timestamp_millis(), so its list matches
    // the call that passes kSeed explicitly.
    auto list = collect_cf_speed_test_candidates(texts, 0);
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(texts_of(*list), texts_of(*collect_cf_speed_test_candidates(texts, 0, kSeed)));
  }
  {
    // Before the epoch: seed 0, and the list is still built.
    FixedWallClock early(std::chrono::system_clock::time_point(-std::chrono::hours(1)));
    // A time before the epoch reads as 0, and a list is still built from seed 0.
    EXPECT_EQ(static_cast<std::uint64_t>(current_timestamp_millis()), 0u);
    auto list = collect_cf_speed_test_candidates(texts, 0);
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(texts_of(*list), texts_of(*collect_cf_speed_test_candidates(texts, 0, 0)));
  }
}

}  // namespace
}  // namespace qz::commands
