// Training checkpoints (".ntt") restored into the small test model's
// training state, as they are and with the trailing checksum recomputed. A
// rejected image changes nothing; a restored one writes back byte for byte.

#include <cstdint>
#include <span>
#include <stdexcept>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Trainer/Checkpoint.h"
#include "fuzz/common/FuzzSupport.h"
#include "fuzz/common/TransformerFixture.h"

using namespace Pelorin::Core;

namespace {

Trainer::TransformerTrainingState freshState(const Nivora::TransformerSpec& spec) {
  Trainer::TransformerTrainingState state;
  state.weights = Nivora::testing::fixtureWeights(spec);
  state.firstMoments = Nivora::allocateTransformerWeights(spec);
  state.secondMoments = Nivora::allocateTransformerWeights(spec);
  state.gradientAccumulator = Nivora::allocateTransformerWeights(spec);
  return state;
}

void restore(std::span<const std::uint8_t> image) {
  static const Nivora::TransformerSpec spec = Nivora::testing::untiedSpec();
  static const std::uint64_t specHash = Nivora::transformerSpecHash(spec);
  Trainer::TransformerTrainingState state = freshState(spec);
  const Bytes before =
      Trainer::serializeCheckpoint(state, specHash, Pelorin::Fuzz::kCheckpointConfigHash);
  try {
    Trainer::restoreCheckpoint(image, specHash, Pelorin::Fuzz::kCheckpointConfigHash, state);
  } catch (const std::invalid_argument&) {
    Pelorin::Fuzz::require(Trainer::serializeCheckpoint(
                               state, specHash, Pelorin::Fuzz::kCheckpointConfigHash) == before,
                           "a rejected checkpoint changes nothing");
    return;
  }
  const Bytes written =
      Trainer::serializeCheckpoint(state, specHash, Pelorin::Fuzz::kCheckpointConfigHash);
  Pelorin::Fuzz::require(std::equal(written.begin(), written.end(), image.begin(), image.end()),
                         "a restored checkpoint writes back byte for byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  restore(image);
  if (size >= 8) {
    // The checksum is the last eight bytes: a hash64 of all before them.
    const Bytes sealed = Pelorin::Fuzz::resealed(
        image, size - 8,
        [](std::span<const std::uint8_t> b) { return hash64(b.first(b.size() - 8)); });
    restore(sealed);
  }
  return 0;
}
