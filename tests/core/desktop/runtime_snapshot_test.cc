#include "core/desktop/runtime_snapshot.h"

#include <gtest/gtest.h>

#include "core/runtime/core_log_ring.h"
#include "support/fake_core_child.h"
#include "support/log.h"
#include "support/manual_clock.h"
#include "support/test_env.h"

namespace qz::core {
namespace {

using namespace std::chrono_literals;
using qz::testing::FakeCoreChild;
using qz::testing::ManualClock;

// 2025-03-01T10:16:04Z
constexpr std::chrono::system_clock::time_point kWallStart{std::chrono::seconds(1740824164)};

SortedJson connection(std::string id, std::uint64_t upload, std::uint64_t download,
                      std::string start = "") {
  return SortedJson{{"id", std::move(id)},
                    {"upload", upload},
                    {"download", download},
                    {"start", std::move(start)},
                    {"chains", {"hk", "代理模式"}},
                    {"rule", "Match"},
                    {"metadata", {{"host", "example.org"}, {"destinationPort", "443"}}}};
}

SortedJson reply(std::uint64_t upload_total, std::uint64_t download_total,
                 std::vector<SortedJson> connections = {}) {
  SortedJson out{{"uploadTotal", upload_total}, {"downloadTotal", download_total}};
  out["connections"] = connections.empty() ? SortedJson() : SortedJson(std::move(connections));
  return out;
}

class RuntimeSnapshotTest : public ::testing::Test {
 protected:
  RuntimeSnapshotTest() {
    state_.child = std::make_unique<FakeCoreChild>(&controls_);
    state_.session_active = true;
    source_ = {state_.controller_addr, state_.controller_secret, *state_.child_spawn_id()};
  }

  CoreRuntimePayload sample(const SortedJson& r) {
    return apply_runtime_snapshot(state_, source_, r, parse_connections_stats(r));
  }
  static SortedJson traffic(const CoreRuntimePayload& payload) {
    return SortedJson::parse(payload.runtime).at("traffic");
  }
  static SortedJson rows(const CoreRuntimePayload& payload) {
    return SortedJson::parse(payload.connections).at("connections");
  }

  ManualClock clock_{kWallStart};
  FakeCoreChild::Controls controls_;
  DesktopCoreState state_ = DesktopCoreState::make_default();
  RuntimeSampleSource source_;
};

TEST_F(RuntimeSnapshotTest, RatesAreAveragesBetweenTwoCalls) {
  const CoreRuntimePayload first = sample(reply(1'000, 5'000));
  EXPECT_EQ(traffic(first), SortedJson::parse(R"({"down":0,"downloadMbps":0.0,"sessionDown":0,
      "sessionTotal":0,"sessionUp":0,"up":0,"uploadMbps":0.0})"));

  clock_.advance(2s);
  const CoreRuntimePayload second = sample(reply(1'001'000, 5'000));
  EXPECT_EQ(traffic(second), SortedJson::parse(R"({"down":0,"downloadMbps":0.0,"sessionDown":0,
      "sessionTotal":1000000,"sessionUp":1000000,"up":500000,"uploadMbps":4.0})"));
  // The status carries the rates of the call before; the state keeps the new ones.
  EXPECT_EQ(second.status.upload_mbps, 0.0);
  EXPECT_EQ(state_.upload_mbps, 4.0);
  EXPECT_TRUE(second.status.running);

  clock_.advance(1s);
  const CoreRuntimePayload third = sample(reply(1'032'250, 5'000));
  EXPECT_EQ(traffic(third).at("uploadMbps"), 0.3);
  EXPECT_EQ(traffic(third).at("up"), 31250);
  EXPECT_EQ(third.status.upload_mbps, 4.0);
  EXPECT_EQ(state_.session_upload, 1'031'250u);

  // No time between two calls: no rate, but the totals still count.
  const CoreRuntimePayload same_instant = sample(reply(1'042'250, 5'000));
  EXPECT_EQ(traffic(same_instant).at("up"), 0);
  EXPECT_EQ(traffic(same_instant).at("sessionUp"), 1'041'250);
}

TEST_F(RuntimeSnapshotTest, AClosedConnectionCountsOnlyTheReportedGrowth) {
  sample(reply(1'000, 0, {connection("a", 100, 0), connection("b", 900, 0)}));
  ASSERT_EQ(state_.connection_samples.size(), 2u);
  clock_.advance(1s);
  // "b" closed: the sum fell from 1000 to 150, the reported total grew by 300.
  const CoreRuntimePayload after = sample(reply(1'300, 0, {connection("a", 150, 0)}));
  EXPECT_EQ(traffic(after).at("up"), 300);
  EXPECT_EQ(state_.session_upload, 300u);
  EXPECT_EQ(state_.connection_samples.size(), 1u);
  EXPECT_TRUE(state_.connection_samples.contains("a"));
  EXPECT_EQ(rows(after)[0].at("uploadSpeed"), 50);
}

TEST_F(RuntimeSnapshotTest, FirstSeenSpeedsComeFromTheStartTime) {
  const CoreRuntimePayload first =
      sample(reply(0, 0,
                   {connection("two-seconds", 4'000, 8'000, "2025-03-01T10:16:02Z"),
                    connection("offset", 4'000, 0, "2025-03-01T18:16:02.000+08:00"),
                    connection("ten-seconds", 4'000, 0, "2025-03-01T10:15:54Z"),
                    connection("lower-t", 4'000, 0, "2025-03-01t10:16:02Z")}));
  const SortedJson first_rows = rows(first);
  EXPECT_EQ(first_rows[0].at("uploadSpeed"), 2000);
  EXPECT_EQ(first_rows[0].at("downloadSpeed"), 4000);
  EXPECT_EQ(first_rows[1].at("uploadSpeed"), 2000);
  EXPECT_EQ(first_rows[2].at("uploadSpeed"), 0);
  EXPECT_EQ(first_rows[3].at("uploadSpeed"), 0);

  // Seen before: the growth since the sample; a counter that went back counts whole.
  clock_.advance(2s);
  const CoreRuntimePayload second =
      sample(reply(0, 0,
                   {connection("two-seconds", 5'000, 8'000, "2025-03-01T10:16:02Z"),
                    connection("offset", 1'000, 0, "2025-03-01T18:16:02+08:00")}));
  EXPECT_EQ(rows(second)[0].at("uploadSpeed"), 500);
  EXPECT_EQ(rows(second)[0].at("downloadSpeed"), 0);
  EXPECT_EQ(rows(second)[1].at("uploadSpeed"), 500);
  EXPECT_EQ(state_.connection_samples.size(), 2u);
}

TEST_F(RuntimeSnapshotTest, DocumentsAreCompactAndInKeyOrder) {
  push_core_log_line(*state_.log_ring, "stdout", R"(level=warning msg="dial failed")");
  SortedJson r = reply(10, 20, {connection("a", 10, 20)});
  r["inuse"] = std::uint64_t{4096};  // As the parser reads a plain number.
  const CoreRuntimePayload payload = sample(r);

  // Re-writing the parsed text gives the same bytes: compact, members in byte order.
  EXPECT_EQ(dump_json(SortedJson::parse(payload.runtime)), payload.runtime);
  EXPECT_EQ(dump_json(SortedJson::parse(payload.connections)), payload.connections);
  EXPECT_EQ(payload.connections,
            R"({"activeCount":1,"connections":[{"app":"example.org","chains":["hk","代理模式"],)"
            R"("destinationIP":"","download":20,"downloadSpeed":0,"host":"example.org:443",)"
            R"("id":"a","node":"hk","process":"","rule":"Match","rulePayload":"","start":"",)"
            R"("upload":10,"uploadSpeed":0}],"downloadTotal":20,"uploadTotal":10})");

  const SortedJson runtime = SortedJson::parse(payload.runtime);
  EXPECT_EQ(runtime.at("connections"), SortedJson::parse(payload.connections));
  EXPECT_EQ(runtime.at("activeConnectionCount"), 1);
  EXPECT_EQ(runtime.at("memory"), SortedJson::parse(R"({"inuse":4096,"oslimit":0})"));
  ASSERT_EQ(runtime.at("logs").size(), 1u);
  EXPECT_EQ(runtime.at("logs")[0].at("type"), "warning");
  EXPECT_EQ(runtime.at("logs")[0].at("payload"), "dial failed");
  EXPECT_TRUE(runtime.at("logs")[0].at("time").is_string());
}

TEST_F(RuntimeSnapshotTest, AnotherCoreSinceTheRequestResetsTheCounters) {
  sample(reply(1'000, 1'000, {connection("a", 1, 1)}));
  clock_.advance(1s);
  sample(reply(2'000, 2'000, {connection("a", 2, 2)}));
  ASSERT_GT(state_.session_upload, 0u);

  struct Case {
    const char* what;
    RuntimeSampleSource source;
  };
  const Case cases[] = {
      {"another spawn with the same controller",
       {source_.controller_addr, source_.controller_secret, source_.spawn_id + 1}},
      {"another secret", {source_.controller_addr, "other", source_.spawn_id}},
      {"another address", {"127.0.0.1:1", source_.controller_secret, source_.spawn_id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sample(reply(3'000, 3'000, {connection("a", 3, 3)}));
    push_core_log_line(*state_.log_ring, "stdout", "line");
    const SortedJson r = reply(4'000, 4'000, {connection("a", 4, 4)});
    const CoreRuntimePayload payload =
        apply_runtime_snapshot(state_, c.source, r, parse_connections_stats(r));
    EXPECT_EQ(payload.connections, "[]");
    EXPECT_EQ(payload.runtime, empty_runtime_payload());
    EXPECT_EQ(state_.session_upload, 0u);
    EXPECT_FALSE(state_.prev_traffic.has_value());
    EXPECT_TRUE(state_.connection_samples.empty());
    EXPECT_TRUE(state_.log_ring->entries.empty());
  }

  // A session that ended: the same empty result with the stopped status.
  state_.session_active = false;
  const CoreRuntimePayload stopped = sample(reply(1, 1));
  EXPECT_FALSE(stopped.status.running);
  EXPECT_EQ(stopped.runtime, empty_runtime_payload());
}

TEST_F(RuntimeSnapshotTest, TunDiagnosticsAreWrittenOnceForIdenticalSnapshots) {
  log::Capture capture;
  state_.tun_enabled = true;
  SortedJson youtube = connection("yt", 1, 1);
  youtube["metadata"]["host"] = "r1.googlevideo.com";
  youtube["chains"] = {"DIRECT"};
  const SortedJson r = reply(100, 200, {youtube, connection("hk", 1, 1)});
  sample(r);
  clock_.advance(1s);
  sample(r);
  const std::string line =
      "macOS TUN诊断 运行时连接 active=2 up=100 down=200 youtubeLike=1 googleLike=1 "
      "browserLike=0 directLike=1 proxyLike=1";
  std::size_t written = 0;
  for (const log::Record& record : capture.records()) {
    if (record.message != line) continue;
    ++written;
    EXPECT_EQ(record.level, log::Level::kInfo);
    EXPECT_EQ(record.target, "orvane_client_react_lib::core::desktop");
  }
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(state_.tun_diag_signature, "2:1:1:0:1:1:100:200");

  // Traffic moved: a new line.
  sample(reply(150, 200, {youtube, connection("hk", 1, 1)}));
  EXPECT_TRUE(capture.contains("active=2 up=150 down=200"));

  // TUN off: no line, no signature.
  state_.tun_enabled = false;
  sample(reply(999, 999));
  EXPECT_TRUE(state_.tun_diag_signature.empty());
  EXPECT_FALSE(capture.contains("up=999"));
}

}  // namespace
}  // namespace qz::core
