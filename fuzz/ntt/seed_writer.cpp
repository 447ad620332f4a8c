/*
 * Writes one ".ntt" seed: a training state over the untied test spec with fixture weights in both
 * weights and first moments, freshly allocated second moments and gradient accumulator, and
 * nonzero step, counters, RNG state and loss, serialized under the spec's hash and the same config
 * hash the target restores with.
 */
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Trainer/Checkpoint.h"
#include "fuzz/common/SeedWriter.h"
#include "fuzz/common/TransformerFixture.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  using namespace Core;
  const Nivora::TransformerSpec spec = Nivora::testing::untiedSpec();
  Trainer::TransformerTrainingState state;
  state.weights = Nivora::testing::fixtureWeights(spec);
  state.firstMoments = Nivora::testing::fixtureWeights(spec);
  state.secondMoments = Nivora::allocateTransformerWeights(spec);
  state.gradientAccumulator = Nivora::allocateTransformerWeights(spec);
  state.step = 3;
  state.sequenceCount = 12;
  state.rngState = 0x1234;
  state.accumulatedExamples = 1;
  state.accumulatedLoss = 2.5;
  state.windowStartSequenceCount = 8;
  return {{"step3.ntt", Trainer::serializeCheckpoint(state, Nivora::transformerSpecHash(spec),
                                                     kCheckpointConfigHash)}};
}

const SeedRegistration registration("ntt", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
