#pragma once

#include <stdexcept>
#include <string>

#include "Core/Placement/PlacementToken.h"

namespace Pelorin::Core::Placement {

// The first error found in a placement description. what() is
// "<source>:<line>:<column>: <message>"; the position is kept as well so that
// callers can point at it without parsing the text back.
class ParseError : public std::runtime_error {
 public:
  ParseError(const SourceLocation& location, const std::string& message);

  // Where the offending token (or the opening quote of a bad string) starts.
  const SourceLocation& location() const noexcept { return location_; }

 private:
  SourceLocation location_;
};

}  // namespace Pelorin::Core::Placement
