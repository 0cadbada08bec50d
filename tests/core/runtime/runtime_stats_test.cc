/*
 * Tests the steps that turn a core's JSON connections reply into runtime statistics. These cover
 * totals and per-connection sums held in saturating unsigned counters, rate rounding, traffic
 * deltas between two polls, and parsing of ISO-style start times. They also cover first-seen
 * speeds from a connection's age, per-connection rows with their defaults, TUN diagnostic counts
 * with their signature and log line, and the fixed empty payload. Every reply is parsed into
 * SortedJson before it reaches the code under test.
 */
#include "core/runtime/runtime_stats.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace qz::core {
namespace {

// Shorthand so every case reads as a literal reply.
SortedJson parse(std::string_view text) { return SortedJson::parse(text); }

TEST(RuntimeStatsTest, TotalsComeFromEitherKeyOrTheConnections) {
  struct Case {
    std::string_view reply;
    ConnectionsStats expected;
  };
  // ConnectionsStats holds upload total, download total, upload sum and download sum, in that
  // order. Missing counters count as zero, negative and text counters are dropped, and fractions
  // truncate: in the fourth case uploads 5+6 make 11 and downloads 7+1.9 make 8. In the sixth case
  // the dropped upload total is raised to the sum of 2. A top-level array yields all zeros.
  const Case cases[] = {
      {R"({"uploadTotal":100,"downloadTotal":200,"connections":[{"upload":10,"download":20}]})",
       {100, 200, 10, 20}},
      {R"({"upload_total":300,"download_total":400,"connections":null})", {300, 400, 0, 0}},
      // The camel-case key wins over the other.
      {R"({"uploadTotal":1,"upload_total":300,"downloadTotal":2,"download_total":400})",
       {1, 2, 0, 0}},
      // Neither key: the sums of the connections.
      {R"({"connections":[{"upload":5,"download":7},{"upload":6},{"download":1.9}]})",
       {11, 8, 11, 8}},
      // A reported total below the sum is raised to it.
      {R"({"uploadTotal":3,"downloadTotal":3,"connections":[{"upload":9,"download":9}]})",
       {9, 9, 9, 9}},
      // Negative, text and fractional counters.
      {R"({"uploadTotal":-5,"downloadTotal":"7","connections":[{"upload":2.7,"download":-1}]})",
       {2, 0, 2, 0}},
      {R"([1,2])", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(parse_connections_stats(parse(c.reply)), c.expected);
  }
}

TEST(RuntimeStatsTest, NumberFieldsSaturateAndTruncate) {
  // 1e30 saturates at the largest uint64 and 3.99 truncates to 3. A negative value or a missing
  // key gives no value at all. Connection sums saturate the same way instead of wrapping.
  const SortedJson object = parse(R"({"a":1e30,"b":3.99,"c":18446744073709551615,"d":-0.5})");
  EXPECT_EQ(json_number_field(object, "a"), 18446744073709551615u);
  EXPECT_EQ(json_number_field(object, "b"), 3u);
  EXPECT_EQ(json_number_field(object, "c"), 18446744073709551615u);
  EXPECT_EQ(json_number_field(object, "d"), std::nullopt);
  EXPECT_EQ(json_number_field(object, "missing"), std::nullopt);
  const SortedJson sums =
      parse(R"({"connections":[{"upload":18446744073709551615},{"upload":5}]})");
  EXPECT_EQ(parse_connections_stats(sums).upload_sum, 18446744073709551615u);
}

TEST(RuntimeStatsTest, RatesRoundToOneDecimalHalfAwayFromZero) {
  // 1,000,000 bytes in 2 s.
  EXPECT_EQ(rounded_count(1'000'000.0 / 2.0), 500000u);
  // 500,000 bytes per second is 4,000,000 bits per second, or 4.0 Mbit/s.
  EXPECT_EQ(byte_rate_to_mbps(1'000'000.0 / 2.0), 4.0);
  // 31,250 bytes in 1 s is 0.25 Mbit/s, which rounds up.
  EXPECT_EQ(byte_rate_to_mbps(31'250.0), 0.3);
  EXPECT_EQ(byte_rate_to_mbps(0.0), 0.0);
  // rounded_count rounds 2.5 up to 3, clamps negatives to 0 and saturates at the uint64 maximum.
  EXPECT_EQ(rounded_count(2.5), 3u);
  EXPECT_EQ(rounded_count(-3.0), 0u);
  EXPECT_EQ(rounded_count(1e30), 18446744073709551615u);
}

TEST(RuntimeStatsTest, DeltasCountOnlyTheTotalWhenConnectionsClosed) {
  struct Case {
    std::uint64_t previous_total, previous_sum, total, sum, expected;
  };
  // The delta is the larger of the two growths, with a fall counted as zero. In the first row the
  // total grew by 50 and the sum by 40, giving 50.
  const Case cases[] = {
      {100, 50, 150, 90, 50},  // Both grew: the larger growth.
      {100, 50, 110, 90, 40},  // The sum grew more than the reported total.
      {100, 50, 130, 10, 30},  // The sum fell: the total's growth alone.
      {100, 50, 90, 10, 0},    // Both fell.
      {100, 50, 90, 60, 10},   // The total fell, the sum grew.
  };
  for (const Case& c : cases) {
    EXPECT_EQ(traffic_delta(c.previous_total, c.previous_sum, c.total, c.sum), c.expected)
        << c.previous_total << " " << c.previous_sum << " " << c.total << " " << c.sum;
  }
}

TEST(RuntimeStatsTest, StartTimesParseAtFixedPositions) {
  // 2025-03-01T10:16:02Z is 1740824162 s after the epoch.
  struct Case {
    std::string_view start;
    std::optional<double> seconds;
  };
  // Parsing accepts surrounding spaces, a fraction of any length, Z or a signed HH:MM offset, and
  // trailing text after the zone. It rejects a lowercase t or z, a space separator, a missing
  // zone, a one-digit offset hour, offset hour 24, 29 February in a non-leap year, month 13, hour
  // 24 and minute 60. 18:16 at +08:00 and 05:46 at -04:30 both land on 10:16 UTC.
  const Case cases[] = {
      {"2025-03-01T10:16:02Z", 1740824162.0},
      {"  2025-03-01T10:16:02Z  ", 1740824162.0},
      {"2025-03-01T10:16:02.5Z", 1740824162.5},
      {"2025-03-01T18:16:02.25+08:00", 1740824162.25},
      {"2025-03-01T05:46:02-04:30", 1740824162.0},
      {"2025-03-01T10:16:02.918273645+00:00junk", 1740824162.918273645},
      {"2024-02-29T00:00:00Z", 1709164800.0},
      {"1970-01-01T00:00:00Z", 0.0},
      {"2025-03-01t10:16:02Z", std::nullopt},
      {"2025-03-01 10:16:02Z", std::nullopt},
      {"2025-03-01T10:16:02z", std::nullopt},
      {"2025-03-01T10:16:02", std::nullopt},
      {"2025-03-01T10:16:02.123", std::nullopt},
      {"2025-03-01T10:16:02+8:00", std::nullopt},
      {"2025-03-01T10:16:02+24:00", std::nullopt},
      {"2025-02-29T10:16:02Z", std::nullopt},
      {"2025-13-01T10:16:02Z", std::nullopt},
      {"2025-03-01T24:16:02Z", std::nullopt},
      {"2025-03-01T10:60:02Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const std::optional<double> got = parse_connection_start(c.start);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.seconds, 1e-6);
    }
  }
}

TEST(RuntimeStatsTest, FirstSeenSpeedsUseTheConnectionsAge) {
  const double started = 1740824162.0;  // 2025-03-01T10:16:02Z
  struct Case {
    std::string_view start;
    double now;
    double upload_speed;
  };
  // The counters are 4000 up and 8000 down, divided by the age. An age of 2 s gives 2000 and 4000,
  // and 8 s gives 500. An age of 10 s, an age of 0.1 s, a negative age, an unparsable start and a
  // negative now all give zero.
  const Case cases[] = {
      {"2025-03-01T10:16:02Z", started + 2.0, 2000.0},
      {"2025-03-01T18:16:02+08:00", started + 2.0, 2000.0},
      {"2025-03-01T10:16:02.5Z", started + 2.5, 2000.0},
      {"2025-03-01T10:16:02Z", started + 8.0, 500.0},
      {"2025-03-01T10:16:02Z", started + 10.0, 0.0},
      {"2025-03-01T10:16:02Z", started + 0.1, 0.0},
      {"2025-03-01T10:16:02Z", started - 1.0, 0.0},
      {"2025-03-01t10:16:02Z", started + 2.0, 0.0},
      {"2025-03-01 10:16:02Z", started + 2.0, 0.0},
      {"2025-03-01T10:16:02Z", -1.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const ConnectionSpeeds speeds = first_seen_speeds(c.start, 4000, 8000, c.now);
    EXPECT_DOUBLE_EQ(speeds.upload, c.upload_speed);
    EXPECT_DOUBLE_EQ(speeds.download, c.upload_speed * 2);
  }
}

TEST(RuntimeStatsTest, RowsTakeTheirDefaultsFromTheReply) {
  const SortedJson full = parse(R"({
    "id": " abc ", "upload": 10, "download": 20, "start": " 2025-03-01T10:16:02Z ",
    "chains": ["ss-hk", 5, "Proxy"], "rule": "DomainSuffix", "rulePayload": " youtube.com ",
    "metadata": {"host": " www.youtube.com ", "destinationPort": " 443 ",
                 "destinationIP": " 1.2.3.4 ", "process": " chrome ", "sniffHost": "x"}})");
  // Text fields are trimmed except id, start and rulePayload, which are copied as they are.
  // Non-string chain entries are dropped, node is the first chain entry, host joins host and port,
  // app takes process, and both speeds start at zero.
  EXPECT_EQ(connection_row_json(connection_row_from_reply(full)), parse(R"({
    "app": "chrome", "chains": ["ss-hk", "Proxy"], "destinationIP": "1.2.3.4", "download": 20,
    "downloadSpeed": 0, "host": "www.youtube.com:443", "id": " abc ", "node": "ss-hk",
    "process": "chrome", "rule": "DomainSuffix", "rulePayload": " youtube.com ",
    "start": " 2025-03-01T10:16:02Z ", "upload": 10, "uploadSpeed": 0})"));

  // Without an id the row is keyed by host and port; the sniffed host names the app.
  const ConnectionRow sniffed = connection_row_from_reply(parse(R"({
    "metadata": {"host": "", "remoteDestination": " 5.6.7.8 ", "destinationPort": "80",
                 "sniffHost": " sniffed.example "}})"));
  // With an empty host, remoteDestination supplies the address. With no chains the node defaults
  // to DIRECT and the rule to MATCH.
  EXPECT_EQ(sniffed.id, "5.6.7.8:80");
  EXPECT_EQ(sniffed.host, "5.6.7.8:80");
  EXPECT_EQ(sniffed.app, "sniffed.example");
  EXPECT_EQ(sniffed.node, "DIRECT");
  EXPECT_EQ(sniffed.rule, "MATCH");

  // Without metadata: "未知连接" everywhere.
  EXPECT_EQ(connection_row_json(connection_row_from_reply(parse(R"({"metadata": 3})"))), parse(R"({
    "app": "未知连接", "chains": [], "destinationIP": "", "download": 0, "downloadSpeed": 0,
    "host": "未知连接", "id": "未知连接", "node": "DIRECT", "process": "", "rule": "MATCH",
    "rulePayload": "", "start": "", "upload": 0, "uploadSpeed": 0})"));

  // The app falls back to the host name without its port.
  const ConnectionRow plain = connection_row_from_reply(
      parse(R"({"metadata": {"destinationIP": "9.9.9.9", "destinationPort": "53"}})"));
  EXPECT_EQ(plain.app, "9.9.9.9");
}

// Builds a minimal row in which app copies process and the rule is fixed to "Match", which
// runtime_connection_key renders lowercased.
ConnectionRow row(std::string host, std::string node, std::vector<std::string> chains,
                  std::string process = "") {
  ConnectionRow r;
  r.host = std::move(host);
  r.node = std::move(node);
  r.chains = std::move(chains);
  r.process = std::move(process);
  r.app = r.process;
  r.rule = "Match";
  return r;
}

TEST(RuntimeStatsTest, TunKindsClassifyTheRows) {
  // The kind counters overlap: from six active rows the like-counters sum past six, while
  // direct_like and proxy_like split the rows exactly, 4 and 2.
  const std::vector<ConnectionRow> rows = {
      row("hk.example:443", "hk", {"hk", "代理模式"}),
      row("example.org:80", "DIRECT", {"DIRECT"}),
      row("r3---sn.googlevideo.com:443", "hk", {"hk"}, "Google Chrome"),
      row("x:1", " reject-drop ", {}),
      row("y:1", "hk", {" direct > hk"}),
      row("youtu.be:443", "", {}),
  };
  const TunDiagCounts counts = count_tun_diag_kinds(rows);
  EXPECT_EQ(counts.active, 6u);
  EXPECT_EQ(counts.youtube_like, 2u);
  EXPECT_EQ(counts.google_like, 1u);
  EXPECT_EQ(counts.browser_like, 1u);
  // DIRECT node, REJECT-DROP node, a "direct" piece of the chain, and an empty node.
  EXPECT_EQ(counts.direct_like, 4u);
  EXPECT_EQ(counts.proxy_like, 2u);

  // The key is the host, the lowercased rule and the chain joined by '>'. The exact spacing
  // between them is pinned here.
  EXPECT_EQ(runtime_connection_key(rows[0]), "hk.example:443   match  hk>代理模式");
  const ConnectionsStats stats{1000, 2000, 0, 0};
  // The signature is the six counts followed by the two totals, separated by colons. The
  // diagnostic line carries the same values but places the totals right after active.
  EXPECT_EQ(tun_diag_signature(counts, stats), "6:2:1:1:4:2:1000:2000");
  EXPECT_EQ(tun_diag_line(counts, stats),
            "macOS TUN诊断 运行时连接 active=6 up=1000 down=2000 youtubeLike=2 googleLike=1 "
            "browserLike=1 directLike=4 proxyLike=2");
}

TEST(RuntimeStatsTest, TheEmptyRuntimeDocumentIsFixed) {
  // The payload is compared byte for byte and its length of 260 is pinned, so any added, renamed
  // or reordered field fails here.
  EXPECT_EQ(empty_runtime_payload(),
            "{\"traffic\":{\"up\":0,\"down\":0,\"sessionUp\":0,\"sessionDown\":0,"
            "\"sessionTotal\":0,\"uploadMbps\":0,\"downloadMbps\":0},\"connections\":{"
            "\"uploadTotal\":0,\"downloadTotal\":0,\"activeCount\":0,\"connections\":[]},"
            "\"memory\":{\"inuse\":0,\"oslimit\":0},\"logs\":[],\"activeConnectionCount\":0}");
  EXPECT_EQ(empty_runtime_payload().size(), 260u);
}

}  // namespace
}  // namespace qz::core
