/*
 * Supplies the endpoint hosts in effect. Each accessor returns its compiled-in constant, except
 * that in a QZ_TEST_HOOKS build a non-empty environment variable replaces it.
 */
#include "core/config/defaults.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qz::core::config {
namespace {

// An unset or empty variable falls back to the constant; outside test builds the variable is never
// read.
std::string host_or_override([[maybe_unused]] const char* variable, std::string_view host) {
#ifdef QZ_TEST_HOOKS
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
#endif
  return std::string(host);
}

}  // namespace

std::string default_probe_host() {
  return host_or_override("QZ_TEST_PROBE_HOST", kDefaultProbeHost);
}

std::string alternative_probe_host() {
  return host_or_override("QZ_TEST_ALT_PROBE_HOST", kAlternativeProbeHost);
}

std::string speed_test_host() {
  return host_or_override("QZ_TEST_SPEED_TEST_HOST", kSpeedTestHost);
}

// When the named file cannot be opened, the stream yields nothing and the result is empty text
// rather than an error.
std::string endpoint_extra_root_pem() {
#ifdef QZ_TEST_HOOKS
  const char* file = std::getenv("QZ_TEST_EXTRA_CA_FILE");
  if (file != nullptr && *file != '\0') {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
#endif
  return {};
}

}  // namespace qz::core::config
