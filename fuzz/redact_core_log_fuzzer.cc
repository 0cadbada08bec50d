// Feeds arbitrary bytes to the core log redaction and to the log ring's line handling.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/runtime/core_log_redaction.h"
#include "core/runtime/core_log_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string redacted = qz::core::redact_core_log_message(text);
  // Words are joined by single blanks: no blank at either end, none doubled, no other
  // white space.
  if (!redacted.empty() && (redacted.front() == ' ' || redacted.back() == ' ')) std::abort();
  if (redacted.find("  ") != std::string::npos) std::abort();
  if (redacted.find_first_of("\t\n\v\f\r") != std::string::npos) std::abort();
  static qz::core::CoreLogRing ring;
  qz::core::push_core_log_line(ring, (size % 2) != 0 ? "stderr" : "stdout", text);
  if (ring.entries.size() > qz::core::kCoreLogCapacity) std::abort();
  return 0;
}
