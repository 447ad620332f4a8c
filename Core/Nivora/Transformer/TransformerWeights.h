#pragma once

#include <vector>

#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"

namespace Pelorin::Core::Nivora {

// One block's weights; matrices are output-major ([out, in]). The member order is the
// order of the tensors everywhere they are listed.
struct TransformerLayerWeights {
  Tensor attentionNorm;    // [model_dim]
  Tensor query;            // [query_heads * head_dim, model_dim]
  Tensor key;              // [kv_heads * head_dim, model_dim]
  Tensor value;            // [kv_heads * head_dim, model_dim]
  Tensor attentionOutput;  // [model_dim, query_heads * head_dim]
  Tensor ffnNorm;          // [model_dim]
  Tensor ffnGate;          // [ffn_dim, model_dim]; read only by swiglu
  Tensor ffnUp;            // [ffn_dim, model_dim]
  Tensor ffnDown;          // [model_dim, ffn_dim]
};

// All weights of a model; the same record holds gradients and optimizer moments.
struct TransformerWeights {
  Tensor tokenEmbedding;  // [vocabulary, model_dim]
  std::vector<TransformerLayerWeights> layers;
  Tensor finalNorm;        // [model_dim]
  Tensor outputEmbedding;  // [vocabulary, model_dim]; a default tensor when tied
};

// Zero-filled weights (precision 1) with the shapes the spec prescribes. The spec is not
// validated; a zero extent throws std::invalid_argument from the tensor constructor.
TransformerWeights allocateTransformerWeights(const TransformerSpec& spec);

}  // namespace Pelorin::Core::Nivora
