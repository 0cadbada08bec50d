#include "commands/http/cf_speed_test_candidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "commands/http/speed_test_common.h"
#include "support/text.h"

namespace qz::commands {
namespace {

constexpr std::string_view kInvalidCandidate = "IP 候选无效：{}";
constexpr std::string_view kInvalidCidr = "IPv4 CIDR 无效 {}: {}";
constexpr std::string_view kInvalidPrefix = "CIDR 前缀无效 {}: {}";
constexpr std::string_view kPrefixOutOfRange = "IPv4 CIDR 前缀超出范围：/{}";

// The address and number readers' own texts.
constexpr std::string_view kInvalidIpv4Syntax = "invalid IPv4 address syntax";
constexpr std::string_view kEmptyNumber = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kNumberTooLarge = "number too large to fit in target type";

constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

// The ranges scanned when the page passes none. A test build takes a comma-separated
// replacement from QZ_TEST_CF_CIDRS, so a demonstration or a test scans loopback ranges
// instead of the CDN's public ones.
std::vector<std::string> builtin_cf_ranges() {
#ifdef QZ_TEST_HOOKS
  const char* value = std::getenv("QZ_TEST_CF_CIDRS");
  if (value != nullptr && *value != '\0') {
    std::vector<std::string> ranges;
    std::string_view rest(value);
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      ranges.emplace_back(trim(rest.substr(0, comma)));
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    return ranges;
  }
#endif
  return {kCfIpv4Cidrs.begin(), kCfIpv4Cidrs.end()};
}

// An unsigned 32-bit decimal number with an optional leading "+"; the first fault in reading
// order decides the error.
Result<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return fail(std::string(kEmptyNumber));
  if (text.front() == '+' || text.front() == '-') {
    if (text.size() == 1) return fail(std::string(kInvalidDigit));
    if (text.front() == '+') text.remove_prefix(1);
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail(std::string(kInvalidDigit));
    const std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
    if (value > (std::numeric_limits<std::uint32_t>::max() - digit) / 10) {
      return fail(std::string(kNumberTooLarge));
    }
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t effective_limit(std::uint64_t limit) {
  return limit == 0 || limit >= kMaxCfSpeedTestCandidates ? kMaxCfSpeedTestCandidates : limit;
}

}  // namespace

std::uint64_t splitmix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

Status expand_cf_speed_test_candidate(std::string_view text, std::uint64_t limit,
                                      std::uint64_t seed, std::vector<IpAddress>& list) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return {};
  if (auto address = IpAddress::parse(trimmed)) {
    list.push_back(*address);
    return {};
  }
  const auto slash = trimmed.find('/');
  if (slash == std::string_view::npos) {
    return fail(fmt::format(fmt::runtime(kInvalidCandidate), trimmed));
  }
  const auto network = IpAddress::parse_v4(trim(trimmed.substr(0, slash)));
  if (!network) return fail(fmt::format(fmt::runtime(kInvalidCidr), trimmed, kInvalidIpv4Syntax));
  const auto prefix = parse_u32(trim(trimmed.substr(slash + 1)));
  if (!prefix) return fail(fmt::format(fmt::runtime(kInvalidPrefix), trimmed, prefix.error()));
  if (*prefix > 32) return fail(fmt::format(fmt::runtime(kPrefixOutOfRange), *prefix));

  const std::uint64_t size = std::uint64_t{1} << (32 - *prefix);
  const std::uint64_t start = std::uint64_t{network->v4_value()} & ~(size - 1);
  const std::uint64_t end = start + size;
  // One block per /24 (a longer prefix is a single block), so even 0.0.0.0/0 stops at the
  // limit after that many steps.
  for (std::uint64_t base = start; base < end;) {
    const std::uint64_t block_end = std::min(end, (base & ~std::uint64_t{0xFF}) + 256);
    const std::uint64_t span = block_end - base;
    const std::uint64_t count = std::max<std::uint64_t>(span - 1, 1);
    const std::uint64_t offset = count < 2 ? 0 : splitmix64((base * kGoldenGamma) ^ seed) % count;
    list.push_back(IpAddress::v4(static_cast<std::uint32_t>(base + offset)));
    if (list.size() >= limit) break;
    base = block_end;
  }
  return {};
}

std::uint64_t candidate_shuffle_key(std::uint64_t seed, const IpAddress& address) {
  std::uint64_t h = 0;
  if (address.is_v4()) {
    h = address.v4_value();
  } else {
    const auto& b = address.bytes();
    for (std::size_t i = 0; i < b.size(); i += 2) {
      h = h * 65537 + ((std::uint64_t{b[i]} << 8) | b[i + 1]);
    }
  }
  return splitmix64(seed ^ (h * kGoldenGamma));
}

Result<std::vector<IpAddress>> collect_cf_speed_test_candidates(
    const std::optional<std::vector<std::string>>& candidates, std::uint64_t candidate_limit) {
  return collect_cf_speed_test_candidates(candidates, candidate_limit,
                                          saturate_to_u64(current_timestamp_millis()));
}

Result<std::vector<IpAddress>> collect_cf_speed_test_candidates(
    const std::optional<std::vector<std::string>>& candidates, std::uint64_t candidate_limit,
    std::uint64_t seed) {
  const std::uint64_t limit = effective_limit(candidate_limit);
  std::vector<IpAddress> list;
  auto expand_all = [&](const auto& source) -> Status {
    for (const auto& text : source) {
      if (list.size() >= limit) break;
      if (auto added = expand_cf_speed_test_candidate(text, limit, seed, list); !added) {
        return added;
      }
    }
    return {};
  };
  const Status built = candidates && !candidates->empty() ? expand_all(*candidates)
                                                          : expand_all(builtin_cf_ranges());
  if (!built) return fail(built.error());
  // Keys are computed at each comparison: with at most 50,000 entries a key cache does not
  // pay for itself.
  std::stable_sort(list.begin(), list.end(), [seed](const IpAddress& a, const IpAddress& b) {
    return candidate_shuffle_key(seed, a) < candidate_shuffle_key(seed, b);
  });
  return list;
}

}  // namespace qz::commands
