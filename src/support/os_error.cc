#include "support/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace qz {

std::string os_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not point into buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error_text(code.value());
  }
  return code.message();
}

}  // namespace qz
