// Helpers that the edge-address scan and the line speed tests share: the wall-clock reading
// used for cache-busting and seeds, counting and timing arithmetic, the rate formula, and the
// speed-test endpoint's URLs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::commands {

using Uint128 = unsigned __int128;

// Milliseconds since the Unix epoch by clock().now(), rounded down; 0 when the clock reads
// earlier than the epoch.
Uint128 current_timestamp_millis();

// current_timestamp_millis() in decimal, the value of a "cacheBust" query pair.
std::string current_timestamp_millis_text();

// The value, or the largest 64-bit value when it does not fit.
std::uint64_t saturate_to_u64(Uint128 value);

// a + b, or the largest 64-bit value when the sum does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Whole milliseconds, rounded down; 0 for a negative duration.
std::uint64_t whole_ms(std::chrono::nanoseconds elapsed);

// Megabits per second: bytes × 8 ÷ seconds ÷ 1,000,000; 0 when no time has passed.
double calculate_speed_test_mbps(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

// "https://<speed-test host><path>" (path "/__down" or "/__up").
std::string speed_test_endpoint_url(std::string_view path);

}  // namespace qz::commands
