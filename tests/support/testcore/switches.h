// The QZ_TESTCORE_* environment switches that make the stand-in core misbehave the ways a real
// core does (see README.md in this folder for each one).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core_log.h"

namespace qz::testcore {

enum class FaultMode { kGarbage, kHang, kClose, kNonJson, kStall };

struct ControllerFault {
  FaultMode mode;
  std::string path;  // The raw request path without its query; "*" for every path.
};

struct Switches {
  // The error text after "...error: " for a listener forced to fail; nothing: no forced error.
  std::optional<std::string> fail_mixed;
  std::optional<std::string> fail_dns;
  std::optional<std::string> fail_tun;
  std::string start_gate;  // A file the start waits for; empty: no wait.
  std::optional<int> late_error_ms;
  std::string late_error_kind = "tun";  // mixed, dns, tun or route.
  bool ignore_sigterm = false;
  std::optional<int> exit_after_ms;
  int exit_code = 1;
  StderrMode stderr_mode = StderrMode::kNone;
  int flood_mb = 0;
  int long_line_kb = 0;
  bool bad_utf8 = false;
  std::vector<ControllerFault> faults;
  std::string fault_trigger;  // A file the faults wait for; empty: they apply from the start.
  std::optional<std::string> geo_error;
  std::string record_path;
};

// Reads the switches from the environment; an unset or empty variable is off.
Switches read_switches();

// The default error texts of the forced listener failures.
inline constexpr const char* kAddressInUse = "bind: address already in use";
inline constexpr const char* kTunDefaultError = "configure tun interface: operation not permitted";
inline constexpr const char* kTunRouteError =
    "configure tun interface: add route 1.0.0.0/8: file exists";

}  // namespace qz::testcore
