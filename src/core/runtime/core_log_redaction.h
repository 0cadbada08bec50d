// Redaction of core output and controller error texts: subscription and other URLs, secret
// and path values in JSON fragments, key=value secrets, path-like words and e-mail-like words
// are replaced by fixed placeholders ("[subscription-url]", "[remote-config-url]", "[url]",
// "[secret]", "[local-path]", "[email]"). White space runs come out as single blanks.
//
// Six passes run in order, each on the result of the one before: URLs, JSON secret values,
// key=value words, JSON path values, path-like words, e-mail-like words. Each pass is one
// linear scan; nothing allocates per character. Safe on any bytes (invalid UTF-8 counts as
// ordinary text). Thread-safe; never fails.
#pragma once

#include <string>
#include <string_view>

namespace qz::core {

std::string redact_core_log_message(std::string_view text);

// True for a text that begins with "/", "~/" or two backslashes, or whose second byte is a
// colon (a drive letter).
bool looks_like_local_path(std::string_view text);

}  // namespace qz::core
