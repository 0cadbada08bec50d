#include "core/config/defaults.h"

#include <cstdlib>

namespace qz::core::config {
namespace {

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

}  // namespace qz::core::config
