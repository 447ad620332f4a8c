#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Pieces shared by the canonical placement and inventory texts. Internal to
// the placement library.
namespace Pelorin::Core::Placement::detail {

// "<byte length>:<bytes>", unescaped; the length keeps the field unambiguous.
inline std::string lengthPrefixed(std::string_view text) {
  std::string out = std::to_string(text.size());
  out += ':';
  out.append(text);
  return out;
}

template <typename Number>
std::string optionalNumber(const std::optional<Number>& value) {
  return value ? std::to_string(*value) : std::string("-");
}

// Lines keyed by a name, sorted by the key and then by the whole line, so
// that records with equal keys still come out in one order whatever order
// they were given in. std::string compares as unsigned bytes, a proper
// prefix first.
inline void appendSortedLines(std::string& out,
                              std::vector<std::pair<std::string, std::string>> keyedLines) {
  std::sort(keyedLines.begin(), keyedLines.end());
  for (const auto& [key, line] : keyedLines) {
    out += line;
    out += '\n';
  }
}

}  // namespace Pelorin::Core::Placement::detail
