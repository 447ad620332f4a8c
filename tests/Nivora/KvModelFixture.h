#pragma once

// Small models for the session and runtime adapter tests, with seeded pseudo-random
// weights (multiples of 1/1024 in [-0.5, 0.5), norms near 1) so that every value the
// passes compute is an ordinary, distinct number.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Nivora/Transformer/TokenBatch.h"
#include "Core/Nivora/Transformer/TransformerModel.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"
#include "TransformerModelFixture.h"

namespace Pelorin::Core::Nivora::testing {

// vocabulary 11, context 12, two layers, model_dim 8, ffn_dim 6, four query heads over
// two KV heads of width 2 (grouped), swiglu, untied, fp32 cache.
inline TransformerSpec groupedSpec() {
  TransformerSpec spec;
  spec.vocabulary = 11;
  spec.context = 12;
  spec.layers = 2;
  spec.modelDim = 8;
  spec.ffnDim = 6;
  spec.queryHeads = 4;
  spec.kvHeads = 2;
  spec.headDim = 2;
  spec.position.ropeBase = 10000.0;
  spec.normalization.epsilon = 1e-5;
  spec.feedForward = FeedForwardKind::swiglu;
  spec.tiedEmbeddings = false;
  spec.ports = tokenLogitPorts(11);
  return spec;
}

// vocabulary 7, context 9, one layer, model_dim 4, two heads of width 2 on one KV head
// each (no grouping), gelu, tied embeddings, rope base 500.
inline TransformerSpec geluSpec() {
  TransformerSpec spec;
  spec.vocabulary = 7;
  spec.context = 9;
  spec.layers = 1;
  spec.modelDim = 4;
  spec.ffnDim = 5;
  spec.queryHeads = 2;
  spec.kvHeads = 2;
  spec.headDim = 2;
  spec.position.ropeBase = 500.0;
  spec.normalization.epsilon = 0.0002;
  spec.feedForward = FeedForwardKind::gelu;
  spec.tiedEmbeddings = true;
  spec.ports = tokenLogitPorts(7);
  return spec;
}

inline TransformerWeights seededWeights(const TransformerSpec& spec, std::uint64_t seed) {
  TransformerWeights w = allocateTransformerWeights(spec);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(static_cast<std::int64_t>((state >> 40) % 1024) - 512) / 1024.0;
  };
  auto fill = [&](Tensor& t, double base) {
    for (double& v : t.values) v = base + next();
  };
  fill(w.tokenEmbedding, 0.0);
  for (TransformerLayerWeights& layer : w.layers) {
    fill(layer.attentionNorm, 1.0);
    for (Tensor* t : {&layer.query, &layer.key, &layer.value, &layer.attentionOutput,
                      &layer.ffnGate, &layer.ffnUp, &layer.ffnDown}) {
      fill(*t, 0.0);
    }
    fill(layer.ffnNorm, 1.0);
  }
  fill(w.finalNorm, 1.0);
  if (!spec.tiedEmbeddings) fill(w.outputEmbedding, 0.0);
  return w;
}

inline std::shared_ptr<const TransformerModel> makeModel(
    const TransformerSpec& spec, std::uint64_t seed = 1,
    std::optional<std::string> binding = std::nullopt) {
  return std::make_shared<const TransformerModel>(spec, seededWeights(spec, seed),
                                                  std::move(binding));
}

// One sequence of `ids` (batch 1).
inline TokenBatch batchOf(std::vector<std::uint32_t> ids) {
  TokenBatch batch;
  batch.batch = 1;
  batch.width = ids.size();
  batch.tokens = std::move(ids);
  return batch;
}

// Exact equality of two value lists, bit pattern by bit pattern.
inline void expectSameBits(const std::vector<double>& expected, const std::vector<double>& actual,
                           const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(expected[i]), std::bit_cast<std::uint64_t>(actual[i]))
        << what << " [" << i << "]: expected " << expected[i] << ", got " << actual[i];
  }
}

}  // namespace Pelorin::Core::Nivora::testing
