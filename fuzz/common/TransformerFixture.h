#pragma once

// The small transformer the ".ntm" and ".ntt" targets read artifacts and
// checkpoints for (the untied one-layer model of the transformer tests), and
// the hashes their seeds are bound to.

#include <cstdint>

#include "tests/Nivora/TransformerModelFixture.h"

namespace Pelorin::Fuzz {

inline constexpr std::uint64_t kCheckpointConfigHash = 0x636f6e666967ULL;

}  // namespace Pelorin::Fuzz
