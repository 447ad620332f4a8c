/*
 * Builds an immutable TransformerModel. Both constructors take ownership of the spec, weights and
 * binding, then run one forward pass over token 0 as a smoke test. Only after that are the
 * artifact bytes fixed and the hash computed from them.
 */
#include "Core/Nivora/Transformer/TransformerModel.h"

#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "Core/Nivora/Transformer/TransformerForward.h"

namespace Pelorin::Core::Nivora {

TransformerModel::TransformerModel(TransformerSpec spec, TransformerWeights weights,
                                   std::optional<std::string> tokenizerBinding)
    : spec_(std::move(spec)),
      weights_(std::move(weights)),
      tokenizerBinding_(std::move(tokenizerBinding)) {
  // The smoke test runs before serialization, so weights that fail the forward pass never produce
  // an artifact.
  smokeTest();
  artifact_ = serializeTransformerArtifact(spec_, weights_, tokenizerBinding_);
  modelHash_ = artifactChecksum(artifact_);
}

TransformerModel::TransformerModel(TransformerSpec spec, TransformerWeights weights,
                                   std::optional<std::string> tokenizerBinding, LoadedImage image)
    : spec_(std::move(spec)),
      weights_(std::move(weights)),
      tokenizerBinding_(std::move(tokenizerBinding)) {
  smokeTest();
  // Re-serializing would be thrown away: a loaded model reports the bytes it came from.
  artifact_ = std::move(image.image_);
  modelHash_ = artifactChecksum(artifact_);
}

void TransformerModel::smokeTest() const {
  TokenBatch batch;
  batch.batch = 1;
  batch.width = 1;
  batch.tokens = {0};
  TransformerForwardOptions options;
  options.precision = kPrecisionFloat64;
  options.computeLogits = true;
  // The logits are thrown away; only the exceptions matter.
  runTransformerForward(spec_, weights_, batch, options);
}

}  // namespace Pelorin::Core::Nivora
