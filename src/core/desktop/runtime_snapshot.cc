#include "core/desktop/runtime_snapshot.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <unordered_set>

#include "core/desktop/core_binary.h"
#include "support/clock.h"
#include "support/log.h"

namespace qz::core {
namespace {

using Seconds = std::chrono::duration<double>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return to > from ? Seconds(to - from).count() : 0.0;
}

struct TrafficFigures {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  double upload_mbps = 0.0;
  double download_mbps = 0.0;
};

// Rates since the previous sample, the session totals grown by the deltas, and the new
// previous sample.
TrafficFigures advance_traffic(DesktopCoreState& state, const ConnectionsStats& stats) {
  const auto now = clock().steady_now();
  TrafficFigures figures;
  if (state.prev_traffic) {
    const TrafficSample& previous = *state.prev_traffic;
    const double elapsed = seconds_between(previous.taken_at, now);
    const std::uint64_t up_delta = traffic_delta(previous.upload_total, previous.upload_sum,
                                                 stats.upload_total, stats.upload_sum);
    const std::uint64_t down_delta = traffic_delta(previous.download_total, previous.download_sum,
                                                   stats.download_total, stats.download_sum);
    if (elapsed > 0.0) {
      const double up_rate = static_cast<double>(up_delta) / elapsed;
      const double down_rate = static_cast<double>(down_delta) / elapsed;
      figures.up = rounded_count(up_rate);
      figures.down = rounded_count(down_rate);
      figures.upload_mbps = byte_rate_to_mbps(up_rate);
      figures.download_mbps = byte_rate_to_mbps(down_rate);
    }
    state.session_upload = saturating_add(state.session_upload, up_delta);
    state.session_download = saturating_add(state.session_download, down_delta);
  }
  state.prev_traffic = TrafficSample{stats.upload_total, stats.download_total, stats.upload_sum,
                                     stats.download_sum, now};
  return figures;
}

// The rows of the reply with their speeds; refreshes and prunes the per-connection samples.
std::vector<ConnectionRow> build_rows(DesktopCoreState& state, const SortedJson& reply) {
  std::vector<ConnectionRow> rows;
  const auto connections = reply.is_object() ? reply.find("connections") : reply.end();
  if (connections == reply.end() || !connections->is_array()) {
    state.connection_samples.clear();
    return rows;
  }
  const auto now = clock().steady_now();
  const double wall_now = Seconds(clock().now().time_since_epoch()).count();
  rows.reserve(connections->size());
  std::unordered_set<std::string_view> listed;
  listed.reserve(connections->size());
  for (const SortedJson& connection : *connections) {
    ConnectionRow row = connection_row_from_reply(connection);
    double upload_speed = 0.0;
    double download_speed = 0.0;
    auto sample = state.connection_samples.find(row.id);
    if (sample != state.connection_samples.end()) {
      const double elapsed = seconds_between(sample->second.taken_at, now);
      // A counter that went back counts from 0.
      const std::uint64_t up_base = row.upload < sample->second.upload ? 0 : sample->second.upload;
      const std::uint64_t down_base =
          row.download < sample->second.download ? 0 : sample->second.download;
      if (elapsed > 0.0) {
        upload_speed = static_cast<double>(row.upload - up_base) / elapsed;
        download_speed = static_cast<double>(row.download - down_base) / elapsed;
      }
      sample->second = ConnectionSample{row.upload, row.download, now};
    } else {
      const ConnectionSpeeds speeds =
          first_seen_speeds(row.start, row.upload, row.download, wall_now);
      upload_speed = speeds.upload;
      download_speed = speeds.download;
      sample = state.connection_samples
                   .insert_or_assign(row.id, ConnectionSample{row.upload, row.download, now})
                   .first;
    }
    row.upload_speed = rounded_count(upload_speed);
    row.download_speed = rounded_count(download_speed);
    listed.insert(sample->first);
    rows.push_back(std::move(row));
  }
  std::erase_if(state.connection_samples,
                [&](const auto& entry) { return !listed.contains(entry.first); });
  return rows;
}

void note_tun_diagnostics(DesktopCoreState& state, const std::vector<ConnectionRow>& rows,
                          const ConnectionsStats& stats) {
  if (!state.tun_enabled) {
    state.tun_diag_signature.clear();
    return;
  }
  const TunDiagCounts counts = count_tun_diag_kinds(rows);
  std::string signature = tun_diag_signature(counts, stats);
  if (signature == state.tun_diag_signature) return;
  state.tun_diag_signature = std::move(signature);
  log::info(kDesktopLogTarget, tun_diag_line(counts, stats));
}

SortedJson copy_core_logs(DesktopCoreState& state) {
  SortedJson logs = SortedJson::array();
  std::lock_guard lock(state.log_ring->mutex);
  for (const CoreLogEntry& entry : state.log_ring->entries) {
    logs.push_back(
        SortedJson{{"type", entry.level}, {"payload", entry.message}, {"time", entry.time}});
  }
  return logs;
}

// The connections document as compact JSON with its members in byte order of their keys
// (activeCount, connections, downloadTotal, uploadTotal). Written row by row into one buffer
// sized up front: growing one large text by doubling costs more than writing the rows.
std::string connections_document(const std::vector<ConnectionRow>& rows,
                                 const ConnectionsStats& stats) {
  constexpr std::size_t kRowEstimate = 512;
  std::string out;
  out.reserve(128 + rows.size() * kRowEstimate);
  out += R"({"activeCount":)";
  out += std::to_string(rows.size());
  out += R"(,"connections":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += dump_json(connection_row_json(rows[i]));
  }
  out += R"(],"downloadTotal":)";
  out += std::to_string(stats.download_total);
  out += R"(,"uploadTotal":)";
  out += std::to_string(stats.upload_total);
  out += '}';
  return out;
}

}  // namespace

CoreRuntimePayload empty_runtime_result(CoreStatus status) {
  return CoreRuntimePayload{std::move(status), std::string(kEmptyConnectionsText),
                            std::string(empty_runtime_payload())};
}

CoreRuntimePayload apply_runtime_snapshot(DesktopCoreState& state,
                                          const RuntimeSampleSource& source,
                                          const SortedJson& reply, const ConnectionsStats& stats) {
  state.refresh_process_state();
  CoreStatus status = state.status();
  // The spawn identity catches a core restarted by a start without setup, which keeps the
  // controller address and secret.
  if (!status.running || !state.child || state.controller_addr != source.controller_addr ||
      state.controller_secret != source.controller_secret ||
      state.child_spawn_id() != source.spawn_id) {
    state.reset_runtime_stats();
    state.clear_core_logs();
    return empty_runtime_result(std::move(status));
  }

  const TrafficFigures traffic = advance_traffic(state, stats);
  const std::vector<ConnectionRow> rows = build_rows(state, reply);
  note_tun_diagnostics(state, rows, stats);
  state.download_mbps = traffic.download_mbps;
  state.upload_mbps = traffic.upload_mbps;
  const SortedJson logs = copy_core_logs(state);

  SortedJson traffic_json = SortedJson::object();
  traffic_json["up"] = traffic.up;
  traffic_json["down"] = traffic.down;
  traffic_json["sessionUp"] = state.session_upload;
  traffic_json["sessionDown"] = state.session_download;
  traffic_json["sessionTotal"] = saturating_add(state.session_upload, state.session_download);
  traffic_json["uploadMbps"] = traffic.upload_mbps;
  traffic_json["downloadMbps"] = traffic.download_mbps;
  SortedJson memory = SortedJson::object();
  memory["inuse"] = json_number_field(reply, "inuse").value_or(0);
  memory["oslimit"] = json_number_field(reply, "oslimit").value_or(0);

  std::string connections = connections_document(rows, stats);
  // The runtime document holds a copy of the connections document. Its members come out in
  // byte order of their keys (activeConnectionCount, connections, logs, memory, traffic), so
  // the text already written is spliced in instead of being built and written twice.
  std::string runtime;
  runtime.reserve(connections.size() + 512);
  runtime += R"({"activeConnectionCount":)";
  runtime += std::to_string(rows.size());
  runtime += R"(,"connections":)";
  runtime += connections;
  runtime += R"(,"logs":)";
  runtime += dump_json(logs);
  runtime += R"(,"memory":)";
  runtime += dump_json(memory);
  runtime += R"(,"traffic":)";
  runtime += dump_json(traffic_json);
  runtime += '}';
  return CoreRuntimePayload{std::move(status), std::move(connections), std::move(runtime)};
}

}  // namespace qz::core
