#include "support/url.h"

#include <fmt/format.h>

#include <boost/url.hpp>

#include "support/text.h"

namespace qz {
namespace {

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";

bool valid_scheme_start(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::host_unbracketed() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query || query->empty()) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto decode = [](std::string_view s) {
      std::string plus(s);
      for (char& c : plus) {
        if (c == '+') c = ' ';
      }
      return utf8_lossy(percent_decode(plus));
    };
    out.emplace_back(decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
  return out;
}

std::string Url::to_string() const {
  std::string out = scheme + ":";
  const bool authority = has_host() || is_special_scheme(scheme);
  if (authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string_view url_text(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  return raw.substr(begin, end - begin);
}

Result<Url> parse_url(std::string_view raw) {
  const std::string_view text = url_text(raw);
  if (!valid_scheme_start(text)) return fail(std::string(kRelativeWithoutBase));

  // Check the authority's port and IPv6 brackets first: the parser below is lenient there
  // ("host:12ab/" would read as port 12 and path "ab/").
  const std::string_view after = text.substr(text.find(':') + 1);
  if (after.starts_with("//")) {
    std::string_view authority = after.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.starts_with('[') && authority.find(']') == std::string_view::npos) {
      return fail(std::string(kInvalidIpv6));
    }
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      const std::string_view port = authority.substr(colon + 1);
      if (port.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail(std::string(kInvalidPort));
      }
    }
  }

  auto parsed = boost::urls::parse_uri(text);
  Url url;
  url.scheme = ascii_lower(text.substr(0, text.find(':')));
  if (!parsed) return fail(std::string(kInvalidDomainCharacter));
  const boost::urls::url_view& v = *parsed;
  if (v.has_authority()) {
    url.username = std::string(v.encoded_user());
    url.password = std::string(v.encoded_password());
    url.host = std::string(v.encoded_host_address());
    if (v.host_type() == boost::urls::host_type::ipv6 ||
        v.host_type() == boost::urls::host_type::ipvfuture) {
      url.host = "[" + url.host + "]";
    }
    if (is_special_scheme(url.scheme)) url.host = ascii_lower(url.host);
    if (v.has_port()) {
      const std::string_view port_text = v.port();
      if (!port_text.empty()) {
        unsigned long value = 0;
        if (port_text.size() > 5 ||
            port_text.find_first_not_of("0123456789") != std::string_view::npos) {
          return fail(std::string(kInvalidPort));
        }
        value = std::stoul(std::string(port_text));
        if (value > 65535) return fail(std::string(kInvalidPort));
        if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) {
          url.port = static_cast<std::uint16_t>(value);
        }
      }
    }
  }
  if (is_special_scheme(url.scheme) && url.scheme != "file" && url.host.empty()) {
    return fail(std::string(kEmptyHost));
  }
  url.path = std::string(v.encoded_path());
  // push_back rather than assigning "/": GCC 12 at -O2 reports a false -Wrestrict overlap
  // for the assignment of a one-character literal here.
  if (url.path.empty() && is_special_scheme(url.scheme)) url.path.push_back('/');
  if (v.has_query()) url.query = std::string(v.encoded_query());
  if (v.has_fragment()) url.fragment = std::string(v.encoded_fragment());
  return url;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '*';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace qz
