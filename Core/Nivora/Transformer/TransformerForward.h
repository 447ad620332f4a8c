#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TokenBatch.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"

namespace Pelorin::Core::Nivora {

// Observer of intermediate results: step name and the step's tensor, valid only during
// the call.
using TransformerTrace = std::function<void(std::string_view name, const Tensor& tensor)>;

struct TransformerForwardOptions {
  std::uint8_t precision = kPrecisionFloat64;  // kPrecisionFloat32 rounds every value
  TransformerTrace trace;                      // empty: no tracing
  bool computeLogits = true;                   // false: stop after the final norm
};

// Throws the first failure among: invalid spec, batch shape, lengths, token ids of used
// positions (rows in order), and the shapes of the embeddings, final norm and layer count
// (std::invalid_argument, or std::out_of_range for a token id beyond the vocabulary).
void validateForwardInputs(const TransformerSpec& spec, const TransformerWeights& weights,
                           const TokenBatch& batch);

// Causal pre-norm forward pass. Returns logits [batch, width, vocabulary] with the options'
// precision (0 at padding positions), or a default tensor when computeLogits is false.
// Reads its inputs only; every failure propagates as an exception.
Tensor runTransformerForward(const TransformerSpec& spec, const TransformerWeights& weights,
                             const TokenBatch& batch, const TransformerForwardOptions& options);

}  // namespace Pelorin::Core::Nivora
