/*
 * Builds each ParseError's text from its location and message before the base class stores it, so
 * what() and location() describe the same position.
 */
#include "Core/Placement/ParseError.h"

namespace Pelorin::Core::Placement {

namespace {

std::string formatMessage(const SourceLocation& location, const std::string& message) {
  return location.source + ":" + std::to_string(location.line) + ":" +
         std::to_string(location.column) + ": " + message;
}

}  // namespace

ParseError::ParseError(const SourceLocation& location, const std::string& message)
    : std::runtime_error(formatMessage(location, message)), location_(location) {}

}  // namespace Pelorin::Core::Placement
