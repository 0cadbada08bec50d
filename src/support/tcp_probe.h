// Many TCP connect probes at once on the calling thread: non-blocking sockets watched by one
// epoll set, so a thousand connects in flight cost a thousand sockets but no extra thread.
//
//   TcpProbeSettings settings{.port = 443, .tries = 3, .timeout = 1000ms, .concurrency = 200};
//   probe_tcp_connects(addresses, settings, [](const TcpProbeTally& tally) { ... });
//
// Each address gets `tries` connects one after another; a connect that succeeds is closed at
// once without sending anything. A try's clock starts when its own connect starts, so the
// time an address waits for a free place never counts as latency.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "support/ip_address.h"

namespace qz {

struct TcpProbeSettings {
  std::uint16_t port = 0;
  std::uint32_t tries = 1;
  std::chrono::milliseconds timeout{1000};  // Per connect.
  std::size_t concurrency = 1;              // Addresses probed at once (0 counts as 1).
};

// What the tries of one address gave.
struct TcpProbeTally {
  std::size_t index = 0;        // The address's position in the input.
  std::uint32_t connected = 0;  // Tries that connected.
  double connect_ms_total = 0;  // Their connect times summed, in milliseconds.
  // The last failed try's text: the system's error text ("Connection refused (os error
  // 111)", "Connection timed out (os error 110)"), or "tcp task failed: {}" when the probe
  // could not be run at all. Absent when no try failed.
  std::optional<std::string> last_error;
};

using TcpProbeDone = std::function<void(const TcpProbeTally&)>;

// Probes every address, at most `concurrency` of them at a time; a new address starts as soon
// as one finishes. `on_done` is called on the calling thread once per address, in the order
// in which the addresses finish. Returns when all are done; no socket outlives the call.
// When the process runs out of file descriptors, addresses wait for a place instead of
// failing while others are in flight.
void probe_tcp_connects(std::span<const IpAddress> addresses, const TcpProbeSettings& settings,
                        const TcpProbeDone& on_done);

}  // namespace qz
