#include "switches.h"

#include <cstdlib>
#include <string_view>

namespace qz::testcore {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<int> env_int(const char* name) {
  const auto text = env(name);
  if (!text) return std::nullopt;
  try {
    return std::stoi(*text);
  } catch (...) {
    return std::nullopt;
  }
}

// "1" asks for the default error; any other text is the error itself.
std::optional<std::string> env_error(const char* name, std::string_view default_text) {
  auto text = env(name);
  if (text && *text == "1") return std::string(default_text);
  return text;
}

std::vector<ControllerFault> parse_faults(const std::string& text) {
  std::vector<ControllerFault> faults;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, end - start);
    const std::size_t colon = item.find(':');
    if (colon != std::string::npos) {
      const std::string mode = item.substr(0, colon);
      const std::string path = item.substr(colon + 1);
      std::optional<FaultMode> parsed;
      if (mode == "garbage") parsed = FaultMode::kGarbage;
      if (mode == "hang") parsed = FaultMode::kHang;
      if (mode == "close") parsed = FaultMode::kClose;
      if (mode == "nonjson") parsed = FaultMode::kNonJson;
      if (mode == "stall") parsed = FaultMode::kStall;
      if (parsed && !path.empty()) faults.push_back({*parsed, path});
    }
    start = end + 1;
  }
  return faults;
}

}  // namespace

Switches read_switches() {
  Switches s;
  s.fail_mixed = env_error("QZ_TESTCORE_FAIL_MIXED", kAddressInUse);
  s.fail_dns = env_error("QZ_TESTCORE_FAIL_DNS", kAddressInUse);
  s.fail_tun = env_error("QZ_TESTCORE_FAIL_TUN", kTunDefaultError);
  if (s.fail_tun && *s.fail_tun == "route") s.fail_tun = kTunRouteError;
  s.start_gate = env("QZ_TESTCORE_START_GATE").value_or("");
  s.late_error_ms = env_int("QZ_TESTCORE_LATE_ERROR_MS");
  s.late_error_kind = env("QZ_TESTCORE_LATE_ERROR").value_or("tun");
  s.ignore_sigterm = env("QZ_TESTCORE_IGNORE_SIGTERM").has_value();
  s.exit_after_ms = env_int("QZ_TESTCORE_EXIT_AFTER_MS");
  s.exit_code = env_int("QZ_TESTCORE_EXIT_CODE").value_or(1);
  const auto stderr_mode = env("QZ_TESTCORE_STDERR");
  if (stderr_mode == "errors") s.stderr_mode = StderrMode::kErrors;
  if (stderr_mode == "all") s.stderr_mode = StderrMode::kAll;
  s.flood_mb = env_int("QZ_TESTCORE_FLOOD_MB").value_or(0);
  s.long_line_kb = env_int("QZ_TESTCORE_LONG_LINE_KB").value_or(0);
  s.bad_utf8 = env("QZ_TESTCORE_BAD_UTF8").has_value();
  if (const auto faults = env("QZ_TESTCORE_CONTROLLER_FAULT")) s.faults = parse_faults(*faults);
  s.fault_trigger = env("QZ_TESTCORE_FAULT_TRIGGER").value_or("");
  s.geo_error = env("QZ_TESTCORE_GEO_ERROR");
  s.record_path = env("QZ_TESTCORE_RECORD").value_or("");
  return s;
}

}  // namespace qz::testcore
