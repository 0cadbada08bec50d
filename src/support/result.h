// Result and Status: failures are values that carry the system's own error text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qz {

template <typename T>
using Result = std::expected<T, std::string>;  // The error is the system's own text.
using Status = Result<void>;                   // `return {};` means success.

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace qz
