// A thin adapter over Boost.URL with the rules the application relies on: the scheme is
// lower-cased, the special schemes (http, https, ws, wss, ftp) need a host (lower-cased too),
// a default port is elided, and the query reads as form-encoded pairs. Parse errors use the
// URL parser's standard English wording ("relative URL without a base", "empty host", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace qz {

struct Url {
  std::string scheme;    // Lower case.
  std::string username;  // Percent-encoded as written.
  std::string password;
  std::string host;                     // Lower case for special schemes; IPv6 keeps its brackets.
  std::optional<std::uint16_t> port;    // Absent when not written or the scheme's default.
  std::string path;                     // Percent-encoded; "/" for an empty special path.
  std::optional<std::string> query;     // Without "?".
  std::optional<std::string> fragment;  // Without "#".

  bool has_host() const { return !host.empty(); }
  // The host without IPv6 brackets.
  std::string host_unbracketed() const;
  // The port, or the scheme's default (80, 443, 21 ...) when none is written.
  std::optional<std::uint16_t> port_or_default() const;
  // Form-decoded query pairs ("+" is a space), in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // The normalised text.
  std::string to_string() const;
};

// Parses an absolute URL: url_text(text).
Result<Url> parse_url(std::string_view text);
// The part of `raw` that parse_url reads: without leading and trailing C0 controls and spaces.
std::string_view url_text(std::string_view raw);

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-decodes (bytes kept as they decode; "+" left alone).
std::string percent_decode(std::string_view text);
// Form-encodes a query component (space as "+").
std::string form_encode(std::string_view text);

}  // namespace qz
