// Text helpers shared by the parts of the stand-in core.
#pragma once

#include <cctype>
#include <string>

namespace qz::testcore {

// ASCII letters lower-cased (header names, URL schemes, modes); other bytes unchanged.
inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace qz::testcore
