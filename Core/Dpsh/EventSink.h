#pragma once

#include <cstdint>

#include "Core/Dpsh/Event.h"

namespace Pelorin::Core::Dpsh {

// Anything that takes events to be acted on later.
class IEventSink {
 public:
  virtual ~IEventSink() = default;
  // Takes a copy of `event` and returns the id it was given.
  virtual std::uint64_t schedule(const Event& event) = 0;
};

}  // namespace Pelorin::Core::Dpsh
