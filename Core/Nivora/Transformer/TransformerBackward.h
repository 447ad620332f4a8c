#pragma once

#include <cstdint>
#include <vector>

#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TokenBatch.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"

namespace Pelorin::Core::Nivora {

// Result of TransformerForwardTape::backward.
struct TransformerGradients {
  // One tensor per weight tensor, with the weight's shape; outputEmbedding is a default
  // tensor when the embeddings are tied.
  TransformerWeights weights;
  // [batch, width, model_dim]: gradient of the embedding rows that entered the first
  // layer; 0 at padding positions.
  Tensor inputEmbeddings;
};

struct CrossEntropyResult {
  double loss = 0.0;      // sum over the active positions, not a mean
  Tensor logitsGradient;  // the logits' shape; 0 wherever a position is not active
};

// Next-token cross-entropy of logits [batch, width, V] against targets (batch * width
// ids, row-major like the tokens). Only active positions count: used (t below the row's
// length) and, when the batch has a loss mask, marked there; targets of the other positions
// are not examined.
// Throws std::invalid_argument("cross-entropy shape mismatch") when the logits, targets,
// loss mask or row lengths do not fit the batch, and std::out_of_range("cross-entropy
// target exceeds vocabulary") for an active target >= V.
CrossEntropyResult crossEntropyLoss(const Tensor& logits, const TokenBatch& batch,
                                    const std::vector<std::uint32_t>& targets);

}  // namespace Pelorin::Core::Nivora
