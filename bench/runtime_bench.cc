// core_runtime's work on one GET connections reply of 2,000 connections (the shape the core
// sends: every metadata field, compact JSON), beside a bare parse of the same reply.
//
//   build/bench/runtime_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// BM_BareParse: nlohmann's parse of the reply text, nothing else.
// BM_RuntimeCall: what the command does with the reply text: the parse (done by the controller
//   client), the totals, and the snapshot under the lock (rows, speeds, samples, both
//   documents written), in the steady state where every connection was seen before.
// BM_RuntimeCallFirstSeen: the same where every connection is new (speeds from start times).
// BM_SnapshotOnly: the snapshot on an already parsed reply.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/desktop/runtime_snapshot.h"
#include "core/runtime/runtime_stats.h"
#include "core/state/core_state.h"

namespace {

constexpr int kConnections = 2000;

class RunningChild final : public qz::core::CoreChild {
 public:
  int pid() const override { return 1; }
  std::uint64_t spawn_id() const override { return 7; }
  qz::Result<std::optional<std::string>> try_wait() override { return std::nullopt; }
  qz::Status kill() override { return {}; }
  qz::Result<std::string> wait() override { return std::string("exit status: 0"); }
};

std::string connections_reply(int count, int round) {
  std::string out = R"({"downloadTotal":104857600,"uploadTotal":10485760,"connections":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"id":"6f0c1b9e-2d4a-4f8b-9c3e-{:012d}","metadata":{{"network":"tcp","type":"HTTPS",)"
        R"("sourceIP":"127.0.0.1","destinationIP":"142.250.{}.{}","sourceGeoIP":null,)"
        R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"{}",)"
        R"("destinationPort":"443","inboundIP":"127.0.0.1","inboundPort":"7890",)"
        R"("inboundName":"DEFAULT-MIXED","inboundUser":"","host":"r{}.googlevideo.com",)"
        R"("dnsMode":"normal","uid":0,"process":"chrome","processPath":"/Applications/)"
        R"(Google Chrome.app/Contents/MacOS/Google Chrome","specialProxy":"","specialRules":"",)"
        R"("remoteDestination":"203.0.113.10","dscp":0,"sniffHost":""}},"upload":{},)"
        R"("download":{},"start":"2025-03-01T10:16:02.918273645+08:00","chains":["ss-hk",)"
        R"("Auto","Proxy"],"rule":"DomainSuffix","rulePayload":"googlevideo.com"}})",
        i, i / 256, i % 256, 50000 + i % 10000, i, 2841 + i + round * 100,
        48213 + i * 3 + round * 1000);
  }
  out += R"(],"memory":48271360})";
  return out;
}

struct Session {
  Session() {
    state.child = std::make_unique<RunningChild>();
    state.session_active = true;
    source = {state.controller_addr, state.controller_secret, 7};
  }
  qz::core::DesktopCoreState state = qz::core::DesktopCoreState::make_default();
  qz::core::RuntimeSampleSource source;
};

const std::string& reply_text(int round) {
  static const std::string a = connections_reply(kConnections, 0);
  static const std::string b = connections_reply(kConnections, 1);
  return round % 2 == 0 ? a : b;
}

void BM_BareParse(benchmark::State& bench) {
  const std::string& text = reply_text(0);
  for (auto _ : bench) {
    nlohmann::json reply = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(reply);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * text.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

qz::core::CoreRuntimePayload runtime_call(Session& session, const std::string& text) {
  const qz::SortedJson reply = qz::SortedJson::parse(text);
  const qz::core::ConnectionsStats stats = qz::core::parse_connections_stats(reply);
  return qz::core::apply_runtime_snapshot(session.state, session.source, reply, stats);
}

void BM_RuntimeCall(benchmark::State& bench) {
  Session session;
  runtime_call(session, reply_text(1));  // Every connection has a sample.
  int round = 0;
  for (auto _ : bench) {
    qz::core::CoreRuntimePayload payload = runtime_call(session, reply_text(round++));
    benchmark::DoNotOptimize(payload);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * reply_text(0).size()));
}
BENCHMARK(BM_RuntimeCall)->Unit(benchmark::kMillisecond);

void BM_RuntimeCallFirstSeen(benchmark::State& bench) {
  Session session;
  for (auto _ : bench) {
    session.state.connection_samples.clear();
    qz::core::CoreRuntimePayload payload = runtime_call(session, reply_text(0));
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_RuntimeCallFirstSeen)->Unit(benchmark::kMillisecond);

void BM_SnapshotOnly(benchmark::State& bench) {
  Session session;
  const qz::SortedJson replies[2] = {qz::SortedJson::parse(reply_text(0)),
                                     qz::SortedJson::parse(reply_text(1))};
  const qz::core::ConnectionsStats stats[2] = {qz::core::parse_connections_stats(replies[0]),
                                               qz::core::parse_connections_stats(replies[1])};
  int round = 0;
  for (auto _ : bench) {
    const int i = round++ % 2;
    qz::core::CoreRuntimePayload payload =
        qz::core::apply_runtime_snapshot(session.state, session.source, replies[i], stats[i]);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
