#include "core/config/yaml_map.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <set>
#include <utility>

#include "support/text.h"

namespace qz::core::config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

template <typename Pred>
bool all_of(std::string_view text, Pred pred) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

std::string_view strip_sign(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return text;
}

bool is_null_word(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_bool_word(std::string_view text) {
  return text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
         text == "FALSE";
}

// The YAML 1.1 words that older readers take as booleans.
bool is_yaml11_bool_word(std::string_view text) {
  static constexpr std::string_view kWords[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                "N",  "no",  "No",  "NO",  "on",  "On",
                                                "ON", "off", "Off", "OFF"};
  for (std::string_view word : kWords) {
    if (text == word) return true;
  }
  return false;
}

// YAML 1.2 core integers: decimal with an optional sign, 0o octal, 0x hexadecimal (a sign is
// accepted on those too, as common readers do).
bool is_core_int(std::string_view text) {
  std::string_view body = strip_sign(text);
  if (body.starts_with("0x")) return all_of(body.substr(2), is_hex_digit);
  if (body.starts_with("0o")) return all_of(body.substr(2), is_octal_digit);
  return all_of(body, is_digit);
}

bool is_special_float(std::string_view text) {
  std::string_view body = strip_sign(text);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE][-+]?[0-9]+ )?, with `digit` deciding what
// counts as a digit (YAML 1.1 also allows "_").
template <typename Digit>
bool is_decimal_float(std::string_view text, Digit digit) {
  std::string_view body = strip_sign(text);
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < body.size() && digit(body[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == body.size();
}

// YAML 1.1 numbers that a 1.2 reader takes as text: "_" separators, 0b binary, and
// sexagesimal forms such as "1:20".
bool is_yaml11_number(std::string_view text) {
  auto digit_or_sep = [](char c) { return is_digit(c) || c == '_'; };
  std::string_view body = strip_sign(text);
  if (body.empty()) return false;
  if (body.starts_with("0b"))
    return all_of(body.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  if (body.starts_with("0x"))
    return all_of(body.substr(2), [](char c) { return is_hex_digit(c) || c == '_'; });
  if (is_digit(body[0]) && all_of(body, digit_or_sep)) return true;
  if (is_decimal_float(text, digit_or_sep)) return true;
  // Sexagesimal: digits, then one or more ":" groups of digits, optionally a fraction.
  std::size_t colon = body.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!all_of(body.substr(0, colon), digit_or_sep)) return false;
  std::string_view rest = body.substr(colon);
  while (!rest.empty() && rest[0] == ':') {
    rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n == 0 || n > 2) return false;
    rest.remove_prefix(n);
  }
  if (rest.empty()) return true;
  return rest[0] == '.' && (rest.size() == 1 || all_of(rest.substr(1), digit_or_sep));
}

// Magnitude of a core integer; nothing when it does not fit in 64 bits.
std::optional<std::pair<bool, std::uint64_t>> parse_core_int(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view body = strip_sign(text);
  unsigned base = 10;
  if (body.starts_with("0x")) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.starts_with("0o")) {
    base = 8;
    body.remove_prefix(2);
  }
  std::uint64_t value = 0;
  for (char c : body) {
    unsigned d = is_digit(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    value = value * base + d;
  }
  // A negative value must fit a signed 64-bit integer.
  if (negative && value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
    return std::nullopt;
  return std::pair{negative && value != 0, value};
}

bool integer_fits(std::string_view text) { return parse_core_int(text).has_value(); }

ScalarKind resolve_plain(std::string_view text) {
  if (is_null_word(text)) return ScalarKind::kNull;
  if (is_bool_word(text)) return ScalarKind::kBool;
  if (is_core_int(text)) return integer_fits(text) ? ScalarKind::kInt : ScalarKind::kFloat;
  if (is_special_float(text) || is_decimal_float(text, is_digit)) return ScalarKind::kFloat;
  return ScalarKind::kText;
}

bool is_text_key(const YAML::Node& k, std::string_view key) {
  return k.IsScalar() && k.Scalar() == key && is_text(k);
}

// The first pair whose key is the text `key`. Dereferencing a yaml-cpp iterator builds
// handles (with reference counts) each time, so each pair is dereferenced once.
std::optional<std::pair<YAML::Node, YAML::Node>> find_pair(const YAML::Node& map,
                                                           std::string_view key) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    const auto& kv = *it;
    if (is_text_key(kv.first, key)) return std::pair<YAML::Node, YAML::Node>(kv.first, kv.second);
  }
  return std::nullopt;
}

bool is_merge_key(const YAML::Node& key) {
  if (!key.IsScalar() || key.Scalar() != "<<") return false;
  const std::string& tag = key.Tag();
  return tag == "?" || tag == "tag:yaml.org,2002:merge";
}

// What tells two scalar keys apart for the core's reader: their text alone (it takes a key's
// text whatever its kind, and refuses a mapping that gives one text twice). Other keys
// (sequences, mappings) are never the same key.
using KeyId = std::string;
std::optional<KeyId> key_id(const YAML::Node& key) {
  if (!scalar_kind(key)) return std::nullopt;
  return key.IsScalar() ? key.Scalar() : std::string();
}

// A scalar key with a tag of its own (!!int, !!bool, !!str, !foo, ...). The writer drops the
// core schema's tags, and the core reads any key by its text, so such a key is the text key of
// the same spelling; left tagged, every look-up by name would miss it.
bool is_tagged_key(const YAML::Node& key) {
  if (!key.IsScalar() || is_merge_key(key)) return false;
  const std::string& tag = key.Tag();
  return !tag.empty() && tag != "?" && tag != "!";
}

// The key as the core reads it: a tagged key becomes the text key of its spelling (a fresh
// node, so that an aliased scalar elsewhere keeps its tag); any other key stays.
YAML::Node plain_key(const YAML::Node& key) {
  return is_tagged_key(key) ? text_node(key.Scalar()) : key;
}

Status resolve_merges_in(YAML::Node node, std::size_t depth, std::size_t max_depth);

// Rebuilds `map` with its merges brought in and its repeats dropped; the merge sources are
// resolved first, since their own merges decide what they bring.
Status rebuild_merged(YAML::Node& map, std::size_t depth, std::size_t max_depth) {
  std::vector<std::pair<YAML::Node, YAML::Node>> pairs;
  std::set<KeyId> own;
  bool needed = false;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const auto& kv = *it;
    pairs.emplace_back(kv.first, kv.second);
    if (is_merge_key(kv.first) || is_tagged_key(kv.first)) needed = true;
    if (is_merge_key(kv.first)) {
      continue;
    } else if (auto id = key_id(kv.first); id && !own.insert(std::move(*id)).second) {
      needed = true;
    }
  }
  if (!needed) return {};

  struct Entry {
    YAML::Node key;
    YAML::Node value;
    bool merged;
  };
  std::vector<Entry> entries;
  std::set<KeyId> taken;
  for (auto& [key, value] : pairs) {
    if (!is_merge_key(key)) {
      auto id = key_id(key);
      if (id && !taken.insert(std::move(*id)).second) continue;  // A repeat.
      entries.push_back({plain_key(key), value, false});
      continue;
    }
    std::vector<YAML::Node> sources;
    if (value.IsMap()) sources.push_back(value);
    if (value.IsSequence()) {
      for (YAML::Node item : value) {
        if (item.IsMap()) sources.push_back(item);
      }
    }
    for (YAML::Node& source : sources) {
      if (Status s = resolve_merges_in(source, depth + 1, max_depth); !s) return s;
      for (auto it = source.begin(); it != source.end(); ++it) {
        const auto& kv = *it;
        auto id = key_id(kv.first);
        if (id && (own.contains(*id) || !taken.insert(*id).second)) continue;
        entries.push_back({plain_key(kv.first), kv.second, true});
      }
    }
  }
  // The node takes fresh contents in place, so every alias of it sees them; the pairs go in
  // after the fresh mapping shares the document's storage, which keeps each insert cheap.
  map = YAML::Node(YAML::NodeType::Map);
  for (Entry& entry : entries) {
    if (!entry.merged) {
      map.force_insert(entry.key, entry.value);
      continue;
    }
    // A node of this mapping's own that shares the merged value's contents.
    YAML::Node own_value(YAML::NodeType::Null);
    map.force_insert(entry.key, own_value);
    own_value = entry.value;
  }
  return {};
}

Status resolve_merges_in(YAML::Node node, std::size_t depth, std::size_t max_depth) {
  if (depth > max_depth) {
    return fail(fmt::format("合并键（<<）嵌套超过{}层，已拒绝使用", max_depth));
  }
  if (node.IsSequence()) {
    for (YAML::Node item : node) {
      if (Status s = resolve_merges_in(item, depth + 1, max_depth); !s) return s;
    }
    return {};
  }
  if (!node.IsMap()) return {};
  if (Status s = rebuild_merged(node, depth, max_depth); !s) return s;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (Status s = resolve_merges_in(it->second, depth + 1, max_depth); !s) return s;
  }
  return {};
}

}  // namespace

std::optional<ScalarKind> scalar_kind(const YAML::Node& node) {
  if (!node.IsDefined()) return std::nullopt;
  if (node.IsNull()) return ScalarKind::kNull;
  if (!node.IsScalar()) return std::nullopt;
  const std::string& tag = node.Tag();
  if (tag == "!") return ScalarKind::kText;  // A quoted scalar, or a text written by us.
  if (tag.starts_with(kCoreTagPrefix)) {
    std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
    if (name == "str") return ScalarKind::kText;
    if (name == "int") return ScalarKind::kInt;
    if (name == "bool") return ScalarKind::kBool;
    if (name == "float") return ScalarKind::kFloat;
    if (name == "null") return ScalarKind::kNull;
  }
  return resolve_plain(node.Scalar());
}

bool is_text(const YAML::Node& node) { return scalar_kind(node) == ScalarKind::kText; }

std::optional<std::string> integer_text(const YAML::Node& node) {
  if (scalar_kind(node) != ScalarKind::kInt) return std::nullopt;
  auto parsed = parse_core_int(node.Scalar());
  if (!parsed) return std::nullopt;  // An explicit !!int tag on a text that is no integer.
  return fmt::format("{}{}", parsed->first ? "-" : "", parsed->second);
}

bool plain_text_is_ambiguous(std::string_view plain) {
  return resolve_plain(plain) != ScalarKind::kText || is_yaml11_bool_word(plain) ||
         is_yaml11_number(plain) || plain == "<<" || plain == "=";
}

YAML::Node text_node(std::string_view text) {
  YAML::Node node{std::string(text)};
  node.SetTag("!");
  return node;
}

YAML::Node text_sequence(const std::vector<std::string>& items) {
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const std::string& item : items) seq.push_back(text_node(item));
  return seq;
}

std::optional<YAML::Node> yaml_find(const YAML::Node& map, std::string_view key) {
  auto pair = find_pair(map, key);
  if (!pair) return std::nullopt;
  return pair->second;
}

bool yaml_has(const YAML::Node& map, std::string_view key) {
  return find_pair(map, key).has_value();
}

void yaml_set(YAML::Node& map, std::string_view key, const YAML::Node& value) {
  if (auto pair = find_pair(map, key)) {
    // The handle shares the mapping's value node; assigning replaces the value in place.
    pair->second = value;
    return;
  }
  map.force_insert(text_node(key), value);
}

YAML::Node yaml_ensure_mapping(YAML::Node& map, std::string_view key) {
  if (auto found = yaml_find(map, key); found && found->IsMap()) return *found;
  YAML::Node fresh(YAML::NodeType::Map);
  yaml_set(map, key, fresh);
  return fresh;
}

YAML::Node yaml_ensure_sequence(YAML::Node& map, std::string_view key) {
  if (auto found = yaml_find(map, key); found && found->IsSequence()) return *found;
  YAML::Node fresh(YAML::NodeType::Sequence);
  yaml_set(map, key, fresh);
  return fresh;
}

void yaml_set_sequence(YAML::Node& map, std::string_view key,
                       const std::vector<YAML::Node>& items) {
  YAML::Node seq(YAML::NodeType::Sequence);
  yaml_set(map, key, seq);  // Attach first, so that the pushes below stay cheap.
  for (const YAML::Node& item : items) seq.push_back(item);
}

std::optional<YAML::Node> yaml_remove_in_order(YAML::Node& map, std::string_view key) {
  auto pair = find_pair(map, key);
  if (!pair) return std::nullopt;
  map.remove(pair->first);  // Erases the pair; the pairs after it keep their order.
  return pair->second;
}

std::optional<YAML::Node> yaml_remove_with_fill(YAML::Node& map, std::string_view key) {
  std::vector<std::pair<YAML::Node, YAML::Node>> pairs;
  std::size_t index = 0;
  bool found = false;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const auto& kv = *it;
    if (!found && is_text_key(kv.first, key)) {
      found = true;
      index = pairs.size();
    }
    pairs.emplace_back(kv.first, kv.second);
  }
  if (!found) return std::nullopt;
  YAML::Node removed = pairs[index].second;
  // yaml-cpp has no positional insert: take off the tail from the removed key on and put it
  // back with the last pair first.
  for (std::size_t i = index; i < pairs.size(); ++i) map.remove(pairs[i].first);
  if (index + 1 < pairs.size()) {
    map.force_insert(pairs.back().first, pairs.back().second);
    for (std::size_t i = index + 1; i + 1 < pairs.size(); ++i) {
      map.force_insert(pairs[i].first, pairs[i].second);
    }
  }
  return removed;
}

std::optional<std::string> yaml_get_string(const YAML::Node& map, std::string_view key) {
  auto value = yaml_find(map, key);
  if (!value || !is_text(*value)) return std::nullopt;
  std::string_view trimmed = trim(value->Scalar());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> yaml_get_string_list(const YAML::Node& map, std::string_view key) {
  std::vector<std::string> out;
  auto value = yaml_find(map, key);
  if (!value || !value->IsSequence()) return out;
  for (const YAML::Node& item : *value) {
    if (is_text(item)) out.push_back(item.Scalar());
  }
  return out;
}

std::size_t yaml_count_text_items(const YAML::Node& map, std::string_view key) {
  auto value = yaml_find(map, key);
  if (!value || !value->IsSequence()) return 0;
  std::size_t count = 0;
  for (const YAML::Node& item : *value) count += is_text(item) ? 1 : 0;
  return count;
}

Status resolve_merge_keys(YAML::Node& node, std::size_t max_depth) {
  try {
    return resolve_merges_in(node, 0, max_depth);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::vector<std::string> yaml_keys(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const auto& kv = *it;
    keys.push_back(kv.first.IsScalar() ? kv.first.Scalar() : std::string());
  }
  return keys;
}

}  // namespace qz::core::config
