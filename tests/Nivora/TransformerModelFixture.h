#pragma once

// Small models shared by the model and artifact tests. The weight values are a fixed
// function of each weight's position in the stored tensor order, so that an independent
// encoder can rebuild the same artifact byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"

namespace Pelorin::Core::Nivora::testing {

// The ports every fixture model has: "tokens" (token_ids) in, "logits" (schema "vocab")
// over the whole vocabulary out.
inline std::vector<TransformerPort> tokenLogitPorts(std::uint32_t vocabulary) {
  return {{"tokens", PortDirection::input, PortKind::token_ids, 1, ""},
          {"logits", PortDirection::output, PortKind::logits, vocabulary, "vocab"}};
}

// vocabulary 3, context 4, one layer, model_dim 2, ffn_dim 3, one head of width 2,
// swiglu, untied, ports "tokens" (token_ids) and "logits" (schema "vocab").
inline TransformerSpec untiedSpec() {
  TransformerSpec spec;
  spec.vocabulary = 3;
  spec.context = 4;
  spec.layers = 1;
  spec.modelDim = 2;
  spec.ffnDim = 3;
  spec.queryHeads = 1;
  spec.kvHeads = 1;
  spec.headDim = 2;
  spec.position.ropeBase = 10000.0;
  spec.normalization.epsilon = 1e-5;
  spec.feedForward = FeedForwardKind::swiglu;
  spec.tiedEmbeddings = false;
  spec.ports = tokenLogitPorts(3);
  return spec;
}

// As above with two layers, gelu, tied embeddings, rope base 500 and epsilon 0.0002.
inline TransformerSpec geluTiedSpec() {
  TransformerSpec spec = untiedSpec();
  spec.layers = 2;
  spec.feedForward = FeedForwardKind::gelu;
  spec.tiedEmbeddings = true;
  spec.position.ropeBase = 500.0;
  spec.normalization.epsilon = 0.0002;
  return spec;
}

// Weight number g (counted over token_embedding, each layer's nine tensors, final_norm,
// output_embedding, each row-major) is ((7g mod 11) - 5) / 16.
inline TransformerWeights fixtureWeights(const TransformerSpec& spec) {
  TransformerWeights w = allocateTransformerWeights(spec);
  std::uint64_t g = 0;
  auto fill = [&g](Tensor& t) {
    for (double& v : t.values) {
      v = (static_cast<double>((g * 7) % 11) - 5.0) * 0.0625;
      ++g;
    }
  };
  fill(w.tokenEmbedding);
  for (TransformerLayerWeights& layer : w.layers) {
    for (Tensor* t :
         {&layer.attentionNorm, &layer.query, &layer.key, &layer.value, &layer.attentionOutput,
          &layer.ffnNorm, &layer.ffnGate, &layer.ffnUp, &layer.ffnDown}) {
      fill(*t);
    }
  }
  fill(w.finalNorm);
  if (!spec.tiedEmbeddings) fill(w.outputEmbedding);
  return w;
}

inline std::uint64_t storedU64(const std::vector<std::uint8_t>& image, std::size_t offset) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | image.at(offset + static_cast<std::size_t>(i));
  return v;
}

}  // namespace Pelorin::Core::Nivora::testing
