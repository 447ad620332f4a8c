#pragma once

// The small transformer the ".ntm" and ".ntt" targets read artifacts and
// checkpoints for (the untied one-layer model of the transformer tests), and
// the hashes their seeds are bound to.

#include <cstdint>
#include <span>

#include "Core/Common/Binary.h"
#include "tests/Nivora/TransformerModelFixture.h"

namespace Pelorin::Fuzz {

inline constexpr std::uint64_t kCheckpointConfigHash = 0x636f6e666967ULL;

// The image with its checksum word at `at` recomputed by `checksum`, so a
// mutated image reaches the checks behind the checksum.
template <typename Checksum>
Core::Bytes resealed(std::span<const std::uint8_t> image, std::size_t at, Checksum checksum) {
  Core::Bytes out(image.begin(), image.end());
  if (out.size() < at + 8) return out;
  Core::patchLe(out, at, 0, 8);
  Core::patchLe(out, at, checksum(out), 8);
  return out;
}

}  // namespace Pelorin::Fuzz
