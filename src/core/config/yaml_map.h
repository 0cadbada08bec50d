// Operations on the core's YAML documents: mappings that keep the order of their keys, keys
// compared as YAML values (a text key matches only a text key), and the kinds of scalars.
//
// yaml-cpp keeps only a scalar's text and whether it was quoted, so the kind of a scalar (text,
// integer, boolean, ...) is resolved here the way a YAML 1.2 reader resolves it: a quoted
// scalar is text; a plain one is null, a boolean, an integer or a float when it reads as one,
// and text otherwise. Texts written by this module are marked as quoted scalars, so that a
// text such as "443" stays a text when the document is written out (see yaml_text.h).
//
// Every function here takes a `map` that must be a mapping node (precondition) and never
// throws. Nodes are handles that share the document's storage: a node returned here is the
// value inside the mapping, and changes made through it change the document. Never assign
// (operator=) to a returned handle to rebind it; that replaces the value in the document.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qz::core::config {

enum class ScalarKind { kNull, kBool, kInt, kFloat, kText };

// The kind of a scalar or null node; nothing for sequences, mappings and undefined nodes.
std::optional<ScalarKind> scalar_kind(const YAML::Node& node);
bool is_text(const YAML::Node& node);
// The decimal text of an integer scalar (a negative keeps its "-"); nothing for other nodes.
std::optional<std::string> integer_text(const YAML::Node& node);
// True when `plain`, written as a plain scalar, would read back as something other than text
// under a YAML 1.2 reader or a YAML 1.1 reader (so it must be quoted to stay a text).
bool plain_text_is_ambiguous(std::string_view plain);

// A scalar node that reads as text whatever its content.
YAML::Node text_node(std::string_view text);
// A sequence of text nodes.
YAML::Node text_sequence(const std::vector<std::string>& items);

// The value under the first text key equal to `key`; nothing when absent.
std::optional<YAML::Node> yaml_find(const YAML::Node& map, std::string_view key);
bool yaml_has(const YAML::Node& map, std::string_view key);

// Set: a present key keeps its place and gets `value`; a new key is appended at the end.
void yaml_set(YAML::Node& map, std::string_view key, const YAML::Node& value);
// When the key is missing or holds anything but a mapping, sets it to an empty mapping.
// Returns the mapping now under the key.
YAML::Node yaml_ensure_mapping(YAML::Node& map, std::string_view key);
// When the key is missing or holds anything but a sequence, sets it to an empty sequence.
// Returns the sequence now under the key.
YAML::Node yaml_ensure_sequence(YAML::Node& map, std::string_view key);
// Sets the key (as yaml_set does) to a new sequence holding `items`, which may be nodes of
// the same document. Prefer this to filling a fresh sequence with document nodes and setting
// it afterwards: yaml-cpp copies the whole document's node registry into a fresh node that
// receives a document node, while a fresh node attached first joins the document's registry.
void yaml_set_sequence(YAML::Node& map, std::string_view key, const std::vector<YAML::Node>& items);
// Removes the key; the mapping's last key moves into its place. Returns the removed value.
std::optional<YAML::Node> yaml_remove_with_fill(YAML::Node& map, std::string_view key);
// Removes the key; the keys after it move up. Returns the removed value.
std::optional<YAML::Node> yaml_remove_in_order(YAML::Node& map, std::string_view key);

// The value of `key` when it is text, trimmed of white space; nothing when the key is
// missing, not text, or blank after trimming.
std::optional<std::string> yaml_get_string(const YAML::Node& map, std::string_view key);
// The text items of the sequence under `key`, in order (other items skipped); empty when the
// key is missing or not a sequence.
std::vector<std::string> yaml_get_string_list(const YAML::Node& map, std::string_view key);
// The number of text items of the sequence under `key` (0 when it is not a sequence).
std::size_t yaml_count_text_items(const YAML::Node& map, std::string_view key);

// Resolves every merge key of the document under `node` in place, at any depth, the way the
// core's YAML reader merges them: a plain "<<" key (or one tagged !!merge) brings in the pairs of
// its mapping, or of each mapping of its sequence, that the mapping does not give itself (its
// own keys first, then the earlier mappings of a list); the pairs it brings come in its place.
// A repeated key keeps its first value, so that every key stands once; keys are the same when
// their texts are (the core reads a key by its text). A scalar key with a tag of its own
// (!!int listeners, !!bool, !!str, !foo, ...) becomes the text key of its spelling, as the
// writer writes it and the core reads it, so that every look-up by name sees it. Afterwards no merge key
// is left and every mapping holds its own pairs: a value brought in by a merge is a node of its
// own (setting it never changes the mapping it came from). A quoted "<<" is a text key and
// stays. Fails, changing part of the document, only when mappings nest past `max_depth`
// (never for a document from read_yaml, whose nesting is bounded below that). Never throws.
Status resolve_merge_keys(YAML::Node& node, std::size_t max_depth);

// The keys of a mapping in order, as their texts (non-text keys as their scalar text, or
// empty); for tests and diagnostics.
std::vector<std::string> yaml_keys(const YAML::Node& map);

}  // namespace qz::core::config
