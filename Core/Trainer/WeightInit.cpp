/*
 * Builds a model's starting weights from its spec alone, so the same spec always gives the same
 * values. Each random tensor comes from uniformTensor with a stream number set by its role and
 * layer. Glorot scaling sets each matrix's range from its two extents, and the attention output
 * and ffn down matrices are scaled down further by depth.
 */
#include "Core/Trainer/WeightInit.h"

#include <cmath>
#include <utility>

namespace Pelorin::Core::Trainer {

using Nivora::Tensor;

namespace {

constexpr double kEmbeddingScale = 0.02;
constexpr std::uint64_t kTokenEmbeddingStream = 1;
constexpr std::uint64_t kOutputEmbeddingStream = 80;

Tensor ones(std::uint64_t size) { return Tensor({size}, 1.0); }

}  // namespace

Tensor uniformTensor(std::vector<std::uint64_t> shape, std::uint64_t stream, double scale) {
  Tensor tensor(std::move(shape), 0.0);
  // The generator's state depends only on stream, so each stream number replays the same sequence
  // of values, which fill the tensor in row-major order.
  std::uint64_t state = stream * 0xbf58476d1ce4e5b9ull;
  state ^= 0x9e3779b97f4a7c15ull;
  for (double& value : tensor.values) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    // The xorshift64* output, multiplied and shifted right by 11, keeps 53 bits, so u * 2^-53 lies
    // in [0, 1); the next line maps that to [-1, 1) and then to [-scale, scale).
    const std::uint64_t u = (state * 0x2545f4914f6cdd1dull) >> 11;
    value = ((static_cast<double>(u) * 0x1p-53) * 2.0 - 1.0) * scale;
  }
  return tensor;
}

Tensor glorotUniformTensor(std::vector<std::uint64_t> shape, std::uint64_t stream,
                           std::uint64_t fanA, std::uint64_t fanB) {
  // E.g. fanA = fanB = 64 gives sqrt(6 / 128) ≈ 0.217.
  const double limit = std::sqrt(6.0 / static_cast<double>(fanA + fanB));
  return uniformTensor(std::move(shape), stream, limit);
}

Tensor scaledGlorotUniformTensor(std::vector<std::uint64_t> shape, std::uint64_t stream,
                                 std::uint64_t fanA, std::uint64_t fanB, std::uint64_t layers) {
  Tensor tensor = glorotUniformTensor(std::move(shape), stream, fanA, fanB);
  // E.g. layers = 4 gives 1 / sqrt(8) ≈ 0.354, so the 0.217 limit above becomes about 0.077.
  const double factor = 1.0 / std::sqrt(static_cast<double>(layers) * 2.0);
  for (double& value : tensor.values) value *= factor;
  return tensor;
}

Nivora::TransformerWeights initializeWeights(const Nivora::TransformerSpec& spec) {
  const std::uint64_t vocabulary = spec.vocabulary;
  const std::uint64_t model = spec.modelDim;
  const std::uint64_t ffn = spec.ffnDim;
  // The cast makes the width products 64-bit multiplications.
  const std::uint64_t queryWidth = static_cast<std::uint64_t>(spec.headDim) * spec.queryHeads;
  const std::uint64_t kvWidth = static_cast<std::uint64_t>(spec.headDim) * spec.kvHeads;
  const std::uint64_t layers = spec.layers;

  Nivora::TransformerWeights weights;
  weights.tokenEmbedding =
      uniformTensor({vocabulary, model}, kTokenEmbeddingStream, kEmbeddingScale);
  weights.layers.reserve(layers);
  for (std::uint64_t l = 0; l < layers; ++l) {
    Nivora::TransformerLayerWeights layer;
    layer.attentionNorm = ones(model);
    // Each stream is a role base (10 query, 20 key, 30 value, 40 attention output, 50 gate, 60 up,
    // 70 down) plus the layer index.
    layer.query = glorotUniformTensor({queryWidth, model}, 10 + l, queryWidth, model);
    layer.key = glorotUniformTensor({kvWidth, model}, 20 + l, kvWidth, model);
    layer.value = glorotUniformTensor({kvWidth, model}, 30 + l, kvWidth, model);
    layer.attentionOutput =
        scaledGlorotUniformTensor({model, queryWidth}, 40 + l, queryWidth, model, layers);
    layer.ffnNorm = ones(model);
    layer.ffnGate = glorotUniformTensor({ffn, model}, 50 + l, ffn, model);
    layer.ffnUp = glorotUniformTensor({ffn, model}, 60 + l, ffn, model);
    layer.ffnDown = scaledGlorotUniformTensor({model, ffn}, 70 + l, ffn, model, layers);
    weights.layers.push_back(std::move(layer));
  }
  weights.finalNorm = ones(model);
  // A tied model gets no output table here, so outputEmbedding keeps its default value.
  if (!spec.tiedEmbeddings) {
    weights.outputEmbedding =
        uniformTensor({vocabulary, model}, kOutputEmbeddingStream, kEmbeddingScale);
  }
  return weights;
}

}  // namespace Pelorin::Core::Trainer
