#pragma once

#include <stdexcept>
#include <string>

namespace Pelorin::Core::Runtime {

// A stream in replay mode was asked for more draws than it recorded.
class ReplayExhausted : public std::runtime_error {
 public:
  explicit ReplayExhausted(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace Pelorin::Core::Runtime
