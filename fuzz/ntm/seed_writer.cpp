/*
 * Writes two ".ntm" seeds from the same untied test spec and fixture weights, one serialized
 * without a tokenizer binding and one bound to "tok", matching the two binding cases the target
 * tries.
 */
#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "fuzz/common/SeedWriter.h"
#include "fuzz/common/TransformerFixture.h"

namespace Pelorin::Fuzz {
namespace {

std::vector<Seed> makeSeeds() {
  using namespace Core::Nivora;
  const TransformerSpec spec = testing::untiedSpec();
  const TransformerWeights weights = testing::fixtureWeights(spec);
  return {{"unbound.ntm", serializeTransformerArtifact(spec, weights, std::nullopt)},
          {"bound.ntm", serializeTransformerArtifact(spec, weights, std::string("tok"))}};
}

const SeedRegistration registration("ntm", &makeSeeds);

}  // namespace
}  // namespace Pelorin::Fuzz
