#pragma once

#include <cstdint>
#include <string>

#include "Core/Orchestration/SourceLocation.h"

namespace Pelorin::Core::Placement {

// Placement positions use the same record as system elements, so the lowering
// can hand them to validation issues unchanged.
using SourceLocation = Orchestration::SourceLocation;

enum class PlacementTokenKind : std::uint32_t {
  Identifier = 0,
  String = 1,
  Number = 2,
  LeftBrace = 3,
  RightBrace = 4,
  Colon = 5,
  Semicolon = 6,
  End = 7,
};

struct PlacementToken {
  PlacementTokenKind kind = PlacementTokenKind::End;
  // Identifier text, decoded string contents, the digits of a number, the
  // punctuation character, or empty for End.
  std::string text;
  SourceLocation location;  // of the token's first byte (a string's opening quote)
};

}  // namespace Pelorin::Core::Placement
