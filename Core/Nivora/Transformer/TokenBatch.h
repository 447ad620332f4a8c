#pragma once

#include <cstdint>
#include <vector>

namespace Pelorin::Core::Nivora {

// Token ids entering the model, batch rows of width positions each. Positions at or
// beyond a row's length are padding: their ids are neither checked nor read.
struct TokenBatch {
  std::uint64_t batch = 0;
  std::uint64_t width = 0;
  std::vector<std::uint32_t> tokens;   // batch * width, row-major
  std::vector<std::uint64_t> lengths;  // empty: all rows use every position
  std::vector<std::uint8_t> lossMask;  // empty: every used position counts in the loss
};

}  // namespace Pelorin::Core::Nivora
