#include "commands/http/speed_test_common.h"

#include <fmt/format.h>

#include <limits>

#include "core/config/defaults.h"
#include "support/clock.h"

namespace qz::commands {

Uint128 current_timestamp_millis() {
  const auto since_epoch = clock().now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return static_cast<Uint128>(ms);
}

std::string current_timestamp_millis_text() {
  return fmt::format("{}", current_timestamp_millis());
}

std::uint64_t saturate_to_u64(Uint128 value) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return value > kMax ? kMax : static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

std::uint64_t whole_ms(std::chrono::nanoseconds elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

double calculate_speed_test_mbps(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  if (!(seconds > 0)) return 0;
  return static_cast<double>(bytes) * 8.0 / seconds / 1'000'000.0;
}

std::string speed_test_endpoint_url(std::string_view path) {
  return "https://" + core::config::speed_test_host() + std::string(path);
}

}  // namespace qz::commands
