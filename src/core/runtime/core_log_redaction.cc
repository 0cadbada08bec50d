#include "core/runtime/core_log_redaction.h"

#include <array>
#include <cstring>

namespace qz::core {
namespace {

constexpr std::string_view kSubscriptionUrl = "[subscription-url]";
constexpr std::string_view kRemoteConfigUrl = "[remote-config-url]";
constexpr std::string_view kUrl = "[url]";
constexpr std::string_view kSecret = "[secret]";
constexpr std::string_view kLocalPath = "[local-path]";
constexpr std::string_view kEmail = "[email]";
constexpr std::string_view kRemoteConfigFile = "remote.config.json";

constexpr std::array<std::string_view, 4> kUrlSchemes = {"http://", "https://", "ws://", "wss://"};
constexpr std::array<std::string_view, 5> kSubscriptionMarks = {
    "token=", "/link/", "/subscribe", "/subscription", "/client/subscribe"};
constexpr std::array<std::string_view, 21> kSecretKeyParts = {
    "token",        "auth",         "password",      "passwd",    "secret",     "api_key",
    "apikey",       "credential",   "cookie",        "session",   "tradeno",    "trade_no",
    "out_trade_no", "invitecode",   "invite_code",   "emailcode", "email_code", "couponcode",
    "coupon_code",  "giftcardcode", "gift_card_code"};
constexpr std::string_view kExactSecretKey = "code";
constexpr std::array<std::string_view, 21> kSecretWordPrefixes = {
    "token=",      "access_token=", "auth=",        "authorization=", "password=",
    "passwd=",     "secret=",       "api_key=",     "apikey=",        "tradeno=",
    "trade_no=",   "out_trade_no=", "invitecode=",  "invite_code=",   "emailcode=",
    "email_code=", "couponcode=",   "coupon_code=", "giftcardcode=",  "gift_card_code=",
    "code="};
constexpr std::array<std::string_view, 6> kPathKeyParts = {"path",   "dir",    "home",
                                                           "binary", "source", "target"};

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// `needle` is lower case.
bool istarts_with(std::string_view text, std::string_view needle) {
  if (text.size() < needle.size()) return false;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (lower(text[i]) != needle[i]) return false;
  }
  return true;
}

// `needle` is lower case and not empty.
bool icontains(std::string_view text, std::string_view needle) {
  if (text.size() < needle.size()) return false;
  const std::size_t last = text.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (lower(text[i]) == needle[0] && istarts_with(text.substr(i), needle)) return true;
  }
  return false;
}

template <std::size_t N>
bool icontains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view n : needles) {
    if (icontains(text, n)) return true;
  }
  return false;
}

// Byte classes for the white-space test: most bytes are answered by one table look-up.
enum : unsigned char { kOrdinary = 0, kAsciiSpace = 1, kMaybeSpaceLead = 2 };
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = kAsciiSpace;
  for (unsigned char c : {0xC2, 0xE1, 0xE2, 0xE3}) t[c] = kMaybeSpaceLead;
  return t;
}();

// The multi-byte white-space characters: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
std::size_t multibyte_whitespace_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == 0xC2) {
    if (i + 1 >= s.size()) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (i + 2 >= s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (b == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
  if (b == 0xE2) {
    if (b1 == 0x80) return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;
  }
  return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // 0xE3: U+3000.
}

// Length of the Unicode white-space character at `i`, 0 when the character there is not
// white space (invalid UTF-8 never is).
inline std::size_t whitespace_len(std::string_view s, std::size_t i) {
  const unsigned char cls = kByteClass[static_cast<unsigned char>(s[i])];
  if (cls == kOrdinary) return 0;
  if (cls == kAsciiSpace) return 1;
  return multibyte_whitespace_len(s, i);
}

// Length of the character at `i` that ends a URL, 0 when it does not.
std::size_t url_stop_len(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == '"' || c == '\'' || c == ')' || c == '<' || c == '>') return 1;
  if (const std::size_t ws = whitespace_len(s, i); ws > 0) return ws;
  if (i + 2 < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if (b == 0xE3 && b1 == 0x80 && (b2 == 0x81 || b2 == 0x82)) return 3;  // U+3001, U+3002
    if (b == 0xEF && b1 == 0xBC && (b2 == 0x9B || b2 == 0x8C)) return 3;  // U+FF1B, U+FF0C
  }
  return 0;
}

// Length of the URL scheme that starts at `i`, 0 when none does.
std::size_t scheme_at(std::string_view s, std::size_t i) {
  const char c = lower(s[i]);
  if (c != 'h' && c != 'w') return 0;
  for (std::string_view scheme : kUrlSchemes) {
    if (istarts_with(s.substr(i), scheme)) return scheme.size();
  }
  return 0;
}

void redact_urls(std::string_view s, std::string& out) {
  out.clear();
  if (s.find("://") == std::string_view::npos) {
    out.assign(s);
    return;
  }
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (scheme_at(s, i) == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(copied, i - copied));
    std::size_t end = i;
    while (end < s.size() && url_stop_len(s, end) == 0) ++end;
    const std::string_view url = s.substr(i, end - i);
    if (icontains_any(url, kSubscriptionMarks)) {
      out += kSubscriptionUrl;
    } else if (url.find(kRemoteConfigFile) != std::string_view::npos) {
      out += kRemoteConfigUrl;
    } else {
      out += kUrl;
    }
    copied = i = end;
  }
  out.append(s.substr(copied));
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The index of the closing quotation mark of a string whose content starts at `from`.
std::size_t closing_quote(std::string_view s, std::size_t from) {
  for (std::size_t k = from; k < s.size(); ++k) {
    if (s[k] == '\\') {
      ++k;
    } else if (s[k] == '"') {
      return k;
    }
  }
  return std::string_view::npos;
}

std::size_t find_value_end(std::string_view s, std::size_t start) {
  if (s[start] == '"') {
    const std::size_t close = closing_quote(s, start + 1);
    return close == std::string_view::npos ? s.size() : close + 1;
  }
  for (std::size_t k = start; k < s.size(); ++k) {
    if (s[k] == ',' || s[k] == '}' || whitespace_len(s, k) > 0) return k;
  }
  return s.size();
}

bool is_secret_key(std::string_view key) {
  if (key.size() == kExactSecretKey.size() && istarts_with(key, kExactSecretKey)) return true;
  return icontains_any(key, kSecretKeyParts);
}

bool is_path_key(std::string_view key) { return icontains_any(key, kPathKeyParts); }

// Replaces the value of every JSON member whose key passes `matches` by `placeholder`.
template <typename Matches>
void redact_json_values(std::string_view s, Matches matches, std::string_view placeholder,
                        std::string& out) {
  out.clear();
  if (s.find('"') == std::string_view::npos) {
    out.assign(s);
    return;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t open = s.find('"', i);
    if (open == std::string_view::npos) break;
    out.append(s.substr(i, open - i));
    const std::size_t close = closing_quote(s, open + 1);
    if (close == std::string_view::npos) {
      i = open;
      break;
    }
    const std::string_view key = s.substr(open + 1, close - open - 1);
    std::size_t j = close + 1;
    while (j < s.size() && is_json_space(s[j])) ++j;
    if (j >= s.size() || s[j] != ':') {
      out.append(s.substr(open, j - open));
      i = j;
      continue;
    }
    ++j;
    while (j < s.size() && is_json_space(s[j])) ++j;
    if (j >= s.size()) {
      i = open;
      break;
    }
    if (matches(key)) {
      out += '"';
      out += key;
      out += "\":\"";
      out += placeholder;
      out += '"';
      i = find_value_end(s, j);
    } else {
      out.append(s.substr(open, j - open));
      i = j;
    }
  }
  out.append(s.substr(i));
}

// Calls `map(word, out)` for each white-space separated word; joins with single blanks.
template <typename Map>
void map_words(std::string_view s, Map map, std::string& out) {
  out.clear();
  std::size_t i = 0;
  bool first = true;
  while (i < s.size()) {
    std::size_t ws = whitespace_len(s, i);
    if (ws > 0) {
      i += ws;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && (ws = whitespace_len(s, end)) == 0) ++end;
    if (!first) out += ' ';
    first = false;
    map(s.substr(i, end - i), out);
    i = end;
  }
}

// map_words for a text whose only white space is single blanks between words (the text
// after the key=value pass): the same words, found with a fast search for blanks.
template <typename Map>
void map_blank_separated_words(std::string_view s, Map map, std::string& out) {
  out.clear();
  bool first = true;
  while (!s.empty()) {
    const std::size_t blank = s.find(' ');
    const std::string_view word = s.substr(0, blank);
    if (!word.empty()) {
      if (!first) out += ' ';
      first = false;
      map(word, out);
    }
    if (blank == std::string_view::npos) break;
    s.remove_prefix(blank + 1);
  }
}

std::string_view strip_quotes(std::string_view w) {
  while (!w.empty() && w.front() == '"') w.remove_prefix(1);
  while (!w.empty() && w.back() == '"') w.remove_suffix(1);
  return w;
}

bool looks_like_email(std::string_view word) {
  const std::string_view w = strip_quotes(word);
  const std::size_t at = w.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = w.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.back() != '.';
}

}  // namespace

bool looks_like_local_path(std::string_view text) {
  return text.starts_with('/') || text.starts_with("~/") || text.starts_with("\\\\") ||
         (text.size() >= 2 && text[1] == ':');
}

std::string redact_core_log_message(std::string_view text) {
  // Two scratch buffers per thread take the passes' results in turn, so a line costs no
  // allocation once the buffers have grown.
  thread_local std::string a;
  thread_local std::string b;
  redact_urls(text, a);
  redact_json_values(a, is_secret_key, kSecret, b);
  map_words(
      b,
      [](std::string_view word, std::string& out) {
        if (word.find('=') != std::string_view::npos) {
          for (std::string_view prefix : kSecretWordPrefixes) {
            if (istarts_with(word, prefix)) {
              out += word.substr(0, word.find('='));
              out += "=";
              out += kSecret;
              return;
            }
          }
        }
        out += word;
      },
      a);
  // From here on the only white space is single blanks between words.
  redact_json_values(a, is_path_key, kLocalPath, b);
  // The path pass and the e-mail pass both split at white space, and no word the path pass
  // writes holds any, so one split serves both in their order.
  std::string result;
  result.reserve(b.size());
  map_blank_separated_words(
      b,
      [](std::string_view word, std::string& out) {
        std::string_view mapped = word;
        std::string assigned;
        if (looks_like_local_path(word)) {
          mapped = kLocalPath;
        } else if (const std::size_t eq = word.find('=');
                   eq != std::string_view::npos &&
                   looks_like_local_path(strip_quotes(word.substr(eq + 1)))) {
          assigned.append(word.substr(0, eq + 1));
          assigned.append(kLocalPath);
          mapped = assigned;
        }
        out += looks_like_email(mapped) ? kEmail : mapped;
      },
      result);
  return result;
}

}  // namespace qz::core
