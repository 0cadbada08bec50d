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

// What a document may be, as the writer and every walk over it see it, and what a stored
// configuration may be when it is read again. Each alias stands for a whole copy of its anchor's
// node, so a few hundred bytes of nested aliases can stand for billions of nodes; and a setup
// writes the expanded document out, which the core start reads again without aliases. The bounds
// hold for the document as it stands expanded, whether it uses aliases or not: at most
// kMaxExpandedNodes nodes, at most kMaxDocumentBytes of text once written out (every scalar's
// bytes plus the indentation and marks of every node, the way the writer lays it out), nested at
// most kMaxExpandedDepth deep; the text itself is at most kMaxDocumentBytes long. The honest
// case they are set for: 10,000 proxies in 60 groups that share one list through an alias stand
// for about 750,000 nodes and 13.3 MiB of text by that measure (9.2 MiB as written), and a setup
// of it takes some seconds and well over a GB at its peak; the bounds lie about a third above
// it in nodes (the text bound stays higher: deep merge chains, which the measure counts at their
// unmerged depth, must still be read).
inline constexpr std::uint64_t kMaxExpandedNodes = 1'000'000;
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{40} << 20;
// The nesting of the expanded document: far past any honest document (and past what the reader
// lets a text nest by itself), shallow enough for the recursive writer and walks on any stack.
inline constexpr std::size_t kMaxExpandedDepth = 2000;

// Refusals of read_yaml for a document past those bounds, and for an alias inside the node of
// its own anchor (whose expansion never ends). The sizes are given in MiB.
inline constexpr std::string_view kTextTooLargeError = "订阅内容过大：文本超过{} MiB，已拒绝读取";
inline constexpr std::string_view kExpandedTooLargeError =
    "订阅内容展开后过大：锚点与别名展开后超过{}个节点，已拒绝读取";
inline constexpr std::string_view kExpandedTooLongError =
    "订阅内容展开后过大：锚点与别名展开后的文本超过{} MiB，已拒绝读取";
inline constexpr std::string_view kExpandedTooDeepError =
    "订阅内容展开后过大：锚点与别名展开后嵌套超过{}层，已拒绝读取";
inline constexpr std::string_view kWrittenTooLargeError = "生成的配置文本超过{} MiB，已拒绝写出";
inline constexpr std::string_view kExpandedCycleError =
    "订阅内容展开后过大：别名引用了包含它自身的锚点，展开没有尽头，已拒绝读取";

// Reads the first document of `text`. An empty text reads as a null node. On a reader error
// the error is the reader's message with its position ("... at line L column C"); a document
// past the bounds above fails with one of the refusals above (the text's length first, then the
// reader's events, before any node is built, in time linear in the text). The node read is
// therefore safe to write and to walk. Never throws.
Result<YAML::Node> read_yaml(std::string_view text);

// Writes `node` as block-style YAML text ending in a newline. Anchors and aliases are written
// out as copies. On failure the error is the writer's message, or kWrittenTooLargeError for a
// text past kMaxDocumentBytes (which nothing reads again). Never throws.
Result<std::string> write_yaml(const YAML::Node& node);

}  // namespace qz::core::config
