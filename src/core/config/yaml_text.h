// Reading and writing the core's YAML documents as text, keeping what the core relies on:
// the order of mapping keys and the kind of every scalar (a text that looks like a number or
// a boolean is written quoted; integers and booleans are written plain).
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qz::core::config {

// What a document may become once its aliases are expanded, as the writer and every walk over
// it see it. Each alias stands for a whole copy of its anchor's node, so a few hundred bytes of
// nested aliases can stand for billions of nodes; such a document is refused when it is read.
// A document may expand to kExpansionFactor times the nodes it writes down, but always to
// kMinExpandedNodes and never past kMaxExpandedNodes (unless it writes down more itself: a
// document without aliases is never refused). Honest subscriptions, with lists of groups shared
// through aliases, stay far below: 10,000 written nodes may stand for 640,000.
inline constexpr std::uint64_t kExpansionFactor = 64;
inline constexpr std::uint64_t kMinExpandedNodes = 1'000'000;
inline constexpr std::uint64_t kMaxExpandedNodes = 20'000'000;
// The nesting of the expanded document: far past any honest document (and past what the reader
// lets a text nest by itself), shallow enough for the recursive writer and walks on any stack.
inline constexpr std::size_t kMaxExpandedDepth = 2000;

// Refusals of read_yaml for a document past those bounds, and for an alias inside the node of
// its own anchor (whose expansion never ends).
inline constexpr std::string_view kExpandedTooLargeError =
    "订阅内容展开后过大：锚点与别名展开后超过{}个节点，已拒绝读取";
inline constexpr std::string_view kExpandedTooDeepError =
    "订阅内容展开后过大：锚点与别名展开后嵌套超过{}层，已拒绝读取";
inline constexpr std::string_view kExpandedCycleError =
    "订阅内容展开后过大：别名引用了包含它自身的锚点，展开没有尽头，已拒绝读取";

// Reads the first document of `text`. An empty text reads as a null node. On a reader error
// the error is the reader's message with its position ("... at line L column C"); a document
// whose aliases expand past the bounds above fails with one of the refusals above (checked on
// the reader's events before any node is built, in time linear in the text). The node read is
// therefore safe to write and to walk. Never throws.
Result<YAML::Node> read_yaml(std::string_view text);

// Writes `node` as block-style YAML text ending in a newline. Anchors and aliases are written
// out as copies. On failure the error is the writer's message. Never throws.
Result<std::string> write_yaml(const YAML::Node& node);

}  // namespace qz::core::config
