#pragma once

#include <cstdint>
#include <vector>

#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"

namespace Pelorin::Core::Trainer {

// Starting weights fixed by the spec alone: every random tensor has its own
// stream numbered by role and layer, norms are 1.0, and a tied model keeps a
// default output embedding. The spec is not validated; a zero extent throws
// std::invalid_argument from the tensor constructor.
Nivora::TransformerWeights initializeWeights(const Nivora::TransformerSpec& spec);

// A tensor of the shape filled in row-major order from the xorshift64* stream
// keyed by `stream`, each value in [-scale, scale). Throws like the Tensor
// constructor.
Nivora::Tensor uniformTensor(std::vector<std::uint64_t> shape, std::uint64_t stream, double scale);

// uniformTensor with scale sqrt(6 / (fanA + fanB)).
Nivora::Tensor glorotUniformTensor(std::vector<std::uint64_t> shape, std::uint64_t stream,
                                   std::uint64_t fanA, std::uint64_t fanB);

// glorotUniformTensor with every value times 1 / sqrt(2 * layers), which keeps
// the residual stream's variance from growing with depth.
Nivora::Tensor scaledGlorotUniformTensor(std::vector<std::uint64_t> shape, std::uint64_t stream,
                                         std::uint64_t fanA, std::uint64_t fanB,
                                         std::uint64_t layers);

}  // namespace Pelorin::Core::Trainer
