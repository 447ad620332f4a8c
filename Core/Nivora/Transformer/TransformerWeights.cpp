/*
 * Builds zero-filled weights whose tensor shapes follow the spec, with one block per layer in spec
 * order. The output embedding is allocated only when embeddings are not tied.
 */
#include "Core/Nivora/Transformer/TransformerWeights.h"

namespace Pelorin::Core::Nivora {

TransformerWeights allocateTransformerWeights(const TransformerSpec& spec) {
  const std::uint64_t modelDim = spec.modelDim;
  const std::uint64_t ffnDim = spec.ffnDim;
  // The head counts are widened before multiplying, so the product is formed in 64 bits; for
  // example, 32 query heads of head_dim 128 give 4096 query rows.
  const std::uint64_t queryWidth = std::uint64_t{spec.queryHeads} * spec.headDim;
  const std::uint64_t kvWidth = std::uint64_t{spec.kvHeads} * spec.headDim;

  TransformerWeights weights;
  weights.tokenEmbedding = Tensor({spec.vocabulary, modelDim}, 0.0);
  weights.layers.reserve(spec.layers);
  for (std::uint32_t i = 0; i < spec.layers; ++i) {
    TransformerLayerWeights layer;
    layer.attentionNorm = Tensor({modelDim}, 0.0);
    layer.query = Tensor({queryWidth, modelDim}, 0.0);
    layer.key = Tensor({kvWidth, modelDim}, 0.0);
    layer.value = Tensor({kvWidth, modelDim}, 0.0);
    layer.attentionOutput = Tensor({modelDim, queryWidth}, 0.0);
    layer.ffnNorm = Tensor({modelDim}, 0.0);
    layer.ffnGate = Tensor({ffnDim, modelDim}, 0.0);
    layer.ffnUp = Tensor({ffnDim, modelDim}, 0.0);
    layer.ffnDown = Tensor({modelDim, ffnDim}, 0.0);
    weights.layers.push_back(std::move(layer));
  }
  weights.finalNorm = Tensor({modelDim}, 0.0);
  // When tied, outputEmbedding stays a default-constructed tensor.
  if (!spec.tiedEmbeddings) weights.outputEmbedding = Tensor({spec.vocabulary, modelDim}, 0.0);
  return weights;
}

}  // namespace Pelorin::Core::Nivora
