// Texts for operating-system errors, worded as "<description> (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace qz {

// "No such file or directory (os error 2)" for errno 2.
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& code);

}  // namespace qz
