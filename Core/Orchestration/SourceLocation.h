#pragma once

#include <cstdint>
#include <string>

namespace Pelorin::Core::Orchestration {

// Where an element was declared. Never checked, and cleared before the system
// hash so that moving a declaration does not change a system's identity.
struct SourceLocation {
  std::string source;        // a file path for parsed text; empty for code-built elements
  std::uint32_t line = 0;    // 1-based; 0 when unknown
  std::uint32_t column = 0;  // 1-based, in bytes; 0 when unknown

  bool operator==(const SourceLocation&) const = default;
};

}  // namespace Pelorin::Core::Orchestration
