#pragma once

#include <cstdint>

namespace Pelorin::Core::Nivora {

// A run of consecutive neurons.
struct NeuronRange {
  std::int32_t begin = 0;
  std::int32_t count = 0;
};

}  // namespace Pelorin::Core::Nivora
