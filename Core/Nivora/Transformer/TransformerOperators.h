#pragma once

#include <cstdint>
#include <vector>

#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"

namespace Pelorin::Core::Nivora {

// Who checks a value decides only the message of the NaN/Inf failure.
enum class ValueCheckSite : std::uint8_t {
  Operator,  // "transformer operator produced NaN/Inf"
  Forward,   // "transformer forward produced NaN/Inf"
  Cached,    // "cached transformer produced NaN/Inf"
};

// Returns x when precision is kPrecisionFloat64, otherwise x rounded through float32.
// Throws std::domain_error when x is NaN or infinite, or (rounding) too large for float32.
double checkOperatorValue(double x, std::uint8_t precision,
                          ValueCheckSite site = ValueCheckSite::Operator);

// The operators below compute in f64 with fixed summation orders, never modify their
// inputs (except applyRope) and give every output the precision flag they are called
// with. Shape mismatches throw std::invalid_argument ("... has an invalid shape").

// x [rows, inDim] times weight [outDim, inDim] transposed: [rows, outDim].
Tensor linear(const Tensor& x, const Tensor& weight, std::uint64_t rows, std::uint64_t inDim,
              std::uint64_t outDim, std::uint8_t precision,
              ValueCheckSite site = ValueCheckSite::Operator);

// Root-mean-square normalization of each row of x [rows, dim], scaled by weight [dim].
// Throws std::invalid_argument when epsilon is not finite and positive.
Tensor rmsNorm(const Tensor& x, const Tensor& weight, std::uint64_t rows, std::uint64_t dim,
               double epsilon, std::uint8_t precision);

// Rotates adjacent pairs of every head of query [batch*sequence, queryHeads*headDim] and
// key [batch*sequence, kvHeads*headDim] in place by the angle of their position
// (positionOffset + t); inverse rotates back. On a failure the tensors may be partly
// rotated and should be discarded.
void applyRope(Tensor& query, Tensor& key, std::uint64_t batch, std::uint64_t sequence,
               std::uint64_t queryHeads, std::uint64_t kvHeads, std::uint64_t headDim, double base,
               std::uint64_t positionOffset, std::uint8_t precision, bool inverse);

struct AttentionResult {
  Tensor scores;         // [batch, queryHeads, sequence, sequence]
  Tensor probabilities;  // [batch, queryHeads, sequence, sequence]
  Tensor output;         // [batch*sequence, queryHeads*headDim]
};

// Causal grouped-query attention; consecutive query heads share one key/value head.
// lengths is empty (all rows full) or one valid length per row; positions at or beyond
// a row's length and keys after the query stay 0 in every result.
AttentionResult groupedQueryAttention(const Tensor& query, const Tensor& key, const Tensor& value,
                                      std::uint64_t batch, std::uint64_t sequence,
                                      std::uint64_t queryHeads, std::uint64_t kvHeads,
                                      std::uint64_t headDim,
                                      const std::vector<std::uint64_t>& lengths,
                                      std::uint8_t precision);

// down(act(x)): SiLU(gate x) * (up x) for swiglu, exact GELU(up x) for gelu (the gate is
// then not read). Throws std::invalid_argument for any other kind.
Tensor feedForward(const Tensor& x, const Tensor& gate, const Tensor& up, const Tensor& down,
                   std::uint64_t rows, std::uint64_t modelDim, std::uint64_t ffnDim,
                   FeedForwardKind kind, std::uint8_t precision);

}  // namespace Pelorin::Core::Nivora
