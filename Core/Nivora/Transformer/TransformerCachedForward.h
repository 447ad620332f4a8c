#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TransformerModel.h"
#include "Core/Nivora/Transformer/TransformerSession.h"

// The forward pass of a session step. It follows the full forward pass operation for
// operation and in the same summation orders, so the logits of a token computed step by
// step equal, bit for bit, those of one pass over the whole prefix.
namespace Pelorin::Core::Nivora {

// True when `t` has exactly `shape` and holds as many values as it claims: a tensor set
// from outside could carry fewer, and the steps index them directly.
bool hasShape(const Tensor& t, std::initializer_list<std::uint64_t> shape);

// x unchanged (or rounded through float32 when precision is kPrecisionFloat32). Throws
// std::domain_error("cached transformer produced NaN/Inf") for NaN or infinity.
double checkCachedValue(double x, std::uint8_t precision);

// in {rows, inDim} times weight {outDim, inDim} transposed, k summed in increasing order,
// each sum checked. A wrong shape throws TransformerKvError StateMismatch ("linear input"
// or "linear weight" followed by " shape does not match session").
Tensor cachedLinear(const Tensor& in, const Tensor& weight, std::uint64_t rows, std::uint64_t inDim,
                    std::uint64_t outDim, std::uint8_t precision);

// {1, P + n, kvHeads, headDim}: the P rows of `old` (none when old is null) followed by
// the n rows of projection {n, kvHeads * headDim}. Values are copied.
Tensor appendKvRows(const Tensor* old, const Tensor& projection, std::uint64_t n,
                    std::uint64_t kvHeads, std::uint64_t headDim);

// Causal grouped-query attention of the n new queries {n, queryHeads * headDim} over the
// keys and values {1, P + n, kvHeads, headDim}; new token i sees keys 0 .. P + i.
Tensor cachedAttention(const Tensor& query, const Tensor& keys, const Tensor& values,
                       std::uint64_t previous, std::uint64_t n, std::uint64_t queryHeads,
                       std::uint64_t kvHeads, std::uint64_t headDim, std::uint8_t precision);

struct CachedForwardResult {
  Tensor logits;              // {1, n, vocabulary}
  std::vector<Tensor> cache;  // 2 * layers tensors of {1, position + n, kvHeads, headDim}
};

// Runs `tokens` (already validated against the model and the cache) at positions
// position .. position + n - 1. The byte limit is checked before anything is computed
// (TransformerKvError SizeOverflow). Reads its inputs only.
CachedForwardResult cachedTransformerForward(const TransformerModel& model,
                                             std::span<const std::uint32_t> tokens,
                                             std::uint64_t position,
                                             const std::vector<Tensor>& cache,
                                             const KvDecodeOptions& options);

}  // namespace Pelorin::Core::Nivora
