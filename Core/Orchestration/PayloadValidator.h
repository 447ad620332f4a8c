#pragma once

#include "Core/Orchestration/Message.h"

namespace Pelorin::Core::Orchestration {

// Checks handles against the store that issued them.
class IPayloadValidator {
 public:
  virtual ~IPayloadValidator() = default;

  // True when the handle names a sealed, current tensor of this validator.
  // Never throws.
  virtual bool validate(const PayloadHandle& handle) const noexcept = 0;
};

}  // namespace Pelorin::Core::Orchestration
