// Runtime statistics from the core's connection list (GET connections): the totals, the
// connection rows shown to the page, the traffic-rate arithmetic between two samples, the
// speed of a connection seen for the first time, the coarse connection kinds logged in TUN
// mode, and the fixed empty runtime document. Everything here is pure: no state, no lock, no
// clock of its own (callers pass the instants).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace qz::core {

inline constexpr std::string_view kUnknownConnectionHost = "未知连接";

// The totals of one GET connections reply.
struct ConnectionsStats {
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t upload_sum = 0;    // Of the connections' "upload" counters.
  std::uint64_t download_sum = 0;  // Of the connections' "download" counters.

  bool operator==(const ConnectionsStats&) const = default;
};

// Totals from "uploadTotal" (else "upload_total") and "downloadTotal" (else
// "download_total"), each raised to the sum of the connections' counters; the sum alone when
// the reply reports none. Never fails: missing or malformed members count as absent.
ConnectionsStats parse_connections_stats(const SortedJson& reply);

// The member as an unsigned 64-bit number: an unsigned integer, or a floating-point number
// of at least 0 (truncated, saturating). Nothing otherwise, also when `object` is no object.
std::optional<std::uint64_t> json_number_field(const SortedJson& object, std::string_view key);
// The member's text trimmed of white space, when that is not empty.
std::optional<std::string> json_trimmed_string(const SortedJson& object, std::string_view key);

// One connection as the page sees it (see connection_row_from_reply for the sources).
struct ConnectionRow {
  std::string id;
  std::string host;  // Host name, then ":" and the destination port when there is one.
  std::string app;
  std::string destination_ip;
  std::string process;
  std::string rule;
  std::string rule_payload;
  std::string node;
  std::vector<std::string> chains;
  std::string start;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t upload_speed = 0;    // Bytes per second.
  std::uint64_t download_speed = 0;  // Bytes per second.
};

// The row of one element of the reply's "connections" array; the speeds are left at 0.
ConnectionRow connection_row_from_reply(const SortedJson& connection);
// The row as a JSON object (every key present; written in byte order of the keys).
SortedJson connection_row_json(const ConnectionRow& row);

// round(x) with halves away from zero, converted to an unsigned count: negative and NaN give
// 0, values beyond the largest 64-bit number give that number.
std::uint64_t rounded_count(double value);
// A byte rate in Mbit/s with one decimal: round(rate * 8 / 1e6 * 10) / 10, halves away
// from zero.
double byte_rate_to_mbps(double bytes_per_second);

// The growth of one direction between two samples. When the connections' sum fell
// (connections closed), only the growth of the reported total counts; otherwise the larger
// of the two growths. A counter that went down grows by 0.
std::uint64_t traffic_delta(std::uint64_t previous_total, std::uint64_t previous_sum,
                            std::uint64_t total, std::uint64_t sum);

// The instant of an RFC 3339 time stamp ("2025-03-01T10:16:02.918+08:00") in seconds since
// the Unix epoch, read at fixed byte positions after trimming: upper-case "T" and "Z" only,
// fractional seconds of any length, a "+hh:mm"/"-hh:mm" offset. Nothing for any other form.
std::optional<double> parse_connection_start(std::string_view start);

struct ConnectionSpeeds {
  double upload = 0.0;
  double download = 0.0;
};
// Speeds of a connection seen for the first time: its counters divided by its age when the
// start time parses and the age lies within 0.2 to 8 seconds; both 0 otherwise. `now` is the
// wall clock in seconds since the epoch.
ConnectionSpeeds first_seen_speeds(std::string_view start, std::uint64_t upload,
                                   std::uint64_t download, double now);

// The coarse kinds of the connections of one snapshot, counted while TUN mode is on.
struct TunDiagCounts {
  std::size_t active = 0;
  std::size_t youtube_like = 0;
  std::size_t google_like = 0;
  std::size_t browser_like = 0;
  std::size_t direct_like = 0;
  std::size_t proxy_like = 0;
};

// The lower-cased text the kind tests look into: host, process, app, rule (or "MATCH"),
// rule payload and the chains joined with ">", separated by single blanks.
std::string runtime_connection_key(const ConnectionRow& row);
TunDiagCounts count_tun_diag_kinds(const std::vector<ConnectionRow>& rows);
// "rows:youtube:google:browser:direct:proxy:uploadTotal:downloadTotal".
std::string tun_diag_signature(const TunDiagCounts& counts, const ConnectionsStats& stats);
// "macOS TUN诊断 运行时连接 active=... up=... down=... youtubeLike=... ..."
std::string tun_diag_line(const TunDiagCounts& counts, const ConnectionsStats& stats);

// The runtime document of a call that has nothing to show (exactly 260 bytes).
std::string_view empty_runtime_payload();

}  // namespace qz::core
