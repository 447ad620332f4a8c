#pragma once

#include <string>

#include "Core/Orchestration/SourceLocation.h"

namespace Pelorin::Core::Orchestration {

// One problem found in a description. `path` names the element (for example
// "engine.<id>.port.<port id>"), `message` is a fixed English sentence, and
// `location` is the element's (the default one for system-wide issues).
struct ValidationIssue {
  std::string path;
  std::string message;
  SourceLocation location;

  bool operator==(const ValidationIssue&) const = default;
};

}  // namespace Pelorin::Core::Orchestration
