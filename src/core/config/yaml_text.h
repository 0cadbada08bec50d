// Reading and writing the core's YAML documents as text, keeping what the core relies on:
// the order of mapping keys and the kind of every scalar (a text that looks like a number or
// a boolean is written quoted; integers and booleans are written plain).
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "support/result.h"

namespace qz::core::config {

// Reads the first document of `text`. An empty text reads as a null node. On a reader error
// the error is the reader's message with its position ("... at line L column C"). Never throws.
Result<YAML::Node> read_yaml(std::string_view text);

// Writes `node` as block-style YAML text ending in a newline. Anchors and aliases are written
// out as copies. On failure the error is the writer's message. Never throws.
Result<std::string> write_yaml(const YAML::Node& node);

}  // namespace qz::core::config
