// The candidate addresses of the edge-address scan: the page's texts (plain addresses, or
// IPv4 ranges in CIDR form that give one pseudo-random address per /24 block) or, when the
// page passes none, the CDN's built-in IPv4 ranges; then put into a pseudo-random order. The
// sampling and the order both derive from one seed, the current time in milliseconds, so
// scans started in different milliseconds probe different addresses in a different order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ip_address.h"
#include "support/result.h"

namespace qz::commands {

// The largest candidate list; a limit of 0, or of this or more, means this.
inline constexpr std::uint64_t kMaxCfSpeedTestCandidates = 50000;

// The CDN's edge ranges used when the page passes no candidates, in this order; 5,956 /24
// blocks in all.
inline constexpr std::array<std::string_view, 15> kCfIpv4Cidrs = {
    "173.245.48.0/20",  "103.21.244.0/22", "103.22.200.0/22", "103.31.4.0/22",    "141.101.64.0/18",
    "108.162.192.0/18", "190.93.240.0/20", "188.114.96.0/20", "197.234.240.0/22", "198.41.128.0/17",
    "162.158.0.0/15",   "104.16.0.0/13",   "104.24.0.0/14",   "172.64.0.0/13",    "131.0.72.0/22"};

// The SplitMix64 finaliser.
std::uint64_t splitmix64(std::uint64_t x);

// Appends the addresses of one candidate text to `list`: nothing for a blank text, the
// address itself for a plain IPv4 or IPv6 address, one address per /24 block (never the
// block's last) for an IPv4 range, stopping when `list` holds `limit` addresses. Errors:
// "IP 候选无效：{}", "IPv4 CIDR 无效 {}: {}", "CIDR 前缀无效 {}: {}",
// "IPv4 CIDR 前缀超出范围：/{}".
Status expand_cf_speed_test_candidate(std::string_view text, std::uint64_t limit,
                                      std::uint64_t seed, std::vector<IpAddress>& list);

// The sort key of `address` under `seed`.
std::uint64_t candidate_shuffle_key(std::uint64_t seed, const IpAddress& address);

// The scan's candidate list: the page's texts when there is at least one, otherwise the
// built-in ranges (in a test build, those of QZ_TEST_CF_CIDRS when it is set), expanded in order
// while the list is below the effective limit (1 to 50,000), then stably sorted by shuffle key. The
// first text that fails ends it with its error. The seed is current_timestamp_millis()
// (speed_test_common.h), saturated to 64 bits.
Result<std::vector<IpAddress>> collect_cf_speed_test_candidates(
    const std::optional<std::vector<std::string>>& candidates, std::uint64_t candidate_limit);

// The same with a given seed.
Result<std::vector<IpAddress>> collect_cf_speed_test_candidates(
    const std::optional<std::vector<std::string>>& candidates, std::uint64_t candidate_limit,
    std::uint64_t seed);

}  // namespace qz::commands
